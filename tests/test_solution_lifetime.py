"""Releasing the current solution and the sandbox directory of the last solve."""

import os
import shutil
import textwrap

import pytest
from helpers import DATA_SOURCES, EXTENSIONS, INSTALLATION, SETTINGS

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


# ---- the last sandbox goes when the interpreter exits -----------------------------------

EXIT_PRELUDE = f"""
    import atexit, logging, os, signal, sys, tempfile, threading
    os.mkdir("temp")
    tempfile.tempdir = os.path.abspath("temp")
    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s %(message)s")
    import valtren_computer as cc
    import clr
    clr.AddReference({str(EXTENSIONS / "StandIn.Control.dll")!r})
    from StandIn.Control import Knobs
    cc._settingsPath_, cc._dataSourcesPath_ = {str(SETTINGS)!r}, {str(DATA_SOURCES)!r}
    cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.All)
    path = os.path.abspath("pipe.kelm")
    cc.saveKelm(cc.createPipingKelm(), path)
"""

INTERRUPTED_RUN = """
    Knobs.RunMilliseconds = {milliseconds}
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        cc.solve(path, "Durvan", True)
    except KeyboardInterrupt:
        print(True, os.listdir("temp") != [])
"""

# how the script ends -> the sandboxes it leaves in the temporary directory
EXIT_CASES = {
    "after a solve": ("print(cc.solve(path, 'Durvan', True) is not None, os.listdir('temp') != [])", 0),
    "solve in an exit handler": (
        """
        def at_exit():
            solution = cc.solve(path, "Durvan", True)
            print(solution.Result.splitlines()[0], os.listdir("temp") != [])
        atexit.register(at_exit)
        """,
        0,
    ),
    "after a failed solve": (
        """
        with open("bad.kelm", "w") as bad:
            bad.write("not a model")
        print(cc.solve(os.path.abspath("bad.kelm"), "Durvan", True) is None, os.listdir("temp") != [])
        """,
        0,
    ),
    "with a rebound sandbox name": (
        """
        os.mkdir("mine")
        print(cc.solve(path, "Durvan", True) is not None, os.listdir("temp") != [])
        cc._tempDirectory_ = os.path.abspath("mine")
        """,
        1,
    ),
    "with an interrupted run that ends soon": (INTERRUPTED_RUN.format(milliseconds=1000), 0),
    # The bridge's own shutdown then aborts the run's thread and reports it: the exit code
    # is the bridge's.
    "with an interrupted run still going": (INTERRUPTED_RUN.format(milliseconds=60000), 1),
}


@pytest.mark.parametrize("case", EXIT_CASES)
def test_the_last_sandbox_goes_at_exit(python, tmp_path, case):
    script, left = EXIT_CASES[case]
    done = python(textwrap.dedent(EXIT_PRELUDE) + textwrap.dedent(script), cwd=tmp_path)
    assert done.stdout.splitlines()[-1].endswith("True"), done.stderr[-3000:]
    assert len(os.listdir(tmp_path / "temp")) == left
    if case == "with an interrupted run still going":
        # Left after a bounded wait, not after the run's minute.
        assert "WARNING valtren_computer.solving a solve was still running at exit: its sandbox" in done.stderr
        return
    assert done.returncode == 0, done.stderr[-3000:]
    if case == "with a rebound sandbox name":
        assert os.path.isdir(tmp_path / "mine")
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr
