"""Drive a Tubrix installation from Python.

    import valtren_computer as cc
    cc.setup_valtren_computer(installation_directory, cc.ValtrenModule.Tubrix)

The functions live in the native module ``valtren_computer.valtren_core``; this package
exposes them and its ``ValtrenModule`` enumeration, and forwards reads and writes of the
module's state (``cc._settingsPath_ = path``, ``cc._Solution_``...) to that module.
"""

import types as _types
import warnings as _warnings


def _refuse_a_first_import_off_the_main_thread():
    """Mono's runtime must first load on the main thread: one first loaded on another
    thread is torn down with that thread and aborts the process at exit. Other runtimes
    (the .NET Framework, CoreCLR) have no such rule, and once the bridge is up any thread
    may import."""
    import os
    import sys
    import threading

    if "clr" in sys.modules or threading.current_thread() is threading.main_thread():
        return
    runtime = getattr(sys.modules.get("pythonnet"), "_RUNTIME", None)
    if runtime is not None:
        is_mono = type(runtime).__name__ == "Mono"
    else:
        chosen = os.environ.get("PYTHONNET_RUNTIME", "default")
        is_mono = chosen == "mono" or (chosen == "default" and sys.platform != "win32")
    if is_mono:
        raise ImportError(
            "import valtren_computer on the main thread first: the Mono runtime it starts cannot be "
            "started from another thread. After that first import, any thread may use it."
        )


_refuse_a_first_import_off_the_main_thread()

# Importing the core imports the bridge, which loads the .NET runtime on this thread and
# warns on every start that Mono before 6.12 is problematic: that warning must neither
# show on every import nor turn an import under "-W error" into a failure. The core goes
# first so that its own checks (one interpreter per process) run before the bridge starts.
with _warnings.catch_warnings():
    _warnings.filterwarnings("ignore", message="Hosting Mono versions before", category=UserWarning)
    from . import valtren_core

from .valtren_core import (
    FindDataProjectPaths,
    FindSolverPaths,
    ValtrenModule,
    _DurvanSolve,  # noqa: F401  (private by name, reachable as cc._DurvanSolve)
    _RoruzSolve,  # noqa: F401
    addPipingProject,
    addPipingStudy,
    addProject,
    addProjectFolder,
    addStructureProject,
    addStructureStudy,
    addStudy,
    copyDirectoryToTemp,
    createCommand,
    createKelm,
    createPipingKelm,
    createStructureKelm,
    disposeSolution,
    duplicateStudy,
    executeCommand,
    findNameSpaceAndAssembly,
    find_first_file,
    getKelm,
    inspectClass,
    load_dll,
    load_dll_c,
    loadKelm,
    removeProject,
    removeProjectFolder,
    removeStudy,
    saveKelm,
    setup_valtren_computer,
    solve,
    solvePipingModel,
    solveStructureModel,
    writeFreFile,
)

__all__ = [
    "ValtrenModule",
    "setup_valtren_computer",
    "load_dll",
    "load_dll_c",
    "FindSolverPaths",
    "FindDataProjectPaths",
    "loadKelm",
    "saveKelm",
    "getKelm",
    "createKelm",
    "createPipingKelm",
    "createStructureKelm",
    "solve",
    "disposeSolution",
    "solvePipingModel",
    "solveStructureModel",
    "find_first_file",
    "copyDirectoryToTemp",
    "inspectClass",
    "findNameSpaceAndAssembly",
    "writeFreFile",
    "createCommand",
    "executeCommand",
    "addProjectFolder",
    "removeProjectFolder",
    "addProject",
    "addPipingProject",
    "addStructureProject",
    "removeProject",
    "addStudy",
    "addPipingStudy",
    "addStructureStudy",
    "removeStudy",
    "duplicateStudy",
]

# The module's state, in the order the core defines it; it lives in the core module and
# is forwarded, never copied.
_STATE = (
    "_validSetup_",
    "_validTubrix_",
    "_validFramrix_",
    "_settingsPath_",
    "_dataSourcesPath_",
    "_CultureInfo_",
    "_exePath_",
    "_dllPath_",
    "_Roruz_",
    "_Durvan_",
    "_dlls_",
    "_Solution_",
    "_dataPath_",
    "_projectPath_",
    "_Application_",
    "_commandController_",
    "_tempDirectory_",
)
# Module functions call one another, and read their imports, through the core module's
# names, so rebinding any of its names through the package rebinds it there too.
_FORWARDED = frozenset(name for name in vars(valtren_core) if not name.startswith("__"))


def __getattr__(name):
    if name in _FORWARDED:
        return getattr(valtren_core, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | set(_STATE))


class _Package(_types.ModuleType):
    # A name the package binds itself (the functions, ValtrenModule) changes in both
    # modules; any other name of the core (its state, its imports) lives in the core only.
    def __setattr__(self, name, value):
        if name in _FORWARDED:
            setattr(valtren_core, name, value)
            if name not in vars(self):
                return
        super().__setattr__(name, value)

    def __delattr__(self, name):
        if name in _FORWARDED:
            delattr(valtren_core, name)
            if name not in vars(self):
                return
        super().__delattr__(name)


import sys as _sys  # noqa: E402

_sys.modules[__name__].__class__ = _Package
