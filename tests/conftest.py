"""Shared fixtures: the core module with its state restored after every test, the
stand-in host's log and knobs, set-up modules, models, private temporary directories,
and fresh interpreters for what only they can show (first loads, import behaviour).
Constants and plain helpers are in helpers.py, the module's contract in contract.py."""

import os
import shutil
import tempfile
import threading

import pytest
from contract import STATE
from helpers import DATA_SOURCES, EXTENSIONS, INSTALLATION, SETTINGS, STANDIN, run_python

if not (EXTENSIONS / "Valtren.SDK.dll").exists():
    pytest.exit(f"the stand-in installation is missing at {STANDIN}: run scripts/run-tests.sh", returncode=2)

import valtren_computer as cc
import valtren_computer.valtren_core as core


@pytest.fixture
def vc():
    """The package, as scripts use it (`import valtren_computer as cc`)."""
    return cc


@pytest.fixture(autouse=True)
def restore_module_state():
    """Every test leaves the core module's globals as it found them.

    `_dlls_` keeps its identity and contents: loaded assemblies stay loaded in the
    process, so names recorded by a test are kept."""
    saved = {name: getattr(core, name) for name in STATE if hasattr(core, name)}
    dlls = list(core._dlls_)
    cwd = os.getcwd()
    yield
    os.chdir(cwd)
    for name in STATE:
        if name in saved:
            setattr(core, name, saved[name])
        elif hasattr(core, name):
            delattr(core, name)
    for name in dlls:
        if name not in core._dlls_:
            core._dlls_.append(name)


@pytest.fixture
def settings_files(tmp_path):
    """Writable copies of the stand-in's two settings files, named by the module's globals."""
    settings = tmp_path / "settings" / "Tubrix.settings"
    data_sources = tmp_path / "settings" / "DataSources.settings"
    settings.parent.mkdir()
    shutil.copy(SETTINGS, settings)
    shutil.copy(DATA_SOURCES, data_sources)
    core._settingsPath_ = str(settings)
    core._dataSourcesPath_ = str(data_sources)
    return settings, data_sources


@pytest.fixture
def host():
    """The stand-in host's control surface: `host.log()`, `host.knobs`, reset around the test."""
    import clr

    from valtren_computer import valtren_core  # noqa: F401  (the runtime is loaded)

    clr.AddReference(str(EXTENSIONS / "StandIn.Control.dll"))
    from StandIn.Control import HostLog, Knobs

    class Host:
        knobs = Knobs

        @staticmethod
        def log(prefix=""):
            return [entry for entry in HostLog.Entries() if entry.startswith(prefix)]

        @staticmethod
        def clear():
            HostLog.Clear()

    Knobs.Reset()
    Knobs.SettingsFile = str(SETTINGS)
    HostLog.Clear()
    yield Host
    Knobs.Reset()
    HostLog.Clear()


@pytest.fixture
def com():
    """The COM stand-in, with its records cleared around the test."""
    import pythoncom

    pythoncom.reset()
    yield pythoncom
    pythoncom.reset()


@pytest.fixture
def setup_all(host):
    """A module set up on the stand-in installation with both editions."""
    core._settingsPath_ = str(SETTINGS)
    core._dataSourcesPath_ = str(DATA_SOURCES)
    assert cc.setup_valtren_computer(str(INSTALLATION), cc.ValtrenModule.All) is True
    return cc


@pytest.fixture
def system_temp(tmp_path, monkeypatch):
    """A private system temporary directory (sandboxes, temporary copies), so its listing
    shows exactly what a call left there."""
    path = tmp_path / "systemp"
    path.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(path))
    return path


@pytest.fixture
def listing(monkeypatch):
    """`listing(directory, names)`: the directory lists exactly `names`, in that order."""
    real = os.listdir
    orders = {}

    def listdir(path="."):
        order = orders.get(os.path.abspath(os.fspath(path)))
        return list(order) if order is not None else real(path)

    monkeypatch.setattr(os, "listdir", listdir)

    def force(directory, names):
        assert sorted(real(directory)) == sorted(names)
        orders[os.path.abspath(os.fspath(directory))] = names

    return force


@pytest.fixture
def make_model(setup_all, host, tmp_path):
    """`make_model(name, kind, folder)` saves a new piping or structure model (and with it
    conception.fre) and returns (model, path); the host log starts empty after it."""

    def make(name="pipe", kind="piping", folder="model"):
        directory = tmp_path / folder
        directory.mkdir(exist_ok=True)
        kelm = setup_all.createPipingKelm() if kind == "piping" else setup_all.createStructureKelm()
        path = directory / f"{name}.kelm"
        setup_all.saveKelm(kelm, str(path))
        host.clear()
        return kelm, path

    return make


@pytest.fixture
def python():
    """`python(code, ...)` runs code in a fresh interpreter (see helpers.run_python)."""
    return run_python


@pytest.fixture
def worker_errors(monkeypatch):
    """What ends a thread with an error, as the thread exception hook receives it."""
    caught = []
    monkeypatch.setattr(threading, "excepthook", caught.append)
    return caught
