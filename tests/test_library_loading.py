"""Finding, loading and recording host assemblies and native libraries."""

import json
import os
import shutil
from types import SimpleNamespace

import pytest
from helpers import SETUP_ERROR, STANDIN

import valtren_computer.valtren_core as core

PROBE_EXTENSIONS = STANDIN / "probe" / "extensions" / "Valtren.Probe.dll"
PROBE_ROOT = STANDIN / "probe" / "root" / "Valtren.Probe.dll"
NOT_AN_ASSEMBLY = STANDIN / "probe" / "not-an-assembly.dll"
NATIVE = STANDIN / "native" / "libvaltren_probe.so"

# (loader, a file it accepts, the name to load it by)
LOADERS = {
    "load_dll": ("load_dll", PROBE_EXTENSIONS, "Valtren.Probe.dll"),
    "load_dll_c": ("load_dll_c", NATIVE, "libvaltren_probe.so"),
}


class Recorder:
    """Forwards to the real bridge module (or ctypes), noting the arguments of one function."""

    def __init__(self, target, function):
        self._target, self._function, self.calls = target, function, []

    def __getattr__(self, name):
        real = getattr(self._target, name)
        if name != self._function:
            return real

        def recorded(*args):
            self.calls.append(args)
            return real(*args)

        return recorded


@pytest.fixture
def installation(tmp_path, monkeypatch):
    """An empty installation tree the loaders search, with nothing loaded yet as far as
    the module knows (assemblies loaded earlier in this process stay loaded)."""
    root = tmp_path / "Tubrix"
    extensions = root / "Extensions"
    extensions.mkdir(parents=True)
    core._validSetup_ = True
    core._exePath_ = str(root)
    core._dllPath_ = str(extensions)
    core._dlls_ = []
    bridge = Recorder(core.clr, "AddReference")
    native = Recorder(core.ctypes, "CDLL")
    monkeypatch.setattr(core, "clr", bridge)
    monkeypatch.setattr(core, "ctypes", native)
    return SimpleNamespace(
        root=root, extensions=extensions, handed={"load_dll": bridge.calls, "load_dll_c": native.calls}
    )


@pytest.mark.parametrize("loader", ["load_dll", "load_dll_c"])
@pytest.mark.parametrize("flag", [False, None, 0])
def test_guard_comes_first(vc, capsys, loader, flag):
    core._validSetup_ = flag
    dlls = ["Valtren.SDK.dll"]
    core._dlls_ = dlls
    with pytest.raises(OSError) as raised:
        getattr(vc, loader)("Valtren.SDK.dll")
    assert raised.value.args == (SETUP_ERROR,)
    assert core._dlls_ is dlls and dlls == ["Valtren.SDK.dll"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("loader, source, name", LOADERS.values(), ids=LOADERS.keys())
def test_loads_by_full_path_records_and_reports_once(vc, installation, capsys, loader, source, name):
    shutil.copy(source, installation.extensions / name)
    full_path = os.path.join(installation.extensions, name)

    assert getattr(vc, loader)(name) is None
    assert capsys.readouterr().out == f"{name} loaded\n"
    assert core._dlls_ == [name]
    assert installation.handed[loader] == [(full_path,)]

    # Once recorded, the name is neither searched nor loaded again, wherever setup points.
    core._dllPath_ = core._exePath_ = str(installation.root / "elsewhere")
    assert getattr(vc, loader)(name) is None
    assert capsys.readouterr().out == ""
    assert core._dlls_ == [name]
    assert installation.handed[loader] == [(full_path,)]


def test_names_are_compared_exactly(vc, installation, capsys):
    for name in ("Valtren.Probe.dll", "VALTREN.PROBE.DLL"):
        shutil.copy(PROBE_EXTENSIONS, installation.extensions / name)
    vc.load_dll("Valtren.Probe.dll")
    vc.load_dll("VALTREN.PROBE.DLL")
    assert capsys.readouterr().out == "Valtren.Probe.dll loaded\nVALTREN.PROBE.DLL loaded\n"
    assert core._dlls_ == ["Valtren.Probe.dll", "VALTREN.PROBE.DLL"]
    assert installation.handed["load_dll"] == [
        (os.path.join(installation.extensions, "Valtren.Probe.dll"),),
        (os.path.join(installation.extensions, "VALTREN.PROBE.DLL"),),
    ]


@pytest.mark.parametrize("loader, source, name", LOADERS.values(), ids=LOADERS.keys())
def test_missing_file_then_put_in_place(vc, installation, capsys, loader, source, name):
    with pytest.raises(FileNotFoundError) as raised:
        getattr(vc, loader)(name)
    assert raised.value.args == (f"DLL '{name}' not found.",)
    assert core._dlls_ == []
    assert installation.handed[loader] == []
    assert capsys.readouterr().out == ""

    shutil.copy(source, installation.root / name)
    assert getattr(vc, loader)(name) is None
    assert capsys.readouterr().out == f"{name} loaded\n"
    assert core._dlls_ == [name]
    assert installation.handed[loader] == [(os.path.join(installation.root, name),)]


@pytest.mark.parametrize(
    "loader, refusal",
    [("load_dll", "BadImageFormatException"), ("load_dll_c", "OSError")],
)
def test_refused_file_propagates_the_loaders_error_and_is_tried_again(vc, installation, capsys, loader, refusal):
    shutil.copy(NOT_AN_ASSEMBLY, installation.extensions / "Broken.dll")
    for attempt in (1, 2):
        with pytest.raises(Exception) as raised:
            getattr(vc, loader)("Broken.dll")
        assert type(raised.value).__name__ == refusal
        assert core._dlls_ == []
        assert len(installation.handed[loader]) == attempt
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "first, then, source, name",
    [
        # Handing an assembly to ctypes, or a native library to the bridge, would raise:
        # silence shows the name was skipped.
        ("load_dll", "load_dll_c", PROBE_EXTENSIONS, "Valtren.Probe.dll"),
        ("load_dll_c", "load_dll", NATIVE, "libvaltren_probe.so"),
    ],
)
def test_both_loaders_share_the_record(vc, installation, capsys, first, then, source, name):
    shutil.copy(source, installation.extensions / name)
    getattr(vc, first)(name)
    capsys.readouterr()
    assert getattr(vc, then)(name) is None
    assert capsys.readouterr().out == ""
    assert core._dlls_ == [name]
    assert installation.handed[then] == []


SEARCH_ORDER = """
import json, os, contextlib, io
import valtren_computer as cc
core = cc.valtren_core
root = {root!r}
cc._validSetup_, cc._exePath_, cc._dllPath_ = True, root, os.path.join(root, "Extensions")
printed = io.StringIO()
with contextlib.redirect_stdout(printed):
    cc.load_dll("Valtren.Probe.dll")
    cc.load_dll_c("libvaltren_probe.so")
from Valtren.Probe import ProbeInfo
maps = open("/proc/self/maps").read()
print(json.dumps({{
    "origin": ProbeInfo.Origin,
    "native": [place for place, directory in (("Extensions", os.path.join(root, "Extensions")), ("root", root))
               if os.path.join(directory, "libvaltren_probe.so") + "\\n" in maps],
    "printed": printed.getvalue(),
    "dlls": core._dlls_,
}}))
"""


@pytest.mark.parametrize(
    "in_extensions, origin, native",
    [(True, "extensions", ["Extensions"]), (False, "root", ["root"])],
    ids=["both directories", "installation directory only"],
)
def test_extensions_directory_is_searched_first(python, tmp_path, in_extensions, origin, native):
    root = tmp_path / "Tubrix"
    (root / "Extensions").mkdir(parents=True)
    shutil.copy(PROBE_ROOT, root / "Valtren.Probe.dll")
    shutil.copy(NATIVE, root / "libvaltren_probe.so")
    if in_extensions:
        shutil.copy(PROBE_EXTENSIONS, root / "Extensions" / "Valtren.Probe.dll")
        shutil.copy(NATIVE, root / "Extensions" / "libvaltren_probe.so")

    run = python(SEARCH_ORDER.format(root=str(root)))
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.splitlines()[-1])
    assert seen == {
        "origin": origin,
        "native": native,
        "printed": "Valtren.Probe.dll loaded\nlibvaltren_probe.so loaded\n",
        "dlls": ["Valtren.Probe.dll", "libvaltren_probe.so"],
    }
