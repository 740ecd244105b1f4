"""The Dask engine: models solved on the workers of a Dask cluster.

By default a model travels: this process reads the model and the input files that a
sandboxed solve copies (`valtren_core._solve_inputs`) and sends them with the task; the
worker writes them into a private folder of its own and solves there; the output files
come back with the answer when they are small, or else wait there until this process has
fetched them, in pieces, into `output_dir`. The settings
files travel once per worker, with the worker plugin. Only the installation has to exist
on each worker. With ``shared=True`` the model paths and the settings files name the same
files on the workers (a shared drive): nothing but the outputs travels.

Each worker holds at most one model ahead of the one it solves, so it does not idle for a
round trip between models.
"""

from __future__ import annotations

import asyncio
import atexit
import contextlib
import dataclasses
import gc
import hashlib
import os
import shutil
import sys
import tempfile
import threading
import time
import traceback as _traceback
import uuid
from collections import deque
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, cast

from . import _staging
from ._job import (
    _DIED,
    _HOST,
    _PRIVATE_PREFIX,
    ModelResult,
    _exception_text,
    _Job,
    _sweep,
    retryable,
    solve_one,
    timed_out_reason,
)

if TYPE_CHECKING:
    from distributed import Client

_MISSING = "the model file does not exist"
_NOT_SENT = "the model's input files could not be read"
_NOT_WRITTEN = "the model's input files could not be written on the worker"
_NOT_FETCHED = "the output files could not be fetched from the worker"
_NOT_KEPT = "the output files could not be kept"
_NO_SETTINGS = "the settings files did not reach the worker"
# The event a task logs as it starts on a worker: a model that was only held there when
# the worker died is handed out again, not failed.
_STARTED = "valtren-computer-started"
# How often one model is handed out again that way, at most (a worker that dies as it
# starts must not keep the batch going round).
_REQUEUES = 5

# --- on a worker -----------------------------------------------------------------------------

# Settings files that travelled, by digest: (settings path, data sources path) here.
_travelled_settings: dict[str, tuple[str | None, str | None]] = {}
# Output files waiting for the caller, by token: (the folder to remove, where they are,
# their names).
_outboxes: dict[str, tuple[str, str, frozenset[str]]] = {}
_exit_hook = threading.Lock()
_exit_hook_set = False


def _freeze_heap_at_exit() -> None:
    """The runtime's shutdown at exit collects Python's garbage over and over; in a worker,
    whose heap holds the whole of Dask, that takes seconds (16 us per live object here),
    past the nanny's grace period, and the nanny kills the process with a warning.
    Registered after the runtime's own exit hook, this runs before it and freezes what
    is alive out of those collections."""
    global _exit_hook_set
    with _exit_hook:
        if not _exit_hook_set:
            atexit.register(gc.freeze)
            _exit_hook_set = True


def _base(temp_root: str | None) -> str:
    return temp_root or tempfile.gettempdir()


def _private_folder(temp_root: str | None, kind: str) -> str:
    # Named after this host and process, so that the sweep after a death finds it.
    return tempfile.mkdtemp(prefix=f"{_PRIVATE_PREFIX}{_HOST}@{os.getpid()}-{kind}-", dir=_base(temp_root))


def _load_runtime(temp_root: str | None) -> None:
    """On a Dask worker, before any task. Reaching this imported the package, which
    started the runtime on this thread, the worker's main one (the package refuses a
    first import elsewhere); what processes that died on this host left is removed."""
    _freeze_heap_at_exit()
    _sweep(_base(temp_root))


def _temp_base(temp_root: str | None) -> tuple[str, str]:
    return _HOST, _base(temp_root)


def dask_setup(worker: Any) -> None:
    """Entry point of ``dask worker SCHEDULER --nthreads 1 --preload valtren_computer.batch``:
    the worker process loads the runtime on its main thread as it starts."""
    _load_runtime(None)


def _settings_digest(temp_root: str | None, settings: dict[str, tuple[str, bytes]]) -> str:
    digest = hashlib.sha256(repr(temp_root).encode())
    for role, (name, content) in sorted(settings.items()):
        digest.update(f"\0{role}\0{name}\0{len(content)}\0".encode())
        digest.update(content)
    return digest.hexdigest()[:20]


def _plugin_init(self: Any, temp_root: str | None = None, settings: dict[str, tuple[str, bytes]] | None = None) -> None:
    self.temp_root = temp_root
    # role ("settings", "data_sources") -> (base name, contents)
    self.settings = settings or {}
    self.digest = _settings_digest(temp_root, self.settings)
    # One plugin per set of settings: two batches with different files do not replace
    # each other's on the workers.
    self.name = f"valtren-computer-runtime-{self.digest}" if self.settings else "valtren-computer-runtime"
    self.folder = None


def _plugin_setup(self: Any, worker: Any) -> None:
    _load_runtime(self.temp_root)
    if not self.settings:
        return
    # In the worker's own scratch space, which Dask removes with the worker: the
    # temporary directory keeps nothing between batches.
    self.folder = tempfile.mkdtemp(prefix="valtren-settings-", dir=worker.local_directory)
    paths: dict[str, str] = {}
    for role, (name, content) in self.settings.items():
        # A folder per role: the two files may have the same base name.
        folder = os.path.join(self.folder, role)
        os.mkdir(folder)
        paths[role] = _staging.write_under(folder, name, content)
    _travelled_settings[self.digest] = (paths.get("settings"), paths.get("data_sources"))


def _plugin_teardown(self: Any, worker: Any) -> None:
    _travelled_settings.pop(self.digest, None)
    if self.folder is not None:
        shutil.rmtree(self.folder, ignore_errors=True)


def _runtime_loader_class() -> type:
    from distributed.diagnostics.plugin import WorkerPlugin

    doc = """Loads the runtime on each worker process of a Dask cluster, including the ones
    that join later or replace a dead one, and brings the settings files that travel.
    Worker plugins are unpickled and set up on the worker's event loop, which runs on the
    process's main thread; unpickling imports this module, and with it the package and
    the runtime."""
    return type(
        "RuntimeLoader",
        (WorkerPlugin,),
        {
            "__module__": __name__,
            "__qualname__": "RuntimeLoader",
            "__doc__": doc,
            "__init__": _plugin_init,
            "setup": _plugin_setup,
            "teardown": _plugin_teardown,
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


@dataclasses.dataclass(frozen=True)
class _Answer:
    """What a task sends back: the result (None for a model this worker did not start,
    as it is ending), the worker's address, and the output files: with the answer,
    ((name, contents), ...), when they are small, or else waiting there for the caller,
    (token, ((name, size), ...))."""

    result: ModelResult | None
    address: str
    outbox: tuple[str, tuple[tuple[str, int], ...]] | None = None
    files: tuple[tuple[str, bytes], ...] | None = None


# Set once a run outlasted its time limit: its thread cannot be stopped and holds the
# solve lock, so this process takes no other model and ends (the caller ends it once it
# has the result, or it ends itself after _SELF_END seconds).
_ending = threading.Event()
_SELF_END = 60.0


def _end_process() -> None:
    """Ends this worker process a moment after the caller had its answer; a nanny starts
    a fresh one. Exiting normally would wait for the stuck run."""

    def end() -> None:
        with contextlib.suppress(Exception):
            sys.stdout.flush()
            sys.stderr.flush()
        os._exit(70)

    timer = threading.Timer(0.2, end)
    timer.daemon = True
    timer.start()


def _solve_limited(job: _Job, timeout: float | None) -> ModelResult | None:
    """solve_one within `timeout` seconds, or None when it did not end in time."""
    if timeout is None:
        return solve_one(job)[0]
    answer: list[ModelResult] = []
    runner = threading.Thread(target=lambda: answer.append(solve_one(job)[0]), name="valtren-batch-run", daemon=True)
    runner.start()
    runner.join(timeout)
    if answer:
        return answer[0]
    _ending.set()
    watchdog = threading.Timer(_SELF_END, _end_process)
    watchdog.daemon = True
    watchdog.start()
    return None


def _timed_out(job: _Job, timeout: float) -> ModelResult:
    return dataclasses.replace(_failed(job, timed_out_reason(timeout)), seconds=timeout)


def _hold_for_caller(remove: str, where: str, names: tuple[str, ...]) -> tuple[str, tuple[tuple[str, int], ...]]:
    token = uuid.uuid4().hex
    sizes = tuple((name, os.path.getsize(os.path.join(where, name))) for name in names)
    _outboxes[token] = (remove, where, frozenset(names))
    return token, sizes


def _answer_with_outputs(result: ModelResult, address: str, remove: str, where: str) -> _Answer:
    """The answer with the model's output files: inside it up to INLINE_LIMIT
    altogether, which spares the caller two calls to this worker per model, or else held
    here to be fetched in pieces. `remove` is removed unless the files are held."""
    try:
        sizes = [os.path.getsize(os.path.join(where, name)) for name in result.outputs]
        if sum(sizes) <= _staging.INLINE_LIMIT:
            files = []
            for name in result.outputs:
                with open(os.path.join(where, name), "rb") as reader:
                    files.append((name, reader.read()))
            shutil.rmtree(remove, ignore_errors=True)
            return _Answer(result, address, files=tuple(files))
        return _Answer(result, address, _hold_for_caller(remove, where, result.outputs))
    except BaseException:
        shutil.rmtree(remove, ignore_errors=True)
        raise


def _outbox_piece(token: str, name: str, offset: int, size: int) -> bytes:
    """A piece of an output file that waits for the caller; runs on the worker's loop."""
    _, where, names = _outboxes[token]
    if name not in names:
        raise KeyError(f"{name!r} is not an output file of this model")
    with open(os.path.join(where, name), "rb") as reader:
        reader.seek(offset)
        return reader.read(size)


def _outbox_drop(tokens: list[str]) -> None:
    for token in tokens:
        entry = _outboxes.pop(token, None)
        if entry is not None:
            shutil.rmtree(entry[0], ignore_errors=True)


def _failed(job: _Job, reason: str, error: BaseException | None = None) -> ModelResult:
    return ModelResult(
        job.index,
        job.model,
        False,
        None,
        reason=reason,
        error=None if error is None else _exception_text(error),
        worker=f"{_HOST}:{os.getpid()}",
    )


def _solve_on_worker(
    job: _Job,
    names: tuple[str, ...] | None,
    contents: list[object] | None,
    settings: str | None,
    timeout: float | None = None,
) -> _Answer:
    """One model on this worker. A model that travelled is written into a private folder
    and solved there, in place (that folder is its sandbox); its output files wait in a
    folder of this worker's until the caller has fetched them."""
    from distributed import get_worker

    worker = get_worker()
    address = worker.address
    if _ending.is_set():
        return _Answer(None, address)
    worker.log_event(_STARTED, worker.get_current_task())
    if settings is not None:
        paths = _travelled_settings.get(settings)
        if paths is None:
            return _Answer(_failed(job, _NO_SETTINGS), address)
        job = dataclasses.replace(
            job, setup=dataclasses.replace(job.setup, settings_path=paths[0], data_sources_path=paths[1])
        )
    if names is None or contents is None:
        return _solve_shared(job, address, timeout)
    folder = _private_folder(job.temp_root, "staged")
    held = False
    try:
        try:
            model = _staging.write_inputs(folder, names, contents)
        except (OSError, ValueError) as error:
            return _Answer(_failed(job, _NOT_WRITTEN, error), address)
        del contents
        # That folder is the model's sandbox: the solve runs in place there.
        local = dataclasses.replace(job, path=model, sandbox=False, destination=None, return_files=False)
        solved = _solve_limited(local, timeout)
        if solved is None:
            # The run still uses the folder: it goes with the process.
            held = True
            return _Answer(_timed_out(job, cast("float", timeout)), address)
        result = dataclasses.replace(solved, output_dir=None)
        if not result.outputs or (job.destination is None and job.sandbox):
            return _Answer(result, address)
        held = True
        return _answer_with_outputs(result, address, folder, folder)
    finally:
        if not held:
            shutil.rmtree(folder, ignore_errors=True)


def _solve_shared(job: _Job, address: str, timeout: float | None) -> _Answer:
    if job.destination is None:
        solved = _solve_limited(job, timeout)
        return _Answer(_timed_out(job, cast("float", timeout)) if solved is None else solved, address)
    # The output files are copied into a folder of this worker's before the sandbox goes,
    # and fetched from there: the caller's output folder need not be shared.
    folder = _private_folder(job.temp_root, "outputs")
    outbox = os.path.join(folder, "out")
    try:
        solved = _solve_limited(dataclasses.replace(job, destination=outbox, return_files=False), timeout)
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    if solved is None:
        return _Answer(_timed_out(job, cast("float", timeout)), address)
    result = solved
    held = result.output_dir == outbox and bool(result.outputs)
    result = dataclasses.replace(result, output_dir=None)
    if not held:
        shutil.rmtree(folder, ignore_errors=True)
        return _Answer(result, address)
    return _answer_with_outputs(result, address, folder, outbox)


# --- in the caller ------------------------------------------------------------------------------


async def _ask_identity(address: str, timeout: float) -> None:
    from distributed.comm.core import connect

    async def ask() -> None:
        comm = await connect(address, timeout=timeout)
        try:
            await comm.write({"op": "identity", "reply": True})
            await comm.read()
        finally:
            comm.abort()

    await asyncio.wait_for(ask(), timeout)


def _connect(engine: Client | str) -> tuple[Client, bool]:
    """The client for `engine` and whether it is ours to close. An address where no
    scheduler answers within Dask's connect timeout (``distributed.comm.timeouts.connect``)
    raises ConnectionError."""
    import concurrent.futures

    import dask.config
    from dask.utils import parse_timedelta
    from distributed import Client

    if not isinstance(engine, str):
        return engine, False
    timeout = float(parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), default="s") or 30)
    refused = f"no Dask scheduler answered at {engine} within {timeout:g} s"
    # Dask's client waits for ever on a peer that accepts the connection and never
    # speaks: the scheduler is asked who it is first, on a loop of its own (the caller
    # may be running one), and the whole exchange is bounded.
    with concurrent.futures.ThreadPoolExecutor(1) as asker:
        try:
            asker.submit(asyncio.run, _ask_identity(engine, timeout)).result()
        except (OSError, TimeoutError) as error:
            raise ConnectionError(f"{refused}: {_exception_text(error)}") from error
    try:
        return Client(engine, timeout=timeout, set_as_default=False), True
    except (OSError, TimeoutError) as error:
        raise ConnectionError(f"{refused}: {_exception_text(error)}") from error


def _read_settings(job: _Job) -> dict[str, tuple[str, bytes]]:
    files = {}
    for role, path in (("settings", job.setup.settings_path), ("data_sources", job.setup.data_sources_path)):
        if path is not None:
            with open(path, "rb") as reader:
                files[role] = (os.path.basename(path), reader.read())
    return files


class _FetchFailed(Exception):
    """The worker that holds a model's output files did not hand them over."""


def _write_inline(files: tuple[tuple[str, bytes], ...], destination: str, fresh: bool) -> None:
    """Writes the output files that came with the answer into `destination`."""
    for name, content in files:
        _staging.plain_parts(name)
        if not isinstance(content, bytes):
            raise _staging.UnsafeName(f"{name!r} came with {type(content).__name__}, not bytes")
    if fresh:
        _staging.fresh_output_folder(destination)
    for name, content in files:
        _staging.write_under(destination, name, content)


def _fetch(client: Client, answer: _Answer, destination: str, fresh: bool) -> None:
    """Writes the output files waiting on the worker into `destination`, a piece at a time."""
    assert answer.outbox is not None
    token, sizes = answer.outbox
    if fresh:
        _staging.fresh_output_folder(destination)
    for name, size in sizes:
        with _staging.open_under(destination, name) as descriptor:
            offset = 0
            while offset < size:
                try:
                    answers = client.run(
                        _outbox_piece, token, name, offset, min(_staging.PIECE, size - offset), workers=[answer.address]
                    )
                    piece = cast("bytes", answers[answer.address])
                except Exception as error:
                    raise _FetchFailed(f"{name} from {answer.address}: {_exception_text(error)}") from error
                if not piece:
                    raise OSError(f"{name} shrank on the worker while it was fetched")
                _staging.write_all(descriptor, piece)
                offset += len(piece)


def _run_dask(
    engine: Client | str,
    jobs: list[_Job],
    emit: Callable[[ModelResult], None],
    temp_root: str | None,
    *,
    shared: bool = False,
    timeout: float | None = None,
    retries: int = 0,
) -> None:
    from distributed import as_completed

    if not jobs:
        return
    client, ours = _connect(engine)
    futures: dict[Any, _Job] = {}
    held: dict[str, str] = {}  # outbox token -> worker address, until fetched or dropped
    finished = False
    bases = {_base(temp_root)}
    try:
        settings_files = {} if shared else _read_settings(jobs[0])
        loader = __getattr__("RuntimeLoader")(temp_root, settings_files)
        client.register_plugin(loader)
        settings = loader.digest if settings_files else None
        # Where the workers on this host keep their sandboxes, to clean up after one that
        # dies; the replacement the nanny starts would too, but perhaps later.
        answers = cast("dict[str, object]", client.run(_temp_base, temp_root, on_error="return"))
        for answer in answers.values():
            if isinstance(answer, tuple) and answer[0] == _HOST:
                bases.add(answer[1])
        batch = uuid.uuid4().hex[:12]
        pending = deque(jobs)
        # Results are fetched as tasks finish, not when their turn in this loop comes.
        running = as_completed(loop=client.loop, with_results=True, raise_errors=False)
        capacity, counted = 1, float("-inf")
        refused: set[str] = set()  # workers that could not set up
        handed: dict[int, int] = {}  # model index -> how often it was handed out
        requeued: dict[int, int] = {}  # ... of which without being started
        runs: dict[int, int] = {}  # model index -> attempts that ended
        avoid: dict[int, str] = {}  # model index -> the worker its last attempt failed on

        def send(piece: bytes) -> object:
            return client.scatter([piece], hash=False)[0]

        def submit() -> None:
            # Each worker holds one model ahead of the one it solves. Workers come and go,
            # so their number is asked again now and then.
            nonlocal capacity, counted
            if time.monotonic() - counted > 0.5:
                counts = cast("dict[str, int]", client.nthreads())
                capacity, counted = max(1, sum(counts.values()) + len(counts)), time.monotonic()
            while pending and len(futures) < capacity:
                job = pending.popleft()
                names: tuple[str, ...] | None = None
                contents: list[object] | None = None
                if not shared:
                    try:
                        names, contents = _staging.read_inputs(job.path, send)
                    except (OSError, ValueError) as error:
                        reason = _MISSING if not os.path.exists(job.path) else _NOT_SENT
                        emit(
                            dataclasses.replace(
                                _client_failure(job, reason, error), attempts=runs.get(job.index, 0) + 1
                            )
                        )
                        continue
                # Models go to the workers that could set up, and a retry to another
                # worker than the one that failed, while there are any.
                where: dict[str, Any] = {}
                if refused or job.index in avoid:
                    good = [a for a in client.nthreads() if a not in refused and a != avoid.get(job.index)]
                    if good:
                        where = {"workers": good, "allow_other_workers": True}
                handed[job.index] = handed.get(job.index, 0) + 1
                future = client.submit(
                    _solve_on_worker,
                    job,
                    names,
                    contents,
                    settings,
                    timeout,
                    key=f"valtren-solve-{batch}-{job.index}-{handed[job.index]}",
                    pure=False,
                    retries=0,
                    **where,
                )
                futures[future] = job
                running.add(future)

        def again(job: _Job) -> None:
            pending.appendleft(job)

        submit()
        for future, value in running:
            job = futures.pop(future)
            address = None
            if future.status == "finished":
                answer = cast("_Answer", value)
                address = answer.address
                if answer.result is None:  # a worker that is ending did not start it
                    avoid[job.index] = address
                    future.release()
                    again(job)
                    submit()
                    continue
                result = answer.result
                if result.reason == "setup failed on the worker":
                    refused.add(address)
                if timeout is not None and result.reason == timed_out_reason(timeout):
                    # Its run cannot be stopped: the process goes, and a nanny starts another.
                    _end_worker(client, address)
                if answer.outbox is not None:
                    held[answer.outbox[0]] = address
                    result = _bring_back(client, job, answer, result)
                    held.pop(answer.outbox[0], None)
                    _drop(client, address, [answer.outbox[0]])
                elif answer.files is not None:
                    result = _bring_back(client, job, answer, result)
            else:
                result = _task_failure(job, future)
                if (
                    result.reason == _DIED
                    and requeued.get(job.index, 0) < _REQUEUES
                    and not _started(client, future.key)
                ):
                    # It was only held by the worker that died.
                    requeued[job.index] = requeued.get(job.index, 0) + 1
                    future.release()
                    again(job)
                    submit()
                    continue
                address = _last_worker(future)
            future.release()
            runs[job.index] = runs.get(job.index, 0) + 1
            result = dataclasses.replace(result, attempts=runs[job.index])
            if retryable(result) and runs[job.index] <= retries:
                if address is not None:
                    avoid[job.index] = address
                again(job)
                submit()
                continue
            submit()
            emit(result)
        finished = True
    finally:
        if not finished and futures:
            client.cancel(list(futures))
        for token, address in held.items():
            _drop(client, address, [token])
        if ours:
            client.close()
        # Workers on this host that died mid-solve left their directory behind.
        for base in bases:
            _sweep(base)


def _end_worker(client: Client, address: str) -> None:
    with contextlib.suppress(Exception):
        client.run(_end_process, workers=[address], on_error="return")


def _last_worker(future: Any) -> str | None:
    with contextlib.suppress(Exception):
        return cast("str | None", getattr(getattr(future.exception(), "last_worker", None), "address", None))
    return None


def _bring_back(client: Client, job: _Job, answer: _Answer, result: ModelResult) -> ModelResult:
    # Outputs go into the model's own folder in output_dir, or next to the model for a
    # solve in place that travelled.
    destination = job.destination if job.destination is not None else os.path.dirname(job.path)
    try:
        if answer.files is not None:
            _write_inline(answer.files, destination, fresh=job.destination is not None)
        else:
            _fetch(client, answer, destination, fresh=job.destination is not None)
    except Exception as error:
        return dataclasses.replace(
            result,
            ok=False,
            reason=result.reason or (_NOT_FETCHED if isinstance(error, _FetchFailed) else _NOT_KEPT),
            error=result.error or _exception_text(error),
        )
    return dataclasses.replace(result, output_dir=destination)


def _started(client: Client, key: str) -> bool:
    return any(message == key for _, message in client.get_events(_STARTED))


def _drop(client: Client, address: str, tokens: list[str]) -> None:
    try:
        client.run(_outbox_drop, tokens, workers=[address], on_error="return")
    except Exception:
        pass


def _client_failure(job: _Job, reason: str, error: BaseException) -> ModelResult:
    return ModelResult(job.index, job.model, False, None, reason=reason, error=_exception_text(error))


def _task_failure(job: _Job, future: Any) -> ModelResult:
    try:
        failure = future.exception()
    except (Exception, asyncio.CancelledError) as raised:  # a cancelled task's future raises
        failure = raised
    killed = type(failure).__name__ == "KilledWorker"
    return ModelResult(
        job.index,
        job.model,
        False,
        None,
        reason=_DIED if killed else "the task failed on the worker",
        error=_exception_text(failure),
        traceback=None if killed else "".join(_traceback.format_exception(failure)),
    )
