"""Studies: added, removed and duplicated by name in a project that every call loads
afresh from the project file named after the project directory."""

import os

import pytest
from helpers import SETUP_ERROR, open_project, snapshot

import valtren_computer.valtren_core as core

HEADER = "VALTREN-STANDIN-PROJECT 1"

# Distinct positions, so that a copy shows which study it was made from.
STUDIES = [("Tubrix", 10.0, 20.0, "Main"), ("Framrix", 30.5, 40.5, "Side"), ("Tubrix", 50.0, 60.0, "Third")]


def write_project(path, studies=STUDIES, current="Main"):
    lines = [HEADER, "template=", f"current={current}"]
    lines += [f"study={edition}|{x!r}|{y!r}|{name}" for edition, x, y, name in studies]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def studies_in(path):
    """The studies of a project file as (edition, x, y, name), in the file's order."""
    found = []
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("study="):
            edition, x, y, name = line[len("study=") :].split("|", 3)
            found.append((edition, float(x), float(y), name))
    return found


@pytest.fixture
def project(setup_all, host, tmp_path):
    """Plant1/Plant1.project holding STUDIES, Main current; the host log cleared."""
    directory = tmp_path / "Plant1"
    directory.mkdir()
    write_project(directory / "Plant1.project")
    host.clear()
    return directory


def calls(host):
    return host.log("ProjectViewModel.")


# Each operation with the study names it leaves in a project holding STUDIES.
OPERATIONS = {
    "add": (lambda vc, path: vc.addPipingStudy(path, "New", 1920, 1080), ["Main", "Side", "Third", "New"]),
    "remove": (lambda vc, path: vc.removeStudy(path, "Side"), ["Main", "Third"]),
    "duplicate": (lambda vc, path: vc.duplicateStudy(path, "Side", "Side2"), ["Main", "Side", "Third", "Side2"]),
}


# --- finding the project file -------------------------------------------------------------


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(
    "directory, suffix, project_file, decoys",
    [
        pytest.param("Plant1", "", "Plant1.project", [".project"], id="plain-name"),
        pytest.param("Unit4.old", "", "Unit4.project", ["Unit4.old.project", ".project"], id="name-with-dot"),
        pytest.param("site.v2.final", "", "site.v2.project", ["site.project"], id="last-extension-only"),
        pytest.param("Plant1", os.sep, ".project", ["Plant1.project"], id="trailing-separator"),
    ],
)
def test_project_file_is_named_after_the_last_component(
    setup_all, host, tmp_path, operation, directory, suffix, project_file, decoys
):
    call, names_after = OPERATIONS[operation]
    folder = tmp_path / directory
    folder.mkdir()
    for name in [project_file, *decoys]:
        write_project(folder / name)
    decoy_content = {name: (folder / name).read_bytes() for name in decoys}
    path = str(folder) + suffix
    host.clear()

    call(setup_all, path)

    assert host.log("ProjectViewModel.LoadFromFile") == [
        "ProjectViewModel.LoadFromFile|" + os.path.join(path, project_file)
    ]
    assert [s[3] for s in studies_in(folder / project_file)] == names_after
    assert {name: (folder / name).read_bytes() for name in decoys} == decoy_content


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(
    "directory, suffix, present",
    [
        pytest.param("Plant1", "", [], id="empty-project-directory"),
        pytest.param("Plant1", "", None, id="no-directory"),
        pytest.param("Unit4.old", "", ["Unit4.old.project"], id="only-the-full-name"),
        pytest.param("Plant1", os.sep, ["Plant1.project"], id="separator-without-dot-project"),
    ],
)
def test_missing_project_file_does_nothing_and_builds_no_view_model(
    setup_all, host, tmp_path, operation, directory, suffix, present
):
    call, _ = OPERATIONS[operation]
    folder = tmp_path / directory
    if present is not None:
        folder.mkdir()
        for name in present:
            write_project(folder / name)
    before = snapshot(tmp_path)
    host.clear()

    assert call(setup_all, str(folder) + suffix) is None

    assert snapshot(tmp_path) == before
    assert calls(host) == []


# --- adding -------------------------------------------------------------------------------


@pytest.mark.parametrize("function, edition", [("addPipingStudy", "Tubrix"), ("addStructureStudy", "Framrix")])
def test_add_new_name_returns_the_study_that_GetStudy_then_finds(setup_all, host, project, function, edition):
    project_file = project / "Plant1.project"

    study = getattr(setup_all, function)(str(project), "New", 1920, 1080)

    assert (study.Name, str(study.Edition)) == ("New", edition)
    assert calls(host) == [
        "ProjectViewModel.ctor|null",
        f"ProjectViewModel.LoadFromFile|{project_file}",
        "ProjectViewModel.GetStudy|New",
        f"ProjectViewModel.AddEmptyStudy|810,340|{edition}|New",
        "ProjectViewModel.GetStudy|New",
    ]
    found = open_project(project_file).GetStudy("New")
    assert (found.Name, str(found.Edition), found.X, found.Y) == ("New", edition, 810.0, 340.0)
    assert studies_in(project_file) == STUDIES + [(edition, 810.0, 340.0, "New")]


@pytest.mark.parametrize("function", ["addPipingStudy", "addStructureStudy"])
@pytest.mark.parametrize("name", ["Main", "Side"])
def test_add_existing_name_returns_none_and_leaves_the_project(setup_all, host, project, function, name):
    project_file = project / "Plant1.project"
    before = project_file.read_bytes()

    assert getattr(setup_all, function)(str(project), name, 1920, 1080) is None

    assert project_file.read_bytes() == before
    assert host.log("ProjectViewModel.AddEmptyStudy") == []


def test_structure_study_goes_into_a_piping_project(setup_all, tmp_path):
    path = setup_all.addPipingProject(str(tmp_path), "Plant1", "Pipes", 1920, 1080)

    study = setup_all.addStructureStudy(path, "Frames", 1920, 1080)

    assert str(study.Edition) == "Framrix"
    assert [(s[0], s[3]) for s in studies_in(tmp_path / "Plant1" / "Plant1.project")] == [
        ("Tubrix", "Pipes"),
        ("Framrix", "Frames"),
    ]


@pytest.mark.parametrize(
    "width, height, logged, x, y",
    [
        (1920, 1080, "810,340", 810.0, 340.0),
        (1281, 1025, "490.5,312.5", 490.5, 312.5),
        (200, 100, "-50,-150", -50.0, -150.0),
        (1920.5, 1080.25, "810.25,340.125", 810.25, 340.125),
    ],
)
def test_add_position_is_centred_on_the_screen(setup_all, host, project, width, height, logged, x, y):
    study = setup_all.addPipingStudy(str(project), "New", width, height)

    assert host.log("ProjectViewModel.AddEmptyStudy") == [f"ProjectViewModel.AddEmptyStudy|{logged}|Tubrix|New"]
    assert (study.X, study.Y) == (x, y)


def test_non_numeric_width_is_harmless_for_an_existing_name(setup_all, project):
    before = (project / "Plant1.project").read_bytes()

    assert setup_all.addPipingStudy(str(project), "Side", "wide", 1080) is None
    assert (project / "Plant1.project").read_bytes() == before


def test_non_numeric_width_raises_for_a_new_name_after_loading(setup_all, host, project):
    project_file = project / "Plant1.project"
    before = project_file.read_bytes()

    with pytest.raises(TypeError):
        setup_all.addPipingStudy(str(project), "New", "wide", 1080)

    assert calls(host) == [
        "ProjectViewModel.ctor|null",
        f"ProjectViewModel.LoadFromFile|{project_file}",
        "ProjectViewModel.GetStudy|New",
    ]
    assert project_file.read_bytes() == before


# --- removing -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, names_after",
    [
        pytest.param("Side", ["Main", "Third"], id="not-current"),
        pytest.param("Main", ["Side", "Third"], id="current"),
        pytest.param("Ghost", None, id="unknown"),
    ],
)
def test_remove_deletes_the_named_study_only(setup_all, host, project, name, names_after):
    project_file = project / "Plant1.project"
    before = project_file.read_bytes()

    assert setup_all.removeStudy(str(project), name) is None

    expected = [
        "ProjectViewModel.ctor|null",
        f"ProjectViewModel.LoadFromFile|{project_file}",
        f"ProjectViewModel.GetStudy|{name}",
    ]
    if names_after is None:
        assert calls(host) == expected
        assert project_file.read_bytes() == before
    else:
        expected += [f"ProjectViewModel.SetCurrentStudy|{name}", "ProjectViewModel.DeleteCurrentStudy"]
        assert calls(host) == expected
        assert [s[3] for s in studies_in(project_file)] == names_after
        assert open_project(project_file).GetStudy(name) is None


# --- duplicating --------------------------------------------------------------------------

SIDE = STUDIES[1]
SIDE_COPY = ("Framrix", 30.5, 40.5, "Side - Copy")


@pytest.mark.parametrize(
    "studies, source, copy_name, studies_after",
    [
        pytest.param(STUDIES, "Side", "Side2", STUDIES + [SIDE[:3] + ("Side2",)], id="accepted"),
        pytest.param(STUDIES, "Side", "Main", STUDIES + [SIDE_COPY], id="taken-name-refused"),
        pytest.param(STUDIES, "Side", "", STUDIES + [SIDE_COPY], id="empty-name-refused"),
        pytest.param(
            STUDIES + [SIDE_COPY],
            "Side",
            "Side3",
            STUDIES + [SIDE_COPY, SIDE[:3] + ("Side3",)],
            id="earlier-copy-untouched",
        ),
        pytest.param(STUDIES, "Ghost", "Ghost2", STUDIES, id="unknown-source"),
    ],
)
def test_duplicate_copies_the_named_study(setup_all, project, studies, source, copy_name, studies_after):
    project_file = project / "Plant1.project"
    write_project(project_file, studies)

    assert setup_all.duplicateStudy(str(project), source, copy_name) is None

    assert studies_in(project_file) == studies_after


def test_duplicate_calls_the_host_in_order(setup_all, host, project):
    project_file = project / "Plant1.project"

    setup_all.duplicateStudy(str(project), "Side", "Side2")

    assert calls(host) == [
        "ProjectViewModel.ctor|null",
        f"ProjectViewModel.LoadFromFile|{project_file}",
        "ProjectViewModel.GetStudy|Side",
        "ProjectViewModel.SetCurrentStudy|Side",
        "ProjectViewModel.DuplicateCurrentStudy",
        "ProjectViewModel.GetCurrentStudyName",
        "ProjectViewModel.SetCurrentStudy|Side - Copy",
        "ProjectViewModel.RenameCurrentStudy|Side2",
    ]


# --- failures -----------------------------------------------------------------------------


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("member", ["ProjectViewModel.LoadFromFile", "ProjectViewModel.GetStudy"])
def test_host_failure_reaches_the_caller(setup_all, host, project, operation, member):
    from System import InvalidOperationException

    call, _ = OPERATIONS[operation]
    before = (project / "Plant1.project").read_bytes()
    host.knobs.ThrowIn = member

    with pytest.raises(InvalidOperationException):
        call(setup_all, str(project))

    assert (project / "Plant1.project").read_bytes() == before


# --- guards -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "operation, cleared, allowed",
    [
        ("addPipingStudy", "_validSetup_", False),
        ("addPipingStudy", "_validTubrix_", False),
        ("addPipingStudy", "_validFramrix_", True),
        ("addStructureStudy", "_validSetup_", False),
        ("addStructureStudy", "_validFramrix_", False),
        ("addStructureStudy", "_validTubrix_", True),
        ("removeStudy", "_validSetup_", False),
        ("removeStudy", ("_validTubrix_", "_validFramrix_"), True),
        ("duplicateStudy", "_validSetup_", False),
        ("duplicateStudy", ("_validTubrix_", "_validFramrix_"), True),
    ],
)
def test_guards(setup_all, host, project, operation, cleared, allowed):
    project_file = project / "Plant1.project"
    before = project_file.read_bytes()
    for flag in (cleared,) if isinstance(cleared, str) else cleared:
        setattr(core, flag, False)
    arguments = {
        "addPipingStudy": ("New", 1920, 1080),
        "addStructureStudy": ("New", 1920, 1080),
        "removeStudy": ("Side",),
        "duplicateStudy": ("Side", "Side2"),
    }[operation]

    if allowed:
        getattr(setup_all, operation)(str(project), *arguments)
        assert project_file.read_bytes() != before
        return

    with pytest.raises(EnvironmentError) as error:
        getattr(setup_all, operation)(str(project), *arguments)
    assert str(error.value) == SETUP_ERROR
    assert project_file.read_bytes() == before
    assert calls(host) == []


# A directory of None would fail in os.path; the setup error shows load_dll came first.
@pytest.mark.parametrize("directory", ["project", None])
def test_addStudy_before_setup_raises_from_load_dll_before_any_file_access(setup_all, host, project, directory):
    from Valtren.SDK import ValtrenModule

    core._validSetup_ = False
    before = (project / "Plant1.project").read_bytes()

    with pytest.raises(EnvironmentError) as error:
        core.addStudy(str(project) if directory else None, "New", 1920, 1080, ValtrenModule.Tubrix)

    assert str(error.value) == SETUP_ERROR
    assert (project / "Plant1.project").read_bytes() == before
    assert calls(host) == []
