"""Project folders: plain directories created with their parents, and the removal of a
whole directory tree, which removeProject shares."""

import os
import re
import shutil
import subprocess
import sys

import pytest
from helpers import SETUP_ERROR, snapshot

import valtren_computer.valtren_core as core

REMOVERS = ("removeProjectFolder", "removeProject")


def here():
    return os.path.realpath(os.getcwd())


@pytest.fixture
def tree(tmp_path):
    """tmp/projects holding the folder to delete (victim), a sibling, and a decoy that a
    relative path "projects/victim" would name once the process stands in tmp/projects."""
    projects = tmp_path / "projects"
    (projects / "victim" / "sub" / "deeper").mkdir(parents=True)
    (projects / "victim" / "a.txt").write_text("a")
    (projects / "victim" / "sub" / "deeper" / "b.txt").write_text("b")
    (projects / "keep").mkdir()
    (projects / "keep" / "c.txt").write_text("c")
    (projects / "projects" / "victim").mkdir(parents=True)
    (projects / "projects" / "victim" / "decoy.txt").write_text("decoy")
    return tmp_path


def without_victim(entries):
    victim = os.path.join("projects", "victim")
    return {k: v for k, v in entries.items() if k != victim and not k.startswith(victim + os.sep)}


# --- addProjectFolder -----------------------------------------------------------------


@pytest.mark.parametrize(
    "directory",
    [
        pytest.param(lambda tmp: str(tmp / "new" / "levels"), id="missing-parents"),
        pytest.param(lambda tmp: str(tmp / "Projects") + os.sep, id="trailing-separator"),
        pytest.param(lambda tmp: str(tmp / "Projects" / ".." / "Other"), id="dot-dot-kept"),
        pytest.param(lambda tmp: os.path.join("rel", "dir"), id="relative"),
    ],
)
def test_add_creates_missing_levels_and_returns_the_joined_path_as_built(setup_all, tmp_path, monkeypatch, directory):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "Projects").mkdir()
    directory = directory(tmp_path)

    folder = setup_all.addProjectFolder(directory=directory, folderName="Site A")

    assert folder == os.path.join(directory, "Site A")
    assert os.path.isdir(folder)
    assert os.listdir(folder) == []


def test_add_twice_returns_the_path_then_an_empty_string(setup_all, tmp_path):
    first = setup_all.addProjectFolder(str(tmp_path), "Site")
    second = setup_all.addProjectFolder(str(tmp_path), "Site")

    assert (first, second) == (str(tmp_path / "Site"), "")


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("Existing", id="directory"),
        pytest.param("notes.txt", id="regular-file"),
        pytest.param("", id="empty-name-is-the-directory-itself"),
    ],
)
def test_add_on_an_existing_entry_returns_empty_and_changes_nothing(setup_all, tmp_path, name):
    (tmp_path / "Existing").mkdir()
    (tmp_path / "Existing" / "inside.txt").write_text("kept")
    (tmp_path / "notes.txt").write_text("kept")
    before = snapshot(tmp_path)

    assert setup_all.addProjectFolder(str(tmp_path), name) == ""
    assert snapshot(tmp_path) == before


def test_add_where_a_file_stands_for_the_parent_raises_from_makedirs(setup_all, tmp_path):
    (tmp_path / "blocker").write_text("not a directory")
    before = snapshot(tmp_path)

    with pytest.raises(OSError) as error:
        setup_all.addProjectFolder(str(tmp_path / "blocker" / "deeper"), "Site")

    assert str(error.value) != SETUP_ERROR
    assert snapshot(tmp_path) == before


# --- removal, shared by removeProjectFolder and removeProject -------------------------


@pytest.mark.parametrize("remover", REMOVERS)
@pytest.mark.parametrize("target", ["missing", "regular-file"])
def test_remove_missing_path_or_file_does_nothing(setup_all, tree, monkeypatch, remover, target):
    (tree / "projects" / "regular-file").write_text("stays")
    monkeypatch.chdir(tree / "projects" / "keep")
    before = snapshot(tree)

    assert getattr(setup_all, remover)(str(tree / "projects" / target)) is None

    assert snapshot(tree) == before
    assert here() == os.path.realpath(tree / "projects" / "keep")


@pytest.mark.parametrize("remover", REMOVERS)
def test_remove_deletes_the_whole_tree_and_leaves_cwd_at_the_parent(setup_all, tree, monkeypatch, remover):
    monkeypatch.chdir(tree / "projects" / "keep")
    before = snapshot(tree)

    assert getattr(setup_all, remover)(str(tree / "projects" / "victim")) is None

    assert snapshot(tree) == without_victim(before)
    assert here() == os.path.realpath(tree / "projects")


# A path the caller gives relative to its working directory, or ending with a separator,
# must still name the same directory after the process has moved to the parent.
@pytest.mark.parametrize("remover", REMOVERS)
@pytest.mark.parametrize(
    "cwd, path",
    [
        pytest.param("projects", "victim", id="bare-relative-name"),
        pytest.param(".", os.path.join("projects", "victim"), id="relative-with-decoy"),
        pytest.param(".", os.path.join("projects", "victim") + os.sep, id="relative-trailing-separator"),
        pytest.param(".", None, id="absolute-trailing-separator"),
    ],
)
def test_remove_deletes_only_the_directory_the_caller_named(setup_all, tree, monkeypatch, remover, cwd, path):
    monkeypatch.chdir(tree / cwd)
    if path is None:
        path = str(tree / "projects" / "victim") + os.sep
    before = snapshot(tree)

    assert getattr(setup_all, remover)(path) is None

    assert snapshot(tree) == without_victim(before)
    assert here() == os.path.realpath(tree / "projects")


@pytest.mark.parametrize("remover", REMOVERS)
@pytest.mark.parametrize("failure", [PermissionError(13, "denied"), OSError("busy"), RuntimeError("odd")])
def test_remove_swallows_a_failure_inside_and_stays_at_the_parent(setup_all, tree, monkeypatch, remover, failure):
    calls = []

    def failing_rmtree(path, *args, **kwargs):
        calls.append(os.path.realpath(path))
        raise failure

    monkeypatch.setattr(shutil, "rmtree", failing_rmtree)
    before = snapshot(tree)

    assert getattr(setup_all, remover)(str(tree / "projects" / "victim")) is None

    assert calls == [os.path.realpath(tree / "projects" / "victim")]
    assert snapshot(tree) == before
    assert here() == os.path.realpath(tree / "projects")


@pytest.mark.parametrize("remover", REMOVERS)
def test_remove_lets_an_interrupt_through(setup_all, tree, monkeypatch, remover):
    def interrupted(path, *args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(shutil, "rmtree", interrupted)

    with pytest.raises(KeyboardInterrupt):
        getattr(setup_all, remover)(str(tree / "projects" / "victim"))


# --- before setup -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "function, arguments",
    [
        pytest.param("addProjectFolder", lambda t: (str(t / "projects"), "New"), id="addProjectFolder"),
        pytest.param("removeProjectFolder", lambda t: (str(t / "projects" / "victim"),), id="removeProjectFolder"),
        pytest.param("removeProject", lambda t: (str(t / "projects" / "victim"),), id="removeProject"),
    ],
)
def test_before_setup_the_setup_error_comes_first(vc, tree, monkeypatch, function, arguments):
    core._validSetup_ = False
    monkeypatch.chdir(tree / "projects" / "keep")
    before = snapshot(tree)

    with pytest.raises(EnvironmentError) as error:
        getattr(vc, function)(*arguments(tree))

    assert str(error.value) == SETUP_ERROR
    assert snapshot(tree) == before
    assert here() == os.path.realpath(tree / "projects" / "keep")


# --- what the OS names, and nothing else ------------------------------------------------


class EscapedTheTree(BaseException):
    """Raised past the removal's own handler when it reaches outside the test's tree."""


def entries(root):
    """Every entry under root, links recorded as links and never followed."""
    found = {}
    for directory, subdirectories, files in os.walk(root):
        for name in subdirectories + files:
            path = os.path.join(directory, name)
            key = os.path.relpath(path, root)
            if os.path.islink(path):
                found[key] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                found[key] = ("dir",)
            else:
                with open(path, "rb") as file:
                    found[key] = ("file", file.read())
    return found


@pytest.fixture
def world(tmp_path, monkeypatch):
    """tmp/work (the working directory) with a folder, a file and two symbolic links into
    tmp/elsewhere; rmtree is fenced so that a wrong resolution cannot leave tmp."""
    work, target = tmp_path / "work", tmp_path / "elsewhere" / "target"
    (work / "victim" / "sub").mkdir(parents=True)
    (work / "victim" / "sub" / "v.txt").write_text("v")
    (work / "a").mkdir()
    (work / "file.txt").write_text("f")
    (target / "b").mkdir(parents=True)
    (target / "b" / "c.txt").write_text("c")
    (tmp_path / "elsewhere" / "sibling").mkdir()
    (work / "study").symlink_to(target, target_is_directory=True)
    (work / "a" / "link").symlink_to(target, target_is_directory=True)
    monkeypatch.chdir(work)
    real_rmtree = shutil.rmtree

    def fenced_rmtree(path, *args, **kwargs):
        if not os.path.realpath(path).startswith(str(tmp_path) + os.sep):
            raise EscapedTheTree(path)
        return real_rmtree(path, *args, **kwargs)

    monkeypatch.setattr(shutil, "rmtree", fenced_rmtree)
    return tmp_path


# path (relative to tmp/work unless it starts with "{tmp}") -> what happens: the directory
# deleted (relative to tmp), the refusal's message, or nothing at all.
REMOVAL_CASES = [
    ("victim", "deletes", "work/victim"),
    ("{tmp}/work/victim", "deletes", "work/victim"),
    ("victim/", "deletes", "work/victim"),
    ("victim//", "deletes", "work/victim"),
    ("a/link/b", "deletes", "elsewhere/target/b"),
    ("study/..", "deletes", "elsewhere"),
    ("a/link/../sibling", "deletes", "elsewhere/sibling"),
    ("study", "refuses", "Cannot call rmtree on a symbolic link"),
    ("study/", "refuses", "Cannot call rmtree on a symbolic link"),
    (".", "refuses", "it holds the current working directory"),
    ("{tmp}/work", "deletes", "work"),
    ("..", "refuses", "it holds the current working directory"),
    ("/", "refuses", "it is the root of the file system"),
    ("", "ignores", None),
    ("file.txt", "ignores", None),
    ("missing", "ignores", None),
    ("study/missing", "ignores", None),
]


@pytest.mark.parametrize("remover", REMOVERS)
@pytest.mark.parametrize("path, outcome, detail", REMOVAL_CASES, ids=[case[0] or "empty" for case in REMOVAL_CASES])
def test_remove_deletes_exactly_what_the_os_names(setup_all, world, remover, path, outcome, detail):
    path = path.replace("{tmp}", str(world)).replace("/", os.sep)
    before = entries(world)

    if outcome == "refuses":
        with pytest.raises(OSError, match=re.escape(detail)):
            getattr(setup_all, remover)(path)
    else:
        assert getattr(setup_all, remover)(path) is None

    gone = detail.replace("/", os.sep) if outcome == "deletes" else None
    expected = {
        key: value for key, value in before.items() if not gone or (key != gone and not key.startswith(gone + os.sep))
    }
    assert entries(world) == expected
    if gone:
        assert here() == os.path.realpath(os.path.dirname(world / gone))
    else:
        assert here() == os.path.realpath(world / "work")


@pytest.mark.parametrize("remover", REMOVERS)
def test_removing_a_project_then_its_folder(setup_all, tmp_path, monkeypatch, remover):
    """Each removal leaves the process in the parent, which the next removal may name."""
    folder = tmp_path / "projects" / "Examples"
    (folder / "Plant1" / "Study").mkdir(parents=True)
    monkeypatch.chdir(tmp_path)
    getattr(setup_all, remover)(str(folder / "Plant1"))
    assert here() == os.path.realpath(folder)
    setup_all.removeProjectFolder(str(folder))
    assert not folder.exists() and here() == os.path.realpath(tmp_path / "projects")


# --- a directory swapped for a symbolic link while it is being removed ------------------


@pytest.fixture
def swap_pair(tmp_path, monkeypatch):
    """tmp/victim (a directory with a file), tmp/swap -> tmp/precious, and the process in tmp."""
    (tmp_path / "victim").mkdir()
    (tmp_path / "victim" / "v.txt").write_text("v")
    (tmp_path / "precious").mkdir()
    (tmp_path / "precious" / "keep.txt").write_text("keep")
    (tmp_path / "swap").symlink_to(tmp_path / "precious", target_is_directory=True)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def exchange(first, second):
    os.rename(first, first + ".swapping")
    os.rename(second, first)
    os.rename(first + ".swapping", second)


@pytest.mark.parametrize("remover", REMOVERS)
def test_a_directory_that_becomes_a_link_after_the_check_is_refused(setup_all, swap_pair, monkeypatch, remover):
    """The swap lands right after the removal has looked at the last component."""
    real_islink, swapped = os.path.islink, []

    def islink_then_swap(path):
        answer = real_islink(path)
        if not swapped and os.path.basename(os.path.normpath(path)) == "victim":
            exchange(str(swap_pair / "victim"), str(swap_pair / "swap"))
            swapped.append(path)
        return answer

    monkeypatch.setattr(os.path, "islink", islink_then_swap)

    with pytest.raises(OSError, match="Cannot call rmtree on a symbolic link"):
        getattr(setup_all, remover)(str(swap_pair / "victim"))

    assert swapped
    assert (swap_pair / "precious" / "keep.txt").read_text() == "keep"
    assert (swap_pair / "swap" / "v.txt").read_text() == "v"


@pytest.mark.parametrize("remover", REMOVERS)
def test_a_subdirectory_that_becomes_a_link_is_a_failure_of_the_removal(setup_all, swap_pair, monkeypatch, remover):
    """A link met below the named directory is not the caller's path being a link: the
    removal stops there, as for any entry it cannot delete, and says nothing."""
    if not shutil.rmtree.avoids_symlink_attacks:
        pytest.skip("this platform's rmtree does not guard against a swap while it walks")
    (swap_pair / "victim" / "sub").mkdir()
    (swap_pair / "victim" / "sub" / "s.txt").write_text("s")
    real_open = os.open

    def open_after_swap(path, *args, **kwargs):
        if path == "sub" and not os.path.islink(swap_pair / "victim" / "sub"):
            exchange(str(swap_pair / "victim" / "sub"), str(swap_pair / "swap"))
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(os, "open", open_after_swap)

    assert getattr(setup_all, remover)(str(swap_pair / "victim")) is None

    assert (swap_pair / "precious" / "keep.txt").read_text() == "keep"
    assert (swap_pair / "swap" / "s.txt").read_text() == "s"


RACER = """
import ctypes, os, sys, time

first, second, seconds = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), float(sys.argv[3])
renameat2 = ctypes.CDLL(None, use_errno=True).renameat2
AT_FDCWD, RENAME_EXCHANGE = -100, 2
print("racing", flush=True)
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    for _ in range(200):
        renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE)
"""


def renameat2_refusal(first, second):
    """Why an atomic exchange of the two names cannot run here, or None when it can."""
    import ctypes

    if not sys.platform.startswith("linux"):
        return "renameat2 is Linux's"
    libc = ctypes.CDLL(None, use_errno=True)
    if not hasattr(libc, "renameat2"):
        return "this C library has no renameat2"
    if libc.renameat2(-100, os.fsencode(first), -100, os.fsencode(second), 2) != 0:
        return f"renameat2(RENAME_EXCHANGE) fails here: {os.strerror(ctypes.get_errno())}"
    libc.renameat2(-100, os.fsencode(first), -100, os.fsencode(second), 2)
    return None


@pytest.mark.parametrize("remover", REMOVERS)
def test_removal_racing_a_swap_for_a_link_never_deletes_the_links_target(setup_all, swap_pair, remover):
    victim, swap = str(swap_pair / "victim"), str(swap_pair / "swap")
    refusal = renameat2_refusal(victim, swap)
    if refusal:
        pytest.skip(refusal)
    racer = subprocess.Popen([sys.executable, "-c", RACER, victim, swap, "60"], stdout=subprocess.PIPE, text=True)
    outcomes = {"calls": 0, "removed": 0, "refused": 0}
    try:
        assert racer.stdout.readline() == "racing\n"
        for _ in range(3000):
            outcomes["calls"] += 1
            try:
                getattr(setup_all, remover)(victim)
            except OSError as error:
                assert "symbolic link" in str(error)
                outcomes["refused"] += 1
            assert (swap_pair / "precious" / "keep.txt").exists(), outcomes
            # Once the directory is gone the exchange fails until it is back.
            if not os.path.lexists(victim):
                outcomes["removed"] += 1
                os.mkdir(victim)
    finally:
        racer.kill()
        racer.wait()
        racer.stdout.close()
    assert [os.readlink(name) for name in (victim, swap) if os.path.islink(name)] == [str(swap_pair / "precious")]
    assert outcomes["removed"] and outcomes["refused"], outcomes
