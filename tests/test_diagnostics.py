"""What a script can learn when things go wrong: the record of the last solve that gave
no solution, and the package's log records."""

import logging
import os

import pytest
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS

import valtren_computer as cc
import valtren_computer.valtren_core as core

# Sandboxes go under the system temporary directory: the test's own.
pytestmark = pytest.mark.usefixtures("system_temp")


def _missing_file(path, host):
    return core.solve(str(path.parent / "missing.kelm"), "Durvan", False)


def _unloadable(path, host):
    path.write_text("not a model")
    return core.solve(str(path), "Durvan", False)


def _unknown_solver(path, host):
    return core.solve(str(path), "Nastran", False)


def _no_durvan_path(path, host):
    core._Durvan_ = None
    return core.solve(str(path), "Durvan", False)


def _status(solver, knob, value):
    def run(path, host):
        setattr(host.knobs, knob, value)
        return core.solve(str(path), solver, False)

    return run


def _constructor_throws(path, host):
    host.knobs.FailSolverConstructor = True
    return core.solve(str(path), "Durvan", False)


def _rebound_target_raises(path, host):
    def broken(kelm, kelmFilename, directory):
        raise KeyError("lost")

    core._DurvanSolve = broken
    return core.solve(str(path), "Durvan", False)


# how the solve fails -> solver, status, the reason's beginning, the exception's class
FAILURES = {
    "missing file": (_missing_file, "Durvan", None, "the model file does not exist", None),
    "unloadable model": (
        _unloadable,
        "Durvan",
        None,
        "the model file could not be loaded",
        "InvalidDataException",
    ),
    "unknown solver": (_unknown_solver, "Nastran", None, "unknown solver name 'Nastran'", None),
    "no solver path": (_no_durvan_path, "Durvan", None, "the Durvan solver path is not set", None),
    "Durvan status": (_status("Durvan", "RunStatus", 3), "Durvan", 3, "the Durvan run returned status 3", None),
    "no analysis model": (
        _status("Durvan", "NoAnalysisModel", True),
        "Durvan",
        0,
        "the Durvan run gave no analysis",
        None,
    ),
    "Roruz build": (
        _status("Roruz", "BuildStatus", -2),
        "Roruz",
        -2,
        "building the Roruz analysis model returned -2",
        None,
    ),
    "Roruz status": (_status("Roruz", "RunStatus", 5), "Roruz", 5, "the Roruz run returned status 5", None),
    "host exception": (_constructor_throws, "Durvan", None, "InvalidOperationException", "InvalidOperationException"),
    "rebound target": (_rebound_target_raises, "Durvan", None, "the solver's worker thread ended", None),
}


@pytest.mark.parametrize("fail, solver, status, reason, exception", FAILURES.values(), ids=FAILURES.keys())
def test_a_failed_solve_leaves_a_record_and_a_warning(
    make_model, host, worker_errors, caplog, monkeypatch, fail, solver, status, reason, exception
):
    monkeypatch.setattr(core, "_DurvanSolve", core._DurvanSolve)
    _, path = make_model()
    assert core.solve(str(path), "Durvan", False) is not None
    assert cc.last_solve_failure() is None
    core.disposeSolution()

    with caplog.at_level(logging.WARNING, logger="valtren_computer"):
        assert fail(path, host) is None

    failure = cc.last_solve_failure()
    assert failure is not None
    assert (failure.solver, failure.status) == (solver, status)
    assert failure.reason.startswith(reason), failure.reason
    if exception and fail is _unloadable:
        # The loader's refusal, without a worker: no thread report, no traceback text.
        assert type(failure.exception).__name__ == exception
        assert failure.traceback is None and worker_errors == []
    elif exception:
        assert type(failure.exception).__name__ == exception
        assert exception in failure.traceback
        # The hook still reports it.
        assert [type(error.exc_value).__name__ for error in worker_errors] == [exception]
    else:
        assert failure.exception is None and failure.traceback is None
    assert [record.levelname for record in caplog.records if record.name == "valtren_computer.solving"] == ["WARNING"]
    assert str(failure) in caplog.text
    # The model is the caller's file; .NET stack traces stay out of warnings.
    assert failure.model in (str(path), str(path.parent / "missing.kelm")) and failure.sandbox is None
    assert "  at " not in caplog.text


@pytest.mark.parametrize("fail, solver, status, reason, exception", FAILURES.values(), ids=FAILURES.keys())
def test_a_core_handed_no_failure_keeper_still_says_why(
    make_model, host, worker_errors, caplog, monkeypatch, fail, solver, status, reason, exception
):
    """The package hands the core what keeps failure records: a core without one keeps no
    record, yet solves in a sandbox, fails as before and logs why."""
    monkeypatch.setattr(core, "_DurvanSolve", core._DurvanSolve)
    monkeypatch.delitem(vars(core), "__solve_failures__")
    before = cc.last_solve_failure()
    _, path = make_model()
    assert core.solve(str(path), "Durvan", True) is not None
    core.disposeSolution()

    with caplog.at_level(logging.WARNING, logger="valtren_computer"):
        assert fail(path, host) is None

    assert cc.last_solve_failure() is before
    warnings = [record.getMessage() for record in caplog.records if record.name == "valtren_computer.solving"]
    assert len(warnings) == 1 and reason in warnings[0], warnings


def test_success_clears_the_record(make_model, host):
    _, path = make_model()
    host.knobs.RunStatus = 1
    core.solve(str(path), "Durvan", False)
    assert cc.last_solve_failure().status == 1
    host.knobs.RunStatus = 0
    assert core.solve(str(path), "Durvan", True) is not None
    assert cc.last_solve_failure() is None


def test_the_package_logger_is_silent_by_default():
    logger = logging.getLogger("valtren_computer")
    assert any(isinstance(handler, logging.NullHandler) for handler in logger.handlers)


def test_debug_records_follow_setup_loads_sandboxes_and_runs(python, tmp_path):
    done = python(
        f"""
        import logging, os, tempfile
        tempfile.tempdir = os.getcwd()
        records = []
        handler = logging.Handler()
        handler.emit = lambda record: records.append((record.name, record.levelname, record.getMessage()))
        logging.getLogger("valtren_computer").addHandler(handler)
        logging.getLogger("valtren_computer").setLevel(logging.DEBUG)
        import valtren_computer as cc
        cc._settingsPath_, cc._dataSourcesPath_ = {str(SETTINGS)!r}, {str(DATA_SOURCES)!r}
        cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.All)
        path = os.path.join(os.getcwd(), "pipe.kelm")
        cc.saveKelm(cc.createPipingKelm(), path)
        cc.solve(path, "Durvan", True)
        cc.disposeSolution()
        for name, level, message in records:
            print(name, level, message, sep="|")
        """,
        cwd=tmp_path,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    lines = [line.split("|") for line in done.stdout.splitlines() if line.startswith("valtren_computer.")]
    messages = {(name, level): [] for name, level, _ in lines}
    for name, level, message in lines:
        messages[(name, level)].append(message)
    setup = " ".join(messages[("valtren_computer.setup", "DEBUG")])
    assert f"setup on installation {str(INSTALLATION)!r}" in setup
    assert "solver paths: Roruz" in setup and "projects directory" in setup
    assert "loaded 'Valtren.SDK.dll' from" in setup
    solving = " ".join(messages[("valtren_computer.solving", "DEBUG")])
    assert "made the sandbox" in solving and "Durvan run of" in solving and "removed the sandbox" in solving


# ---- path-like arguments and relative installations ------------------------------------


def test_path_objects_reach_the_host_as_text(setup_all, tmp_path):
    from pathlib import Path

    path = Path(tmp_path) / "pipe.kelm"
    setup_all.saveKelm(setup_all.createPipingKelm(), path)
    assert path.exists()
    assert setup_all.loadKelm(path) is not None


def test_relative_installation_keeps_working_after_the_directory_changes(vc, settings_files, tmp_path, monkeypatch):
    monkeypatch.chdir(INSTALLATION.parent)
    assert vc.setup_valtren_computer(os.path.basename(INSTALLATION), vc.ValtrenModule.All) is True
    assert core._exePath_ == str(INSTALLATION)
    monkeypatch.chdir(tmp_path)
    kelm = vc.createPipingKelm()
    vc.saveKelm(kelm, str(tmp_path / "pipe.kelm"))
    assert (tmp_path / "conception.fre").exists()


# ---- a failure in a sandbox names the caller's file, and says why ----------------------


def test_a_model_that_does_not_load_in_a_sandbox(setup_all, tmp_path, caplog, capsys):
    path = tmp_path / "garbage.kelm"
    path.write_text("not a model")

    with caplog.at_level(logging.DEBUG, logger="valtren_computer"):
        assert core.solve(str(path), "Durvan", True) is None

    failure = cc.last_solve_failure()
    assert failure.model == str(path)
    assert failure.sandbox == core._tempDirectory_ and os.path.isdir(failure.sandbox)
    assert type(failure.exception).__name__ == "InvalidDataException"
    assert failure.reason == "the model file could not be loaded"
    assert "; cause InvalidDataException: " in str(failure) and "(bad header); solver Durvan" in str(failure)
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert len(warnings) == 2 and all("bad header" in w and "  at " not in w for w in warnings)
    # The host's stack trace is there for whoever asks for DEBUG records.
    assert any("  at " in r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG)
    assert capsys.readouterr().out == "Invalid kelm\n"


def test_failure_records_keep_positional_construction_read_only_equality_and_repr():
    first = cc.SolveFailure("why", "Durvan", "a.kelm", 3, None, None)
    assert first == cc.SolveFailure("why", "Durvan", "a.kelm", 3) and first.sandbox is None
    assert first != cc.SolveFailure("why", "Durvan", "a.kelm", 3, None, None, "/tmp/x")
    assert repr(first).endswith("traceback=None, sandbox=None)")
    with pytest.raises(AttributeError):
        first.sandbox = "/tmp/y"


# ---- diagnostics never change a result ----------------------------------------------------


class _StrRaises:
    def __str__(self):
        raise ValueError("no str")


class _ReprRaises:
    def __repr__(self):
        raise ValueError("no repr")


class _BothRaise(_StrRaises, _ReprRaises):
    pass


# hostile solver name -> what the failure record shows of it
HOSTILE = {
    "str raises": (_StrRaises, None),
    "repr raises": (_ReprRaises, None),
    "both raise": (_BothRaise, "<_BothRaise object>"),
}


@pytest.mark.parametrize("kind", HOSTILE)
@pytest.mark.parametrize("level", [logging.DEBUG, logging.WARNING, logging.CRITICAL])
def test_a_hostile_solver_name_gives_the_documented_result(make_model, caplog, capsys, kind, level):
    hostile_type, shown = HOSTILE[kind]
    hostile = hostile_type()
    _, path = make_model()

    with caplog.at_level(level, logger="valtren_computer"):
        assert core.solve(str(path), hostile, False) is None
        assert core.solve(str(path), hostile, True) is None

    assert capsys.readouterr().out == "Invalid solver name. use 'Roruz' or 'Durvan'.\n" * 2
    failure = cc.last_solve_failure()
    assert isinstance(failure.solver, str) and failure.model == str(path)
    if shown:
        assert failure.solver == shown
    assert str(failure) and repr(failure)
