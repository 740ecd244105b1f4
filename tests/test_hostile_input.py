"""Arguments and state are whatever a caller makes of them: an object that fails at every
turn (comparison, truth, path, text, iteration...) must come back as that object's own
exception, never as a crash of the interpreter. Each sweep runs in its own interpreter, so
a crash is reported as one rather than ending the test run."""

import inspect
import json

import pytest
from conftest import DATA_SOURCES, INSTALLATION, SETTINGS, STATE

import valtren_computer.valtren_core as core

PRELUDE = f"""
import inspect, json, os, tempfile, threading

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


functions = [name for name in dir(core) if type(getattr(core, name)).__name__ == "function"]
"""

EVERY_ARGUMENT = (
    PRELUDE
    + """
results = {}
for name in functions:
    function = getattr(core, name)
    parameters = list(inspect.signature(function).parameters)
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
state = [name for name in vars(core) if name.startswith("_") and name.endswith("_") and not name.startswith("__")]
saved = {name: getattr(core, name) for name in state}
results = {}
for name in state:
    for function_name in functions:
        set_up()
        setattr(core, name, hostile)
        function = getattr(core, function_name)
        parameters = list(inspect.signature(function).parameters)
        results[f"{name}:{function_name}"] = outcome(lambda: function(*["missing"] * len(parameters)))
        setattr(core, name, saved[name])
print(json.dumps(results))
"""
)


@pytest.mark.parametrize("sweep", [EVERY_ARGUMENT, EVERY_GLOBAL], ids=["arguments", "globals"])
def test_hostile_objects_raise_instead_of_crashing(python, tmp_path, sweep):
    done = python(sweep, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads(done.stdout.strip().splitlines()[-1])
    functions = [value for value in vars(core).values() if type(value).__name__ == "function"]
    if sweep is EVERY_ARGUMENT:
        expected = {f"{f.__name__}.{p}" for f in functions for p in inspect.signature(f).parameters}
    else:
        expected = {f"{state}:{f.__name__}" for state in STATE for f in functions}
    assert set(results) == expected


def test_hostile_argument_reaches_its_caller(python, tmp_path):
    """Where an argument is the first thing a function uses, its own error is what the
    caller sees."""
    done = python(EVERY_ARGUMENT, cwd=tmp_path)
    results = json.loads(done.stdout.strip().splitlines()[-1])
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
