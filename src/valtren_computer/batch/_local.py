"""The local pool: worker processes on this machine, one model at a time each."""

from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import io
import multiprocessing
import os
import signal
import tempfile
import threading
import time
import traceback as _traceback
from collections import deque
from collections.abc import Callable
from typing import Any

from ._job import (
    _DIED,
    _HOST,
    _IMPORTED_ON_MAIN_THREAD,
    _SOLVE_LOCK,
    ModelResult,
    _ensure_setup,
    _exception_text,
    _Job,
    _kill,
    _Setup,
    _sweep,
    retryable,
    solve_one,
    timed_out_reason,
)


def _start_local_worker() -> None:
    # Unpickling this initializer imported the package on the main thread of the new
    # process: the runtime is up before any model arrives.
    if not _IMPORTED_ON_MAIN_THREAD:
        raise RuntimeError("valtren_computer was first imported off the main thread of a worker process")
    # Ctrl-C in a terminal reaches every process of its group: the batch's own process
    # stops the workers, which must not fail the model in hand as if it had failed.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _hello(setup: _Setup, temp_root: str | None) -> tuple[int, str]:
    """Sets up ahead of the first model, so that its time is the solve's; a setup that
    fails is reported by each model instead."""
    with _SOLVE_LOCK, contextlib.redirect_stdout(io.StringIO()), contextlib.suppress(Exception):
        _ensure_setup(setup)
    return os.getpid(), temp_root or tempfile.gettempdir()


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

    def _run(
        self,
        jobs: list[_Job],
        emit: Callable[[ModelResult], None],
        timeout: float | None = None,
        retries: int = 0,
    ) -> None:
        if not jobs:
            return
        if not self._lock.acquire(blocking=False):
            raise RuntimeError("this LocalPool is already running a batch")
        try:
            self._run_locked(jobs, emit, timeout, retries)
        finally:
            self._lock.release()

    def _run_locked(
        self, jobs: list[_Job], emit: Callable[[ModelResult], None], timeout: float | None, retries: int
    ) -> None:
        setup, temp_root = jobs[0].setup, jobs[0].temp_root
        pending = deque(jobs)
        attempts: dict[int, int] = {}
        # future -> (slot, job or None for the greeting, when it was submitted: monotonic, wall clock)
        running: dict[concurrent.futures.Future[Any], tuple[_Slot, _Job | None, float, float]] = {}

        def greet(slot: _Slot) -> None:
            running[slot.executor.submit(_hello, setup, temp_root)] = (slot, None, time.monotonic(), time.time())

        def feed_idle() -> None:
            busy = {id(slot) for slot, *_ in running.values()}
            for slot in self._slots:
                if pending and id(slot) not in busy:
                    job = pending.popleft()
                    running[slot.executor.submit(solve_one, job)] = (slot, job, time.monotonic(), time.time())

        def replace(slot: _Slot) -> None:
            # Killed before anything else happens to it: a process that outlived its
            # time limit may still be computing.
            self._slots.remove(slot)
            slot.close(kill=True)
            if pending:
                replacement = _Slot(self._context)
                self._slots.append(replacement)
                greet(replacement)

        def lost(job: _Job, slot: _Slot, submitted: float, began: float, reason: str, error: str | None) -> ModelResult:
            return ModelResult(
                job.index,
                job.model,
                False,
                time.monotonic() - submitted,
                reason=reason,
                error=error,
                worker=f"{_HOST}:{slot.pid}",
                started=began,
                ended=time.time(),
            )

        def finish(job: _Job, result: ModelResult) -> None:
            attempts[job.index] = made = attempts.get(job.index, 0) + 1
            result = dataclasses.replace(result, attempts=made)
            if retryable(result) and made <= retries:
                # First in line: the next free process takes it, never the one it was
                # lost on, which is gone.
                pending.appendleft(job)
            else:
                emit(result)

        while len(self._slots) < min(self.workers, len(jobs)):
            self._slots.append(_Slot(self._context))
        for slot in self._slots:
            greet(slot)

        finished = False
        try:
            while running:
                wait = None
                if timeout is not None:
                    deadlines = [submitted + timeout for _, job, submitted, _ in running.values() if job is not None]
                    wait = max(0.0, min(deadlines) - time.monotonic()) if deadlines else None
                done, _ = concurrent.futures.wait(running, timeout=wait, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    slot, job, submitted, began = running.pop(future)
                    if job is None:
                        try:
                            slot.pid, slot.temp_base = future.result()
                        except concurrent.futures.process.BrokenProcessPool as error:
                            raise RuntimeError("a worker process died while starting") from error
                        continue
                    try:
                        result, _ = future.result()
                    except concurrent.futures.process.BrokenProcessPool as error:
                        result = lost(job, slot, submitted, began, _DIED, _exception_text(error))
                        finish(job, result)
                        replace(slot)
                        continue
                    except Exception as error:
                        result = dataclasses.replace(
                            lost(job, slot, submitted, began, "the worker could not return the result", None),
                            error=_exception_text(error),
                            traceback="".join(_traceback.format_exception(error)),
                        )
                    finish(job, result)
                if timeout is not None:
                    now = time.monotonic()
                    for future, (slot, job, submitted, began) in list(running.items()):
                        if job is not None and now - submitted >= timeout and not future.done():
                            del running[future]
                            finish(job, lost(job, slot, submitted, began, timed_out_reason(timeout), None))
                            replace(slot)
                feed_idle()
            finished = True
        finally:
            if not finished:
                # An interrupted batch, a failing callback: nothing waits for the solves
                # still running.
                slots, self._slots = self._slots, []
                for slot in slots:
                    slot.close(kill=True)
