"""The 35 module functions as Python sees them: names, parameters, documentation, how
arguments are bound and refused, and how they travel (package attributes, pickling)."""

import inspect
import os
import pickle

import pytest

import valtren_computer as cc
import valtren_computer.valtren_core as core

SETUP_DOC = [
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
]

# name, parameters, description lines (the documentation string after its signature line
# and the empty line), in the order in which the module defines them.
FUNCTIONS = [
    ("setup_valtren_computer", ("tubrix_installation_directory", "valtrenModule"), SETUP_DOC),
    ("load_dll", ("dllname",), ["Load a .NET DLL from assembly name."]),
    ("load_dll_c", ("dllname",), ["Load a C++ DLL from name.", "For internal use only."]),
    (
        "FindSolverPaths",
        ("settings",),
        [
            "Return the path of Roruz solver and Durvan solver in the current settings json object.",
            "None if not defined.",
        ],
    ),
    (
        "FindDataProjectPaths",
        ("dataSources",),
        ["Return the path of the datas and of the projets in the current settings json object."],
    ),
    (
        "loadKelm",
        ("kelmFilename",),
        ["Load a kelm based on its filename.", "Return the kelm class if exists. None otherwise."],
    ),
    (
        "saveKelm",
        ("kelm", "kelmFilename"),
        ["Save the kelm with its filename. It will also save a fre file with the same name."],
    ),
    ("getKelm", ("directory",), ["Return the first kelm filename in the directory or empty string if doesn't exist."]),
    ("createKelm", ("module",), ["For internal use."]),
    ("createPipingKelm", (), ["Return an empty piping model with layer 0."]),
    ("createStructureKelm", (), ["Return an empty structure model with layer 0."]),
    (
        "solve",
        ("filename", "solvername", "sandbox"),
        [
            "Solve a piping/structure kelm with use of a solver in a sandbox or not.",
            "solvername can be 'Roruz' or 'Durvan'.",
            "The path of the selected solver must exist in Tubrix's settings.",
            "Return a Solution object or None if invalid filename or solvername.",
        ],
    ),
    ("disposeSolution", (), ["Close the solution file and free the memory."]),
    (
        "solvePipingModel",
        ("kelm", "kelmFilename", "solvername", "directory"),
        [
            "Solve a piping kelm with use of a solver.",
            "solvername can be 'Roruz' or 'Durvan'.",
            "The path of the selected solver must exist in Tubrix's settings.",
            "Return a Solution object.",
        ],
    ),
    (
        "solveStructureModel",
        ("kelm", "kelmFilename", "directory"),
        [
            "Solve a structure kelm with use of a Roruz solver.",
            "The path of Roruz solver must exist in Tubrix's settings.",
            "Return a Solution object.",
        ],
    ),
    (
        "_DurvanSolve",
        ("kelm", "kelmFilename", "directory"),
        [
            "Private method.",
            "Solve a kelm with Durvan solver in directory.",
            "Global _Durvan_ path exists.",
            "Fill the global variable _Solution_ ",
        ],
    ),
    (
        "_RoruzSolve",
        ("kelm", "kelmFilename", "directory"),
        [
            "Private method.",
            "Solve a kelm with Roruz solver in directory.",
            "Global _Roruz_ path exists.",
            "Fill the global variable _Solution_ ",
        ],
    ),
    (
        "find_first_file",
        ("directory", "ext"),
        ["Return the first file with extension = ext in directory or empty string if not exists."],
    ),
    (
        "copyDirectoryToTemp",
        ("directory",),
        [
            "Return a unic temporary directory with all the content of directory.",
            "Return an empty string if a problem occurs.",
        ],
    ),
    (
        "inspectClass",
        ("instance", "indent"),
        [
            "Return a json structure with all properties and public method of an instance or a class.",
            "indent = True for indented json",
        ],
    ),
    (
        "findNameSpaceAndAssembly",
        ("className",),
        [
            "Return the c# namespace and assembly of a className.",
            "Return None if doesn't exists in Tubrix installation.",
        ],
    ),
    (
        "writeFreFile",
        ("kelm", "kelmFilename"),
        ["Write the fre file corresponding to the kelm in the directory with respect of the settings."],
    ),
    ("createCommand", ("commandName", "kelm"), ["Create a custom command based on its name."]),
    (
        "executeCommand",
        ("command",),
        ["Execute the custom command on current kelm. You need to save the kelm manually!"],
    ),
    (
        "addProjectFolder",
        ("directory", "folderName"),
        ["Add a project folder in directory. Return the folder path or an empty string if already exist or problem."],
    ),
    ("removeProjectFolder", ("folderDirectory",), ["Try to remove a folder by its path."]),
    (
        "addProject",
        ("directory", "projectName", "studyName", "screenWidth", "screenheight", "module"),
        ["For internal use."],
    ),
    (
        "addPipingProject",
        ("directory", "projectName", "studyName", "screenWidth", "screenheight"),
        [
            "Add a project (projectName) with a piping study (studyName). "
            "Return the project directory if succed, empty string otherwise."
        ],
    ),
    (
        "addStructureProject",
        ("directory", "projectName", "studyName", "screenWidth", "screenheight"),
        [
            "Add a project (projectName) with a structure study (studyName). "
            "Return the project directory if succed, empty string otherwise."
        ],
    ),
    ("removeProject", ("projectDirectory",), ["Try to remove a project by its path."]),
    ("addStudy", ("projectDirectory", "studyName", "screenWidth", "screenheight", "module"), ["For internal use."]),
    (
        "addPipingStudy",
        ("projectDirectory", "studyName", "screenWidth", "screenheight"),
        [
            "Add a piping study (studyName) in project (projectDirectory). "
            "Return a StudyModel if no problem or None otherwise."
        ],
    ),
    (
        "addStructureStudy",
        ("projectDirectory", "studyName", "screenWidth", "screenheight"),
        [
            "Add a structure study (studyName) in project (projectDirectory). "
            "Return a StudyModel if no problem or None otherwise."
        ],
    ),
    (
        "removeStudy",
        ("projectDirectory", "studyName"),
        [
            "Try to delete the study (studyName) in project (projectDirectory). "
            "There must be at least one study in the project."
        ],
    ),
    (
        "duplicateStudy",
        ("projectDirectory", "studyName", "copyStudyName"),
        [
            "Duplicate a study (studyName) in project (projectDirectory). "
            "The duplicated study will have copyStudyName as name if possible."
        ],
    ),
]

NAMES = [name for name, _, _ in FUNCTIONS]
WITH_ARGUMENTS = [(name, params) for name, params, _ in FUNCTIONS if params]
WITHOUT_ARGUMENTS = [name for name, params, _ in FUNCTIONS if not params]


def signature_line(name, params):
    return f"{name}({', '.join(params)})"


def test_table_is_the_module_function_order():
    function_type = type(core.loadKelm)
    defined = [name for name, value in vars(core).items() if isinstance(value, function_type)]
    assert defined == NAMES


@pytest.mark.parametrize(("name", "params", "description"), FUNCTIONS, ids=NAMES)
def test_function_describes_itself(name, params, description):
    function = getattr(core, name)
    assert function.__name__ == name
    assert function.__qualname__ == name
    assert function.__module__ == "valtren_computer.valtren_core"
    assert function.__doc__ == signature_line(name, params) + "\n\n" + "\n".join(description)
    parameters = list(inspect.signature(function).parameters.values())
    assert [p.name for p in parameters] == list(params)
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert all(p.default is inspect.Parameter.empty for p in parameters)


@pytest.mark.parametrize(("name", "params"), [(n, p) for n, p, _ in FUNCTIONS], ids=NAMES)
def test_help_shows_signature_and_documentation(name, params, capsys):
    function = getattr(core, name)
    help(function)
    shown = capsys.readouterr().out
    # help() wraps long signatures over several lines: compare without whitespace.
    flat = "".join(shown.split())
    title, _, body = flat.partition(":")
    assert title.endswith("inmodulevaltren_computer.valtren_core")
    # The heading comes from the signature, then the documentation string in full.
    assert body == "".join(signature_line(name, params).split()) + "".join(function.__doc__.split())


@pytest.mark.parametrize("name", NAMES)
def test_package_exposes_the_same_objects(name):
    assert getattr(cc, name) is getattr(core, name)


@pytest.mark.parametrize("name", NAMES)
def test_pickled_by_reference(name):
    function = getattr(core, name)
    assert pickle.loads(pickle.dumps(function)) is function


def count_error(name, params, given):
    expected = len(params)
    return f"{name}() takes exactly {expected} positional argument{'' if expected == 1 else 's'} ({given} given)"


def binding_cases():
    """(id, name, args, kwargs, message) for every refusal the binding can produce."""
    for name, params in WITH_ARGUMENTS:
        n = len(params)
        first = params[0]
        full = tuple(range(n))
        cases = [
            ("too-many", full + (n,), {}, count_error(name, params, n + 1)),
            ("too-few", full[:-1], {}, count_error(name, params, n - 1)),
            # Too many positionals wins over any keyword.
            ("too-many-with-keyword", full + (n,), {"x": 0}, count_error(name, params, n + 1)),
            # A missing parameter is reported before a stray keyword.
            ("only-unknown-keyword", (), {"x": 0}, count_error(name, params, 0)),
            ("unexpected", full, {"x": 0}, f"{name}() got an unexpected keyword argument 'x'"),
            ("multiple", full, {first: 0}, f"{name}() got multiple values for keyword argument '{first}'"),
            # Leftover keywords are judged in the order of the call.
            ("unexpected-first", full, {"x": 0, first: 0}, f"{name}() got an unexpected keyword argument 'x'"),
            (
                "multiple-first",
                full,
                {first: 0, "x": 0},
                f"{name}() got multiple values for keyword argument '{first}'",
            ),
            (
                "all-by-keyword-plus-unknown",
                (),
                {**{p: 0 for p in params}, "x": 0},
                f"{name}() got an unexpected keyword argument 'x'",
            ),
        ]
        if n >= 2:
            # The first parameter neither given by position nor by keyword: 0 "given".
            cases.append(("last-by-keyword", (), {params[-1]: 0}, count_error(name, params, 0)))
            # Keyword given, but too few positionals before it.
            cases.append(("multiple-and-missing", (0,), {first: 0}, count_error(name, params, 1)))
        if n >= 3:
            # The gap is reported at the index of the first missing parameter.
            cases.append(("gap-after-first", (0,), {params[-1]: 0}, count_error(name, params, 1)))
        for case_id, args, kwargs, message in cases:
            yield pytest.param(name, args, kwargs, message, id=f"{name}-{case_id}")


@pytest.mark.parametrize(("name", "args", "kwargs", "message"), list(binding_cases()))
def test_argument_binding_refusals(name, args, kwargs, message):
    # Refused before the body runs: before setup a body would raise the setup error instead.
    with pytest.raises(TypeError) as info:
        getattr(core, name)(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((1,), {}, "takes no arguments (1 given)"),
        ((1, 2), {}, "takes no arguments (2 given)"),
        ((), {"x": 1}, "takes no keyword arguments"),
        ((1,), {"x": 1}, "takes no keyword arguments"),
    ],
    ids=["one", "two", "keyword", "both"],
)
@pytest.mark.parametrize("name", WITHOUT_ARGUMENTS)
def test_functions_without_arguments_refuse_any(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(core, name)(*args, **kwargs)
    assert str(info.value) == f"valtren_computer.valtren_core.{name}() {message}"


def test_arguments_bound_by_keyword_in_any_order(tmp_path):
    (tmp_path / "a.txt").write_text("a")
    sources = {"CurrentDatasDirectory": "/data", "CurrentProjectsDirectory": "/projects"}
    assert core.FindDataProjectPaths(dataSources=sources) == ("/data", "/projects")
    expected = os.path.join(str(tmp_path), "a.txt")
    assert core.find_first_file(ext=".txt", directory=str(tmp_path)) == expected
    assert core.find_first_file(str(tmp_path), ext=".txt") == expected
