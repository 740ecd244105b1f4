"""Arguments and state are whatever a caller makes of them: an object that fails at every
turn (comparison, truth, path, text, iteration...) must come back as that object's own
exception, never as a crash of the interpreter. Each sweep runs once, in its own
interpreter, so that a crash is reported as one rather than ending the test run."""

import json

import pytest
from contract import FUNCTIONS, STATE
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS, run_python

# Each function's parameters, by name in alphabetical order (the order of the calls).
PARAMETERS = {function.name: list(function.parameters) for function in sorted(FUNCTIONS)}

PRELUDE = f"""
import json, os, tempfile, threading

# Sandboxes and temporary copies stay inside the test's own directory.
tempfile.tempdir = os.path.join(os.getcwd(), "systemp")
os.mkdir(tempfile.tempdir)
import valtren_computer as cc
import valtren_computer.valtren_core as core


class HostileError(Exception):
    pass


def fail(*args, **kwargs):
    raise HostileError("hostile")


class Hostile:
    '''Fails whatever is asked of it.'''


for dunder in ("__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "__bool__", "__len__",
               "__fspath__", "__str__", "__repr__", "__format__", "__index__", "__int__", "__float__",
               "__iter__", "__getitem__", "__contains__", "__add__", "__radd__", "__sub__", "__rsub__",
               "__truediv__", "__hash__", "__getattr__", "__call__"):
    setattr(Hostile, dunder, fail)

hostile = Hostile()
# Worker threads report their errors through the hook; they count as handled here.
threading.excepthook = lambda args: None


def outcome(call):
    try:
        call()
    except HostileError:
        return "hostile"
    except Exception as error:
        return type(error).__name__
    return "returned"


core._settingsPath_ = {str(SETTINGS)!r}
core._dataSourcesPath_ = {str(DATA_SOURCES)!r}


def set_up():
    # A call may have undone the setup (setup itself, with a hostile edition), so each
    # call starts from a sound one.
    assert cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.All)


functions = {PARAMETERS!r}
state = {list(STATE)!r}
"""

EVERY_ARGUMENT = (
    PRELUDE
    + """
results = {}
for name, parameters in functions.items():
    function = getattr(core, name)
    for position, parameter in enumerate(parameters):
        arguments = [hostile if i == position else "unused" for i in range(len(parameters))]
        set_up()
        results[f"{name}.{parameter}"] = outcome(lambda: function(*arguments))
print(json.dumps(results))
"""
)

EVERY_GLOBAL = (
    PRELUDE
    + """
saved = {name: getattr(core, name) for name in state}
results = {}
for name in state:
    for function_name, parameters in functions.items():
        set_up()
        setattr(core, name, hostile)
        function = getattr(core, function_name)
        results[f"{name}:{function_name}"] = outcome(lambda: function(*["missing"] * len(parameters)))
        setattr(core, name, saved[name])
print(json.dumps(results))
"""
)


SWEEPS = {"arguments": EVERY_ARGUMENT, "globals": EVERY_GLOBAL}


@pytest.fixture(scope="module")
def sweep_results(tmp_path_factory):
    """`sweep_results(name)`: the outcome of each call of that sweep, by call. Each sweep
    runs once, whichever tests read it."""
    results = {}

    def results_of(name):
        if name not in results:
            done = run_python(SWEEPS[name], cwd=tmp_path_factory.mktemp(name))
            assert done.returncode == 0, done.stderr[-3000:]
            results[name] = json.loads(done.stdout.strip().splitlines()[-1])
        return results[name]

    return results_of


@pytest.mark.parametrize("sweep", SWEEPS)
def test_hostile_objects_raise_instead_of_crashing(sweep_results, sweep):
    results = sweep_results(sweep)
    if sweep == "arguments":
        expected = {f"{function.name}.{parameter}" for function in FUNCTIONS for parameter in function.parameters}
    else:
        expected = {f"{state}:{function.name}" for state in STATE for function in FUNCTIONS}
    assert set(results) == expected


def test_hostile_argument_reaches_its_caller(sweep_results):
    """Where an argument is the first thing a function uses, its own error is what the
    caller sees."""
    results = sweep_results("arguments")
    for key in (
        "setup_valtren_computer.tubrix_installation_directory",
        "load_dll.dllname",
        "FindSolverPaths.settings",
        "loadKelm.kelmFilename",
        "saveKelm.kelm",
        "getKelm.directory",
        "solve.filename",
        "solvePipingModel.kelm",
        "writeFreFile.kelmFilename",
        "find_first_file.directory",
        "addProjectFolder.directory",
        "removeProjectFolder.folderDirectory",
        "removeStudy.projectDirectory",
    ):
        assert results[key] == "hostile", key
