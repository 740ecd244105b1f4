"""Drive a Tubrix installation from Python.

    import valtren_computer as cc
    cc.setup_valtren_computer(installation_directory, cc.ValtrenModule.Tubrix)

The functions live in the native module ``valtren_computer.valtren_core``. When it loads,
it gives this package every one of its module-level names (the functions,
``ValtrenModule``, the state such as ``_settingsPath_`` and ``_Solution_``, its imports) and
keeps the two in step both ways, so ``cc._settingsPath_ = path`` or ``cc._DurvanSolve = f``
reaches the module, and reading ``cc._Solution_`` sees what the module holds.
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

from .valtren_core import (  # noqa: F401  (the state names are re-exported for type checkers)
    FindDataProjectPaths,
    FindSolverPaths,
    ValtrenModule,
    _Application_,
    _CultureInfo_,
    _commandController_,
    _dataPath_,
    _dataSourcesPath_,
    _dllPath_,
    _dlls_,
    _Durvan_,
    _DurvanSolve,
    _exePath_,
    _projectPath_,
    _Roruz_,
    _RoruzSolve,
    _settingsPath_,
    _Solution_,
    _tempDirectory_,
    _validFramrix_,
    _validSetup_,
    _validTubrix_,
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

# The module's state, in the order the core defines it.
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
