"""Models that travel to Dask workers sharing no directory with this process: a scheduler
and two `dask worker` processes, each in a mount namespace of its own where this process's
temporary directories (the models, the settings files, pytest's folders) lie under an
empty tmpfs, each with a host name of its own and listening on its own loopback address.
What a worker finds on its disk is only the installation and this environment."""

import contextlib
import json
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS

from valtren_computer.batch import solve_batch

pytest.importorskip("distributed")

START_TIMEOUT = 120
WORKER_HOSTS = ("127.0.0.2", "127.0.0.3")
# Where each worker keeps its sandboxes, inside its own namespace.
WORKER_TEMP = "/tmp/worker-temp"


def _topmost(paths):
    """The paths that no other one of them contains: mounting over those hides the rest."""
    paths = sorted({os.path.realpath(p) for p in paths})
    kept = []
    for path in paths:
        if not any(os.path.commonpath([path, outer]) == outer for outer in kept):
            kept.append(path)
    return kept


def _namespaces_refused():
    """Why a worker cannot have a mount namespace of its own here, or None."""
    if not shutil.which("unshare"):
        return "unshare is not installed"
    if os.geteuid() != 0:
        return "mount namespaces need root"
    probe = subprocess.run(
        ["unshare", "--mount", "--uts", "--propagation", "private", "sh", "-c", "mount -t tmpfs none /mnt"],
        capture_output=True,
        text=True,
        timeout=30,
        check=False,
    )
    if probe.returncode != 0:
        return f"unshare --mount was refused: {probe.stderr.strip()}"
    return None


def _stop(process):
    """Ends a process and everything it started (its own session), at once."""
    if process.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(timeout=30)


class IsolatedCluster:
    def __init__(self, address, workers):
        self.address = address
        # Popen objects, one per worker: their /proc/PID/root shows the worker's namespace.
        self.workers = workers

    def worker_temp_entries(self):
        """What each worker's temporary directory holds, as its own namespace sees it."""
        return [sorted(os.listdir(f"/proc/{worker.pid}/root{WORKER_TEMP}")) for worker in self.workers]


@pytest.fixture(scope="module")
def isolated_cluster(tmp_path_factory):
    refused = _namespaces_refused()
    if refused:
        pytest.skip(refused)
    bin_dir = Path(sys.executable).parent
    dask_command = [str(bin_dir / "dask")] if (bin_dir / "dask").exists() else [sys.executable, "-m", "dask"]
    base = tmp_path_factory.mktemp("isolated-cluster")
    hidden = _topmost([tempfile.gettempdir(), str(tmp_path_factory.getbasetemp())])
    logs = []
    processes = []
    try:
        scheduler_file = base / "scheduler.json"
        log = open(base / "scheduler.log", "wb")  # noqa: SIM115  (closed in finally)
        logs.append(log)
        processes.append(
            subprocess.Popen(
                [
                    *dask_command,
                    "scheduler",
                    "--host",
                    "127.0.0.1",
                    "--port",
                    "0",
                    "--dashboard-address",
                    ":0",
                    "--scheduler-file",
                    str(scheduler_file),
                ],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,
                # A task whose worker died fails at once: the batch's own retries decide.
                env=dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES="0"),
            )
        )
        deadline = time.monotonic() + START_TIMEOUT
        address = None
        while address is None:
            if processes[0].poll() is not None:
                pytest.fail(f"the scheduler ended at start: {(base / 'scheduler.log').read_text()}")
            if time.monotonic() > deadline:
                pytest.fail("the scheduler did not start in time")
            with contextlib.suppress(OSError, ValueError, KeyError):
                address = json.loads(scheduler_file.read_text())["address"]
            time.sleep(0.1)

        workers = []
        for number, host in enumerate(WORKER_HOSTS):
            # Inside the namespace: a host name of its own, this process's directories
            # hidden, an empty temporary directory; then the worker replaces the shell.
            script = " && ".join(
                [
                    f"hostname valtren-worker-{number}",
                    *(f"mount -t tmpfs none {shlex.quote(path)}" for path in hidden),
                    f"mkdir -p {WORKER_TEMP} /tmp/dask-local",
                    "exec "
                    + shlex.join(
                        [
                            *dask_command,
                            "worker",
                            address,
                            "--host",
                            host,
                            "--nthreads",
                            "1",
                            "--dashboard-address",
                            ":0",
                            "--local-directory",
                            "/tmp/dask-local",
                            "--name",
                            f"isolated-{number}",
                        ]
                    ),
                ]
            )
            log = open(base / f"worker-{number}.log", "wb")  # noqa: SIM115  (closed in finally)
            logs.append(log)
            worker = subprocess.Popen(
                ["unshare", "--mount", "--uts", "--propagation", "private", "sh", "-c", script],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,
                env=dict(os.environ, TMPDIR=WORKER_TEMP),
            )
            processes.append(worker)
            workers.append(worker)

        from distributed import Client

        with Client(address, timeout=START_TIMEOUT, set_as_default=False) as client:
            try:
                client.wait_for_workers(len(WORKER_HOSTS), timeout=START_TIMEOUT)
            except TimeoutError:
                texts = [(base / f"worker-{n}.log").read_text(errors="replace") for n in range(len(WORKER_HOSTS))]
                pytest.fail("the workers did not join in time:\n" + "\n".join(texts))
        yield IsolatedCluster(address, workers)
    finally:
        for process in reversed(processes):
            _stop(process)
        for log in logs:
            log.close()


@pytest.fixture
def private_models(setup_all, tmp_path):
    """`private_models(names)` saves piping models, each in a folder of its own under this
    test's private directory, with a thermal file next to each; returns their paths."""

    def save(names, notes=()):
        paths = []
        for name in names:
            folder = tmp_path / "models" / name
            folder.mkdir(parents=True)
            kelm = setup_all.createPipingKelm()
            for note in notes:
                setup_all.executeCommand(setup_all.createCommand("Tag:" + note, kelm))
            path = folder / f"{name}.kelm"
            setup_all.saveKelm(kelm, str(path))
            (folder / f"{name}.thf").write_text("thermal\n")
            paths.append(path)
        return paths

    return save


@pytest.fixture
def private_settings(tmp_path):
    """Copies of the settings files in this test's private directory: a worker can read
    them only if they travel."""
    folder = tmp_path / "settings"
    folder.mkdir()
    return shutil.copy(SETTINGS, folder), shutil.copy(DATA_SOURCES, folder)


def travel(models, engine, settings, **options):
    options.setdefault("progress", False)
    return solve_batch(
        models,
        options.pop("solver", "Durvan"),
        installation=INSTALLATION,
        settings_path=settings[0],
        data_sources_path=settings[1],
        engine=engine,
        **options,
    )


def test_models_travel_to_workers_that_share_no_directory(isolated_cluster, private_models, private_settings, tmp_path):
    paths = private_models([f"pipe{i}" for i in range(4)])
    missing = tmp_path / "models" / "nowhere" / "missing.kelm"
    out = tmp_path / "out"
    results = travel([*paths, missing], isolated_cluster.address, private_settings, output_dir=out)

    assert [r.ok for r in results] == [True] * 4 + [False]
    assert results[-1].reason == "the model file does not exist"
    workers = {r.worker.split(":")[0] for r in results[:4]}
    assert workers <= {"valtren-worker-0", "valtren-worker-1"} and workers
    for path, result in zip(paths, results, strict=False):
        (kept,) = result.output_paths
        assert kept.startswith(str(out))
        text = Path(kept).read_text(encoding="utf-8")
        # The thermal file travelled with the model and the solver found it there.
        assert "status=0\n" in text and f"{os.sep}{path.stem}.thf\n" in text
    assert isolated_cluster.worker_temp_entries() == [[], []]
