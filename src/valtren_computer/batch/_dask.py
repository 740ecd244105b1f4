"""The Dask engine: models solved on the process workers of a Dask cluster."""

from __future__ import annotations

import asyncio
import dataclasses
import tempfile
import time
import traceback as _traceback
import uuid
from collections import deque
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, cast

from ._job import _DIED, _HOST, ModelResult, _exception_text, _Job, _sweep, solve_one
from ._staging import _write_outputs

if TYPE_CHECKING:
    from distributed import Client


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
                    future = client.submit(solve_one, job, key=key, pure=False, retries=0)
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
