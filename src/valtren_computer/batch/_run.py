"""The call: a batch's arguments checked, its jobs made and handed to an engine, its
results gathered in the order of the models."""

from __future__ import annotations

import os
import sys
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any

import valtren_computer as cc

from ._dask import _run_dask
from ._job import ModelResult, _Job, _Setup
from ._local import LocalPool

if TYPE_CHECKING:
    from distributed import Client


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
    shared: bool = False,
) -> list[ModelResult]:
    """Solves each model with `solver` ("Durvan" or "Roruz") as `solve(model, solver,
    sandbox)` does, in worker processes, and returns one `ModelResult` per model in the
    order of `models`.

    Each worker sets up once with `setup_valtren_computer(installation, edition)` after
    setting `_settingsPath_` and `_dataSourcesPath_` to the files given (the module's
    defaults otherwise). Model paths are made absolute; with Dask and `shared=True` they must
    name the same files on the workers.

    `output_dir`: each model's output files are copied into its own folder there, named
    after its position and file name (``3-pipe``); without it, a sandbox's output files
    are only listed, and a solve in place leaves them next to the model. Solves in place
    run side by side, so models solved in place should not share a directory.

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
            _run_dask(engine, jobs, emit, root, shared=shared)
        elif isinstance(engine, LocalPool):
            engine._run(jobs, emit)
        else:
            with LocalPool(workers) as pool:
                pool._run(jobs, emit)
    finally:
        if bar is not None:
            bar.close()
    return [result for result in results if result is not None]
