"""The module functions as Python sees them: the contract table against the module's own
description, the host types each imports, their help, how arguments are bound and
refused, and how they travel (package attributes, pickling)."""

import importlib
import inspect
import json
import os
import pickle
import sys
from types import SimpleNamespace

import pytest
from contract import FUNCTIONS, MODULE_FUNCTIONS, NAMES, STATE
from helpers import INSTALLATION, SETTINGS, set_daemon_warning

import valtren_computer as cc
import valtren_computer.valtren_core as core

WITH_ARGUMENTS = [(function.name, function.parameters) for function in FUNCTIONS if function.parameters]
WITHOUT_ARGUMENTS = [function.name for function in FUNCTIONS if not function.parameters]


def test_contract_is_the_modules_own_description():
    """The table in contract.py is what the module says of itself: its functions in the
    order it defines them, each with its signature and documentation, and its state."""
    function_type = type(core.loadKelm)
    described = [
        (
            name,
            (value.__name__, value.__qualname__, value.__module__),
            tuple(inspect.signature(value).parameters.values()),
            value.__doc__,
        )
        for name, value in vars(core).items()
        if isinstance(value, function_type)
    ]
    expected = [
        (
            function.name,
            (function.name, function.name, "valtren_computer.valtren_core"),
            tuple(inspect.Parameter(p, inspect.Parameter.POSITIONAL_OR_KEYWORD) for p in function.parameters),
            function.doc,
        )
        for function in MODULE_FUNCTIONS
    ]
    assert described == expected
    assert list(cc._STATE) == list(STATE)


# ---- the host types each function imports ---------------------------------------------


@pytest.fixture
def world(setup_all, make_model, system_temp, tmp_path):
    """What the calls below work on: a saved piping and a saved structure model in one
    folder, a project with one study, a command; every assembly the runs use is loaded and
    every namespace of the table imported."""
    for assembly in (
        "Valtren.Helper.dll",
        "Valtren.Tubrix.Project.dll",
        "Valtren.Durvan.Core.dll",
        "Valtren.Roruz.Core.dll",
    ):
        core.load_dll(assembly)
    for function in FUNCTIONS:
        for host_type in function.host_types:
            importlib.import_module(host_type.rpartition(".")[0])
    from Valtren.SDK import ValtrenModule

    piping, piping_path = make_model("pipe", "piping", "models")
    structure, structure_path = make_model("frame", "structure", "models")
    projects = tmp_path / "projects"
    projects.mkdir()
    return SimpleNamespace(
        piping=piping,
        piping_path=str(piping_path),
        structure=structure,
        structure_path=str(structure_path),
        folder=str(piping_path.parent),
        projects=str(projects),
        project=core.addPipingProject(str(projects), "Plant1", "Study1", 1920, 1080),
        command=core.createCommand("Tag", piping),
        tubrix=ValtrenModule.Tubrix,
    )


# Each function on its main path.
MAIN_PATH_CALLS = {
    "setup_valtren_computer": lambda w: core.setup_valtren_computer(str(INSTALLATION), core.ValtrenModule.All),
    "load_dll": lambda w: core.load_dll("Valtren.SDK.dll"),
    "load_dll_c": lambda w: core.load_dll_c("Valtren.SDK.dll"),
    "FindSolverPaths": lambda w: core.FindSolverPaths(json.loads(SETTINGS.read_text(encoding="utf-8"))),
    "FindDataProjectPaths": lambda w: core.FindDataProjectPaths(
        {"CurrentDatasDirectory": "d", "CurrentProjectsDirectory": "p"}
    ),
    "loadKelm": lambda w: core.loadKelm(w.piping_path),
    "saveKelm": lambda w: core.saveKelm(w.piping, w.piping_path),
    "getKelm": lambda w: core.getKelm(w.folder),
    "createKelm": lambda w: core.createKelm(w.tubrix),
    "createPipingKelm": lambda w: core.createPipingKelm(),
    "createStructureKelm": lambda w: core.createStructureKelm(),
    "solve": lambda w: core.solve(w.piping_path, "Durvan", False),
    "disposeSolution": lambda w: core.disposeSolution(),
    "solvePipingModel": lambda w: core.solvePipingModel(w.piping, w.piping_path, "Durvan", w.folder),
    "solveStructureModel": lambda w: core.solveStructureModel(w.structure, w.structure_path, w.folder),
    "_DurvanSolve": lambda w: core._DurvanSolve(w.piping, w.piping_path, w.folder),
    "_RoruzSolve": lambda w: core._RoruzSolve(w.piping, w.piping_path, w.folder),
    "find_first_file": lambda w: core.find_first_file(w.folder, ".kelm"),
    "copyDirectoryToTemp": lambda w: core.copyDirectoryToTemp(w.folder),
    "inspectClass": lambda w: core.inspectClass(w.piping, True),
    "findNameSpaceAndAssembly": lambda w: core.findNameSpaceAndAssembly("Model"),
    "writeFreFile": lambda w: core.writeFreFile(w.piping, w.piping_path),
    "createCommand": lambda w: core.createCommand("Tag", w.piping),
    "executeCommand": lambda w: core.executeCommand(w.command),
    "addProjectFolder": lambda w: core.addProjectFolder(w.projects, "Folder"),
    "removeProjectFolder": lambda w: core.removeProjectFolder(w.project),
    "addProject": lambda w: core.addProject(w.projects, "Plant2", "Study1", 1920, 1080, w.tubrix),
    "addPipingProject": lambda w: core.addPipingProject(w.projects, "Plant2", "Study1", 1920, 1080),
    "addStructureProject": lambda w: core.addStructureProject(w.projects, "Plant2", "Study1", 1920, 1080),
    "removeProject": lambda w: core.removeProject(w.project),
    "addStudy": lambda w: core.addStudy(w.project, "Study2", 1920, 1080, w.tubrix),
    "addPipingStudy": lambda w: core.addPipingStudy(w.project, "Study2", 1920, 1080),
    "addStructureStudy": lambda w: core.addStructureStudy(w.project, "Study2", 1920, 1080),
    "removeStudy": lambda w: core.removeStudy(w.project, "Study1"),
    "duplicateStudy": lambda w: core.duplicateStudy(w.project, "Study1", "Copy"),
}


def is_host_namespace(module):
    return type(module).__name__ == "ModuleObject" and type(module).__module__ == "CLR"


class RecordingNamespace:
    """Stands for a host namespace in sys.modules and notes each type taken from it."""

    def __init__(self, name, real, seen, recording):
        self._name, self._real, self._seen, self._recording = name, real, seen, recording

    def __getattr__(self, attribute):
        if self._recording() and not attribute.startswith("__"):
            self._seen.add(f"{self._name}.{attribute}")
        return getattr(self._real, attribute)


def host_types_imported(name, call):
    """The host types that the function `name` imports itself while `call` runs: the other
    module functions it calls stop the recording while they run."""
    seen = set()
    nested = []
    namespaces = {key: module for key, module in sys.modules.items() if is_host_namespace(module)}

    def pausing(function):
        def paused(*args, **kwargs):
            nested.append(function)
            try:
                return function(*args, **kwargs)
            finally:
                nested.pop()

        return paused

    with pytest.MonkeyPatch.context() as patch:
        for other in NAMES:
            if other != name:
                patch.setattr(core, other, pausing(getattr(core, other)))
        for key, module in namespaces.items():
            patch.setitem(sys.modules, key, RecordingNamespace(key, module, seen, lambda: not nested))
        call()
        # A namespace imported for the first time would have escaped the recording: the
        # table names none of its types.
        new = {key for key, module in sys.modules.items() if is_host_namespace(module)} - set(namespaces)
    assert not new, f"{name} (or a function it calls) imported from namespaces the table does not name: {sorted(new)}"
    return seen


@pytest.mark.parametrize("function", FUNCTIONS, ids=NAMES)
def test_function_imports_the_host_types_of_the_table(world, function):
    call = MAIN_PATH_CALLS[function.name]
    with set_daemon_warning(function.name == "solveStructureModel"):
        imported = host_types_imported(function.name, lambda: call(world))
    assert imported == function.host_types


@pytest.mark.parametrize("function", FUNCTIONS, ids=NAMES)
def test_help_shows_signature_and_documentation(function, capsys):
    documented = getattr(core, function.name)
    help(documented)
    shown = capsys.readouterr().out
    # help() wraps long signatures over several lines: compare without whitespace.
    flat = "".join(shown.split())
    title, _, body = flat.partition(":")
    assert title.endswith("inmodulevaltren_computer.valtren_core")
    # The heading comes from the signature, then the documentation string in full.
    assert body == "".join(function.signature.split()) + "".join(documented.__doc__.split())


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
