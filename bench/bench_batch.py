"""Throughput of batch solving: the sequential loop against the local pool and a Dask
LocalCluster of process workers, on the same models; on Dask, with the models travelling
to the workers (the default) and with shared paths, on a cluster with Dask's defaults and
on one set up for batches (no statistical profiler, no dashboard, slower monitors: rows
dask-ln, dask-lsh).

    .venv/bin/python bench/bench_batch.py [--models 40] [--run-ms 200] [--workers 1,2,N] [--rss-after 50]

The stand-in's solvers keep a core busy for --run-ms per run (VALTREN_STANDIN_RUN_MS,
which the worker processes inherit). The sequential row solves every model in this
process with `solve(path, "Durvan", True)`, set up and warmed first. Each engine row runs
the batch twice with the same workers: "cold" includes starting them (spawning, loading
the runtime, setting up), "warm" reuses them. Overhead per model is what a warm batch
costs each worker per model beyond the sequential solve: warm wall time x workers /
models - sequential time per model (it includes sharing the cores with this process and
the scheduler). The staging line solves models that each carry a 1 MB thermal file on 2
Dask workers, travelling and shared, and gives the difference per model. Nothing here
asserts a time.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
STANDIN = Path(os.environ.get("VALTREN_STANDIN", REPO / "build" / "standin"))
INSTALLATION = STANDIN / "Tubrix"
SETTINGS = STANDIN / "Settings" / "Tubrix.settings"
DATA_SOURCES = STANDIN / "Settings" / "DataSources.settings"

# The COM stand-in goes last on the path, so a real one always wins.
sys.path.append(str(REPO / "tests" / "standin" / "python"))


def save_models(cc, where, count, thermal_bytes=0):
    """`count` piping models, each in a folder of its own under `where`, each with a thermal
    file of `thermal_bytes` random bytes when that is not 0; their paths."""
    models = []
    for index in range(count):
        folder = where / f"pipe{index}"
        folder.mkdir(parents=True)
        path = folder / f"pipe{index}.kelm"
        cc.saveKelm(cc.createPipingKelm(), str(path))
        if thermal_bytes:
            (folder / f"pipe{index}.thf").write_bytes(os.urandom(thermal_bytes))
        models.append(str(path))
    return models


def worker_counts(text):
    cores = os.process_cpu_count() or 1
    counts = [cores if part.strip() == "N" else int(part) for part in text.split(",")]
    return sorted(set(counts))


def rss_mib(pid):
    """The resident memory of a process in MiB, from /proc; None where there is none."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def resident_memory(batch, per_worker, batch_size):
    """Two local workers solve batch after batch until each solved `per_worker` models; their
    resident memory after the first batch and at the end shows what a long batch keeps."""
    from valtren_computer.batch import LocalPool

    solved = {}
    first = {}
    with LocalPool(2) as pool:
        while not solved or min(solved.values()) < per_worker:
            for result in batch(pool, keep_results=True):
                pid = int(result.worker.rsplit(":", 1)[1])
                solved[pid] = solved.get(pid, 0) + 1
            if not first:
                first = {pid: rss_mib(pid) for pid in solved}
        for pid, count in sorted(solved.items()):
            before, after = first.get(pid), rss_mib(pid)
            if after is None:
                print(f"worker {pid}: {count} models, resident memory not readable here")
                continue
            print(
                f"worker {pid}: resident {after:.0f} MiB after {count} models "
                f"({before:.0f} MiB after the first batch of {batch_size})"
            )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, default=40, help="models per batch (default 40)")
    parser.add_argument("--run-ms", type=int, default=200, help="solver run time in ms (default 200)")
    parser.add_argument("--workers", default="1,2,N", help="worker counts, N = cores (default 1,2,N)")
    parser.add_argument("--no-dask", action="store_true", help="leave out the Dask rows")
    parser.add_argument(
        "--rss-after",
        type=int,
        default=50,
        metavar="N",
        help="report each local worker's resident memory once it solved N models (default 50, 0: not)",
    )
    arguments = parser.parse_args()
    if not (INSTALLATION / "Extensions" / "Valtren.SDK.dll").exists():
        sys.exit(f"the stand-in installation is missing at {STANDIN}: run scripts/run-tests.sh first")

    # Before the runtime starts here and before any worker does.
    os.environ["VALTREN_STANDIN_RUN_MS"] = str(arguments.run_ms)

    import valtren_computer as cc
    from valtren_computer.batch import LocalPool, solve_batch

    cc._settingsPath_ = str(SETTINGS)
    cc._dataSourcesPath_ = str(DATA_SOURCES)
    if not cc.setup_valtren_computer(str(INSTALLATION), cc.ValtrenModule.All):
        sys.exit("setup on the stand-in installation failed")

    work = Path(tempfile.mkdtemp(prefix="bench-batch-"))
    try:
        models = save_models(cc, work / "models", arguments.models)

        def solve_all():
            started = time.perf_counter()
            for path in models:
                if cc.solve(path, "Durvan", True) is None:
                    sys.exit(f"the sequential solve of {path} failed: {cc.last_solve_failure()}")
                cc.disposeSolution()
            return time.perf_counter() - started

        solve_all()  # loads the solver assemblies and warms the bridge
        sequential = solve_all()
        per_model = sequential / len(models)
        print(
            f"{len(models)} models, solver run {arguments.run_ms} ms, {os.process_cpu_count()} cores, "
            f"stand-in at {STANDIN}"
        )
        print(
            f"sequential loop: {sequential:.2f} s, {len(models) / sequential:.2f} models/s, "
            f"{per_model * 1000:.1f} ms per model\n",
            flush=True,
        )

        def batch(engine, keep_results=False, models=models, shared=False):
            out = work / "out"
            shutil.rmtree(out, ignore_errors=True)
            started = time.perf_counter()
            results = solve_batch(
                models,
                "Durvan",
                installation=INSTALLATION,
                settings_path=SETTINGS,
                data_sources_path=DATA_SOURCES,
                output_dir=out,
                temp_root=work / "tmp",
                engine=engine,
                progress=False,
                **({"shared": True} if shared else {}),
            )
            wall = time.perf_counter() - started
            failed = [r for r in results if not r.ok]
            if failed:
                sys.exit(f"{len(failed)} models failed, the first: {failed[0].reason} {failed[0].error}")
            if keep_results:
                return results
            return wall, statistics.median(r.seconds for r in results)

        (work / "tmp").mkdir()
        header = (
            f"{'engine':<8} {'workers':>7} {'cold s':>7} {'warm s':>7} {'models/s':>9} "
            f"{'speedup':>8} {'cold sp.':>8} {'in-worker ms':>13} {'overhead ms':>12}"
        )
        print(header)
        print("-" * len(header))
        rows = []

        def report(name, workers, cold, warm, in_worker):
            speedup = sequential / warm
            overhead = (warm * workers / len(models) - per_model) * 1000
            rows.append((name, workers, speedup))
            print(
                f"{name:<8} {workers:>7} {cold:>7.2f} {warm:>7.2f} {len(models) / warm:>9.2f} "
                f"{speedup:>7.2f}x {sequential / cold:>7.2f}x {in_worker * 1000:>13.1f} {overhead:>12.1f}",
                flush=True,
            )

        for workers in worker_counts(arguments.workers):
            with LocalPool(workers) as pool:
                cold, _ = batch(pool)
                warm, in_worker = batch(pool)
            report("local", workers, cold, warm, in_worker)

        def cluster(workers, lean=False):
            """Dask's defaults, or (lean) a cluster set up for batches as the README advises:
            no statistical profiler, no dashboard, slower monitors, which all cost CPU."""
            import dask
            from distributed import LocalCluster

            lean_config = {
                "distributed.worker.profile.enabled": False,
                "distributed.admin.tick.interval": "500ms",
                "distributed.admin.system-monitor.interval": "2s",
                "distributed.worker.memory.monitor-interval": "1s",
            }
            with dask.config.set(lean_config if lean else {}):
                return LocalCluster(
                    n_workers=workers,
                    threads_per_worker=1,
                    processes=True,
                    dashboard_address=None if lean else ":0",
                    local_directory=str(work / "dask"),
                )

        if not arguments.no_dask:
            from distributed import Client

            for workers in worker_counts(arguments.workers):
                for lean, travelling_row, shared_row in ((False, "dask", "dask-sh"), (True, "dask-ln", "dask-lsh")):
                    started = time.perf_counter()
                    with cluster(workers, lean) as local_cluster, Client(local_cluster) as client:
                        start = time.perf_counter() - started
                        cold, _ = batch(client)
                        warm, in_worker = batch(client)
                        report(travelling_row, workers, start + cold, warm, in_worker)
                        warm, in_worker = batch(client, shared=True)
                        report(shared_row, workers, start + cold, warm, in_worker)

            # Models that each carry a 1 MB thermal file, which travels with them.
            heavy = save_models(cc, work / "heavy", arguments.models, thermal_bytes=1024 * 1024)
            with cluster(2) as local_cluster, Client(local_cluster) as client:
                batch(client, models=heavy)
                walls = {True: [], False: []}
                for _ in range(2):
                    for shared in (False, True):
                        walls[shared].append(batch(client, models=heavy, shared=shared)[0])
            travelling, shared_wall = min(walls[False]), min(walls[True])
            print(
                f"\nstaging a 1 MB model on 2 Dask workers: {travelling:.2f} s travelling, {shared_wall:.2f} s shared, "
                f"{(travelling - shared_wall) * 2 / len(heavy) * 1000:.1f} ms per model",
                flush=True,
            )

        print()
        for name, workers, speedup in rows:
            if workers == 2 and arguments.run_ms >= 200:
                verdict = "met" if speedup >= 1.9 else "NOT met"
                print(f"target 2 workers >= 1.90x the sequential throughput ({name}): {speedup:.2f}x, {verdict}")

        if arguments.rss_after:
            print()
            resident_memory(batch, arguments.rss_after, len(models))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
