"""The module frame: what loading leaves behind, the one-instance-per-process rules, the
version and interpreter checks, the setup guard, and the package that forwards the
module's state."""

import builtins
import ctypes
import importlib
import inspect
import json
import os
import subprocess
import sys
import types
from enum import Enum

import pytest
from contract import BY_NAME, EDITION_BOUND, GUARDED, IMPORTS, LOAD_DLL, MODULE_NAMES, NAMES, STATE, UNGUARDED
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS, SETUP_ERROR, STANDIN_COM, run_python

import valtren_computer as cc
import valtren_computer.valtren_core as core

OTHER_FLAG = {"_validTubrix_": "_validFramrix_", "_validFramrix_": "_validTubrix_"}


# ---- fresh loads -------------------------------------------------------------------------

FRESH_LOAD = """
import json
import valtren_computer.valtren_core as core

STATE = {state!r}
GUARDED = {guarded!r}
names = [k for k in vars(core) if not k.startswith("__")]
defaults = {{name: getattr(core, name) for name in STATE}}
before = {{name: (id(getattr(core, name)), repr(getattr(core, name))) for name in STATE}}
refusals = {{}}
for name in GUARDED:
    function = getattr(core, name)
    try:
        function(*[None] * len(function.__signature__.parameters))
    except BaseException as error:
        refusals[name] = [type(error).__name__, error.args]
    else:
        refusals[name] = None
after = {{name: (id(getattr(core, name)), repr(getattr(core, name))) for name in STATE}}
print(json.dumps({{
    "names": names,
    "defaults": defaults,
    "dlls_type": type(core._dlls_).__name__,
    "flag_types": [type(core._validSetup_).__name__, type(core._validTubrix_).__name__,
                   type(core._validFramrix_).__name__],
    "refusals": refusals,
    "unchanged": before == after,
}}))
"""


@pytest.fixture(scope="module")
def fresh_load():
    """What a fresh interpreter sees right after importing the module (one run for all)."""
    done = run_python(FRESH_LOAD.format(state=list(STATE), guarded=list(GUARDED)))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_names_come_into_being_in_order(fresh_load):
    assert fresh_load["names"] == [*IMPORTS, "ValtrenModule", *STATE, *MODULE_NAMES, "_STATE"]


def test_globals_hold_their_defaults_after_import(fresh_load):
    assert fresh_load["defaults"] == STATE
    assert fresh_load["dlls_type"] == "list"
    assert fresh_load["flag_types"] == ["bool", "bool", "bool"]


def test_guarded_functions_refuse_right_after_import(fresh_load):
    assert fresh_load["refusals"] == {name: ["OSError", [SETUP_ERROR]] for name in GUARDED}
    assert fresh_load["unchanged"]


def test_imported_names_are_the_modules_themselves():
    for name in IMPORTS:
        expected = Enum if name == "Enum" else importlib.import_module(name)
        assert getattr(core, name) is expected, name


def test_valtren_module_enumeration():
    assert issubclass(core.ValtrenModule, Enum)
    assert [(member.name, member.value) for member in core.ValtrenModule] == [
        ("All", -1),
        ("Tubrix", 0),
        ("Framrix", 1),
    ]
    assert all(type(member.value) is int for member in core.ValtrenModule)
    assert core.ValtrenModule.__module__ == "valtren_computer.valtren_core"
    assert core.ValtrenModule.__qualname__ == "ValtrenModule"
    assert core.ValtrenModule.__doc__ is None
    assert core.__doc__ is None
    assert core.__name__ == "valtren_computer.valtren_core"


SINGLE_INSTANCE = """
import ctypes, importlib, json, sys
import valtren_computer.valtren_core as core

core._settingsPath_ = "set before"
core._dlls_.append("kept.dll")
dlls = core._dlls_
load_kelm = core.loadKelm

del sys.modules["valtren_computer.valtren_core"]
again = importlib.import_module("valtren_computer.valtren_core")
after_reimport = [again is core, sys.modules["valtren_computer.valtren_core"] is core, core._settingsPath_]

core._validSetup_ = "set before reload"
reloaded = importlib.reload(core)
after_reload = [reloaded is core, core._validSetup_]

# Initialising the loaded module object once more does nothing.
get_def = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(("PyModule_GetDef", ctypes.pythonapi))
exec_def = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p)(("PyModule_ExecDef", ctypes.pythonapi))
status = exec_def(core, get_def(core))

print(json.dumps({
    "after_reimport": after_reimport,
    "after_reload": after_reload,
    "exec_same": status,
    "settings": core._settingsPath_,
    "valid": core._validSetup_,
    "dlls": [core._dlls_ is dlls, core._dlls_],
    "functions_kept": core.loadKelm is load_kelm,
}))
"""


def test_one_instance_survives_reimport_and_reload(python):
    done = python(SINGLE_INSTANCE)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result == {
        "after_reimport": [True, True, "set before"],
        "after_reload": [True, "set before reload"],
        "exec_same": 0,
        "settings": "set before",
        "valid": "set before reload",
        "dlls": [True, ["kept.dll"]],
        "functions_kept": True,
    }


def test_initialising_another_module_object_is_refused():
    get_def = ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(("PyModule_GetDef", ctypes.pythonapi))
    exec_def = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.c_void_p)(
        ("PyModule_ExecDef", ctypes.pythonapi)
    )
    definition = get_def(core)
    assert definition
    other = types.ModuleType("x")
    with pytest.raises(RuntimeError) as info:
        exec_def(other, definition)
    assert str(info.value) == "Module 'valtren_core' has already been imported. Re-initialisation is not supported."
    assert [k for k in vars(other) if not k.startswith("__")] == []


VERSION_WARNING = (
    "compile time Python version 3.13 of module 'valtren_computer.valtren_core' does not match runtime version 3.12"
)

# The bridge is loaded under the real version; only the module itself sees the fake one.
# Loading it directly warns that Mono before 6.12 is problematic, so the runs below keep
# Python's default warning filters and set their own.
FAKE_VERSION = """
import json, sys, warnings
import clr
real = sys.version_info
sys.version_info = (3, 12, 7, "final", 0)
outcome = {}
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    try:
        import valtren_computer.valtren_core as core
    except BaseException as error:
        outcome["error"] = [type(error).__name__, str(error)]
    else:
        outcome["loaded"] = [m.name for m in core.ValtrenModule]
sys.version_info = real
outcome["warnings"] = [[w.category.__name__, str(w.message)] for w in caught
                       if "compile time" in str(w.message)]
if "error" in outcome:
    # A load stopped by the warning leaves nothing half-made behind.
    import valtren_computer.valtren_core as core
    outcome["retry"] = [core._validSetup_, core._dlls_, [m.name for m in core.ValtrenModule]]
print(json.dumps(outcome))
"""


def test_version_mismatch_warns_and_loads(python):
    done = python(FAKE_VERSION, args=())
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == {"loaded": ["All", "Tubrix", "Framrix"], "warnings": [["RuntimeWarning", VERSION_WARNING]]}


def test_version_mismatch_fails_the_import_where_warnings_are_errors(python):
    as_errors = FAKE_VERSION.replace('simplefilter("always")', 'simplefilter("error", RuntimeWarning)')
    done = python(as_errors, args=())
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == {
        "error": ["RuntimeWarning", VERSION_WARNING],
        "warnings": [],
        "retry": [False, [], ["All", "Tubrix", "Framrix"]],
    }


def test_version_mismatch_under_command_line_error_filter(python):
    done = python(
        """
        import sys
        import clr
        sys.version_info = (3, 12, 0, "final", 0)
        import valtren_computer.valtren_core
        """,
        args=("-W", "error::RuntimeWarning"),
    )
    assert done.returncode != 0
    assert done.stderr.strip().splitlines()[-1] == f"RuntimeWarning: {VERSION_WARNING}"


def test_import_succeeds_with_all_warnings_as_errors(python):
    done = python(
        """
        import valtren_computer as cc
        import valtren_computer.valtren_core as core
        print(cc.ValtrenModule is core.ValtrenModule, core._validSetup_)
        """,
        args=("-W", "error"),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "False"]


# The core refuses a second interpreter before anything starts the .NET bridge there: a
# legacy (shared-GIL) interpreter that got as far as the bridge would abort the process.
SUBINTERPRETER = """
import _interpreters, json
import valtren_computer
import valtren_computer.valtren_core as core

interpreter = _interpreters.create({config!r})
failure = _interpreters.exec(interpreter, "import valtren_computer")
_interpreters.destroy(interpreter)
print(json.dumps({{
    "failure": None if failure is None else [failure.type.__name__, failure.msg],
    "still_works": core.FindDataProjectPaths({{"CurrentDatasDirectory": "d", "CurrentProjectsDirectory": "p"}}),
}}))
"""


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_second_interpreter_is_refused(python, tmp_path, config):
    done = python(SUBINTERPRETER.format(config=config), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == {
        "failure": [
            "ImportError",
            "Interpreter change detected - this module can only be loaded into one interpreter per process.",
        ],
        "still_works": ["d", "p"],
    }


# The bridge cannot start in an isolated subinterpreter: that failed import must leave the
# module free for the main interpreter, and say why.
FAILED_SUBINTERPRETER_FIRST = """
import _interpreters, json
interpreter = _interpreters.create("isolated")
failure = _interpreters.exec(interpreter, "import valtren_computer")
_interpreters.destroy(interpreter)
import valtren_computer as cc
print(json.dumps({
    "failure": [failure.type.__name__, failure.msg],
    "main": [cc.ValtrenModule.Tubrix.value, cc._validSetup_],
}))
"""


def test_a_failed_import_in_a_subinterpreter_claims_nothing(python, tmp_path):
    done = python(FAILED_SUBINTERPRETER_FIRST, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    kind, message = outcome["failure"]
    assert kind == "ImportError"
    assert message.startswith("valtren_computer can only be imported in the main interpreter: the .NET bridge")
    assert "subinterpreter" in message
    assert outcome["main"] == [0, False]


# ---- the setup guard -----------------------------------------------------------------------


class Touched(Exception):
    """A function body used an argument."""


class GuardPassed(Exception):
    """A function went on past its guard."""


class TruthRead(Exception):
    """Somebody asked for the truth value of a flag."""


class Untouchable:
    """An argument that fails loudly at any use: a body running before the guard shows."""

    def _touch(self, *args, **kwargs):
        raise Touched

    __eq__ = __ne__ = __bool__ = __str__ = __format__ = __fspath__ = _touch
    __iter__ = __len__ = __index__ = __float__ = __int__ = __sub__ = __getattr__ = _touch
    __hash__ = None


class Undecidable:
    """A flag whose truth value cannot be read."""

    def __bool__(self):
        raise TruthRead


def call(name, argument=Untouchable):
    return getattr(core, name)(*[argument() for _ in BY_NAME[name].parameters])


def module_state():
    return {name: getattr(core, name) for name in STATE if hasattr(core, name)}, list(core._dlls_), os.getcwd()


def assert_unchanged(before):
    values, dlls, cwd = before
    after_values, after_dlls, after_cwd = module_state()
    assert after_values.keys() == values.keys()
    assert all(after_values[name] is values[name] for name in values)
    assert (after_dlls, after_cwd) == (dlls, cwd)


def assert_setup_error(error):
    assert type(error) is OSError
    assert error.args == (SETUP_ERROR,)
    assert str(error) == SETUP_ERROR


def stop(*args):
    raise GuardPassed


@pytest.fixture
def later_steps(monkeypatch):
    """Makes every step past the guard that goes through another module function stop."""
    for name in ("load_dll", "find_first_file", "disposeSolution", "addProject", "addStudy", "writeFreFile"):
        monkeypatch.setattr(core, name, stop)


@pytest.fixture
def empty_directories(tmp_path, system_temp, monkeypatch):
    """The working directory and the system temporary directory, both empty and private."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return work, system_temp


@pytest.mark.parametrize("name", GUARDED)
def test_guard_refuses_before_setup_without_reading_anything(name, host, capsys, empty_directories, monkeypatch):
    core._validSetup_ = False
    # Not even the edition flags are read while `_validSetup_` is false.
    core._validTubrix_ = Undecidable()
    core._validFramrix_ = Undecidable()
    host.clear()
    before = module_state()
    with pytest.raises(OSError) as info:
        call(name)
    assert_setup_error(info.value)
    assert_unchanged(before)
    # Nothing reached the host, the output or the disk.
    assert host.log() == []
    assert capsys.readouterr() == ("", "")
    assert [os.listdir(directory) for directory in empty_directories] == [[], []]

    # The refusal is the function's own, or that of the `load_dll` it calls first.
    function = getattr(core, name)
    monkeypatch.setattr(core, "load_dll", stop)
    arguments = [Untouchable() for _ in BY_NAME[name].parameters]
    if BY_NAME[name].guard == LOAD_DLL:
        with pytest.raises(GuardPassed):
            function(*arguments)
    else:
        with pytest.raises(OSError) as info:
            function(*arguments)
        assert_setup_error(info.value)


@pytest.mark.parametrize("name", UNGUARDED)
def test_functions_without_guard_run_before_setup(name, empty_directories):
    core._validSetup_ = core._validTubrix_ = core._validFramrix_ = False
    try:
        call(name, argument=lambda: None)
    except Exception as error:
        # Whatever stops the call here, it is not a refusal to run before setup.
        assert not (isinstance(error, OSError) and error.args == (SETUP_ERROR,)), name


def test_setup_error_is_environment_error():
    core._validSetup_ = False
    assert EnvironmentError is OSError
    with pytest.raises(EnvironmentError) as info:
        core.getKelm("anywhere")
    assert_setup_error(info.value)


@pytest.mark.parametrize(("name", "flag"), EDITION_BOUND.items())
def test_edition_guard(name, flag, later_steps):
    core._validSetup_ = True
    core._validTubrix_ = core._validFramrix_ = False
    setattr(core, OTHER_FLAG[flag], True)
    before = module_state()
    with pytest.raises(OSError) as info:
        call(name)
    assert_setup_error(info.value)
    assert_unchanged(before)

    setattr(core, flag, True)
    setattr(core, OTHER_FLAG[flag], False)
    with pytest.raises((GuardPassed, Touched)):
        call(name)


@pytest.mark.parametrize("name", GUARDED)
def test_deleted_valid_setup_is_a_name_error(name):
    del core._validSetup_
    with pytest.raises(NameError) as info:
        call(name)
    assert str(info.value) == "name '_validSetup_' is not defined"


@pytest.mark.parametrize(("builtin", "outcome"), [(False, OSError), (True, GuardPassed)])
def test_deleted_valid_setup_falls_back_to_builtins(builtin, outcome, monkeypatch, later_steps):
    monkeypatch.setattr(builtins, "_validSetup_", builtin, raising=False)
    del core._validSetup_
    with pytest.raises(outcome):
        core.getKelm("anywhere")


@pytest.mark.parametrize(("name", "flag"), EDITION_BOUND.items())
def test_deleted_edition_flag(name, flag):
    delattr(core, flag)
    core._validSetup_ = False
    with pytest.raises(OSError) as info:
        call(name)
    assert_setup_error(info.value)
    core._validSetup_ = True
    with pytest.raises(NameError) as info:
        call(name)
    assert str(info.value) == f"name '{flag}' is not defined"


@pytest.mark.parametrize(
    ("value", "outcome"),
    [
        (1, GuardPassed),
        ("yes", GuardPassed),
        ([0], GuardPassed),
        (0, OSError),
        ("", OSError),
        ([], OSError),
        (None, OSError),
        (Undecidable(), TruthRead),
    ],
    ids=["1", "text", "list", "0", "empty-text", "empty-list", "None", "no-truth-value"],
)
def test_guard_takes_the_truth_value_at_call_time(value, outcome, later_steps):
    core._validSetup_ = value
    with pytest.raises(outcome):
        core.getKelm("anywhere")
    # The same flags for the edition check.
    core._validSetup_ = True
    core._validTubrix_ = value
    with pytest.raises(outcome):
        core.addPipingProject("here", "project", "study", 1920, 1080)


def test_guard_follows_the_global_between_calls(later_steps):
    for value, outcome in [(False, OSError), (True, GuardPassed), (False, OSError)]:
        core._validSetup_ = value
        with pytest.raises(outcome):
            core.getKelm("anywhere")


# ---- the package -----------------------------------------------------------------------------


def test_package_exposes_functions_and_enumeration():
    assert cc.ValtrenModule is core.ValtrenModule
    for name in NAMES:
        assert getattr(cc, name) is getattr(core, name), name


@pytest.mark.parametrize("name", STATE)
def test_package_reads_and_writes_the_modules_state(name):
    assert getattr(cc, name) is getattr(core, name)
    value = object()
    setattr(cc, name, value)
    assert getattr(core, name) is value
    # Kept in step: a later change in the module shows through the package.
    newer = object()
    setattr(core, name, newer)
    assert getattr(cc, name) is newer


def test_settings_path_written_through_package(tmp_path):
    path = str(tmp_path / "Tubrix.settings")
    cc._settingsPath_ = path
    cc._dataSourcesPath_ = path + ".data"
    assert (core._settingsPath_, core._dataSourcesPath_) == (path, path + ".data")


def test_deleting_through_package_deletes_the_modules_global():
    del cc._validSetup_
    assert not hasattr(core, "_validSetup_")
    with pytest.raises(AttributeError):
        _ = cc._validSetup_
    with pytest.raises(NameError):
        cc.getKelm("anywhere")


@pytest.mark.parametrize("name", ["_DurvanSolve", "_RoruzSolve", "loadKelm", "os", "json", "Enum"])
def test_rebinding_any_module_name_through_the_package_reaches_the_core(monkeypatch, name):
    original = getattr(core, name)
    replacement = object()
    try:
        setattr(cc, name, replacement)
        assert getattr(core, name) is replacement
        assert getattr(cc, name) is replacement
    finally:
        setattr(cc, name, original)
    assert getattr(core, name) is original


# Test runners and autoreloaders purge the package from sys.modules and import it again:
# the new package, and the old one that callers still hold, stay in step with the core.
PURGED_REIMPORT = """
import gc, json, os, sys, tempfile
tempfile.tempdir = os.getcwd()  # the sandbox this script leaves (it renames it) stays in the test's folder
import valtren_computer as first


def purge():
    for name in [name for name in sys.modules if name.startswith("valtren_computer")]:
        del sys.modules[name]


purge()
import valtren_computer as second
import valtren_computer.valtren_core as core

second._settingsPath_ = {settings!r}
first._dataSourcesPath_ = {data_sources!r}
paths = [core._settingsPath_, core._dataSourcesPath_, first._settingsPath_, second._dataSourcesPath_]
second.setup_valtren_computer({installation!r}, second.ValtrenModule.All)
model = os.path.join(tempfile.mkdtemp(), "pipe.kelm")
second.saveKelm(second.createPipingKelm(), model)
solution = second.solve(model, "Durvan", True)
solved = [solution is not None, second._Solution_ is solution, first._Solution_ is solution]
missing = second.solve(model + ".missing", "Durvan", True)
failures = [missing is None, second.last_solve_failure() is not None,
            second.last_solve_failure() is first.last_solve_failure()]
del second._tempDirectory_
deleted = [hasattr(core, "_tempDirectory_"), hasattr(first, "_tempDirectory_")]
core._tempDirectory_ = None

# A package that nobody holds any more is let go; the others stay in step.
del first
purge()
gc.collect()
import valtren_computer as third
third._validSetup_ = "third"
print(json.dumps({{
    "paths": paths,
    "solved": solved,
    "failures": failures,
    "deleted": deleted,
    "third": [core._validSetup_, second._validSetup_, third is not second],
}}))
"""


def test_a_package_imported_again_after_a_purge_stays_in_step(python, tmp_path):
    done = python(
        PURGED_REIMPORT.format(settings=str(SETTINGS), data_sources=str(DATA_SOURCES), installation=str(INSTALLATION)),
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == {
        "paths": [str(SETTINGS), str(DATA_SOURCES)] * 2,
        "solved": [True, True, True],
        "failures": [True, True, True],
        "deleted": [False, False],
        "third": ["third", "third", True],
    }


# ---- loads that fail or start off the main thread ------------------------------------


def test_failed_direct_load_leaves_nothing_behind(python):
    """Loaded on its own where warnings are errors, the core fails on the bridge's start-up
    warning; that failure must not leave a half-built module for the next import."""
    done = python(
        """
        import glob, importlib.util, json, os, sys, warnings

        spec = importlib.util.find_spec("valtren_computer")  # found, not imported
        path, = glob.glob(os.path.join(spec.submodule_search_locations[0], "valtren_core*.so")) + glob.glob(
            os.path.join(spec.submodule_search_locations[0], "valtren_core*.pyd"))
        core_spec = importlib.util.spec_from_file_location("valtren_computer.valtren_core", path)
        module = importlib.util.module_from_spec(core_spec)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                core_spec.loader.exec_module(module)
            first = "loaded"
        except Exception as error:
            first = type(error).__name__
        left = "valtren_computer.valtren_core" in sys.modules
        import valtren_computer as cc
        print(json.dumps([first, left, cc.ValtrenModule.Tubrix.value]))
        """,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    first, left, tubrix = json.loads(done.stdout.strip().splitlines()[-1])
    assert first != "loaded"
    assert (left, tubrix) == (False, 0)


@pytest.mark.parametrize(
    "runtime, refused",
    [(None, True), ("mono", True), ("coreclr", False)],
    ids=["default", "mono", "not-mono"],
)
def test_first_import_off_the_main_thread(python, runtime, refused):
    done = python(
        """
        import json, threading
        outcome = []

        def first_import():
            try:
                import valtren_computer
                outcome.append("imported")
            except ImportError as error:
                outcome.append(str(error))

        thread = threading.Thread(target=first_import)
        thread.start()
        thread.join()
        print(json.dumps(outcome))
        """,
        env={"PYTHONNET_RUNTIME": runtime} if runtime else {"PYTHONNET_RUNTIME": "default"},
    )
    if refused:
        assert done.returncode == 0, done.stderr[-3000:]
        (message,) = json.loads(done.stdout.strip().splitlines()[-1])
        assert message.startswith("import valtren_computer on the main thread first")
    else:
        # Not refused by the package: whatever that runtime does on this machine is its own.
        assert "on the main thread first" not in done.stdout + done.stderr


def test_after_a_main_thread_import_any_thread_may_import(python):
    done = python(
        """
        import threading
        import valtren_computer
        result = []
        thread = threading.Thread(target=lambda: result.append(__import__("valtren_computer").ValtrenModule.All.value))
        thread.start()
        thread.join()
        print(result)
        """
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == "[-1]"


# ---- deep re-entry raises RecursionError, as plain Python does -----------------------

REENTRY = """
import sys, threading
import valtren_computer as cc
import valtren_computer.valtren_core as core
core._settingsPath_ = {settings!r}
core._dataSourcesPath_ = {data_sources!r}
cc.setup_valtren_computer({installation!r}, cc.ValtrenModule.All)
pattern = {pattern!r}


class Reentrant:
    def __fspath__(self):
        if pattern == "getKelm":
            cc.getKelm(self)
        elif pattern == "find_first_file":
            cc.find_first_file(self, ".kelm")
        return "."

    def __ne__(self, other):
        cc.saveKelm(self, "never.kelm")
        return False


def run():
    try:
        if pattern == "saveKelm":
            cc.saveKelm(Reentrant(), "never.kelm")
        else:
            getattr(cc, pattern)(Reentrant(), *([".kelm"] if pattern == "find_first_file" else []))
        print("returned")
    except RecursionError:
        print("RecursionError")


threading.stack_size(1 << 20)
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


@pytest.mark.parametrize("pattern", ["getKelm", "find_first_file", "saveKelm"])
def test_deep_reentry_on_a_small_stack_raises_recursion_error(python, tmp_path, pattern):
    done = python(
        REENTRY.format(
            settings=str(SETTINGS),
            data_sources=str(DATA_SOURCES),
            installation=str(INSTALLATION),
            pattern=pattern,
        ),
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().splitlines()[-1] == "RecursionError"


# ---- names resolve as a function body resolves them ----------------------------------


class Rebound(Exception):
    pass


def test_rebound_builtins_are_honoured_and_dropped_again(monkeypatch, setup_all, tmp_path):
    """A module global shadows the built-in at the very next call, and deleting it brings
    the built-in back: cached reads never go stale."""
    core._validSetup_ = False
    core.EnvironmentError = Rebound
    try:
        with pytest.raises(Rebound):
            core.getKelm("anywhere")
    finally:
        del core.EnvironmentError
    with pytest.raises(OSError):
        core.getKelm("anywhere")


@pytest.mark.parametrize(
    "name, replacement, call, expected",
    [
        ("FileNotFoundError", Rebound, lambda tmp: core.setup_valtren_computer(str(tmp / "none"), None), Rebound),
        ("isinstance", lambda obj, cls: False, None, "neither code"),
        ("str", lambda value: "fixed-name", lambda tmp: core.copyDirectoryToTemp(str(tmp / "model")), "fixed-name"),
        ("int", lambda value: 7, None, "int"),
    ],
    ids=["FileNotFoundError", "isinstance", "str", "int"],
)
def test_rebinding_a_builtin_in_the_module_reaches_the_algorithm(
    monkeypatch, make_model, system_temp, tmp_path, name, replacement, call, expected
):
    kelm, path = make_model()
    seen = []

    def recording(*args):
        seen.append(args)
        return replacement(*args)

    monkeypatch.setattr(core, name, recording if name != "FileNotFoundError" else replacement, raising=False)
    if expected == "neither code":
        assert core.solve(str(path), "Durvan", False) is None
        assert seen and core._Solution_ is None
    elif expected == "int":
        core.writeFreFile(kelm, str(path))
        assert len(seen) == 5  # the field length and the four flags
    elif isinstance(expected, str):
        assert call(tmp_path) == os.path.join(str(system_temp), expected)
    else:
        with pytest.raises(expected):
            call(tmp_path)


class EqualToEverything:
    """== says equal to anything, None included; != says different too: the algorithm's
    own operator must decide."""

    def __init__(self):
        self.calls = []

    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return True

    __hash__ = object.__hash__

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return lambda *args: self.calls.append(name)


def test_inequality_is_the_algorithms_own_operator(setup_all, monkeypatch, tmp_path):
    written = []
    monkeypatch.setattr(core, "writeFreFile", lambda kelm, name: written.append(name))
    model = EqualToEverything()
    core.saveKelm(model, str(tmp_path / "a.kelm"))
    assert model.calls == ["SaveToFile"] and written == [str(tmp_path / "a.kelm")]

    solution = EqualToEverything()
    core._Solution_ = solution
    core.disposeSolution()
    assert solution.calls == ["Dispose"] and core._Solution_ is None


# ---- import errors say what to do ------------------------------------------------------


@pytest.mark.parametrize(
    "setup, env, expected",
    [
        ('sys.modules["pythoncom"] = None', {}, "install pywin32"),
        ("", {"PYTHONNET_RUNTIME": "coreclr"}, "PYTHONNET_RUNTIME=mono, netfx or coreclr"),
        # No working Mono, and no runtime chosen: the most common case of all.
        (
            "",
            {"PYTHONNET_RUNTIME": "default", "PYTHONNET_MONO_LIBMONO": "/nonexistent"},
            "pythonnet could not start the default .NET runtime (mono): OSError: cannot load library '/nonexistent'",
        ),
    ],
    ids=["no pythoncom", "chosen runtime does not start", "default runtime does not start"],
)
def test_import_errors_say_what_to_do(python, setup, env, expected):
    done = python(
        f"""
        import sys
        {setup}
        try:
            import valtren_computer
        except ImportError as error:
            print("ImportError:", error)
        """,
        env=env,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert expected in done.stdout, done.stdout


def test_package_help_shows_its_own_api_not_plumbing():
    import pydoc

    text = pydoc.render_doc(cc, renderer=pydoc.plaintext)
    assert "__getattr__" not in text and "__dir__" not in text
    assert "last_solve_failure()" in text
    assert isinstance(cc.__version__, str)
    assert str(inspect.signature(type(cc.solve))) == "()"  # the type has no signature of its own to trip on


def test_check_reports_a_runtime_that_does_not_start():
    env = dict(os.environ, PYTHONNET_RUNTIME="default", PYTHONNET_MONO_LIBMONO="/nonexistent")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [env.get("PYTHONPATH"), str(STANDIN_COM)]))
    done = subprocess.run(
        [sys.executable, "-m", "valtren_computer", "check", str(INSTALLATION)],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert "Traceback" not in done.stderr, done.stderr[-3000:]
    assert (
        "problem: the module cannot be imported: ImportError: pythonnet could not start the default .NET runtime"
        in done.stdout
    )


# ---- discovery ------------------------------------------------------------------------


def test_dir_lists_the_api_and_the_state_and_hides_plumbing():
    listed = dir(cc)
    shown = [name for name in listed if not name.startswith("__")]
    assert sorted(shown) == sorted(
        {*cc.__all__, *STATE, *NAMES, "valtren_core", *(["batch"] if hasattr(cc, "batch") else [])}
    )
    # Hidden from the listing, still there for whoever uses them.
    for name in [*IMPORTS, "_STATE", "_logging"]:
        assert name not in listed
        assert getattr(cc, name) is not None
    assert cc.os is os and cc.json is json


def test_core_lists_what_it_defines_and_keeps_its_listing_to_itself(monkeypatch):
    """The core's __all__ and _STATE come from its function tables and its names; the
    package has listings of its own, which neither replaces nor follows the core's."""
    assert core.__all__ == ["ValtrenModule", *NAMES, *STATE]
    assert core._STATE == tuple(STATE)
    namespace = {}
    exec("from valtren_computer.valtren_core import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(core.__all__)
    package_listing = (cc.__all__, cc._STATE)
    monkeypatch.setattr(core, "_STATE", ())
    monkeypatch.setattr(core, "__all__", [])
    assert (cc.__all__, cc._STATE) == package_listing
    monkeypatch.setattr(cc, "_STATE", ("_validSetup_",))
    assert core._STATE == ()


def test_all_holds_the_packages_names_then_the_cores_public_functions():
    public = [name for name in NAMES if not name.startswith("_")]
    assert cc.__all__ == ["Session", "SolveError", "SolveFailure", "last_solve_failure", "ValtrenModule", *public]
    namespace = {}
    exec("from valtren_computer import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(cc.__all__)
