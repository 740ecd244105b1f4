"""Time per solve against the stand-in installation, from the bare host run up to `solve`.

    .venv/bin/python bench/bench_solve.py [COUNT]        (default 300 solves per row)

Each row times COUNT runs of one way in, on the same piping model solved with Durvan:

    host run          DurvanSolver(...), IgnoreWarnings, Run(), GetAnalysisModel(), Solution(...)
                      made through the bridge on this thread: the stand-in's own cost
    _DurvanSolve      the run function called on this thread (COM, input file lookup)
    solvePipingModel  the dispatcher: worker thread, COM on it, start and join
    solve in place    plus disposeSolution, the file lookups and loading the model
    solve sandbox     plus a fresh sandbox directory, the copies and deleting the last one

The overhead column is the row's median minus the host run's median. Releasing what a
row leaves behind (disposing solutions, clearing the stand-in's call log) happens outside
the timed part. Nothing here asserts a time.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
STANDIN = Path(os.environ.get("VALTREN_STANDIN", REPO / "build" / "standin"))
INSTALLATION = STANDIN / "Tubrix"
EXTENSIONS = INSTALLATION / "Extensions"

# The COM stand-in goes last on the path, so a real one always wins.
sys.path.append(str(REPO / "tests" / "standin" / "python"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", nargs="?", type=int, default=300, help="solves per row (default 300)")
    count = parser.parse_args().count
    if not (EXTENSIONS / "Valtren.SDK.dll").exists():
        sys.exit(f"the stand-in installation is missing at {STANDIN}: run scripts/run-tests.sh first")

    import valtren_computer as cc
    import valtren_computer.valtren_core as core

    core._settingsPath_ = str(STANDIN / "Settings" / "Tubrix.settings")
    core._dataSourcesPath_ = str(STANDIN / "Settings" / "DataSources.settings")
    if not cc.setup_valtren_computer(str(INSTALLATION), cc.ValtrenModule.All):
        sys.exit("setup on the stand-in installation failed")

    import clr

    clr.AddReference(str(EXTENSIONS / "StandIn.Control.dll"))
    from StandIn.Control import HostLog

    work = Path(tempfile.mkdtemp(prefix="bench-solve-"))
    try:
        path = work / "pipe.kelm"
        cc.saveKelm(cc.createPipingKelm(), str(path))
        kelm = cc.loadKelm(str(path))
        directory = str(work)
        # Loads the solver assemblies and warms the bridge's type lookups.
        cc.solvePipingModel(kelm, str(path), "Durvan", directory)
        cc.disposeSolution()
        print(f"{count} solves per row, stand-in at {STANDIN}", flush=True)

        from Valtren.Durvan.Core import DurvanSolver
        from Valtren.Tubrix.Core import Solution

        def host_run():
            solver = DurvanSolver(core._Durvan_, kelm, str(work / "conception.fre"), "")
            solver.IgnoreWarnings = True
            if solver.Run() == 0 and solver.GetAnalysisModel() != None:
                return Solution(None, solver)
            return None

        rows = [
            ("host run", host_run),
            ("_DurvanSolve", lambda: cc._DurvanSolve(kelm, str(path), directory) or core._Solution_),
            ("solvePipingModel", lambda: cc.solvePipingModel(kelm, str(path), "Durvan", directory)),
            ("solve in place", lambda: cc.solve(str(path), "Durvan", False)),
            ("solve sandbox", lambda: cc.solve(str(path), "Durvan", True)),
        ]
        results = []
        for name, call in rows:
            times = []
            failures = 0
            for _ in range(count):
                start = time.perf_counter()
                solution = call()
                times.append(time.perf_counter() - start)
                if solution == None:
                    failures += 1
                # solve releases the previous solution itself; the other rows leave it here.
                elif not name.startswith("solve "):
                    solution.Dispose()
                HostLog.Clear()
            if not name.startswith("solve "):
                core._Solution_ = None  # already disposed above
            cc.disposeSolution()
            results.append((name, times, failures))

        base = statistics.median(results[0][1])
        print()
        print(f"{'way in':<18} {'mean ms':>9} {'median ms':>10} {'p95 ms':>8} {'overhead ms':>12} {'failed':>7}")
        for name, times, failures in results:
            ordered = sorted(times)
            p95 = ordered[min(len(ordered) - 1, int(0.95 * len(ordered)))]
            median = statistics.median(times)
            print(
                f"{name:<18} {statistics.mean(times) * 1e3:>9.3f} {median * 1e3:>10.3f} {p95 * 1e3:>8.3f}"
                f" {(median - base) * 1e3:>12.3f} {failures:>7}"
            )
    finally:
        cc.disposeSolution()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        main()
