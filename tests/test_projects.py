"""Projects: a directory that the host's project view model fills with the project file
and a first study, created through the edition-bound functions, and removed as a tree."""

import os

import pytest
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS, SETUP_ERROR, open_project, snapshot

import valtren_computer.valtren_core as core


@pytest.fixture
def projects(tmp_path):
    root = tmp_path / "Projects"
    root.mkdir()
    return root


@pytest.fixture
def setup_for(host):
    """Sets the module up on the stand-in for one edition (a ValtrenModule member)."""

    def setup(edition):
        core._settingsPath_ = str(SETTINGS)
        core._dataSourcesPath_ = str(DATA_SOURCES)
        assert core.setup_valtren_computer(str(INSTALLATION), edition) is True
        host.clear()

    return setup


# --- guards -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "edition, function, allowed",
    [
        ("All", "addPipingProject", True),
        ("All", "addStructureProject", True),
        ("Tubrix", "addPipingProject", True),
        ("Tubrix", "addStructureProject", False),
        ("Framrix", "addPipingProject", False),
        ("Framrix", "addStructureProject", True),
        (None, "addPipingProject", False),
        (None, "addStructureProject", False),
    ],
)
def test_edition_functions_check_setup_and_their_own_edition(vc, setup_for, host, projects, edition, function, allowed):
    if edition is None:
        host.clear()
        core._validSetup_ = False
    else:
        setup_for(getattr(vc.ValtrenModule, edition))

    if allowed:
        path = getattr(vc, function)(str(projects), "Plant1", "Study1", 1920, 1080)
        assert path == str(projects / "Plant1")
        assert (projects / "Plant1" / "Plant1.project").is_file()
        return

    with pytest.raises(EnvironmentError) as error:
        getattr(vc, function)(str(projects), "Plant1", "Study1", 1920, 1080)
    assert str(error.value) == SETUP_ERROR
    assert snapshot(projects) == {}
    assert host.log("ProjectViewModel.") == []


def test_addProject_before_setup_makes_the_directory_then_raises(vc, host, projects):
    core._validSetup_ = False

    with pytest.raises(EnvironmentError) as error:
        core.addProject(str(projects / "deep"), "Plant1", "Study1", 1920, 1080, vc.ValtrenModule.Tubrix)

    assert str(error.value) == SETUP_ERROR
    assert snapshot(projects) == {"deep": None, os.path.join("deep", "Plant1"): None}
    assert host.log("ProjectViewModel.") == []


# --- creation ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "function, edition",
    [("addPipingProject", "Tubrix"), ("addStructureProject", "Framrix")],
)
def test_creates_the_project_with_a_first_study_of_its_edition(setup_all, host, projects, function, edition):
    path = getattr(setup_all, function)(str(projects), "Plant1", "Study1", 1920, 1080)

    assert path == str(projects / "Plant1")
    assert host.log("ProjectViewModel.") == [
        "ProjectViewModel.ctor|null",
        f"ProjectViewModel.CreateNewProject|{path}|810,340||Study1|{edition}",
    ]
    view = open_project(os.path.join(path, "Plant1.project"))
    assert list(view.StudyNames) == ["Study1"]
    assert str(view.GetStudy("Study1").Edition) == edition


@pytest.mark.parametrize(
    "directory",
    [
        pytest.param(lambda root: str(root / "new" / "folder"), id="missing-parents"),
        pytest.param(lambda root: str(root / "x" / ".." / "y"), id="dot-dot-kept"),
        pytest.param(lambda root: os.path.relpath(root), id="relative"),
    ],
)
def test_returns_the_joined_path_as_built(setup_all, host, projects, directory):
    directory = directory(projects)

    path = setup_all.addPipingProject(directory, "Plant1", "Study1", 1920, 1080)

    assert path == os.path.join(directory, "Plant1")
    assert host.log("ProjectViewModel.CreateNewProject")[0].split("|")[1] == path
    assert os.path.isfile(os.path.join(path, "Plant1.project"))


def test_second_call_with_the_same_arguments_returns_empty(setup_all, projects):
    args = (str(projects), "Plant1", "Study1", 1920, 1080)

    assert setup_all.addPipingProject(*args) == str(projects / "Plant1")
    assert setup_all.addPipingProject(*args) == ""
    assert list(open_project(projects / "Plant1" / "Plant1.project").StudyNames) == ["Study1"]


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("Existing", id="directory"),
        pytest.param("Plant1.txt", id="regular-file"),
        pytest.param("", id="empty-name-is-the-directory-itself"),
    ],
)
def test_existing_entry_returns_empty_without_calling_the_host(setup_all, host, projects, name):
    (projects / "Existing").mkdir()
    (projects / "Existing" / "inside.txt").write_text("kept")
    (projects / "Plant1.txt").write_text("kept")
    before = snapshot(projects)

    assert setup_all.addPipingProject(str(projects), name, "Study1", 1920, 1080) == ""

    assert snapshot(projects) == before
    assert host.log("ProjectViewModel.") == []


# Both coordinates come from true division: odd and fractional sizes keep their halves.
@pytest.mark.parametrize(
    "width, height, logged, x, y",
    [
        (1920, 1080, "810,340", 810.0, 340.0),
        (1280, 1024, "490,312", 490.0, 312.0),
        (1281, 1025, "490.5,312.5", 490.5, 312.5),
        (200, 100, "-50,-150", -50.0, -150.0),
        (1920.5, 1080.25, "810.25,340.125", 810.25, 340.125),
    ],
)
def test_position_is_centred_on_the_screen(setup_all, host, projects, width, height, logged, x, y):
    path = setup_all.addPipingProject(str(projects), "Plant1", "Study1", width, height)

    (entry,) = host.log("ProjectViewModel.CreateNewProject")
    assert entry.split("|")[2] == logged
    study = open_project(os.path.join(path, "Plant1.project")).GetStudy("Study1")
    assert (study.X, study.Y) == (x, y)


@pytest.mark.parametrize(
    "width, height, named_type",
    [
        pytest.param("1920", 1080, "'str'", id="text-width"),
        pytest.param(1920, None, "'NoneType'", id="missing-height"),
        pytest.param("wide", None, "'str'", id="width-evaluated-first"),
    ],
)
def test_non_numeric_screen_size_raises_after_the_directory_exists(
    setup_all, host, projects, width, height, named_type
):
    with pytest.raises(TypeError) as error:
        setup_all.addPipingProject(str(projects), "Plant1", "Study1", width, height)

    assert named_type in str(error.value)
    assert snapshot(projects) == {"Plant1": None}
    assert host.log("ProjectViewModel.") == ["ProjectViewModel.ctor|null"]


@pytest.mark.parametrize("member", ["ProjectViewModel.ctor", "ProjectViewModel.CreateNewProject"])
def test_host_failure_propagates_and_the_directory_stays(setup_all, host, projects, member):
    from System import InvalidOperationException

    host.knobs.ThrowIn = member

    with pytest.raises(InvalidOperationException):
        setup_all.addStructureProject(str(projects), "Plant1", "Study1", 1920, 1080)

    assert snapshot(projects) == {"Plant1": None}


def test_project_file_is_the_one_the_study_functions_open(setup_all, host, projects):
    path = setup_all.addPipingProject(str(projects), "Plant1", "Study1", 1920, 1080)
    host.clear()

    assert setup_all.addPipingStudy(path, "Study2", 1920, 1080).Name == "Study2"

    assert host.log("ProjectViewModel.LoadFromFile") == [
        "ProjectViewModel.LoadFromFile|" + os.path.join(path, "Plant1.project")
    ]


# --- removal ----------------------------------------------------------------------------


def test_removeProject_deletes_the_project_with_its_studies(setup_all, host, projects, monkeypatch):
    path = setup_all.addPipingProject(str(projects), "Plant1", "Study1", 1920, 1080)
    setup_all.addStructureStudy(path, "Study2", 1920, 1080)
    other = setup_all.addPipingProject(str(projects), "Plant2", "Study1", 1920, 1080)
    monkeypatch.chdir(other)
    host.clear()

    assert setup_all.removeProject(path) is None

    assert not os.path.exists(path)
    assert sorted(os.listdir(other)) == ["Plant2.project"]
    assert os.path.realpath(os.getcwd()) == os.path.realpath(projects)
    assert host.log() == []
