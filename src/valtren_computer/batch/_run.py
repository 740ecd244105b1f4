"""The call: a batch's arguments checked, its jobs made and handed to an engine, its
results gathered in the order of the models."""

from __future__ import annotations

import dataclasses
import os
import sys
import tempfile
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

import valtren_computer as cc

from ._dask import _run_dask
from ._job import ModelResult, _Job, _Setup
from ._local import LocalPool
from ._log import FileStamp, JobLog

if TYPE_CHECKING:
    from distributed import Client


class BatchInterrupted(KeyboardInterrupt):
    """Ctrl-C (or another KeyboardInterrupt) stopped a batch: the workers are stopped, no
    sandbox is left, and `results` holds the models that had finished (in the order of
    the models; the job log has them too)."""

    def __init__(self, results: list[ModelResult], total: int) -> None:
        super().__init__(f"the batch was interrupted after {len(results)} of {total} models")
        self.results = results
        self.total = total


def _progress_bar(progress: bool | None, total: int, solver: str) -> Any:
    if progress is False or (progress is None and not sys.stderr.isatty()):
        return None
    from tqdm import tqdm  # type: ignore[import-untyped, unused-ignore]

    return tqdm(total=total, desc=f"{solver} solves", unit="model")


def _writable(directory: str) -> None:
    try:
        os.makedirs(directory, exist_ok=True)
        with tempfile.TemporaryFile(dir=directory):
            pass
    except OSError as error:
        raise ValueError(f"output_dir {directory} cannot be written: {error}") from None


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
    timeout: float | None = None,
    retries: int = 0,
    log: str | os.PathLike[str] | None = None,
    resume: bool = False,
    resume_failed: bool = False,
    shared: bool = False,
) -> list[ModelResult]:
    """Solves each model with `solver` ("Durvan" or "Roruz") as `solve(model, solver,
    sandbox)` does, in worker processes, and returns one `ModelResult` per model in the
    order of `models`.

    Each worker sets up once with `setup_valtren_computer(installation, edition)` after
    setting `_settingsPath_` and `_dataSourcesPath_` to the files given (the module's
    defaults otherwise). Model paths are made absolute; with Dask and `shared=True` they
    must name the same files on the workers. A path given more than once is solved once, and each of its
    positions gets that result (with its own `index`). A path that is a directory or does
    not exist gives a failed result for that model alone.

    `output_dir`: each model's output files are copied into its own folder there, named
    after its position and file name (``3-pipe``); without it, a sandbox's output files
    are only listed, and a solve in place leaves them next to the model. Solves in place
    run side by side, so models solved in place should not share a directory. An
    `output_dir` that cannot be written is refused before anything starts.

    `engine`: None for a local pool of `workers` processes (default: one per core) for
    this batch, a `LocalPool` to keep the processes for several batches, or a
    `distributed.Client` or scheduler address to solve on a Dask cluster (see the
    README's "Batch solving" for starting its workers).

    `shared`: on Dask, the model paths and settings files name the same files on the
    workers (a shared drive), so only the output files travel; by default each model and
    its input files travel to the worker, and the settings files once to each worker.

    `temp_root`: where the workers make their sandboxes (default: each worker's
    temporary directory). Each solve's sandbox lies in a directory of its process's own,
    removed after the solve, and after the batch when the process died.

    `timeout`: seconds a model's run may take; a run that takes longer fails with the
    reason "the run exceeded N s", and its worker process is killed and replaced.
    `retries`: how many more times a model is tried when its worker died or its run timed
    out (a failure status or a model that does not load is not tried again); the
    result's `attempts` says how many runs it took.

    `log`: a job log file, JSON Lines, one line per finished model, appended and flushed
    as each finishes; it is refused when it is not a job log or was written for another
    solver or installation. `resume`: a model the log already has a line for is not run
    again while its file is unchanged (same size and modification time); its result is
    taken from the log, with `resumed` True. `resume_failed`: as `resume`, but a model
    whose last line is a failure runs again.

    `progress`: a tqdm bar on standard error (default: when it is a terminal).
    `on_result(result)` is called in this process as each model finishes, in the order
    they finish; an exception from it stops the batch and propagates.

    A KeyboardInterrupt (Ctrl-C) stops the workers and removes their sandboxes, then
    raises `BatchInterrupted`, a KeyboardInterrupt whose `results` are the models that
    had finished."""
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
    if timeout is not None and not timeout > 0:
        raise ValueError(f"timeout must be a number of seconds above 0, not {timeout!r}")
    if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
        raise ValueError(f"retries must be a whole number of 0 or more, not {retries!r}")
    if (resume or resume_failed) and log is None:
        raise ValueError("resume needs the job log of the earlier run: log=...")

    def text(path: str | os.PathLike[str] | None) -> str | None:
        return None if path is None else os.path.abspath(os.fspath(path))

    setup = _Setup(text(installation) or "", edition, text(settings_path), text(data_sources_path))
    root = text(temp_root)
    out = text(output_dir)
    if out is not None and paths:
        _writable(out)
    width = len(str(max(len(paths) - 1, 0)))
    results: list[ModelResult | None] = [None] * len(paths)
    # Each distinct model once, at its first position; the later positions echo its result.
    first: dict[str, int] = {}
    echoes: dict[int, list[int]] = {}
    for index, model in enumerate(paths):
        key = os.path.normcase(os.path.abspath(model))
        if key in first:
            echoes.setdefault(first[key], []).append(index)
        else:
            first[key] = index
    stamps = {index: FileStamp.of(paths[index]) for index in first.values()}

    job_log = JobLog(log, solver, setup.installation) if log is not None and paths else None
    done_already: list[ModelResult] = []
    jobs: list[_Job] = []
    for index in first.values():
        model = paths[index]
        earlier = (
            job_log.earlier(index, model, stamps[index], rerun_failed=resume_failed)
            if job_log is not None and (resume or resume_failed)
            else None
        )
        if earlier is not None:
            done_already.append(earlier)
        elif os.path.isdir(model):
            done_already.append(
                ModelResult(index, model, False, None, reason="the model path is a directory, not a model file")
            )
        else:
            destination = (
                None
                if out is None
                else os.path.join(out, f"{index:0{width}d}-{os.path.splitext(os.path.basename(model))[0]}")
            )
            jobs.append(
                _Job(index, model, os.path.abspath(model), solver, bool(sandbox), setup, root, destination, dask)
            )

    bar = _progress_bar(progress, len(paths), solver)
    failed = 0

    def emit(result: ModelResult, logged: bool = True) -> None:
        nonlocal failed
        same = [
            result,
            *(dataclasses.replace(result, index=echo, model=paths[echo]) for echo in echoes.get(result.index, ())),
        ]
        if logged and job_log is not None:
            job_log.write(result, stamps[result.index])
        for each in same:
            results[each.index] = each
            failed += not each.ok
        if bar is not None:
            bar.update(len(same))
            if failed:
                bar.set_postfix(failed=failed)
        if on_result is not None:
            for each in same:
                on_result(each)

    def finished() -> list[ModelResult]:
        return [result for result in results if result is not None]

    try:
        for result in done_already:
            emit(result, logged=not result.resumed)
        limits: dict[str, Any] = {}
        if timeout is not None:
            limits["timeout"] = timeout
        if retries:
            limits["retries"] = retries
        if dask:
            assert engine is not None and not isinstance(engine, LocalPool)
            if jobs:
                _run_dask(engine, jobs, emit, root, shared=shared, **limits)
        elif isinstance(engine, LocalPool):
            engine._run(jobs, emit, **limits)
        elif jobs:
            with LocalPool(workers) as pool:
                pool._run(jobs, emit, **limits)
    except KeyboardInterrupt as interrupt:
        if isinstance(interrupt, BatchInterrupted):
            raise
        raise BatchInterrupted(finished(), len(paths)) from interrupt
    finally:
        if bar is not None:
            bar.close()
        if job_log is not None:
            job_log.close()
    return finished()
