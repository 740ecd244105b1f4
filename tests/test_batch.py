"""Batch solving in worker processes: the local pool and a Dask cluster of process workers,
both through the real bridge. Models steer the stand-in solver through their notes
(`stand-in:status=<n>`, `stand-in:kill-process`), which reach worker processes where
knobs set here would not."""

import faulthandler
import os
import subprocess
import sys
import warnings
from pathlib import Path

import pytest
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS

from valtren_computer.batch import LocalPool, _job, solve_batch

DIED = "the worker process died while solving the model"


@pytest.fixture(scope="module")
def worker_temp(tmp_path_factory):
    """The temporary directory of every worker process this module starts: what a batch
    leaves there shows."""
    path = tmp_path_factory.mktemp("worker-temp")
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TMPDIR", str(path))
        yield path


@pytest.fixture(scope="module")
def pool(worker_temp):
    with LocalPool(workers=2) as pool:
        yield pool


# Seconds a module's Dask tests may take in all before the run is ended with every
# thread's traceback: a stalled cluster must fail the run, not hold it until CI's limit.
DASK_DEADLINE = 900


@pytest.fixture(scope="module")
def dask_client(worker_temp, tmp_path_factory):
    """Two process workers of one thread each; the task of a worker that dies fails at
    once rather than being tried on other workers. The dashboard takes a free port (the
    default one may be taken), and starting and closing are bounded in time."""
    pytest.importorskip("distributed")
    import dask
    from distributed import Client, LocalCluster

    faulthandler.dump_traceback_later(DASK_DEADLINE, exit=True)
    cluster = client = None
    try:
        with dask.config.set({"distributed.scheduler.allowed-failures": 0, "distributed.comm.timeouts.connect": "30s"}):
            with warnings.catch_warnings():
                # distributed times its scratch-directory setup and warns past one second, which
                # a loaded CI machine can reach while starting the workers; nothing is wrong then.
                warnings.filterwarnings("ignore", "Creating scratch directories is taking a surprisingly long time")
                cluster = LocalCluster(
                    n_workers=2,
                    threads_per_worker=1,
                    processes=True,
                    dashboard_address=":0",
                    local_directory=str(tmp_path_factory.mktemp("dask")),
                )
            client = Client(cluster, timeout=30)
            yield client
    finally:
        try:
            if client is not None:
                client.close(timeout=30)
            if cluster is not None:
                cluster.close(timeout=30)
        finally:
            faulthandler.cancel_dump_traceback_later()


@pytest.fixture(params=["local", "dask"])
def engine(request):
    return request.getfixturevalue("pool" if request.param == "local" else "dask_client")


@pytest.fixture
def model(setup_all, tmp_path):
    """`model(name, notes=(), kind="piping")` saves a model in a folder of its own (its
    solver input file is the folder's conception.fre) and returns its path."""

    def save(name, notes=(), kind="piping"):
        folder = tmp_path / "models" / name
        folder.mkdir(parents=True)
        kelm = setup_all.createPipingKelm() if kind == "piping" else setup_all.createStructureKelm()
        for note in notes:
            setup_all.executeCommand(setup_all.createCommand("Tag:" + note, kelm))
        path = folder / f"{name}.kelm"
        setup_all.saveKelm(kelm, str(path))
        return path

    return save


def run(models, engine=None, **options):
    options.setdefault("progress", False)
    return solve_batch(
        models,
        options.pop("solver", "Durvan"),
        installation=INSTALLATION,
        settings_path=SETTINGS,
        data_sources_path=DATA_SOURCES,
        engine=engine,
        **options,
    )


def left_in(directory):
    return sorted(os.listdir(directory))


# name, how the model is made, ok, reason, status, output files
MIXED = [
    ("pipe", "piping", True, None, None, ("conception.durvan.out",)),
    ("status", "status=3", False, "the Durvan run returned status 3", 3, ("conception.durvan.out",)),
    ("missing", "missing", False, "the model file does not exist", None, ()),
    ("garbled", "garbled", False, "the model file could not be loaded", None, ()),
    # A structure model goes to Roruz whatever the solver named, and writes another file.
    ("frame", "structure", True, None, None, ("frame.roruz.out",)),
    ("pipe2", "piping", True, None, None, ("conception.durvan.out",)),
]


def make_mixed(model, tmp_path):
    paths = []
    for name, how, *_ in MIXED:
        if how == "piping":
            paths.append(model(name))
        elif how == "structure":
            paths.append(model(name, kind="structure"))
        elif how.startswith("status="):
            paths.append(model(name, notes=["stand-in:" + how]))
        elif how == "missing":
            paths.append(tmp_path / "models" / "nowhere" / "missing.kelm")
        else:
            folder = tmp_path / "models" / name
            folder.mkdir(parents=True)
            (folder / f"{name}.kelm").write_text("not a model\n")
            paths.append(folder / f"{name}.kelm")
    return paths


def test_each_model_gets_its_result_in_order(engine, model, tmp_path, worker_temp):
    paths = make_mixed(model, tmp_path)
    seen = []
    results = run(paths, engine, output_dir=tmp_path / "out", on_result=seen.append)

    assert [r.index for r in results] == list(range(len(MIXED)))
    assert [r.model for r in results] == [str(p) for p in paths]
    assert sorted(r.index for r in seen) == list(range(len(MIXED)))
    for result, (name, _, ok, reason, status, outputs) in zip(results, MIXED, strict=True):
        assert (result.ok, result.reason, result.status, result.outputs) == (ok, reason, status, outputs), name
        # A model that travels to Dask and cannot be read here never reaches a worker.
        travels = not isinstance(engine, LocalPool)
        if travels and name == "missing":
            assert result.worker is None
        else:
            assert result.worker is not None and not result.worker.endswith(f":{os.getpid()}")
        if outputs:
            assert result.output_dir == str(tmp_path / "out" / f"{result.index}-{name}")
            (kept,) = result.output_paths
            text = Path(kept).read_text(encoding="utf-8")
            assert f"status={status or 0}\n" in text
            # The solver ran in a sandbox that is gone now.
            solved = [line for line in text.splitlines() if line.startswith(("input=", "model="))][0]
            assert not os.path.exists(solved.split("=", 1)[1])
        else:
            assert result.output_dir is None and result.output_paths == ()
    assert sorted(os.listdir(tmp_path / "out")) == sorted(
        f"{r.index}-{name}" for r, (name, *_rest, outputs) in zip(results, MIXED, strict=True) if outputs
    )
    assert left_in(worker_temp) == []


def test_a_worker_that_dies_fails_only_its_model(engine, model, worker_temp):
    paths = [model("before"), model("killer", notes=["stand-in:kill-process"]), *(model(f"after{i}") for i in range(3))]
    results = run(paths, engine)

    assert [r.ok for r in results] == [True, False, True, True, True]
    assert results[1].reason == DIED and results[1].error
    # The killed process had made its sandbox: nothing of it is left either.
    assert left_in(worker_temp) == []


def test_dask_workers_load_the_runtime_on_their_main_thread(dask_client, model):
    assert run([model("pipe")], dask_client)[0].ok
    answers = dask_client.run(lambda: (_job._IMPORTED_ON_MAIN_THREAD, "clr" in sys.modules))
    assert answers and set(answers.values()) == {(True, True)}


@pytest.mark.parametrize("keep", [False, True], ids=["in-place", "kept"])
def test_solves_in_place_list_what_the_solver_wrote(pool, model, tmp_path, keep):
    path = model("pipe")
    out = tmp_path / "out" if keep else None
    # The second run overwrites the first one's file: it is still the solver's.
    for _ in range(2):
        (result,) = run([path], pool, sandbox=False, output_dir=out)
        assert result.ok and result.outputs == ("conception.durvan.out",)
        assert (path.parent / "conception.durvan.out").is_file()
        assert result.output_dir == str(out / "0-pipe" if keep else path.parent)
        assert os.path.isfile(result.output_paths[0])


def test_a_setup_that_fails_fails_every_model(pool, model, tmp_path):
    paths = [model("one"), model("two")]
    results = solve_batch(paths, "Durvan", installation=tmp_path, progress=False, engine=pool)
    assert [(r.ok, r.reason) for r in results] == [(False, "setup failed on the worker")] * 2
    assert "not a Tubrix installation" in results[0].error
    # The same workers set up again for the next batch.
    assert run(paths, pool)[0].ok


def test_a_pool_keeps_its_process_until_a_callback_fails(model, worker_temp):
    paths = [model("one"), model("two")]
    with LocalPool(workers=1) as pool:
        first = {r.worker for r in run(paths, pool)}
        assert {r.worker for r in run(paths, pool)} == first

        def fail(result):
            raise KeyError("from the callback")

        with pytest.raises(KeyError, match="from the callback"):
            run(paths, pool, on_result=fail)
        (worker,) = first
        assert not _job._alive(int(worker.rsplit(":", 1)[1]))
        assert [r.ok for r in run(paths, pool)] == [True, True]
    assert left_in(worker_temp) == []


@pytest.mark.parametrize(
    "progress, shown",
    [(True, True), (False, False), (None, False)],  # None: only on a terminal, which stderr is not here
)
def test_progress_bar(pool, model, capsys, progress, shown):
    if shown:
        pytest.importorskip("tqdm")
    run([model("pipe")], pool, progress=progress)
    assert ("1/1" in capsys.readouterr().err) is shown


@pytest.mark.parametrize(
    "options, message",
    [
        (lambda: {"engine": LocalPool(workers=1), "workers": 2}, "LocalPool"),
        (lambda: {"engine": "tcp://127.0.0.1:1", "workers": 2}, "Dask cluster"),
        (lambda: {"edition": "Piping"}, "ValtrenModule"),
        (lambda: {"timeout": 0}, "timeout"),
        (lambda: {"retries": -1}, "retries"),
        (lambda: {"resume": True}, "job log"),
        (lambda: {"output_dir": __file__}, "cannot be written"),
    ],
    ids=["workers-of-a-pool", "workers-of-a-cluster", "edition", "timeout", "retries", "resume-without-log", "output"],
)
def test_arguments_refused_before_any_work(options, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        solve_batch([tmp_path / "pipe.kelm"], "Durvan", installation=INSTALLATION, **options())


def test_sweep_removes_only_what_dead_processes_of_this_host_left(tmp_path):
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead_pid = int(dead.stdout)
    names = {
        "ours-alive": f"valtren-batch-{_job._HOST}@{os.getpid()}-x1",
        "ours-dead": f"valtren-batch-{_job._HOST}@{dead_pid}-x2",
        "other-host": f"valtren-batch-{_job._HOST}-2@{dead_pid}-x3",
        "unrelated": f"something-{dead_pid}",
    }
    for name in names.values():
        (tmp_path / name / "sandbox").mkdir(parents=True)
    _job._sweep(str(tmp_path))
    assert left_in(tmp_path) == sorted(v for k, v in names.items() if k != "ours-dead")


# name, the model's note, options, ok, reason, attempts
LIMITS = [
    ("timed-out", "stand-in:run-ms=600000", {"timeout": 2}, False, "the run exceeded 2 s", 1),
    ("timed-out-again", "stand-in:run-ms=600000", {"timeout": 1.5, "retries": 1}, False, "the run exceeded 1.5 s", 2),
    ("killed-each-time", "stand-in:kill-process", {"retries": 2}, False, DIED, 3),
    # The same failure would come back: not tried again.
    ("status", "stand-in:status=3", {"retries": 2}, False, "the Durvan run returned status 3", 1),
    ("in-time", "stand-in:run-ms=50", {"timeout": 60, "retries": 1}, True, None, 1),
]


@pytest.mark.parametrize(
    ("note", "options", "ok", "reason", "attempts"), [case[1:] for case in LIMITS], ids=[case[0] for case in LIMITS]
)
def test_time_limits_and_retries(pool, model, worker_temp, note, options, ok, reason, attempts):
    paths = [model("limited", notes=[note]), model("one"), model("two")]
    results = run(paths, pool, **options)

    assert (results[0].ok, results[0].reason, results[0].attempts) == (ok, reason, attempts)
    assert [(r.ok, r.attempts) for r in results[1:]] == [(True, 1), (True, 1)]
    if _job.retryable(results[0]):
        # The process that ran it last is gone; the pool replaced it.
        assert not _job._alive(int(results[0].worker.rsplit(":", 1)[1]))
    assert left_in(worker_temp) == []
    # The pool still solves.
    assert run([paths[1]], pool)[0].ok


@pytest.mark.parametrize(
    "thermal",
    [("heat.thf", "cold.thf"), ("HEAT.THF",), ("a.Thf", "b.thf", "c.THF")],
    ids=["two", "upper-case", "mixed-case"],
)
def test_a_models_thermal_files_are_inputs_not_outputs(pool, model, tmp_path, thermal):
    path = model("pipe")
    for name in thermal:
        (path.parent / name).write_text("thermal\n")
    (result,) = run([path], pool, output_dir=tmp_path / "out")
    assert result.ok and result.outputs == ("conception.durvan.out",)
    # Beside the marker that makes the folder the batch's to replace.
    assert sorted(os.listdir(result.output_dir)) == [".valtren-batch-output", "conception.durvan.out"]


def test_a_results_warnings_are_its_solves(pool, model, setup_all, tmp_path):
    garbled = tmp_path / "models" / "garbled" / "garbled.kelm"
    garbled.parent.mkdir(parents=True)
    garbled.write_text("not a model\n")
    shared = model("shared")
    # A second model saved into the same folder rewrites the conception.fre both read.
    setup_all.saveKelm(setup_all.createPipingKelm(), str(shared.parent / "other.kelm"))
    bad, good, sharing = run([garbled, model("pipe"), shared], pool)
    assert not bad.ok and any("could not load the model" in line for line in bad.warnings)
    assert good.ok and good.warnings == ()
    assert sharing.ok and any("the other models of its folder share" in line for line in sharing.warnings)


def test_a_model_given_twice_is_solved_once_and_answered_at_each_position(pool, model, tmp_path):
    one, two = model("one"), model("two")
    seen = []
    results = run([one, two, Path(os.path.relpath(one))], pool, on_result=seen.append, output_dir=tmp_path / "out")

    assert [r.index for r in results] == [0, 1, 2] and sorted(r.index for r in seen) == [0, 1, 2]
    assert all(r.ok for r in results)
    assert (results[2].started, results[2].output_dir) == (results[0].started, results[0].output_dir)
    assert results[2].model == os.path.relpath(one)
    assert sorted(os.listdir(tmp_path / "out")) == ["0-one", "1-two"]


def test_a_directory_fails_its_own_result(pool, model):
    path = model("pipe")
    folder, solved = run([path.parent, path], pool)
    assert not folder.ok and folder.reason == "the model path is a directory, not a model file"
    assert solved.ok


def test_no_models_no_result(pool):
    assert run([], pool) == []
