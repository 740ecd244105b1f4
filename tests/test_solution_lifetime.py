"""Releasing the current solution and the sandbox directory of the last solve."""

import os
import shutil

import pytest

import valtren_computer.valtren_core as core

# Sandboxes go under the system temporary directory: the test's own.
pytestmark = pytest.mark.usefixtures("system_temp")


@pytest.fixture
def solved(setup_all, host, tmp_path):
    """A Durvan solve in a sandbox: (solution, sandbox directory); the host log starts empty."""
    directory = tmp_path / "model"
    directory.mkdir()
    path = directory / "pipe.kelm"
    setup_all.saveKelm(setup_all.createPipingKelm(), str(path))
    solution = setup_all.solve(str(path), "Durvan", True)
    assert solution != None
    host.clear()
    return solution, core._tempDirectory_


def test_nothing_to_release(setup_all, host, capsys):
    host.clear()
    core._Solution_ = None
    core._tempDirectory_ = None
    assert core.disposeSolution() is None
    assert host.log() == [] and capsys.readouterr().out == ""
    assert core._Solution_ is None and core._tempDirectory_ is None


def test_works_without_setup(solved):
    solution, sandbox = solved
    core._validSetup_ = False
    core.disposeSolution()
    assert solution.DisposeCount == 1 and not os.path.exists(sandbox)


def test_disposes_solution_then_deletes_sandbox(solved, host, monkeypatch, capsys):
    solution, sandbox = solved
    real_rmtree = shutil.rmtree
    at_deletion = []

    def rmtree(path, *args, **kwargs):
        at_deletion.append((path, host.log(), core._Solution_))
        return real_rmtree(path, *args, **kwargs)

    monkeypatch.setattr(shutil, "rmtree", rmtree)

    assert core.disposeSolution() is None

    assert at_deletion == [(sandbox, ["Solution.Dispose"], None)]
    assert not os.path.exists(sandbox)
    assert solution.DisposeCount == 1 and core._Solution_ is None
    # The name stays; the directory is gone.
    assert core._tempDirectory_ == sandbox
    assert capsys.readouterr().out == ""


def test_second_call_does_nothing_more(solved, host, monkeypatch):
    solution, sandbox = solved
    core.disposeSolution()
    deletions = []
    monkeypatch.setattr(shutil, "rmtree", lambda *a, **k: deletions.append(a))
    host.clear()

    assert core.disposeSolution() is None

    assert solution.DisposeCount == 1
    assert host.log() == [] and deletions == []


@pytest.mark.parametrize("kind", ["plain-file", "missing", "empty-name"])
def test_temp_directory_that_is_no_directory_is_left_alone(setup_all, tmp_path, monkeypatch, capsys, kind):
    target = tmp_path / "sandbox"
    if kind == "plain-file":
        target.write_text("keep me")
    core._tempDirectory_ = "" if kind == "empty-name" else str(target)
    core._Solution_ = None
    deletions = []
    monkeypatch.setattr(shutil, "rmtree", lambda *a, **k: deletions.append(a))

    assert core.disposeSolution() is None

    assert deletions == [] and capsys.readouterr().out == ""
    if kind == "plain-file":
        assert target.read_text() == "keep me"


def test_deletion_failure_is_reported_and_retried(solved, host, monkeypatch, capsys):
    solution, sandbox = solved
    attempts = []

    def busy(path, *args, **kwargs):
        attempts.append(path)
        raise OSError("busy")

    monkeypatch.setattr(shutil, "rmtree", busy)

    assert core.disposeSolution() is None

    assert capsys.readouterr().out == "Impossible to delete temp directory : busy\n"
    assert host.log() == ["Solution.Dispose"] and solution.DisposeCount == 1
    assert core._Solution_ is None
    assert os.path.isdir(sandbox) and core._tempDirectory_ == sandbox

    # The directory is tried again by the next call, the solution is not disposed again.
    assert core.disposeSolution() is None
    assert attempts == [sandbox, sandbox]
    assert capsys.readouterr().out == "Impossible to delete temp directory : busy\n"
    assert solution.DisposeCount == 1


def test_deletion_interrupted_is_not_caught(solved, monkeypatch, capsys):
    _, sandbox = solved

    def interrupted(path, *args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(shutil, "rmtree", interrupted)
    with pytest.raises(KeyboardInterrupt):
        core.disposeSolution()
    assert capsys.readouterr().out == ""
    assert core._Solution_ is None


def test_failing_dispose_propagates_and_keeps_everything(solved, host):
    solution, sandbox = solved
    host.knobs.ThrowIn = "Solution.Dispose"

    with pytest.raises(Exception, match="Solution.Dispose was told to fail"):
        core.disposeSolution()

    assert core._Solution_ is solution
    assert os.path.isdir(sandbox)


def test_failing_dispose_stops_the_next_solve(solved, host, tmp_path, capsys):
    """`solve` releases the previous solution first; when that fails, nothing is solved."""
    solution, sandbox = solved
    host.knobs.ThrowIn = "Solution.Dispose"

    with pytest.raises(Exception, match="Solution.Dispose was told to fail"):
        core.solve(str(tmp_path / "model" / "pipe.kelm"), "Durvan", True)

    assert core._Solution_ is solution and core._tempDirectory_ == sandbox
    assert host.log() == ["Solution.Dispose"]
