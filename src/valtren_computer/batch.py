"""Solving many models at once, each solve in a worker process.

    from valtren_computer.batch import solve_batch

    results = solve_batch(paths, "Durvan", installation=r"C:\\Program Files\\Valtren\\Tubrix 2025.1",
                          output_dir="results")
    for result in results:                       # one per model, in the order of `paths`
        print(result.model, "solved" if result.ok else result.reason, result.output_paths)

A process solves one model at a time (the module keeps one solution per process), so a
batch spreads its models over worker processes: by default a local pool of one process
per core, or the workers of a Dask cluster (`engine=` a `distributed.Client` or a
scheduler address). Each worker process loads the .NET runtime on its main thread when it
starts and sets up once; a `Solution` cannot leave its process, so each model's result
says whether it solved, why not (the run status, the exception and its traceback), which
output files the solver wrote and how long it took, and the output files themselves are
copied into `output_dir`.

A model that fails, and a worker process that dies while solving one, gives a failed
result for that model only: the other models still run. On the local pool a dead worker
is replaced. Scripts that use the local pool must guard their top level with
``if __name__ == "__main__":``, as worker processes are started with `spawn`.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import dataclasses
import io
import multiprocessing
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import traceback as _traceback
import uuid
from collections import deque
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, cast

import valtren_computer as cc
from valtren_computer import valtren_core as core

if TYPE_CHECKING:
    from distributed import Client

__all__ = ["LocalPool", "ModelResult", "dask_setup", "solve_batch"]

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
    id that solved it, and `messages` what the module printed meanwhile."""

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


def _input_names(path: str) -> set[str]:
    """The files a sandboxed solve copies next to the model: what is not the solver's."""
    directory, name = os.path.split(path)
    stem = os.path.splitext(name)[0]
    names = {name, stem + ".fre", "conception.fre"}
    with contextlib.suppress(OSError):
        names.update(entry for entry in os.listdir(directory or os.curdir) if entry.endswith(".thf"))
    return names


def _snapshot(directory: str) -> dict[str, tuple[int, int]]:
    found = {}
    with contextlib.suppress(OSError), os.scandir(directory) as entries:
        for entry in entries:
            with contextlib.suppress(OSError):
                if entry.is_file():
                    stat = entry.stat()
                    found[entry.name] = (stat.st_mtime_ns, stat.st_size)
    return found


def _sandbox_outputs(sandbox: str, inputs: set[str]) -> list[str]:
    names = []
    for root, _, files in os.walk(sandbox):
        for name in files:
            relative = os.path.relpath(os.path.join(root, name), sandbox)
            if relative not in inputs:
                names.append(relative)
    return sorted(names)


def _keep_outputs(job: _Job, directory: str, names: list[str]) -> tuple[str | None, dict[str, bytes] | None]:
    """Copies or reads the output files before the sandbox goes: (where they are now,
    their contents when they travel back to the caller)."""
    if job.destination is None or not names:
        return (None if job.sandbox else directory), None
    if job.return_files:
        files = {}
        for name in names:
            with open(os.path.join(directory, name), "rb") as source:
                files[name] = source.read()
        return None, files
    _write_outputs(job.destination, {name: os.path.join(directory, name) for name in names})
    return job.destination, None


def _write_outputs(destination: str, files: dict[str, str] | dict[str, bytes]) -> None:
    # What an earlier run of the batch left in the model's folder is replaced, not mixed in.
    shutil.rmtree(destination, ignore_errors=True)
    for name, content in files.items():
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(content, bytes):
            with open(target, "wb") as sink:
                sink.write(content)
        else:
            shutil.copy2(content, target)


def _solve_one(job: _Job) -> tuple[ModelResult, dict[str, bytes] | None]:
    """Solves one model in this process: never raises for the model's sake."""
    worker = f"{_HOST}:{os.getpid()}"
    printed = io.StringIO()
    fields: dict[str, Any] = {}
    files = None
    with _SOLVE_LOCK, contextlib.redirect_stdout(printed):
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
                messages=printed.getvalue(),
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
                messages=printed.getvalue(),
            ), None
        saved_tempdir = tempfile.tempdir
        tempfile.tempdir = private
        model_directory = os.path.dirname(job.path)
        try:
            before = None if job.sandbox else _snapshot(model_directory)
            try:
                solution = cc.solve(job.path, job.solver, job.sandbox)
            except Exception as error:
                fields = dict(
                    reason="the solve raised", error=_exception_text(error), traceback=_traceback.format_exc()
                )
            else:
                if solution is None:
                    failure = cc.last_solve_failure()
                    if failure is None:
                        fields = dict(reason="the solve gave no solution")
                    else:
                        fields = dict(
                            reason=failure.reason, status=None if failure.status is None else int(failure.status)
                        )
                        if failure.exception is not None:
                            fields.update(error=_exception_text(failure.exception), traceback=failure.traceback)
            ok = not fields

            if job.sandbox:
                sandbox = core._tempDirectory_
                made = isinstance(sandbox, str) and os.path.dirname(os.path.abspath(sandbox)) == private
                directory = sandbox if made else None
                names = _sandbox_outputs(directory, _input_names(job.path)) if directory is not None else []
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
    return ModelResult(job.index, job.model, ok, seconds, worker=worker, messages=printed.getvalue(), **fields), files


def _start_local_worker() -> None:
    # Unpickling this initializer imported the package on the main thread of the new
    # process: the runtime is up before any model arrives.
    if not _IMPORTED_ON_MAIN_THREAD:
        raise RuntimeError("valtren_computer was first imported off the main thread of a worker process")


def _hello(setup: _Setup, temp_root: str | None) -> tuple[int, str]:
    """Sets up ahead of the first model, so that its time is the solve's; a setup that
    fails is reported by each model instead."""
    with _SOLVE_LOCK, contextlib.redirect_stdout(io.StringIO()), contextlib.suppress(Exception):
        _ensure_setup(setup)
    return os.getpid(), temp_root or tempfile.gettempdir()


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


# --- the local pool --------------------------------------------------------------------------


class _Slot:
    """One worker process, in an executor of its own: when it dies, only the model it was
    solving is lost, and the slot knows which one that was. (A shared pool that loses a
    process terminates all the others, with every model they were running.)"""

    def __init__(self, context: Any) -> None:
        self.executor = concurrent.futures.ProcessPoolExecutor(
            max_workers=1, mp_context=context, initializer=_start_local_worker
        )
        self.pid: int | None = None
        self.temp_base: str | None = None

    def close(self, kill: bool = False) -> None:
        if kill:
            # Before its greeting came back the process is known only to the executor.
            pids = [self.pid] if self.pid is not None else list(getattr(self.executor, "_processes", None) or ())
            for pid in pids:
                _kill(pid)
        self.executor.shutdown(wait=True, cancel_futures=True)
        if self.pid is not None and self.temp_base is not None:
            _sweep(self.temp_base, [self.pid])


class LocalPool:
    """Worker processes on this machine, kept across batches:

        with LocalPool(workers=4) as pool:
            first = solve_batch(models, "Durvan", installation=..., engine=pool)
            again = solve_batch(others, "Roruz", installation=..., engine=pool)

    `workers` defaults to the number of cores this process may use. Processes start on
    the first batch (each loads the runtime and sets up, about a second) and stop on
    `close()`; `solve_batch` without an engine makes a pool for the one batch."""

    def __init__(self, workers: int | None = None) -> None:
        if workers is None:
            workers = os.process_cpu_count() or 1
        if workers < 1:
            raise ValueError(f"workers must be at least 1, not {workers}")
        self.workers = workers
        self._context = multiprocessing.get_context("spawn")
        self._slots: list[_Slot] = []
        self._lock = threading.Lock()

    def __enter__(self) -> LocalPool:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def close(self) -> None:
        """Stops the worker processes; the pool starts new ones if used again."""
        slots, self._slots = self._slots, []
        for slot in slots:
            slot.close()

    def _run(self, jobs: list[_Job], emit: Callable[[ModelResult], None]) -> None:
        if not jobs:
            return
        if not self._lock.acquire(blocking=False):
            raise RuntimeError("this LocalPool is already running a batch")
        try:
            self._run_locked(jobs, emit)
        finally:
            self._lock.release()

    def _run_locked(self, jobs: list[_Job], emit: Callable[[ModelResult], None]) -> None:
        setup, temp_root = jobs[0].setup, jobs[0].temp_root
        pending = deque(jobs)
        # future -> (slot, job or None for the greeting, when it was submitted)
        running: dict[concurrent.futures.Future[Any], tuple[_Slot, _Job | None, float]] = {}

        def greet(slot: _Slot) -> None:
            running[slot.executor.submit(_hello, setup, temp_root)] = (slot, None, time.monotonic())

        def feed(slot: _Slot) -> None:
            if pending:
                job = pending.popleft()
                running[slot.executor.submit(_solve_one, job)] = (slot, job, time.monotonic())

        while len(self._slots) < min(self.workers, len(jobs)):
            self._slots.append(_Slot(self._context))
        for slot in self._slots:
            greet(slot)

        finished = False
        try:
            while running:
                done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    slot, job, submitted = running.pop(future)
                    if job is None:
                        try:
                            slot.pid, slot.temp_base = future.result()
                        except concurrent.futures.process.BrokenProcessPool as error:
                            raise RuntimeError("a worker process died while starting") from error
                        feed(slot)
                        continue
                    try:
                        result, _ = future.result()
                    except concurrent.futures.process.BrokenProcessPool as error:
                        result = ModelResult(
                            job.index,
                            job.model,
                            False,
                            time.monotonic() - submitted,
                            reason=_DIED,
                            error=_exception_text(error),
                            worker=f"{_HOST}:{slot.pid}",
                        )
                        self._slots.remove(slot)
                        slot.close()
                        if pending:
                            replacement = _Slot(self._context)
                            self._slots.append(replacement)
                            greet(replacement)
                    except Exception as error:
                        result = ModelResult(
                            job.index,
                            job.model,
                            False,
                            time.monotonic() - submitted,
                            reason="the worker could not return the result",
                            error=_exception_text(error),
                            traceback="".join(_traceback.format_exception(error)),
                            worker=f"{_HOST}:{slot.pid}",
                        )
                        feed(slot)
                    else:
                        feed(slot)
                    emit(result)
            finished = True
        finally:
            if not finished:
                # An interrupted batch, a failing callback: nothing waits for the solves
                # still running.
                slots, self._slots = self._slots, []
                for slot in slots:
                    slot.close(kill=True)


# --- Dask --------------------------------------------------------------------------------------


def _load_runtime(temp_root: str | None) -> None:
    """On a Dask worker, before any task. Reaching this imported the package, which
    started the runtime on this thread, the worker's main one (the package refuses a
    first import elsewhere); what processes that died on this host left is removed."""
    _sweep(temp_root or tempfile.gettempdir())


def _temp_base(temp_root: str | None) -> tuple[str, str]:
    return _HOST, temp_root or tempfile.gettempdir()


def dask_setup(worker: Any) -> None:
    """Entry point of ``dask worker SCHEDULER --nthreads 1 --preload valtren_computer.batch``:
    the worker process loads the runtime on its main thread as it starts."""
    _load_runtime(None)


def _plugin_init(self: Any, temp_root: str | None = None) -> None:
    self.temp_root = temp_root


def _plugin_setup(self: Any, worker: Any) -> None:
    _load_runtime(self.temp_root)


def _runtime_loader_class() -> type:
    from distributed.diagnostics.plugin import WorkerPlugin

    doc = """Loads the runtime on each worker process of a Dask cluster, including the ones
    that join later or replace a dead one. Worker plugins are unpickled and set up on the
    worker's event loop, which runs on the process's main thread; unpickling imports this
    module, and with it the package and the runtime."""
    return type(
        "RuntimeLoader",
        (WorkerPlugin,),
        {
            "__module__": __name__,
            "__qualname__": "RuntimeLoader",
            "__doc__": doc,
            "name": "valtren-computer-runtime",
            "__init__": _plugin_init,
            "setup": _plugin_setup,
        },
    )


def __getattr__(name: str) -> Any:
    # The plugin class derives from distributed's and is made on first use, so that the
    # local pool never imports Dask; pickle finds it here by name on the workers.
    if name == "RuntimeLoader":
        cls = _runtime_loader_class()
        globals()[name] = cls
        return cls
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _run_dask(
    engine: Client | str, jobs: list[_Job], emit: Callable[[ModelResult], None], temp_root: str | None
) -> None:
    from distributed import Client, as_completed

    client = Client(engine, set_as_default=False) if isinstance(engine, str) else engine
    futures: dict[Any, _Job] = {}
    finished = False
    bases = {temp_root or tempfile.gettempdir()}
    try:
        if jobs:
            client.register_plugin(__getattr__("RuntimeLoader")(temp_root))
            # Where the workers on this host keep their sandboxes, to clean up after one
            # that dies; the replacement the nanny starts would too, but perhaps later.
            answers = cast("dict[str, object]", client.run(_temp_base, temp_root, on_error="return"))
            for answer in answers.values():
                if isinstance(answer, tuple) and answer[0] == _HOST:
                    bases.add(answer[1])
            batch = uuid.uuid4().hex[:12]
            pending = deque(jobs)
            # Results are fetched as tasks finish, not when their turn in this loop comes.
            running = as_completed(loop=client.loop, with_results=True, raise_errors=False)
            threads, counted = 1, float("-inf")

            def submit() -> None:
                # No more models on the cluster than it has threads to run them: a model
                # queued on a worker shares the fate of the one that kills it (Dask counts
                # the death against every task the worker held). Workers come and go, so
                # their number is asked again now and then.
                nonlocal threads, counted
                if time.monotonic() - counted > 0.5:
                    counts = cast("dict[str, int]", client.nthreads())
                    threads, counted = max(1, sum(counts.values())), time.monotonic()
                while pending and len(futures) < threads:
                    job = pending.popleft()
                    key = f"valtren-solve-{batch}-{job.index}"
                    future = client.submit(_solve_one, job, key=key, pure=False, retries=0)
                    futures[future] = job
                    running.add(future)

            submit()
            for future, value in running:
                job = futures.pop(future)
                submit()
                if future.status == "finished":
                    result, files = value
                    if files and job.destination is not None:
                        try:
                            _write_outputs(job.destination, files)
                            result = dataclasses.replace(result, output_dir=job.destination)
                        except OSError as error:
                            result = dataclasses.replace(
                                result,
                                ok=False,
                                reason=result.reason or "the output files could not be kept",
                                error=result.error or _exception_text(error),
                            )
                else:
                    try:
                        failure = future.exception()
                    except (Exception, asyncio.CancelledError) as raised:  # a cancelled task's future raises
                        failure = raised
                    killed = type(failure).__name__ == "KilledWorker"
                    result = ModelResult(
                        job.index,
                        job.model,
                        False,
                        None,
                        reason=_DIED if killed else "the task failed on the worker",
                        error=_exception_text(failure),
                        traceback=None if killed else "".join(_traceback.format_exception(failure)),
                    )
                future.release()
                emit(result)
        finished = True
    finally:
        if not finished and futures:
            client.cancel(list(futures))
        if isinstance(engine, str):
            client.close()
        # Workers on this host that died mid-solve left their directory behind.
        for base in bases:
            _sweep(base)


# --- the call ----------------------------------------------------------------------------------


def _progress_bar(progress: bool | None, total: int, solver: str) -> Any:
    if progress is False or (progress is None and not sys.stderr.isatty()):
        return None
    try:
        from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]
    except ImportError:
        return None
    return tqdm(total=total, desc=f"{solver} solves", unit="model")


def solve_batch(
    models: Iterable[str | os.PathLike[str]],
    solver: str,
    *,
    installation: str | os.PathLike[str],
    sandbox: bool = True,
    edition: cc.ValtrenModule | str = "All",
    settings_path: str | os.PathLike[str] | None = None,
    data_sources_path: str | os.PathLike[str] | None = None,
    output_dir: str | os.PathLike[str] | None = None,
    engine: LocalPool | Client | str | None = None,
    workers: int | None = None,
    temp_root: str | os.PathLike[str] | None = None,
    progress: bool | None = None,
    on_result: Callable[[ModelResult], object] | None = None,
) -> list[ModelResult]:
    """Solves each model with `solver` ("Durvan" or "Roruz") as `solve(model, solver,
    sandbox)` does, in worker processes, and returns one `ModelResult` per model in the
    order of `models`.

    Each worker sets up once with `setup_valtren_computer(installation, edition)` after
    setting `_settingsPath_` and `_dataSourcesPath_` to the files given (the module's
    defaults otherwise). Model paths are made absolute; with Dask they must name the same
    files on the workers.

    `output_dir`: each model's output files are copied into its own folder there, named
    after its position and file name (``3-pipe``); without it, a sandbox's output files
    are only listed, and a solve in place leaves them next to the model. Solves in place
    run side by side, so models solved in place should not share a directory.

    `engine`: None for a local pool of `workers` processes (default: one per core) for
    this batch, a `LocalPool` to keep the processes for several batches, or a
    `distributed.Client` or scheduler address to solve on a Dask cluster (see the
    README's "Batch solving" for starting its workers).

    `temp_root`: where the workers make their sandboxes (default: each worker's
    temporary directory). Each solve's sandbox lies in a directory of its process's own,
    removed after the solve, and after the batch when the process died.

    `progress`: a tqdm bar on standard error (default: when it is a terminal and tqdm is
    installed). `on_result(result)` is called in this process as each model finishes, in
    the order they finish; an exception from it stops the batch and propagates."""
    paths = [os.fspath(model) for model in models]
    if not isinstance(edition, str):
        edition = edition.name
    if edition not in cc.ValtrenModule.__members__:
        raise ValueError(f"edition must name a ValtrenModule member, not {edition!r}")
    if isinstance(engine, LocalPool) and workers is not None:
        raise ValueError("workers is the LocalPool's to choose: LocalPool(workers=...)")
    dask = engine is not None and not isinstance(engine, LocalPool)
    if dask and workers is not None:
        raise ValueError("workers applies to the local pool: a Dask cluster has the workers it was started with")

    def text(path: str | os.PathLike[str] | None) -> str | None:
        return None if path is None else os.path.abspath(os.fspath(path))

    setup = _Setup(text(installation) or "", edition, text(settings_path), text(data_sources_path))
    root = text(temp_root)
    out = text(output_dir)
    width = len(str(max(len(paths) - 1, 0)))
    jobs = [
        _Job(
            index,
            model,
            os.path.abspath(model),
            solver,
            bool(sandbox),
            setup,
            root,
            None
            if out is None
            else os.path.join(out, f"{index:0{width}d}-{os.path.splitext(os.path.basename(model))[0]}"),
            dask,
        )
        for index, model in enumerate(paths)
    ]

    results: list[ModelResult | None] = [None] * len(jobs)
    bar = _progress_bar(progress, len(jobs), solver)
    failed = 0

    def emit(result: ModelResult) -> None:
        nonlocal failed
        results[result.index] = result
        failed += not result.ok
        if bar is not None:
            bar.update(1)
            if failed:
                bar.set_postfix(failed=failed)
        if on_result is not None:
            on_result(result)

    try:
        if dask:
            assert engine is not None and not isinstance(engine, LocalPool)
            _run_dask(engine, jobs, emit, root)
        elif isinstance(engine, LocalPool):
            engine._run(jobs, emit)
        else:
            with LocalPool(workers) as pool:
                pool._run(jobs, emit)
    finally:
        if bar is not None:
            bar.close()
    return [result for result in results if result is not None]
