"""Binding the module to an installation: culture, checks, paths, settings, assemblies,
host objects and editions, and what each failure leaves behind."""

import json
import os
import threading
from pathlib import Path
from types import SimpleNamespace

import pytest
from helpers import DATA_SOURCES, EXTENSIONS, INSTALLATION, SETTINGS, STANDIN

import valtren_computer.valtren_core as core

# Every global that setup writes (besides `_dlls_`, which only load_dll touches).
WRITTEN = (
    "_CultureInfo_",
    "_exePath_",
    "_dllPath_",
    "_Roruz_",
    "_Durvan_",
    "_dataPath_",
    "_projectPath_",
    "_validSetup_",
    "_Application_",
    "_commandController_",
    "_validTubrix_",
    "_validFramrix_",
)

HOST_OBJECTS_CREATED = [
    "ValtrenApplication.ctor",
    "CommandController.ctor",
    "CommandController.SetApplication|Valtren.SDK.ValtrenApplication",
]


class Stale:
    """A value left by an earlier call, recognisable afterwards."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"Stale({self.name})"


@pytest.fixture
def stale():
    """Every global that setup may write holds a recognisable earlier value."""
    values = {name: Stale(name) for name in WRITTEN}
    for name, value in values.items():
        setattr(core, name, value)
    return values


def written(stale):
    return {name for name in WRITTEN if getattr(core, name) is not stale[name]}


def same_object(left, right):
    import System

    return System.Object.ReferenceEquals(left, right)


def write_json(path, value):
    path.write_text(json.dumps(value), encoding="utf-8")


@pytest.fixture
def bare_installation(tmp_path):
    """An installation directory without its "Extensions" directory."""
    root = tmp_path / "bare"
    root.mkdir()
    return root


# ---------------------------------------------------------------------------------------
# Culture


@pytest.fixture
def invariant_caller():
    """The test's own thread in the invariant culture, put back afterwards."""
    from System.Globalization import CultureInfo
    from System.Threading import Thread

    thread = Thread.CurrentThread
    saved = thread.CurrentCulture, thread.CurrentUICulture
    thread.CurrentCulture = thread.CurrentUICulture = CultureInfo.InvariantCulture
    yield
    thread.CurrentCulture, thread.CurrentUICulture = saved


def cultures():
    from System.Threading import Thread

    return Thread.CurrentThread.CurrentCulture.Name, Thread.CurrentThread.CurrentUICulture.Name


def on_fresh_thread(call):
    seen = {}

    def body():
        seen["before"] = cultures()
        try:
            seen["result"] = call()
        except Exception as error:
            seen["result"] = type(error)
        seen["after"] = cultures()

    worker = threading.Thread(target=body)
    worker.start()
    worker.join()
    return seen


@pytest.mark.parametrize(
    "installation, break_settings, outcome",
    [
        (INSTALLATION, False, True),
        ("bare", False, False),
        ("missing", False, FileNotFoundError),
        (INSTALLATION, True, json.JSONDecodeError),
    ],
    ids=["set up", "no Extensions", "missing installation", "broken settings"],
)
def test_the_calling_thread_and_only_it_turns_en_us(
    vc, settings_files, invariant_caller, tmp_path, bare_installation, installation, break_settings, outcome
):
    if installation == "bare":
        installation = bare_installation
    elif installation == "missing":
        installation = tmp_path / "missing"
    if break_settings:
        settings_files[0].write_text("{", encoding="utf-8")

    seen = on_fresh_thread(lambda: vc.setup_valtren_computer(str(installation), vc.ValtrenModule.All))

    assert seen == {"before": ("", ""), "result": outcome, "after": ("en-US", "en-US")}
    assert core._CultureInfo_.Name == "en-US"
    assert cultures() == ("", "")


# ---------------------------------------------------------------------------------------
# Failures, and what the steps before them wrote


def missing_installation(installation, tmp_path, settings, data_sources):
    # Any path-like object will do; the message shows it as text.
    return tmp_path / "no-such-installation"


def missing_settings(installation, tmp_path, settings, data_sources):
    settings.unlink()
    return installation


def missing_data_sources(installation, tmp_path, settings, data_sources):
    data_sources.unlink()
    return installation


def nothing_present(installation, tmp_path, settings, data_sources):
    settings.unlink()
    data_sources.unlink()
    return tmp_path / "no-such-installation"


def files_missing(installation, tmp_path, settings, data_sources):
    settings.unlink()
    data_sources.unlink()
    return installation


def with_content(which, content):
    def damage(installation, tmp_path, settings, data_sources):
        target = settings if which == "settings" else data_sources
        target.write_bytes(content)
        return installation

    return damage


def special_file(which, make):
    def damage(installation, tmp_path, settings, data_sources):
        target = settings if which == "settings" else data_sources
        target.unlink()
        make(target)
        return installation

    return damage


def fifo(path):
    os.mkfifo(path)


def device(path):
    path.symlink_to("/dev/zero")


BOM = b"\xef\xbb\xbf"
SETTINGS_TEXT = SETTINGS.read_bytes()
DATA_SOURCES_TEXT = DATA_SOURCES.read_bytes()

AFTER_CHECKS = {"_CultureInfo_"}
AFTER_PATHS = AFTER_CHECKS | {"_exePath_", "_dllPath_"}
AFTER_SOLVERS = AFTER_PATHS | {"_Roruz_", "_Durvan_"}

FAILURES = {
    "missing installation": (missing_installation, FileNotFoundError, "installation", AFTER_CHECKS),
    "missing settings file": (missing_settings, FileNotFoundError, "settings", AFTER_CHECKS),
    "missing data-sources file": (missing_data_sources, FileNotFoundError, "data sources", AFTER_CHECKS),
    "installation checked first": (nothing_present, FileNotFoundError, "installation", AFTER_CHECKS),
    "settings file checked before data sources": (files_missing, FileNotFoundError, "settings", AFTER_CHECKS),
    "settings with byte-order mark": (
        with_content("settings", BOM + SETTINGS_TEXT),
        json.JSONDecodeError,
        "Unexpected UTF-8 BOM",
        AFTER_PATHS,
    ),
    "settings not JSON": (with_content("settings", b'{"Families": ['), json.JSONDecodeError, None, AFTER_PATHS),
    "settings not UTF-8": (
        with_content("settings", '{"Families": [], "x": "\u00e9"}'.encode("latin-1")),
        UnicodeDecodeError,
        None,
        AFTER_PATHS,
    ),
    "settings without families": (with_content("settings", b"{}"), KeyError, "'Families'", AFTER_PATHS),
    "data sources with byte-order mark": (
        with_content("data", BOM + DATA_SOURCES_TEXT),
        json.JSONDecodeError,
        "Unexpected UTF-8 BOM",
        AFTER_SOLVERS,
    ),
    "data sources not JSON": (with_content("data", b"[1,"), json.JSONDecodeError, None, AFTER_SOLVERS),
    "settings file is a FIFO": (special_file("settings", fifo), OSError, "special settings", AFTER_PATHS),
    "data sources file is a device": (special_file("data", device), OSError, "special data sources", AFTER_SOLVERS),
    "data sources without projects directory": (
        with_content("data", b'{"CurrentDatasDirectory": "/d"}'),
        KeyError,
        "'CurrentProjectsDirectory'",
        AFTER_SOLVERS,
    ),
}


@pytest.mark.parametrize("damage, error, message, globals_written", FAILURES.values(), ids=FAILURES.keys())
def test_failure_leaves_what_earlier_steps_wrote(
    vc, settings_files, stale, tmp_path, capsys, damage, error, message, globals_written
):
    settings, data_sources = settings_files
    installation = damage(str(INSTALLATION), tmp_path, settings, data_sources)
    dlls = list(core._dlls_)

    with pytest.raises(error) as raised:
        vc.setup_valtren_computer(installation, vc.ValtrenModule.All)

    expected_message = {
        "installation": f"The directory '{installation}' does not exist.",
        "settings": f"The directory '{settings}' does not exist.",
        "data sources": f"The directory '{data_sources}' does not exist.",
        "special settings": f"The settings file '{settings}' is not a regular file.",
        "special data sources": f"The settings file '{data_sources}' is not a regular file.",
    }.get(message, message)
    if error is FileNotFoundError:
        assert raised.value.args == (expected_message,)
    elif expected_message is not None:
        assert str(raised.value).startswith(expected_message)
    assert written(stale) == globals_written
    if "_exePath_" in globals_written:
        assert core._exePath_ == os.path.abspath(installation)
        assert core._dllPath_ == os.path.join(installation, "Extensions")
    assert core._dlls_ == dlls
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------------------
# A successful setup


@pytest.fixture
def own_settings(settings_files):
    """Settings files whose values come from nowhere else, with text beyond ASCII."""
    settings, data_sources = settings_files
    write_json(
        settings,
        {
            "Families": [
                {
                    "Name": "RORUZ",
                    "SubFamilies": [
                        {
                            "Name": "PATH",
                            "Settings": [{"Name": "WINDOWS SOLVER PATH 2025", "Value": "/opt/Välträn/roruz"}],
                        }
                    ],
                },
                {
                    "Name": "DURVAN",
                    "SubFamilies": [{"Name": "PATH", "Settings": [{"Name": "SOLVER PATH", "Value": "/opt/durvan"}]}],
                },
            ]
        },
    )
    write_json(data_sources, {"CurrentDatasDirectory": "/srv/Données", "CurrentProjectsDirectory": "/srv/Projekte"})
    return settings_files


def test_binds_paths_settings_and_host_objects(vc, own_settings, host, monkeypatch):
    bridge = core.clr
    references = []

    def add_reference(name):
        references.append(name)
        return bridge.AddReference(name)

    monkeypatch.setattr(core, "clr", SimpleNamespace(AddReference=add_reference))
    installation = Path(INSTALLATION)
    assert vc.setup_valtren_computer(installation, vc.ValtrenModule.Tubrix) is True

    assert references[0] == "mscorlib"

    assert core._validSetup_ is True
    assert core._exePath_ == os.path.abspath(installation)
    assert core._dllPath_ == str(EXTENSIONS)
    assert (core._Roruz_, core._Durvan_) == ("/opt/Välträn/roruz", "/opt/durvan")
    assert (core._dataPath_, core._projectPath_) == ("/srv/Données", "/srv/Projekte")
    assert {"Valtren.SDK.dll", "Valtren.Tubrix.Core.dll"} <= set(core._dlls_)

    from Valtren.SDK import ValtrenApplication
    from Valtren.Tubrix.Core import CommandController

    assert isinstance(core._Application_, ValtrenApplication)
    assert isinstance(core._commandController_, CommandController)
    assert same_object(core._commandController_.Application, core._Application_)
    assert host.log() == HOST_OBJECTS_CREATED


def test_settings_without_solver_paths(vc, settings_files):
    write_json(settings_files[0], {"Families": [{"Name": "TUBRIX"}]})
    assert vc.setup_valtren_computer(str(INSTALLATION), vc.ValtrenModule.All) is True
    assert (core._Roruz_, core._Durvan_) == (None, None)


def test_repeated_setup_makes_everything_anew(vc, settings_files, host, capsys):
    vc.setup_valtren_computer(str(INSTALLATION), vc.ValtrenModule.All)
    first = core._CultureInfo_, core._Application_, core._commandController_
    capsys.readouterr()
    host.clear()

    write_json(settings_files[1], {"CurrentDatasDirectory": "/new/data", "CurrentProjectsDirectory": "/new/projects"})
    assert vc.setup_valtren_computer(str(INSTALLATION), vc.ValtrenModule.Framrix) is True

    assert capsys.readouterr().out == ""
    assert host.log() == HOST_OBJECTS_CREATED
    for old, new in zip(first, (core._CultureInfo_, core._Application_, core._commandController_), strict=True):
        assert not same_object(old, new)
    assert same_object(core._commandController_.Application, core._Application_)
    assert (core._dataPath_, core._projectPath_) == ("/new/data", "/new/projects")
    assert (core._validTubrix_, core._validFramrix_) == (False, True)


def test_without_extensions_nothing_is_loaded_and_host_state_is_kept(
    vc, settings_files, stale, bare_installation, host, capsys
):
    dlls = list(core._dlls_)
    installation = str(bare_installation)

    assert vc.setup_valtren_computer(installation, vc.ValtrenModule.All) is False

    assert core._validSetup_ is False
    assert written(stale) == set(WRITTEN) - {"_Application_", "_commandController_", "_validTubrix_", "_validFramrix_"}
    assert core._exePath_ == os.path.abspath(installation)
    assert core._dllPath_ == os.path.join(installation, "Extensions")
    assert core._Roruz_ == str(STANDIN / "Tubrix" / "Solvers" / "roruz-solver")
    assert (core._dataPath_, core._projectPath_) == (str(STANDIN / "Data"), str(STANDIN / "Projects"))
    assert core._dlls_ == dlls
    assert capsys.readouterr().out == ""
    assert host.log() == []


class Edition:
    def __init__(self, value):
        self.value = value


EDITIONS = {
    "All": ("All", True, True),
    "Tubrix": ("Tubrix", True, False),
    "Framrix": ("Framrix", False, True),
    "any object with value 0": (Edition(0), True, False),
    "any object with value 1": (Edition(1), False, True),
    "value of no edition": (Edition(5), False, False),
    "the text of an edition": (Edition("0"), False, False),
}


@pytest.mark.parametrize("edition, tubrix, framrix", EDITIONS.values(), ids=EDITIONS.keys())
def test_edition_flags(vc, settings_files, stale, edition, tubrix, framrix):
    if isinstance(edition, str):
        edition = getattr(vc.ValtrenModule, edition)
    assert vc.setup_valtren_computer(str(INSTALLATION), edition) is True
    assert core._validTubrix_ is tubrix
    assert core._validFramrix_ is framrix


def test_edition_without_value(vc, settings_files, stale, host):
    with pytest.raises(AttributeError):
        vc.setup_valtren_computer(str(INSTALLATION), object())
    # A setup that failed is no setup: the guard refuses calls again.
    assert core._validSetup_ is False
    assert written(stale) == set(WRITTEN) - {"_validTubrix_", "_validFramrix_"}
    assert host.log() == HOST_OBJECTS_CREATED


# ---------------------------------------------------------------------------------------
# What only a fresh process shows: the first loads, and loading failures


FIRST_SETUPS = """
import contextlib, io, json
import valtren_computer as cc
core = cc.valtren_core

def attempt(installation):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        try:
            result = cc.setup_valtren_computer(installation, cc.ValtrenModule.Tubrix)
        except Exception as error:
            result = f"{{type(error).__name__}}: {{error}}"
    return [result, printed.getvalue(), list(core._dlls_)]

seen = {{"default settings": attempt({installation!r})}}
cc._settingsPath_, cc._dataSourcesPath_ = {settings!r}, {data_sources!r}
seen["no Extensions"] = attempt({bare!r})
seen["first"] = attempt({installation!r})
seen["again"] = attempt({installation!r})
seen["another installation"] = attempt({other!r})
seen["dll path"] = core._dllPath_
print(json.dumps(seen))
"""


def test_first_setup_in_a_process_loads_and_reports(python, tmp_path, bare_installation):
    other = tmp_path / "other"
    (other / "Extensions").mkdir(parents=True)
    run = python(
        FIRST_SETUPS.format(
            installation=str(INSTALLATION),
            settings=str(SETTINGS),
            data_sources=str(DATA_SOURCES),
            bare=str(bare_installation),
            other=str(other),
        )
    )
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.splitlines()[-1])
    both = ["Valtren.SDK.dll", "Valtren.Tubrix.Core.dll"]
    assert seen == {
        "default settings": [
            "FileNotFoundError: The directory 'C:\\ProgramData\\Valtren\\Tubrix\\Settings\\Tubrix.settings' does not exist.",
            "",
            [],
        ],
        "no Extensions": [False, "", []],
        "first": [True, "Valtren.SDK.dll loaded\nValtren.Tubrix.Core.dll loaded\n", both],
        "again": [True, "", both],
        # Assemblies loaded once stay; the other installation's (empty) directory is not searched.
        "another installation": [True, "", both],
        "dll path": str(other / "Extensions"),
    }


LOAD_FAILURES = """
import json, os, shutil
import valtren_computer as cc
core = cc.valtren_core
cc._settingsPath_, cc._dataSourcesPath_ = {settings!r}, {data_sources!r}

def attempt(name, files):
    root = os.path.join({tmp!r}, name)
    os.makedirs(os.path.join(root, "Extensions"))
    # The stand-in's host types record their calls through the control assembly.
    files = dict(files, **{{"StandIn.Control.dll": control}})
    for target, source in files.items():
        shutil.copy(source, os.path.join(root, "Extensions", target))
    core._dlls_ = []
    cc._validSetup_ = cc._Application_ = cc._commandController_ = None
    try:
        cc.setup_valtren_computer(root, cc.ValtrenModule.Tubrix)
        outcome = "set up"
    except Exception as error:
        outcome = [type(error).__name__, isinstance(error, ImportError), str(error)]
    return {{
        "outcome": outcome,
        "valid": core._validSetup_,
        "application": type(core._Application_).__name__,
        "controller": type(core._commandController_).__name__,
        "dlls": core._dlls_,
    }}

sdk, probe, control = {sdk!r}, {probe!r}, {control!r}
print(json.dumps({{
    "no SDK": attempt("a", {{}}),
    "SDK without its types": attempt("b", {{"Valtren.SDK.dll": probe}}),
    "core without its types": attempt("c", {{"Valtren.SDK.dll": sdk, "Valtren.Tubrix.Core.dll": probe}}),
    "no core": attempt("d", {{"Valtren.SDK.dll": sdk}}),
}}))
"""


def test_assembly_failures_leave_the_module_refusing_calls(python, tmp_path):
    run = python(
        LOAD_FAILURES.format(
            settings=str(SETTINGS),
            data_sources=str(DATA_SOURCES),
            tmp=str(tmp_path),
            sdk=str(EXTENSIONS / "Valtren.SDK.dll"),
            control=str(EXTENSIONS / "StandIn.Control.dll"),
            probe=str(STANDIN / "probe" / "extensions" / "Valtren.Probe.dll"),
        )
    )
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.splitlines()[-1])
    assert seen["no SDK"] == {
        "outcome": ["FileNotFoundError", False, "DLL 'Valtren.SDK.dll' not found."],
        "valid": False,
        "application": "NoneType",
        "controller": "NoneType",
        "dlls": [],
    }
    missing_type = seen["SDK without its types"]
    assert missing_type["outcome"][1] is True
    assert missing_type | {"outcome": None} == {
        "outcome": None,
        "valid": False,
        "application": "NoneType",
        "controller": "NoneType",
        "dlls": ["Valtren.SDK.dll"],
    }
    missing_type = seen["core without its types"]
    assert missing_type["outcome"][1] is True
    assert missing_type | {"outcome": None} == {
        "outcome": None,
        "valid": False,
        "application": "ValtrenApplication",
        "controller": "NoneType",
        "dlls": ["Valtren.SDK.dll", "Valtren.Tubrix.Core.dll"],
    }
    assert seen["no core"] == {
        "outcome": ["FileNotFoundError", False, "DLL 'Valtren.Tubrix.Core.dll' not found."],
        "valid": False,
        "application": "ValtrenApplication",
        "controller": "NoneType",
        "dlls": ["Valtren.SDK.dll"],
    }
