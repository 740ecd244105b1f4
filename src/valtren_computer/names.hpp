// The interned names: every attribute, key, global and literal str that the bodies use,
// created once per module, and the module's loggers.
#pragma once

namespace valtren {

// The module's state (the globals that setup fills and the functions read, in the order the
// module defines them), then every other name.
// clang-format off
#define VALTREN_STATE_NAMES(X)                                                            \
    X(_validSetup_, "_validSetup_") X(_validTubrix_, "_validTubrix_")                     \
    X(_validFramrix_, "_validFramrix_") X(_settingsPath_, "_settingsPath_")               \
    X(_dataSourcesPath_, "_dataSourcesPath_") X(_CultureInfo_, "_CultureInfo_")           \
    X(_exePath_, "_exePath_") X(_dllPath_, "_dllPath_") X(_Roruz_, "_Roruz_")             \
    X(_Durvan_, "_Durvan_") X(_dlls_, "_dlls_") X(_Solution_, "_Solution_")               \
    X(_dataPath_, "_dataPath_") X(_projectPath_, "_projectPath_")                         \
    X(_Application_, "_Application_") X(_commandController_, "_commandController_")       \
    X(_tempDirectory_, "_tempDirectory_")

// Each entry X(id, text) pairs a C++ identifier with the Python str it stands for, and the macro
// is expanded once per use with a different X. The ids become enumerators of Name, so they must be
// unique, must be valid identifiers and must not be count. That is why enum_ and int_ carry an
// underscore (enum and int are C++ keywords) and why __all__ is spelled dunder_all (identifiers
// that begin with a double underscore are reserved). The texts may repeat: join and join_thread
// both carry "join" and still get separate slots. The state names are expanded first, so they keep
// the lowest indices.
#define VALTREN_NAMES(X)                                                                  \
    VALTREN_STATE_NAMES(X)                                                                \
    /* imports */                                                                         \
    X(enum_, "enum") X(Enum, "Enum") X(os, "os") X(clr, "clr") X(ctypes, "ctypes") X(pythoncom, "pythoncom") \
    X(json, "json") X(threading, "threading") X(shutil, "shutil") X(tempfile, "tempfile") \
    X(uuid, "uuid")                                                                       \
    /* built-ins, resolved as a function body resolves them */                            \
    X(print, "print") X(open, "open") X(str, "str") X(int_, "int") X(isinstance, "isinstance") \
    X(Exception, "Exception") X(EnvironmentError, "EnvironmentError")                     \
    X(FileNotFoundError, "FileNotFoundError")                                             \
    /* module functions called by name */                                                 \
    X(load_dll, "load_dll") X(FindSolverPaths, "FindSolverPaths")                         \
    X(FindDataProjectPaths, "FindDataProjectPaths") X(loadKelm, "loadKelm")               \
    X(createKelm, "createKelm") X(writeFreFile, "writeFreFile")                           \
    X(disposeSolution, "disposeSolution") X(solvePipingModel, "solvePipingModel")         \
    X(solveStructureModel, "solveStructureModel") X(_DurvanSolve, "_DurvanSolve")         \
    X(_RoruzSolve, "_RoruzSolve") X(find_first_file, "find_first_file")                   \
    X(addProject, "addProject") X(addStudy, "addStudy")                                   \
    /* attributes and methods */                                                          \
    X(path, "path") X(exists, "exists") X(isdir, "isdir") X(isfile, "isfile")             \
    X(islink, "islink") X(isjunction, "isjunction") X(join, "join") X(dirname, "dirname") \
    X(basename, "basename") X(splitext, "splitext") X(realpath, "realpath")               \
    X(normcase, "normcase") X(listdir, "listdir") X(makedirs, "makedirs") X(remove, "remove") \
    X(replace, "replace") X(chdir, "chdir") X(getcwd, "getcwd") X(fsdecode, "fsdecode")   \
    X(sep, "sep") X(altsep, "altsep") X(curdir, "curdir") X(rstrip, "rstrip")             \
    X(startswith, "startswith") X(lower, "lower") X(endswith, "endswith")                 \
    X(append, "append") X(load, "load") X(close, "close") X(copy, "copy")                 \
    X(copytree, "copytree") X(rmtree, "rmtree") X(gettempdir, "gettempdir")               \
    X(uuid4, "uuid4") X(hex, "hex") X(AddReference, "AddReference") X(CDLL, "CDLL")       \
    X(Thread, "Thread") X(daemon, "daemon") X(setDaemon, "setDaemon") X(start, "start")   \
    X(join_thread, "join") X(acquire, "acquire") X(release, "release") X(add, "add")      \
    X(CoInitialize, "CoInitialize") X(CoUninitialize, "CoUninitialize") X(value, "value") \
    X(CurrentThread, "CurrentThread") X(CurrentCulture, "CurrentCulture")                 \
    X(CurrentUICulture, "CurrentUICulture") X(SetApplication, "SetApplication")           \
    X(LoadFromFile, "LoadFromFile") X(SaveToFile, "SaveToFile") X(Layers, "Layers")       \
    X(Add, "Add") X(CalculationCode, "CalculationCode") X(Initialize, "Initialize")       \
    X(GetSettingsController, "GetSettingsController") X(GetSettingValue, "GetSettingValue") \
    X(WriteFreFile, "WriteFreFile") X(model, "model")                                     \
    X(NeedToReloadModelAfterCommand, "NeedToReloadModelAfterCommand")                     \
    X(NeedToSaveModelAfterCommand, "NeedToSaveModelAfterCommand") X(AddCommand, "AddCommand") \
    X(IgnoreWarnings, "IgnoreWarnings") X(Run, "Run") X(GetAnalysisModel, "GetAnalysisModel") \
    X(Dispose, "Dispose") X(BuildAnalysisModel, "BuildAnalysisModel")                     \
    X(CreateNewProject, "CreateNewProject") X(GetStudy, "GetStudy")                       \
    X(AddEmptyStudy, "AddEmptyStudy") X(SetCurrentStudy, "SetCurrentStudy")               \
    X(DeleteCurrentStudy, "DeleteCurrentStudy") X(DuplicateCurrentStudy, "DuplicateCurrentStudy") \
    X(GetCurrentStudyName, "GetCurrentStudyName") X(RenameCurrentStudy, "RenameCurrentStudy") \
    X(ExportObjectToJson, "ExportObjectToJson")                                           \
    X(FindNamespaceAndAssemblyFromClassName, "FindNamespaceAndAssemblyFromClassName")     \
    X(Item1, "Item1") X(Item2, "Item2") X(Tubrix, "Tubrix") X(Framrix, "Framrix")         \
    /* keyword arguments and keys */                                                      \
    X(target, "target") X(args, "args") X(encoding, "encoding") X(dirs_exist_ok, "dirs_exist_ok") \
    X(ignore_errors, "ignore_errors") X(Families, "Families") X(SubFamilies, "SubFamilies") \
    X(Settings, "Settings") X(Name, "Name") X(Value, "Value")                             \
    X(CurrentDatasDirectory, "CurrentDatasDirectory")                                     \
    X(CurrentProjectsDirectory, "CurrentProjectsDirectory")                               \
    /* .NET namespaces and types */                                                       \
    X(System_Globalization, "System.Globalization") X(CultureInfo, "CultureInfo")         \
    X(System_Threading, "System.Threading") X(System_Windows, "System.Windows") X(Point, "Point") \
    X(Valtren_SDK, "Valtren.SDK") X(ValtrenApplication, "ValtrenApplication")             \
    X(ValtrenModule, "ValtrenModule") X(ValtrenClassInspector, "ValtrenClassInspector")   \
    X(Valtren_Tubrix_Core, "Valtren.Tubrix.Core") X(CommandController, "CommandController") \
    X(Model, "Model") X(Layer, "Layer") X(DVLibrary, "DVLibrary") X(CustomCommand, "CustomCommand") \
    X(PipingCode, "PipingCode") X(StructureCode, "StructureCode") X(Solution, "Solution") \
    X(Valtren_Tubrix_Project, "Valtren.Tubrix.Project") X(ProjectViewModel, "ProjectViewModel") \
    X(Valtren_Durvan_Core, "Valtren.Durvan.Core") X(DurvanSolver, "DurvanSolver")         \
    X(Valtren_Roruz_Core, "Valtren.Roruz.Core") X(RoruzSolver, "RoruzSolver")             \
    /* literal arguments */                                                               \
    X(empty, "") X(mscorlib, "mscorlib") X(en_US, "en-US") X(Extensions, "Extensions")    \
    X(read_mode, "r") X(utf_8, "utf-8") X(dot_fre, ".fre") X(dot_thf, ".thf") X(dot_kelm, ".kelm") \
    X(dot_project, ".project") X(conception_fre, "conception.fre") X(zero, "0")           \
    X(Valtren_SDK_dll, "Valtren.SDK.dll") X(Valtren_Tubrix_Core_dll, "Valtren.Tubrix.Core.dll") \
    X(Valtren_Tubrix_Project_dll, "Valtren.Tubrix.Project.dll") X(Valtren_Helper_dll, "Valtren.Helper.dll") \
    X(Valtren_Roruz_Core_dll, "Valtren.Roruz.Core.dll") X(Valtren_Durvan_Core_dll, "Valtren.Durvan.Core.dll") \
    X(Valtren_Durvan_lib, "Valtren.Durvan.lib") X(RORUZ, "RORUZ") X(DURVAN, "DURVAN") X(TUBRIX, "TUBRIX") \
    X(PATH, "PATH") X(WINDOWS_SOLVER_PATH_2025, "WINDOWS SOLVER PATH 2025") X(SOLVER_PATH, "SOLVER PATH") \
    X(MAX_FIELD_LENGTH, "MAX FIELD LENGTH") X(ROTATION_UNITS, "ROTATION UNITS") X(Degrees, "Degrees") \
    X(Milliradians, "Milliradians") X(GENERATE_RESTRAINTS_INLINE, "GENERATE RESTRAINTS INLINE") \
    X(GENERATE_DLCS_INLINE, "GENERATE DLCS INLINE") X(GENERATE_INDI_INLINE, "GENERATE INDI INLINE") \
    X(USE_IMPERIAL_NOTATION, "USE IMPERIAL NOTATION") X(Roruz, "Roruz") X(Durvan, "Durvan")         \
    /* the module's own listing */                                                        \
    X(dunder_all, "__all__") X(_STATE, "_STATE")                                          \
    /* logging, failure records and paths */                                              \
    X(isEnabledFor, "isEnabledFor") X(log, "log") X(last, "last") X(SolveFailure, "SolveFailure") \
    X(reason, "reason") X(solver, "solver") X(status, "status") X(exception, "exception") \
    X(traceback, "traceback") X(abspath, "abspath") X(isabs, "isabs") X(dunder_fspath, "__fspath__") X(fspath, "fspath") X(is_alive, "is_alive") \
    X(made_sandbox, "made_sandbox") X(exit_hook, "exit_hook") X(sandbox_model, "sandbox_model") \
    X(dunder_solve_failures, "__solve_failures__")                                        \
    X(shown, "shown") X(message, "message") X(record, "record") X(load_error, "load_error")
// clang-format on

// The module's loggers, one per subsystem, children of the package's "valtren_computer".
#define VALTREN_LOGGERS(X) X(setup) X(models) X(solving) X(projects) X(utilities)

// One enumerator per subsystem, numbered in the order VALTREN_LOGGERS lists them, from setup as 0
// to utilities as 4. These values index ModuleState::loggers. The trailing count is not a logger;
// it is there only to yield the number of loggers.
enum class Logger : int {
// A throwaway X that emits only the enumerator name and a comma. It is undefined right after use,
// so the same macro name can be defined again without clashing.
#define VALTREN_LOGGER_ENUM(id) id,
    // Expands to setup, models, solving, projects, utilities. The trailing comma this leaves is
    // followed by count, which keeps the enumerator list well formed.
    VALTREN_LOGGERS(VALTREN_LOGGER_ENUM)
#undef VALTREN_LOGGER_ENUM
        count
};
// Comes out as 5 with the five loggers above, and sizes ModuleState::loggers. Adding an entry to
// VALTREN_LOGGERS grows the array and the enum together, so the two cannot fall out of step.
inline constexpr int kLoggerCount = static_cast<int>(Logger::count);

// Each name's position in VALTREN_NAMES is its index into ModuleState::names, cached_globals and
// cached_generation. The seventeen state names expand first, so _validSetup_ is 0 and
// _tempDirectory_ is 16, and the first import name, enum_, is 17. This leading block is what lets
// kStateNames list the state names by their ids.
enum class Name : int {
// Discards the text and keeps only the id, so only the identifiers enter the enum. The strings are
// used wherever VALTREN_NAMES is expanded with an X that reads its second argument.
#define VALTREN_NAME_ENUM(id, text) id,
    // Expands every entry in declaration order, state names included, which makes the enumerators
    // contiguous from 0 up to count. Inserting or removing an entry shifts the index of every
    // later name, so code should refer to names by their ids rather than by any number.
    VALTREN_NAMES(VALTREN_NAME_ENUM)
#undef VALTREN_NAME_ENUM
        count
};
// The total number of entries in VALTREN_NAMES. It sizes the three per-name arrays in ModuleState,
// which module_state.hpp can use because it includes this header. A name added to the list
// therefore gets its str slot, its cache slot and its generation slot in the same step. A zeroed
// cache entry holds generation 0, which never matches the state's generation because that starts
// at 1.
inline constexpr int kNameCount = static_cast<int>(Name::count);

// The state names, the first of the names.
inline constexpr Name kStateNames[] = {
#define VALTREN_STATE_NAME(id, text) Name::id,
    VALTREN_STATE_NAMES(VALTREN_STATE_NAME)
#undef VALTREN_STATE_NAME
};

}  // namespace valtren
