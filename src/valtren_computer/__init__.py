"""Drive a Tubrix installation from Python.

    import valtren_computer as cc
    cc.setup_valtren_computer(installation_directory, cc.ValtrenModule.Tubrix)

The functions live in the native module ``valtren_computer.valtren_core``. When it loads,
it gives this package every one of its module-level names (the functions,
``ValtrenModule``, the state such as ``_settingsPath_`` and ``_Solution_``, its imports) and
keeps the two in step both ways, so ``cc._settingsPath_ = path`` or ``cc._DurvanSolve = f``
reaches the module, and reading ``cc._Solution_`` sees what the module holds.
"""

import logging as _logging
import warnings as _warnings

__version__ = "0.2.0"

# Silent unless the application configures logging: see the README's "Logging".
_logging.getLogger(__name__).addHandler(_logging.NullHandler())


def _refuse_a_first_import_off_the_main_thread() -> None:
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
def _import_error(error: BaseException) -> ImportError | None:
    """What to do about a missing dependency or a runtime that does not start, or None
    when the error is something else."""
    import os

    if isinstance(error, ModuleNotFoundError) and error.name == "pythoncom":
        return ImportError(
            "valtren_computer needs the pythoncom module for COM: on Windows install pywin32 "
            "(pip install pywin32); elsewhere put a stand-in pythoncom on sys.path"
        )
    if isinstance(error, ModuleNotFoundError) and error.name == "clr":
        return ImportError("valtren_computer needs pythonnet for the .NET bridge: pip install 'pythonnet>=3.2,<3.3'")
    if isinstance(error, RuntimeError) and "Failed to create a .NET runtime" in str(error):
        chosen = os.environ.get("PYTHONNET_RUNTIME", "default")
        reason = " ".join(str(error).split())
        return ImportError(
            f"pythonnet could not start the .NET runtime it was given (PYTHONNET_RUNTIME={chosen}): {reason} "
            "Choose another with PYTHONNET_RUNTIME=mono, netfx or coreclr before importing; Mono needs "
            "Debian's mono-devel (mono-runtime alone lacks the netstandard facade)."
        )
    return None


def _started_as_command_line() -> bool:
    """Whether this import is `python -m valtren_computer ...`, whose `check` must report
    a module that cannot start rather than fail with a traceback."""
    import itertools
    import sys

    argv: list[str] = getattr(sys, "orig_argv", [])
    return any(a == "-m" and b == __name__ for a, b in itertools.pairwise(argv))


try:
    with _warnings.catch_warnings():
        _warnings.filterwarnings("ignore", message="Hosting Mono versions before", category=UserWarning)
        from . import valtren_core as valtren_core
except Exception as _error:
    _guidance = _import_error(_error)
    if not _started_as_command_line():
        if _guidance is None:
            raise
        raise _guidance from _error
else:
    from .valtren_core import (  # noqa: F401  (the state names are re-exported for type checkers)
        FindDataProjectPaths,
        FindSolverPaths,
        ValtrenModule,
        _Application_,
        _commandController_,
        _CultureInfo_,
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
        find_first_file,
        findNameSpaceAndAssembly,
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
    "Session",
    "SolveError",
    "SolveFailure",
    "last_solve_failure",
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

from ._session import Session, SolveError  # noqa: E402
from ._solve_failure import SolveFailure  # noqa: E402


def last_solve_failure() -> SolveFailure | None:
    """Why the most recent solve gave no solution (`solve`, `solvePipingModel`,
    `solveStructureModel` or a solver run): the solver, the model, the run's status or the
    exception with its traceback. None when the most recent solve gave a solution, or
    before any solve failed."""
    from . import _solve_failure

    return _solve_failure.last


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
