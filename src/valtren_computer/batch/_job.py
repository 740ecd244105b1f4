"""The job model of a batch and the worker's solve of one model, whatever engine runs it.

A worker process imports this module (and with it the package and the .NET runtime) on
its main thread before its first model; `solve_one` then solves one model at a time and
never raises for the model's sake."""

from __future__ import annotations

import contextlib
import dataclasses
import io
import logging
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import traceback as _traceback
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

import valtren_computer as cc
from valtren_computer import valtren_core as core

from ._staging import _keep_outputs, _sandbox_outputs, _snapshot

# A worker that is the first to import this module has just started the .NET runtime on
# this thread (importing the package starts it): the runtime must belong to the main
# thread. The tests read this on the workers.
_IMPORTED_ON_MAIN_THREAD = threading.current_thread() is threading.main_thread()

# One solve at a time per process: the module keeps one solution and one sandbox, and a
# Dask worker may run several tasks side by side.
_SOLVE_LOCK = threading.Lock()
_current_setup: _Setup | None = None

# No host name holds "@", so a directory's name tells its host and process apart.
_HOST = socket.gethostname().replace(os.sep, "_")
_PRIVATE_PREFIX = "valtren-batch-"
_DIED = "the worker process died while solving the model"
_TIMED_OUT = "the run exceeded {} s"


def timed_out_reason(timeout: float) -> str:
    return _TIMED_OUT.format(f"{timeout:g}")


def retryable(result: ModelResult) -> bool:
    """Whether another attempt could end otherwise: a worker that died or a run that
    outlasted the time limit may be the machine's doing, while a failure status or a model
    that does not load would come back the same. Every engine retries by this rule."""
    if result.ok or result.reason is None:
        return False
    return result.reason == _DIED or result.reason.startswith(_TIMED_OUT.split("{", 1)[0])


@dataclass(frozen=True)
class ModelResult:
    """What became of one model of a batch.

    `ok` is True when the solve gave a solution. Otherwise `reason` says why in one line
    (as `last_solve_failure()` does in the worker, or that the worker process died),
    `status` is the solver run's status when it returned one, and `error` and `traceback`
    hold the exception's text when the solve raised. `outputs` names the files the solver
    wrote (relative to its directory), whether or not the solve succeeded; `output_dir`
    is where they are now: the model's own folder in `output_dir` of the batch, the
    model's directory for a solve in place, or None when they went with the sandbox.
    `seconds` is the time the worker spent on the model (from submission until its death
    for a worker that died on the local pool, None on Dask), `worker` the host and process
    id that solved it, and `messages` what the module printed meanwhile.

    `attempts` is how many times the model was run (more than one when a worker died or
    the run timed out and the batch tried again), `warnings` the package's WARNING log
    records of the model's solve, `started` and `ended` the wall-clock times (seconds
    since the epoch) of its last attempt, and `resumed` is True for a result taken from
    the job log of an earlier run instead of solving again."""

    index: int
    model: str
    ok: bool
    seconds: float | None
    reason: str | None = None
    status: int | None = None
    error: str | None = None
    traceback: str | None = None
    outputs: tuple[str, ...] = ()
    output_dir: str | None = None
    worker: str | None = None
    messages: str = ""
    attempts: int = 1
    warnings: tuple[str, ...] = ()
    started: float | None = None
    ended: float | None = None
    resumed: bool = False

    @property
    def output_paths(self) -> tuple[str, ...]:
        """The output files' paths, or () when they were not kept."""
        if self.output_dir is None:
            return ()
        return tuple(os.path.join(self.output_dir, name) for name in self.outputs)


@dataclass(frozen=True)
class _Setup:
    installation: str
    edition: str
    settings_path: str | None
    data_sources_path: str | None


@dataclass(frozen=True)
class _Job:
    index: int
    model: str
    path: str
    solver: str
    sandbox: bool
    setup: _Setup
    temp_root: str | None
    # The model's own folder for its output files, or None to keep none; with
    # `return_files` the worker sends the files back instead of writing them.
    destination: str | None
    return_files: bool


# --- in the worker process -----------------------------------------------------------------


def _ensure_setup(setup: _Setup) -> None:
    global _current_setup
    if _current_setup == setup and core._validSetup_:
        return
    _current_setup = None
    if setup.settings_path is not None:
        core._settingsPath_ = setup.settings_path
    if setup.data_sources_path is not None:
        core._dataSourcesPath_ = setup.data_sources_path
    if not cc.setup_valtren_computer(setup.installation, cc.ValtrenModule[setup.edition]):
        raise RuntimeError(f"{setup.installation} has no Extensions directory: not a Tubrix installation")
    _current_setup = setup


def _exception_text(error: BaseException) -> str:
    return f"{type(error).__name__}: {error}"


class _WarningRecords(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        with contextlib.suppress(Exception):
            self.messages.append(record.getMessage())


def solve_one(job: _Job) -> tuple[ModelResult, dict[str, bytes] | None]:
    """Solves one model in this process: never raises for the model's sake. What the
    module prints and the package's WARNING records meanwhile go onto the result (the
    user of a batch sees neither the worker's output nor its log)."""
    worker = f"{_HOST}:{os.getpid()}"
    printed = io.StringIO()
    records = _WarningRecords()
    logger = logging.getLogger(cc.__name__)
    with _SOLVE_LOCK, contextlib.redirect_stdout(printed):
        started = time.time()
        logger.addHandler(records)
        try:
            result, files = _solve_here(job, worker)
        finally:
            logger.removeHandler(records)
        ended = time.time()
    return dataclasses.replace(
        result, messages=printed.getvalue(), warnings=tuple(records.messages), started=started, ended=ended
    ), files


def _solve_here(job: _Job, worker: str) -> tuple[ModelResult, dict[str, bytes] | None]:
    """Solves one model in this process: never raises for the model's sake."""
    fields: dict[str, Any] = {}
    files = None
    try:
        _ensure_setup(job.setup)
    except Exception as error:
        return ModelResult(
            job.index,
            job.model,
            False,
            0.0,
            reason="setup failed on the worker",
            error=_exception_text(error),
            traceback=_traceback.format_exc(),
            worker=worker,
        ), None

    started = time.perf_counter()
    # The sandbox goes into a directory of this process's own, named after it: if the
    # process dies mid-solve, whoever finds it later knows whose it was.
    base = job.temp_root or tempfile.gettempdir()
    try:
        private = tempfile.mkdtemp(prefix=f"{_PRIVATE_PREFIX}{_HOST}@{os.getpid()}-", dir=base)
    except OSError as error:
        return ModelResult(
            job.index,
            job.model,
            False,
            time.perf_counter() - started,
            reason="the worker could not make a temporary directory",
            error=_exception_text(error),
            worker=worker,
        ), None
    saved_tempdir = tempfile.tempdir
    tempfile.tempdir = private
    model_directory = os.path.dirname(job.path)
    try:
        before = None if job.sandbox else _snapshot(model_directory)
        # What the solve copies into the sandbox is the model's, not the solver's: asked
        # of the core before the solve, as the folder stands when the solve copies it.
        inputs: set[str] = set()
        if job.sandbox:
            with contextlib.suppress(Exception):  # the solve below reports what is wrong with the path
                inputs = {os.path.basename(name) for name in core._solve_inputs(job.path)}
        try:
            solution = cc.solve(job.path, job.solver, job.sandbox)
        except Exception as error:
            fields = dict(reason="the solve raised", error=_exception_text(error), traceback=_traceback.format_exc())
        else:
            if solution is None:
                failure = cc.last_solve_failure()
                if failure is None:
                    fields = dict(reason="the solve gave no solution")
                else:
                    fields = dict(reason=failure.reason, status=None if failure.status is None else int(failure.status))
                    if failure.exception is not None:
                        fields.update(error=_exception_text(failure.exception), traceback=failure.traceback)
        ok = not fields

        if job.sandbox:
            sandbox = core._tempDirectory_
            made = isinstance(sandbox, str) and os.path.dirname(os.path.abspath(sandbox)) == private
            directory = sandbox if made else None
            names = _sandbox_outputs(directory, inputs) if directory is not None else []
        else:
            after = _snapshot(model_directory)
            directory = model_directory
            names = sorted(name for name, stat in after.items() if (before or {}).get(name) != stat)
        if directory is not None:
            try:
                where, files = _keep_outputs(job, directory, names)
            except Exception as error:
                ok = False
                where, files = None, None
                fields.setdefault("reason", "the output files could not be kept")
                fields.setdefault("error", _exception_text(error))
                fields.setdefault("traceback", _traceback.format_exc())
            fields.update(outputs=tuple(names), output_dir=where)
    finally:
        with contextlib.suppress(Exception):
            cc.disposeSolution()
        tempfile.tempdir = saved_tempdir
        shutil.rmtree(private, ignore_errors=True)
    seconds = time.perf_counter() - started
    return ModelResult(job.index, job.model, ok, seconds, worker=worker, **fields), files


# --- cleaning up after processes that died ------------------------------------------------


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return True
    if sys.platform == "win32":
        # os.kill(pid, 0) would terminate the process there.
        import ctypes

        kernel32 = ctypes.windll.kernel32  # type: ignore[attr-defined]
        handle = kernel32.OpenProcess(0x1000, False, pid)  # PROCESS_QUERY_LIMITED_INFORMATION
        if not handle:
            return kernel32.GetLastError() != 87  # ERROR_INVALID_PARAMETER: no such process
        try:
            code = ctypes.c_ulong()
            return not kernel32.GetExitCodeProcess(handle, ctypes.byref(code)) or code.value == 259  # STILL_ACTIVE
        finally:
            kernel32.CloseHandle(handle)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:
        return True
    # A child that died but has not been reaped yet still answers.
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return True


def _sweep(base: str, pids: Iterable[int] | None = None) -> None:
    """Removes the private directories that processes of this host left in `base`: those
    of `pids`, or of every process that no longer runs."""
    prefix = f"{_PRIVATE_PREFIX}{_HOST}@"
    wanted = None if pids is None else set(pids)
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        if not name.startswith(prefix):
            continue
        pid_text = name[len(prefix) :].split("-", 1)[0]
        if not pid_text.isdigit():
            continue
        pid = int(pid_text)
        if (pid in wanted) if wanted is not None else not _alive(pid):
            shutil.rmtree(os.path.join(base, name), ignore_errors=True)


def _kill(pid: int) -> None:
    with contextlib.suppress(OSError):
        os.kill(pid, getattr(signal, "SIGKILL", signal.SIGTERM))
