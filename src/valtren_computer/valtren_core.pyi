import os
from enum import Enum
from typing import Any, type_check_only

# What `from valtren_computer.valtren_core import *` gives, and so what the package's stub
# re-exports: the enumeration, the functions in the order the module defines them, the solver
# runs and the state.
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
    "_DurvanSolve",
    "_RoruzSolve",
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
]

# Host (.NET) objects reach Python through the bridge and carry no static types: their
# members are `Any`, but a result that may be None says so, so that a checker flags its
# use before the None test.
@type_check_only
class _HostObject:
    def __getattr__(self, name: str) -> Any: ...

class ValtrenModule(Enum):
    All = -1
    Tubrix = 0
    Framrix = 1

_validSetup_: bool
_validTubrix_: bool
_validFramrix_: bool
# Reading a state name gives what was last stored in it, so a path-valued name that a caller
# may set to any path-like reads as one too. Four stay text: _dllPath_ and the two solver
# paths reach Tubrix as they stand (findNameSpaceAndAssembly passes _dllPath_, the solver
# runs the others), and _tempDirectory_ names the sandbox that the last solve made, which
# its readers (the batch among them) take as the text the solve stored.
_settingsPath_: str | os.PathLike[str]
_dataSourcesPath_: str | os.PathLike[str]
_CultureInfo_: Any
_exePath_: str | os.PathLike[str] | None
_dllPath_: str | None
_Roruz_: str | None
_Durvan_: str | None
_dlls_: list[str]
_Solution_: _HostObject | None
_dataPath_: str | os.PathLike[str] | None
_projectPath_: str | os.PathLike[str] | None
_Application_: Any
_commandController_: Any
_tempDirectory_: str | None
# The state names in the order the module defines them.
_STATE: tuple[str, ...]

def setup_valtren_computer(
    tubrix_installation_directory: str | os.PathLike[str], valtrenModule: ValtrenModule
) -> bool: ...
def load_dll(dllname: str) -> None: ...
def load_dll_c(dllname: str) -> None: ...
def FindSolverPaths(settings: Any) -> tuple[Any, Any]: ...
def FindDataProjectPaths(dataSources: Any) -> tuple[Any, Any]: ...
def loadKelm(kelmFilename: str | os.PathLike[str]) -> _HostObject | None: ...
def saveKelm(kelm: Any, kelmFilename: str | os.PathLike[str]) -> None: ...
def getKelm(directory: str | os.PathLike[str]) -> str: ...
def createKelm(module: Any) -> Any: ...
def createPipingKelm() -> Any: ...
def createStructureKelm() -> Any: ...

# A solver name stays `str`, not Literal["Roruz", "Durvan"]: mypy types a name held in a
# variable (`solver = "Durvan"`, or one read from a command line or a file) as `str`, even
# after an `in ("Roruz", "Durvan")` test, so a Literal would reject such valid calls; an
# unknown name is answered at run time with the invalid-solver line and None.
def solve(filename: str | os.PathLike[str], solvername: str, sandbox: bool) -> _HostObject | None: ...
def disposeSolution() -> None: ...
def solvePipingModel(
    kelm: Any, kelmFilename: str | os.PathLike[str], solvername: str, directory: str | os.PathLike[str]
) -> _HostObject | None: ...
def solveStructureModel(
    kelm: Any, kelmFilename: str | os.PathLike[str], directory: str | os.PathLike[str]
) -> _HostObject | None: ...
def _DurvanSolve(kelm: Any, kelmFilename: str | os.PathLike[str], directory: str | os.PathLike[str]) -> None: ...
def _RoruzSolve(kelm: Any, kelmFilename: str | os.PathLike[str], directory: str | os.PathLike[str]) -> None: ...
def find_first_file(directory: str | os.PathLike[str], ext: str) -> str: ...
def copyDirectoryToTemp(directory: str | os.PathLike[str]) -> str: ...
def inspectClass(instance: Any, indent: bool) -> str: ...
def findNameSpaceAndAssembly(className: str) -> tuple[str, str] | tuple[None, None]: ...
def writeFreFile(kelm: Any, kelmFilename: str | os.PathLike[str]) -> None: ...
def createCommand(commandName: str, kelm: Any) -> Any: ...
def executeCommand(command: Any) -> None: ...
def addProjectFolder(directory: str | os.PathLike[str], folderName: str) -> str: ...
def removeProjectFolder(folderDirectory: str | os.PathLike[str]) -> None: ...
def addProject(
    directory: str | os.PathLike[str],
    projectName: str,
    studyName: str,
    screenWidth: float,
    screenheight: float,
    module: Any,
) -> str: ...
def addPipingProject(
    directory: str | os.PathLike[str], projectName: str, studyName: str, screenWidth: float, screenheight: float
) -> str: ...
def addStructureProject(
    directory: str | os.PathLike[str], projectName: str, studyName: str, screenWidth: float, screenheight: float
) -> str: ...
def removeProject(projectDirectory: str | os.PathLike[str]) -> None: ...
def addStudy(
    projectDirectory: str | os.PathLike[str], studyName: str, screenWidth: float, screenheight: float, module: Any
) -> _HostObject | None: ...
def addPipingStudy(
    projectDirectory: str | os.PathLike[str], studyName: str, screenWidth: float, screenheight: float
) -> _HostObject | None: ...
def addStructureStudy(
    projectDirectory: str | os.PathLike[str], studyName: str, screenWidth: float, screenheight: float
) -> _HostObject | None: ...
def removeStudy(projectDirectory: str | os.PathLike[str], studyName: str) -> None: ...
def duplicateStudy(projectDirectory: str | os.PathLike[str], studyName: str, copyStudyName: str) -> None: ...
def _solve_inputs(filename: str | os.PathLike[str]) -> tuple[str, ...]: ...
