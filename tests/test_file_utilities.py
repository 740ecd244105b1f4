"""Finding a file by extension and copying a directory to a fresh temporary directory.
Both work before setup and leave the module's globals alone, so every test here runs
without setup and checks the globals afterwards."""

import os
import shutil
import tempfile
import uuid
from pathlib import Path

import pytest
from contract import STATE
from helpers import snapshot

import valtren_computer.valtren_core as core


@pytest.fixture(autouse=True)
def no_setup_and_globals_untouched():
    core._validSetup_ = False
    before = {name: getattr(core, name) for name in STATE}
    dlls = list(core._dlls_)
    yield
    for name in STATE:
        assert getattr(core, name) is before[name], name
    assert core._dlls_ == dlls


# --- find_first_file ----------------------------------------------------------------


# Entries in listing order; a name ending in "/" is a sub-directory.
@pytest.mark.parametrize(
    "entries, ext, found",
    [
        ([], ".kelm", None),
        (["PIPE.KELM"], ".kelm", "PIPE.KELM"),
        (["Pipe.Kelm"], ".kelm", "Pipe.Kelm"),
        (["pipe.kelm", "PIPE2.KELM"], ".KELM", None),
        (["b.kelm", "a.kelm"], ".kelm", "b.kelm"),
        (["a.kelm", "b.kelm"], ".kelm", "a.kelm"),
        (["notes.txt", "pipe.fre", "pipe.kelm"], ".kelm", "pipe.kelm"),
        (["sub/", "b.txt", "a.thf"], "", "b.txt"),
        (["model.xkelm"], "kelm", "model.xkelm"),
        (["model.xkelm"], ".kelm", None),
        (["old.kelm/", "pipe.kelm"], ".kelm", "pipe.kelm"),
        (["old.kelm/", "other.kelm/"], ".kelm", None),
        (["pipe.kelm.bak", "pipe.fre"], ".kelm", None),
        (["heat.THF", "pipe.kelm"], ".thf", "heat.THF"),
    ],
)
def test_find_first_file(vc, tmp_path, listing, entries, ext, found):
    directory = tmp_path / "dir"
    directory.mkdir()
    for entry in entries:
        if entry.endswith("/"):
            (directory / entry).mkdir()
        else:
            (directory / entry).write_text("")
    names = [entry.rstrip("/") for entry in entries]
    listing(directory, names)
    expected = "" if found is None else os.path.join(str(directory), found)
    assert vc.find_first_file(str(directory), ext) == expected


def test_find_first_file_joins_the_directory_as_given(vc, tmp_path, monkeypatch):
    (tmp_path / "models").mkdir()
    (tmp_path / "models" / "pipe.kelm").write_text("")
    monkeypatch.chdir(tmp_path)
    assert vc.find_first_file("models", ".kelm") == os.path.join("models", "pipe.kelm")
    assert vc.find_first_file("models/", ".kelm") == "models/pipe.kelm"


@pytest.mark.parametrize("target, error", [("absent", FileNotFoundError), ("file.kelm", NotADirectoryError)])
def test_find_first_file_listing_errors(vc, tmp_path, target, error):
    (tmp_path / "file.kelm").write_text("")
    with pytest.raises(error):
        vc.find_first_file(str(tmp_path / target), ".kelm")


# --- copyDirectoryToTemp ------------------------------------------------------------


def assert_fresh_copy(result, root, source):
    parent, name = os.path.split(result)
    assert parent == tempfile.gettempdir() == str(root)
    identifier = uuid.UUID(name)
    assert identifier.version == 4
    assert str(identifier) == name
    assert snapshot(Path(result)) == snapshot(source)


def test_copy_directory_to_temp(vc, tmp_path, system_temp):
    source = tmp_path / "study"
    (source / "results" / "run1").mkdir(parents=True)
    (source / "empty").mkdir()
    (source / "pipe.kelm").write_text("model\n")
    (source / "results" / "run1" / "out.txt").write_bytes(b"\x00\x01binary")
    result = vc.copyDirectoryToTemp(str(source))
    assert os.listdir(system_temp) == [os.path.basename(result)]
    assert_fresh_copy(result, system_temp, source)
    assert set(snapshot(Path(result))) == {"results", "results/run1", "empty", "pipe.kelm", "results/run1/out.txt"}


def test_copy_of_empty_directory(vc, tmp_path, system_temp):
    source = tmp_path / "empty"
    source.mkdir()
    result = vc.copyDirectoryToTemp(str(source))
    assert os.path.isdir(result)
    assert os.listdir(result) == []
    assert_fresh_copy(result, system_temp, source)


def test_two_copies_are_separate(vc, tmp_path, system_temp):
    source = tmp_path / "study"
    source.mkdir()
    (source / "pipe.kelm").write_text("model\n")
    first = vc.copyDirectoryToTemp(str(source))
    second = vc.copyDirectoryToTemp(str(source))
    assert first != second
    assert sorted(os.listdir(system_temp)) == sorted(os.path.basename(p) for p in (first, second))
    for result in (first, second):
        assert_fresh_copy(result, system_temp, source)


def make_source(tmp_path, kind):
    source = tmp_path / "source"
    if kind == "missing":
        return source
    if kind == "file":
        source.write_text("not a directory\n")
        return source
    # A dangling link fails after the rest has been copied.
    (source / "sub").mkdir(parents=True)
    (source / "a.txt").write_text("a\n")
    (source / "sub" / "b.txt").write_text("b\n")
    (source / "sub" / "z-dangling").symlink_to(tmp_path / "nowhere")
    return source


@pytest.mark.parametrize("kind", ["missing", "file", "dangling-link"])
def test_failed_copy_returns_empty_and_leaves_nothing(vc, tmp_path, system_temp, capsys, kind):
    source = make_source(tmp_path, kind)
    assert vc.copyDirectoryToTemp(str(source)) == ""
    assert os.listdir(system_temp) == []
    assert capsys.readouterr() == ("", "")


def test_non_exception_errors_of_copy_propagate(vc, tmp_path, system_temp, monkeypatch):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(shutil, "copytree", interrupted)
    with pytest.raises(KeyboardInterrupt):
        vc.copyDirectoryToTemp(str(tmp_path))
