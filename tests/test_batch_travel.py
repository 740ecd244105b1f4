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
DIED = "the worker process died while solving the model"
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


def _within(path, outer):
    return os.path.commonpath([path, outer]) == outer


def _hiding(hidden, kept):
    """Shell steps that put an empty tmpfs over each `hidden` directory and bring back each
    `kept` one that lies inside them at its own path (a checkout, this environment or the
    interpreter may live under the temporary directory): each is bound aside first, under
    a tmpfs of the namespace's own, then moved back into place."""
    kept = [path for path in _topmost(kept) if any(_within(path, outer) for outer in hidden)]
    steps = ["mount -t tmpfs none /mnt"] if kept else []
    for number, path in enumerate(kept):
        steps += [f"mkdir /mnt/kept{number}", f"mount --bind {shlex.quote(path)} /mnt/kept{number}"]
    steps += [f"mount -t tmpfs none {shlex.quote(path)}" for path in hidden]
    for number, path in enumerate(kept):
        steps += [f"mkdir -p {shlex.quote(path)}", f"mount --move /mnt/kept{number} {shlex.quote(path)}"]
    return steps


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
    # What a worker runs from: the checkout (the stand-in, its pythoncom), the environment
    # and the interpreter behind it.
    checkout = Path(__file__).resolve().parent.parent
    needed = [
        checkout,
        INSTALLATION,
        sys.prefix,
        sys.base_prefix,
        Path(os.path.realpath(sys.executable)).parent,
    ]
    logs = []
    processes = []
    try:
        scheduler_file = base / "scheduler.json"
        log = open(base / "scheduler.log", "wb")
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
                    *_hiding(hidden, [str(path) for path in needed]),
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
            log = open(base / f"worker-{number}.log", "wb")
            logs.append(log)
            worker = subprocess.Popen(
                ["unshare", "--mount", "--uts", "--propagation", "private", "sh", "-c", script],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                start_new_session=True,
                env=dict(os.environ, TMPDIR=WORKER_TEMP),
                # Not this process's working directory, which may lie in a hidden one (the
                # installed wheel's tests run from a temporary directory).
                cwd=checkout,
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


def test_a_model_that_travels_in_pieces_arrives_whole(isolated_cluster, monkeypatch, tmp_path):
    """Inputs past the inline limit go ahead as pieces; outputs come back as pieces."""
    from distributed import Client

    from valtren_computer.batch import _dask, _staging

    monkeypatch.setattr(_staging, "PIECE", 1000)
    content = os.urandom(10_500)
    with Client(isolated_cluster.address, set_as_default=False) as client:
        address = next(iter(client.nthreads()))

        def hold(data):
            folder = tempfile.mkdtemp(prefix="valtren-test-outbox-")
            os.mkdir(os.path.join(folder, "sub"))
            with open(os.path.join(folder, "sub", "result.bin"), "wb") as sink:
                sink.write(data)
            return _dask._hold_for_caller(folder, folder, ("sub/result.bin",))

        outbox = client.run(hold, content, workers=[address])[address]
        answer = _dask._Answer(None, address, outbox)
        _dask._fetch(client, answer, str(tmp_path / "out"), fresh=True)
        client.run(_dask._outbox_drop, [outbox[0]], workers=[address])
    assert (tmp_path / "out" / "sub" / "result.bin").read_bytes() == content
    assert isolated_cluster.worker_temp_entries() == [[], []]


@pytest.mark.parametrize("inline", [True, False], ids=["inline", "held"])
def test_outputs_come_with_the_answer_up_to_the_inline_limit(monkeypatch, tmp_path, inline):
    """Small output files travel inside the answer and leave nothing on the worker; larger
    ones wait there for the caller to fetch them in pieces."""
    from valtren_computer.batch import _dask, _staging
    from valtren_computer.batch._job import ModelResult

    monkeypatch.setattr(_staging, "INLINE_LIMIT", 20 if inline else 19)
    folder = tmp_path / "worker"
    (folder / "sub").mkdir(parents=True)
    (folder / "a.out").write_bytes(b"0123456789")
    (folder / "sub" / "b.out").write_bytes(b"abcdefghij")
    names = ("a.out", os.path.join("sub", "b.out"))
    answer = _dask._answer_with_outputs(ModelResult(0, "m", True, 1.0, outputs=names), "w", str(folder), str(folder))

    if inline:
        assert answer.outbox is None and not folder.exists()
        _dask._write_inline(answer.files, str(tmp_path / "out"), fresh=True)
        assert (tmp_path / "out" / "sub" / "b.out").read_bytes() == b"abcdefghij"
        assert (tmp_path / "out" / _staging.OUTPUT_MARKER).is_file()
    else:
        token, sizes = answer.outbox
        assert answer.files is None and sizes == ((names[0], 10), (names[1], 10))
        _dask._outbox_drop([token])
        assert not folder.exists()


# output file sent back inside an answer -> (name, contents)
UNSAFE_INLINE = {
    "parent": ("../x.out", b"data"),
    "absolute": ("/etc/passwd", b"data"),
    # A path where contents belong must not copy the caller's own file.
    "path-as-contents": ("x.out", "SECRET"),
}


@pytest.mark.parametrize("fresh", [True, False], ids=["output-dir", "in-place"])
@pytest.mark.parametrize("case", UNSAFE_INLINE.values(), ids=UNSAFE_INLINE.keys())
def test_output_files_in_an_answer_are_data_under_their_folder(tmp_path, case, fresh):
    from valtren_computer.batch import _dask, _staging

    secret = tmp_path / "secret.txt"
    secret.write_text("the caller's")
    name, contents = case
    contents = str(secret) if contents == "SECRET" else contents
    destination = tmp_path / "out" / "0-pipe"
    with pytest.raises(_staging.UnsafeName):
        _dask._write_inline((("ok.out", b"fine"), (name, contents)), str(destination), fresh=fresh)
    assert not (tmp_path / "out").exists() and not (tmp_path / "x.out").exists()


@pytest.mark.parametrize("peer", ["silent", "closed"])
def test_a_scheduler_that_does_not_answer_is_a_clear_error(tmp_path, peer):
    import dask

    with address_that_does_not_answer(peer) as address, dask.config.set({"distributed.comm.timeouts.connect": "2s"}):
        with pytest.raises(ConnectionError, match=f"no Dask scheduler answered at {address} within 2 s"):
            solve_batch([tmp_path / "pipe.kelm"], "Durvan", installation=INSTALLATION, engine=address)


@contextlib.contextmanager
def address_that_does_not_answer(peer):
    """A port where a listener accepts connections and never speaks (a scheduler that
    hangs), or where nothing listens any more."""
    import socket

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{listener.getsockname()[1]}"
        if peer == "silent":
            listener.listen(8)
            yield address
            return
    yield address


# name sent back by a worker -> why it is refused
UNSAFE_NAMES = {
    "absolute": "/etc/passwd",
    "windows-absolute": "\\\\server\\share\\x.out",
    "drive": "C:x.out",
    "drive-absolute": "C:\\x.out",
    "parent": "../x.out",
    "parent-inside": "sub/../../x.out",
    "empty-component": "sub//x.out",
    "dot": "./x.out",
    "stream": "x.out:hidden",
    "nul": "x\0.out",
    "empty": "",
}


@pytest.mark.parametrize("name", UNSAFE_NAMES.values(), ids=UNSAFE_NAMES.keys())
def test_a_returned_name_that_is_not_plain_is_refused(tmp_path, name):
    from valtren_computer.batch import _staging

    outside = tmp_path / "x.out"
    with pytest.raises(_staging.UnsafeName):
        _staging._write_outputs(str(tmp_path / "out" / "0-pipe"), {name: b"data", "ok.out": b"fine"})
    # Nothing was written: not the unsafe file, and no half-filled folder.
    assert not outside.exists() and not (tmp_path / "out").exists()


def test_plain_relative_names_are_written_with_their_folders(tmp_path):
    from valtren_computer.batch import _staging

    _staging._write_outputs(str(tmp_path / "0-pipe"), {"a.out": b"a", "sub/b.out": b"b", "sub\\c.out": b"c"})
    assert (tmp_path / "0-pipe" / "sub" / "b.out").read_bytes() == b"b"
    assert (tmp_path / "0-pipe" / "sub" / "c.out").read_bytes() == b"c"


@pytest.mark.parametrize("link", ["folder", "file"])
def test_a_link_inside_the_output_folder_is_not_followed(tmp_path, link):
    from valtren_computer.batch import _staging

    outside = tmp_path / "outside"
    outside.mkdir()
    folder = tmp_path / "0-pipe"
    folder.mkdir()
    if link == "folder":
        (folder / "sub").symlink_to(outside)
        name = "sub/x.out"
    else:
        (folder / "x.out").symlink_to(outside / "x.out")
        name = "x.out"
    with pytest.raises(_staging.UnsafeName):
        _staging.write_under(str(folder), name, b"data")
    assert list(outside.iterdir()) == []


# what stands at a model's output folder before the batch -> replaced?
OUTPUT_FOLDERS = {
    "a batch's folder": ("batch", True),
    "a user's folder": ("user", False),
    "a link to a batch's folder": ("link", False),
    "a file": ("file", False),
    "a folder whose marker is a link": ("marker-link", False),
}


@pytest.mark.parametrize("case", OUTPUT_FOLDERS.values(), ids=OUTPUT_FOLDERS.keys())
def test_only_a_folder_a_batch_made_is_replaced(tmp_path, case):
    from valtren_computer.batch import _staging

    kind, replaced = case
    destination = tmp_path / "out" / "0-pipe"
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / _staging.OUTPUT_MARKER).write_text("")
    (elsewhere / "keep.txt").write_text("the user's")
    destination.parent.mkdir()
    if kind == "file":
        destination.write_text("the user's")
    elif kind == "link":
        destination.symlink_to(elsewhere)
    else:
        destination.mkdir()
        (destination / "keep.txt").write_text("old")
        if kind == "batch":
            (destination / _staging.OUTPUT_MARKER).write_text("")
        elif kind == "marker-link":
            (destination / _staging.OUTPUT_MARKER).symlink_to(elsewhere / _staging.OUTPUT_MARKER)

    if replaced:
        _staging._write_outputs(str(destination), {"new.out": b"new"})
        assert sorted(os.listdir(destination)) == sorted([_staging.OUTPUT_MARKER, "new.out"])
    else:
        with pytest.raises(_staging.FolderNotOurs, match="was not made by a batch"):
            _staging._write_outputs(str(destination), {"new.out": b"new"})
        assert destination.is_file() or (destination / "keep.txt").exists()
    assert (elsewhere / "keep.txt").read_text() == "the user's"


def test_a_user_folder_in_the_way_fails_that_model_alone(isolated_cluster, private_models, private_settings, tmp_path):
    paths = private_models(["first", "second"])
    out = tmp_path / "out"
    (out / "0-first").mkdir(parents=True)
    (out / "0-first" / "notes.txt").write_text("mine")
    results = travel(paths, isolated_cluster.address, private_settings, output_dir=out)

    assert [r.ok for r in results] == [False, True]
    assert results[0].reason == "the output files could not be kept"
    assert "was not made by a batch" in results[0].error
    assert sorted(os.listdir(out / "0-first")) == ["notes.txt"]
    # The folder the batch made is its own to replace next time.
    assert travel(paths[1:], isolated_cluster.address, private_settings, output_dir=out)[0].ok


def _weigh_down():
    sys.modules[__name__].ballast = [[number] for number in range(500_000)]


def test_closing_a_cluster_after_a_batch_warns_of_nothing(private_models, private_settings, tmp_path, caplog):
    from distributed import Client, LocalCluster

    paths = private_models(["pipe"])
    with (
        LocalCluster(
            n_workers=1,
            threads_per_worker=1,
            processes=True,
            dashboard_address=":0",
            local_directory=str(tmp_path / "dask"),
        ) as cluster,
        Client(cluster) as client,
    ):
        assert travel(paths, client, private_settings)[0].ok
        # A heap the size a worker's can reach: the runtime's shutdown at exit took about
        # 16 us a live object, past the nanny's grace of 4 s.
        client.run(_weigh_down)
        caplog.clear()
        caplog.set_level("WARNING", logger="distributed")
    assert [r.getMessage() for r in caplog.records if r.levelname in ("WARNING", "ERROR")] == []


# note on the model, limits -> ok, reason, attempts
DASK_LIMITS = {
    "timed-out": ("stand-in:run-ms=600000", {"timeout": 2}, False, "the run exceeded 2 s", 1),
    "killed-each-time": ("stand-in:kill-process", {"retries": 1}, False, DIED, 2),
    "in-time": ("stand-in:run-ms=50", {"timeout": 60, "retries": 1}, True, None, 1),
}


@pytest.mark.parametrize("case", DASK_LIMITS.values(), ids=DASK_LIMITS.keys())
def test_time_limits_and_retries_on_workers_that_share_nothing(
    isolated_cluster, private_models, private_settings, case
):
    note, limits, ok, reason, attempts = case
    (odd,) = private_models(["odd"], notes=[note])
    plain = private_models([f"plain{i}" for i in range(3)])
    results = travel([odd, *plain], isolated_cluster.address, private_settings, **limits)

    assert (results[0].ok, results[0].reason, results[0].attempts) == (ok, reason, attempts)
    # The others solve, among them those a worker held when it was ended.
    assert [(r.ok, r.attempts) for r in results[1:]] == [(True, 1)] * 3
    # The replacement of an ended worker removes what its predecessor left.
    deadline = time.monotonic() + START_TIMEOUT
    while isolated_cluster.worker_temp_entries() != [[], []] and time.monotonic() < deadline:
        time.sleep(0.5)
    assert isolated_cluster.worker_temp_entries() == [[], []]
