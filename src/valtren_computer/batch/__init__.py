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

A batch that runs for hours takes a time limit per model and retries (`timeout=`,
`retries=`), keeps a job log it can resume from (`log=`, `resume=`), and on Ctrl-C stops
its workers and raises `BatchInterrupted` with the results that had finished. The same
runs from the command line: ``python -m valtren_computer solve MODEL... --solver Durvan
--installation DIR``.
"""

from ._dask import dask_setup
from ._job import ModelResult
from ._local import LocalPool
from ._run import BatchInterrupted, solve_batch

__all__ = ["BatchInterrupted", "LocalPool", "ModelResult", "dask_setup", "solve_batch"]
