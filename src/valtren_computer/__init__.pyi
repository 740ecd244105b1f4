"""The package's names as type checkers see them: the core module's, re-exported, and the
package's own additions."""

from . import valtren_core as valtren_core
from ._session import Session as Session
from ._session import SolveError as SolveError
from ._solve_failure import SolveFailure as SolveFailure
from .valtren_core import FindDataProjectPaths as FindDataProjectPaths
from .valtren_core import FindSolverPaths as FindSolverPaths
from .valtren_core import ValtrenModule as ValtrenModule
from .valtren_core import _Application_ as _Application_
from .valtren_core import _commandController_ as _commandController_
from .valtren_core import _CultureInfo_ as _CultureInfo_
from .valtren_core import _dataPath_ as _dataPath_
from .valtren_core import _dataSourcesPath_ as _dataSourcesPath_
from .valtren_core import _dllPath_ as _dllPath_
from .valtren_core import _dlls_ as _dlls_
from .valtren_core import _Durvan_ as _Durvan_
from .valtren_core import _DurvanSolve as _DurvanSolve
from .valtren_core import _exePath_ as _exePath_
from .valtren_core import _projectPath_ as _projectPath_
from .valtren_core import _Roruz_ as _Roruz_
from .valtren_core import _RoruzSolve as _RoruzSolve
from .valtren_core import _settingsPath_ as _settingsPath_
from .valtren_core import _Solution_ as _Solution_
from .valtren_core import _tempDirectory_ as _tempDirectory_
from .valtren_core import _validFramrix_ as _validFramrix_
from .valtren_core import _validSetup_ as _validSetup_
from .valtren_core import _validTubrix_ as _validTubrix_
from .valtren_core import addPipingProject as addPipingProject
from .valtren_core import addPipingStudy as addPipingStudy
from .valtren_core import addProject as addProject
from .valtren_core import addProjectFolder as addProjectFolder
from .valtren_core import addStructureProject as addStructureProject
from .valtren_core import addStructureStudy as addStructureStudy
from .valtren_core import addStudy as addStudy
from .valtren_core import copyDirectoryToTemp as copyDirectoryToTemp
from .valtren_core import createCommand as createCommand
from .valtren_core import createKelm as createKelm
from .valtren_core import createPipingKelm as createPipingKelm
from .valtren_core import createStructureKelm as createStructureKelm
from .valtren_core import disposeSolution as disposeSolution
from .valtren_core import duplicateStudy as duplicateStudy
from .valtren_core import executeCommand as executeCommand
from .valtren_core import find_first_file as find_first_file
from .valtren_core import findNameSpaceAndAssembly as findNameSpaceAndAssembly
from .valtren_core import getKelm as getKelm
from .valtren_core import inspectClass as inspectClass
from .valtren_core import load_dll as load_dll
from .valtren_core import load_dll_c as load_dll_c
from .valtren_core import loadKelm as loadKelm
from .valtren_core import removeProject as removeProject
from .valtren_core import removeProjectFolder as removeProjectFolder
from .valtren_core import removeStudy as removeStudy
from .valtren_core import saveKelm as saveKelm
from .valtren_core import setup_valtren_computer as setup_valtren_computer
from .valtren_core import solve as solve
from .valtren_core import solvePipingModel as solvePipingModel
from .valtren_core import solveStructureModel as solveStructureModel
from .valtren_core import writeFreFile as writeFreFile

__version__: str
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
_STATE: tuple[str, ...]

def last_solve_failure() -> SolveFailure | None: ...
