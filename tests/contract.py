"""The core module's contract as the tests know it, in one place: the names it imports,
its functions in the order it defines them (parameters, documentation, the guard each
takes, the host types each imports) and its state names with their defaults after
import. test_function_table.py checks the table against the module's own description;
the guard and the host types are checked by behaviour (test_module_frame.py's guard
sweep, test_function_table.py's import recording)."""

from typing import NamedTuple

# The modules the core imports, bound to module-level names in this order.
IMPORTS = ("Enum", "os", "clr", "ctypes", "pythoncom", "json", "threading", "shutil", "tempfile", "uuid")

# The state names in the order the core defines them, with their values right after import.
STATE = {
    "_validSetup_": False,
    "_validTubrix_": False,
    "_validFramrix_": False,
    "_settingsPath_": "C:\\ProgramData\\Valtren\\Tubrix\\Settings\\Tubrix.settings",
    "_dataSourcesPath_": "C:\\ProgramData\\Valtren\\Tubrix\\Settings\\DataSources.settings",
    "_CultureInfo_": None,
    "_exePath_": None,
    "_dllPath_": None,
    "_Roruz_": None,
    "_Durvan_": None,
    "_dlls_": [],
    "_Solution_": None,
    "_dataPath_": None,
    "_projectPath_": None,
    "_Application_": None,
    "_commandController_": None,
    "_tempDirectory_": None,
}

# The guards. A guarded function refuses with the setup error, before it reads anything,
# while `_validSetup_` is false; an edition-bound one also while its edition's flag is
# false. LOAD_DLL: the function has no guard of its own, and the `load_dll` it calls
# before anything else refuses for it. None: the function runs before setup.
SETUP = "_validSetup_"
TUBRIX = "_validTubrix_"
FRAMRIX = "_validFramrix_"
LOAD_DLL = "load_dll"


class Function(NamedTuple):
    name: str
    parameters: tuple[str, ...]
    # The documentation string after its signature line and the empty line, by lines.
    description: tuple[str, ...]
    guard: str | None
    # What the function's own body imports from the host ("Namespace.Type"), on its
    # main path; the module functions it calls import their own.
    host_types: frozenset[str] = frozenset()

    @property
    def signature(self):
        return f"{self.name}({', '.join(self.parameters)})"

    @property
    def doc(self):
        return self.signature + "\n\n" + "\n".join(self.description)


def host_types(*names):
    return frozenset(names)


FUNCTIONS = (
    Function(
        "setup_valtren_computer",
        ("tubrix_installation_directory", "valtrenModule"),
        (
            "Setup the Valtren Computer by defining its installation's directory and the module to use.",
            "Example : ",
            "",
            "   import valtren_computer as cc",
            r'   valid = cc.setup_valtren_computer("C:\Program Files\Valtren\Tubrix 20XX.Y", cc.ValtrenModule.Tubrix)',
            "",
            "valtrenModule can be:",
            "- cc.ValtrenModule.All",
            "- cc.ValtrenModule.Tubrix",
            "- cc.ValtrenModule.Framrix",
        ),
        None,
        host_types(
            "System.Globalization.CultureInfo",
            "System.Threading.Thread",
            "Valtren.SDK.ValtrenApplication",
            "Valtren.Tubrix.Core.CommandController",
        ),
    ),
    Function("load_dll", ("dllname",), ("Load a .NET DLL from assembly name.",), SETUP),
    Function("load_dll_c", ("dllname",), ("Load a C++ DLL from name.", "For internal use only."), SETUP),
    Function(
        "FindSolverPaths",
        ("settings",),
        (
            "Return the path of Roruz solver and Durvan solver in the current settings json object.",
            "None if not defined.",
        ),
        None,
    ),
    Function(
        "FindDataProjectPaths",
        ("dataSources",),
        ("Return the path of the datas and of the projets in the current settings json object.",),
        None,
    ),
    Function(
        "loadKelm",
        ("kelmFilename",),
        ("Load a kelm based on its filename.", "Return the kelm class if exists. None otherwise."),
        SETUP,
        host_types("Valtren.Tubrix.Core.Model"),
    ),
    Function(
        "saveKelm",
        ("kelm", "kelmFilename"),
        ("Save the kelm with its filename. It will also save a fre file with the same name.",),
        SETUP,
    ),
    Function(
        "getKelm",
        ("directory",),
        ("Return the first kelm filename in the directory or empty string if doesn't exist.",),
        SETUP,
    ),
    Function(
        "createKelm",
        ("module",),
        ("For internal use.",),
        LOAD_DLL,
        host_types("Valtren.Tubrix.Core.Model", "Valtren.Tubrix.Core.Layer"),
    ),
    Function(
        "createPipingKelm",
        (),
        ("Return an empty piping model with layer 0.",),
        SETUP,
        host_types("Valtren.SDK.ValtrenModule"),
    ),
    Function(
        "createStructureKelm",
        (),
        ("Return an empty structure model with layer 0.",),
        SETUP,
        host_types("Valtren.SDK.ValtrenModule"),
    ),
    Function(
        "solve",
        ("filename", "solvername", "sandbox"),
        (
            "Solve a piping/structure kelm with use of a solver in a sandbox or not.",
            "solvername can be 'Roruz' or 'Durvan'.",
            "The path of the selected solver must exist in Tubrix's settings.",
            "Return a Solution object or None if invalid filename or solvername.",
        ),
        SETUP,
        host_types("Valtren.Tubrix.Core.PipingCode", "Valtren.Tubrix.Core.StructureCode"),
    ),
    Function("disposeSolution", (), ("Close the solution file and free the memory.",), None),
    Function(
        "solvePipingModel",
        ("kelm", "kelmFilename", "solvername", "directory"),
        (
            "Solve a piping kelm with use of a solver.",
            "solvername can be 'Roruz' or 'Durvan'.",
            "The path of the selected solver must exist in Tubrix's settings.",
            "Return a Solution object.",
        ),
        TUBRIX,
        host_types("Valtren.Tubrix.Core.PipingCode"),
    ),
    Function(
        "solveStructureModel",
        ("kelm", "kelmFilename", "directory"),
        (
            "Solve a structure kelm with use of a Roruz solver.",
            "The path of Roruz solver must exist in Tubrix's settings.",
            "Return a Solution object.",
        ),
        FRAMRIX,
        host_types("Valtren.Tubrix.Core.StructureCode"),
    ),
    Function(
        "_DurvanSolve",
        ("kelm", "kelmFilename", "directory"),
        (
            "Private method.",
            "Solve a kelm with Durvan solver in directory.",
            "Global _Durvan_ path exists.",
            "Fill the global variable _Solution_ ",
        ),
        None,
        host_types("Valtren.Durvan.Core.DurvanSolver", "Valtren.Tubrix.Core.Solution"),
    ),
    Function(
        "_RoruzSolve",
        ("kelm", "kelmFilename", "directory"),
        (
            "Private method.",
            "Solve a kelm with Roruz solver in directory.",
            "Global _Roruz_ path exists.",
            "Fill the global variable _Solution_ ",
        ),
        None,
        host_types("System.Threading.Thread", "Valtren.Roruz.Core.RoruzSolver", "Valtren.Tubrix.Core.Solution"),
    ),
    Function(
        "find_first_file",
        ("directory", "ext"),
        ("Return the first file with extension = ext in directory or empty string if not exists.",),
        None,
    ),
    Function(
        "copyDirectoryToTemp",
        ("directory",),
        (
            "Return a unic temporary directory with all the content of directory.",
            "Return an empty string if a problem occurs.",
        ),
        None,
    ),
    Function(
        "inspectClass",
        ("instance", "indent"),
        (
            "Return a json structure with all properties and public method of an instance or a class.",
            "indent = True for indented json",
        ),
        SETUP,
        host_types("Valtren.SDK.ValtrenClassInspector"),
    ),
    Function(
        "findNameSpaceAndAssembly",
        ("className",),
        (
            "Return the c# namespace and assembly of a className.",
            "Return None if doesn't exists in Tubrix installation.",
        ),
        SETUP,
        host_types("Valtren.SDK.ValtrenClassInspector"),
    ),
    Function(
        "writeFreFile",
        ("kelm", "kelmFilename"),
        ("Write the fre file corresponding to the kelm in the directory with respect of the settings.",),
        SETUP,
        host_types("Valtren.Tubrix.Core.DVLibrary"),
    ),
    Function(
        "createCommand",
        ("commandName", "kelm"),
        ("Create a custom command based on its name.",),
        SETUP,
        host_types("Valtren.Tubrix.Core.CustomCommand"),
    ),
    Function(
        "executeCommand",
        ("command",),
        ("Execute the custom command on current kelm. You need to save the kelm manually!",),
        SETUP,
    ),
    Function(
        "addProjectFolder",
        ("directory", "folderName"),
        ("Add a project folder in directory. Return the folder path or an empty string if already exist or problem.",),
        SETUP,
    ),
    Function("removeProjectFolder", ("folderDirectory",), ("Try to remove a folder by its path.",), SETUP),
    Function(
        "addProject",
        ("directory", "projectName", "studyName", "screenWidth", "screenheight", "module"),
        ("For internal use.",),
        # Before setup it makes the project directory, then its `load_dll` refuses.
        None,
        host_types("Valtren.Tubrix.Project.ProjectViewModel", "System.Windows.Point"),
    ),
    Function(
        "addPipingProject",
        ("directory", "projectName", "studyName", "screenWidth", "screenheight"),
        (
            "Add a project (projectName) with a piping study (studyName). "
            "Return the project directory if succed, empty string otherwise.",
        ),
        TUBRIX,
        host_types("Valtren.SDK.ValtrenModule"),
    ),
    Function(
        "addStructureProject",
        ("directory", "projectName", "studyName", "screenWidth", "screenheight"),
        (
            "Add a project (projectName) with a structure study (studyName). "
            "Return the project directory if succed, empty string otherwise.",
        ),
        FRAMRIX,
        host_types("Valtren.SDK.ValtrenModule"),
    ),
    Function("removeProject", ("projectDirectory",), ("Try to remove a project by its path.",), SETUP),
    Function(
        "addStudy",
        ("projectDirectory", "studyName", "screenWidth", "screenheight", "module"),
        ("For internal use.",),
        LOAD_DLL,
        host_types("Valtren.Tubrix.Project.ProjectViewModel", "System.Windows.Point"),
    ),
    Function(
        "addPipingStudy",
        ("projectDirectory", "studyName", "screenWidth", "screenheight"),
        (
            "Add a piping study (studyName) in project (projectDirectory). "
            "Return a StudyModel if no problem or None otherwise.",
        ),
        TUBRIX,
        host_types("Valtren.SDK.ValtrenModule"),
    ),
    Function(
        "addStructureStudy",
        ("projectDirectory", "studyName", "screenWidth", "screenheight"),
        (
            "Add a structure study (studyName) in project (projectDirectory). "
            "Return a StudyModel if no problem or None otherwise.",
        ),
        FRAMRIX,
        host_types("Valtren.SDK.ValtrenModule"),
    ),
    Function(
        "removeStudy",
        ("projectDirectory", "studyName"),
        (
            "Try to delete the study (studyName) in project (projectDirectory). "
            "There must be at least one study in the project.",
        ),
        SETUP,
        host_types("Valtren.Tubrix.Project.ProjectViewModel"),
    ),
    Function(
        "duplicateStudy",
        ("projectDirectory", "studyName", "copyStudyName"),
        (
            "Duplicate a study (studyName) in project (projectDirectory). "
            "The duplicated study will have copyStudyName as name if possible.",
        ),
        SETUP,
        host_types("Valtren.Tubrix.Project.ProjectViewModel"),
    ),
)

# Module functions outside the public table: the package's other parts call them, and
# the package's __all__ leaves them out. The module defines them after the public ones.
PRIVATE_FUNCTIONS = (
    Function(
        "_solve_inputs",
        ("filename",),
        (
            "Private method.",
            "The files that solve(filename, solvername, True) copies into its sandbox, in copy order:",
            "the model file, its solver input file if one exists, the first thermal file of its folder if any.",
            "An empty tuple when the model file does not exist.",
        ),
        None,
    ),
)
MODULE_FUNCTIONS = FUNCTIONS + PRIVATE_FUNCTIONS
MODULE_NAMES = tuple(function.name for function in MODULE_FUNCTIONS)

NAMES = tuple(function.name for function in FUNCTIONS)
BY_NAME = {function.name: function for function in FUNCTIONS}
GUARDED = tuple(function.name for function in FUNCTIONS if function.guard)
UNGUARDED = tuple(function.name for function in FUNCTIONS if not function.guard)
EDITION_BOUND = {function.name: function.guard for function in FUNCTIONS if function.guard in (TUBRIX, FRAMRIX)}
