"""`python -m valtren_computer solve`, run as a user runs it: in a process of its own,
models made through the bridge, the stand-in installation. Ctrl-C is a SIGINT to the
process group, as a terminal sends it."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest
import test_batch
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS, STANDIN_COM

from valtren_computer.batch import _job

# The batch tests' fixtures: the models, their workers' temporary directory.
model, worker_temp = test_batch.model, test_batch.worker_temp

SETUP = ["--installation", str(INSTALLATION), "--settings", str(SETTINGS), "--data-sources", str(DATA_SOURCES)]


def command(*arguments, solver="Durvan"):
    return [sys.executable, "-m", "valtren_computer", "solve", *map(str, arguments), "--solver", solver, *SETUP]


def environment():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(STANDIN_COM), os.environ.get("PYTHONPATH", "")]))


def solve(*arguments, **options):
    return subprocess.run(
        command(*arguments, **options), capture_output=True, text=True, env=environment(), timeout=300, check=False
    )


def test_a_batch_says_what_it_did_in_one_line_and_each_failure_in_one_more(model, tmp_path, worker_temp):
    folder = tmp_path / "models"
    model("one"), model("two"), model("bad", notes=["stand-in:status=3"])
    listing = tmp_path / "list.txt"
    listing.write_text("# one more\nmodels/one/one.kelm\n\n")

    done = solve(folder, f"@{listing}", "--workers", "2", "--output", tmp_path / "out")

    assert done.returncode == 1, done.stderr
    summary, *failures = done.stdout.splitlines()
    # one.kelm twice (the folder and the list): solved once, answered twice.
    assert summary.startswith("3 solved, 1 failed in ") and summary.endswith(" s")
    assert failures == [f"{folder / 'bad' / 'bad.kelm'}: the Durvan run returned status 3"]
    assert sorted(os.listdir(tmp_path / "out")) == ["0-bad", "1-one", "2-two"]
    assert test_batch.left_in(worker_temp) == []


def test_json_puts_the_document_on_stdout_and_the_summary_on_stderr(model, tmp_path):
    path = model("pipe")
    done = solve(path, tmp_path / "missing.kelm", "--json", "--workers", "1")

    assert done.returncode == 1
    document = json.loads(done.stdout)
    assert (document["solved"], document["failed"]) == (1, 1) and document["seconds"] > 0
    assert [(r["index"], r["model"], r["ok"], r["reason"]) for r in document["results"]] == [
        (0, str(path), True, None),
        (1, str(tmp_path / "missing.kelm"), False, "the model file does not exist"),
    ]
    assert done.stderr.splitlines()[0].startswith("1 solved, 1 failed in ")


@pytest.mark.parametrize(
    "arguments, status, said",
    [
        (["EMPTY"], 0, "nothing to solve"),
        (["MODEL", "--log", "NOT-A-LOG"], 2, "is not a job log"),
        (["MODEL", "--resume"], 2, "needs the job log"),
        (["MODEL", "--workers", "0"], 2, "--workers: "),
        (["MODEL", "--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], 2, "not allowed with argument"),
        (["@MISSING-LIST"], 2, "cannot read the list"),
        (["MODEL", "--shared"], 2, "--shared needs --scheduler"),
    ],
    ids=[
        "nothing",
        "not-a-log",
        "resume-without-log",
        "no-workers",
        "workers-and-scheduler",
        "missing-list",
        "shared-without-scheduler",
    ],
)
def test_what_the_command_refuses_or_has_nothing_to_do(model, tmp_path, arguments, status, said):
    (tmp_path / "empty").mkdir()
    (tmp_path / "notes.txt").write_text("not a job log\n")
    names = {
        "EMPTY": tmp_path / "empty",
        "MODEL": model("pipe"),
        "NOT-A-LOG": tmp_path / "notes.txt",
        "@MISSING-LIST": f"@{tmp_path / 'nowhere.txt'}",
    }
    done = solve(*(names.get(argument, argument) for argument in arguments))
    assert done.returncode == status
    assert said in done.stdout + done.stderr


def test_help_shows_an_example():
    done = subprocess.run(
        [sys.executable, "-m", "valtren_computer", "solve", "--help"],
        capture_output=True,
        text=True,
        env=environment(),
        check=False,
    )
    assert done.returncode == 0 and "example:" in done.stdout and "--resume-failed" in done.stdout


INTERRUPTED_API = """
import json, sys
from valtren_computer.batch import BatchInterrupted, solve_batch
if __name__ == "__main__":
    installation, settings, data_sources, log, *models = sys.argv[1:]
    try:
        solve_batch(models, "Durvan", installation=installation, settings_path=settings,
                    data_sources_path=data_sources, log=log, workers=2)
    except BatchInterrupted as interrupt:
        assert isinstance(interrupt, KeyboardInterrupt)
        print(json.dumps([result.model for result in interrupt.results]))
        sys.exit(130)
"""


@pytest.mark.parametrize(
    "way, stop, status",
    [
        ("cli", lambda pid: os.killpg(pid, signal.SIGINT), 130),
        ("api", lambda pid: os.killpg(pid, signal.SIGINT), 130),
        # A scheduler or `timeout` ends the batch's own process only, with SIGTERM.
        ("cli", lambda pid: os.kill(pid, signal.SIGTERM), 143),
    ],
    ids=["cli", "api", "cli-sigterm"],
)
def test_ctrl_c_keeps_what_finished_and_leaves_nothing_behind(model, tmp_path, worker_temp, way, stop, status):
    quick = [model("one"), model("two")]
    endless = model("endless", notes=["stand-in:run-ms=600000"])
    log = tmp_path / "batch.jsonl"
    if way == "cli":
        started = command(*quick, endless, "--workers", "2", "--log", log)
    else:
        script = tmp_path / "batch_script.py"
        script.write_text(INTERRUPTED_API)
        started = [sys.executable, script, INSTALLATION, SETTINGS, DATA_SOURCES, log, *quick, endless]
    process = subprocess.Popen(
        list(map(str, started)),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=environment(),
        start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and (not log.exists() or len(log.read_text().splitlines()) < 2):
            time.sleep(0.2)
        time.sleep(0.5)  # the endless run is under way
        stop(process.pid)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()

    assert process.returncode == status, err
    if way == "cli":
        summary = out.splitlines()[0]
        assert summary.startswith("2 solved, 0 failed in ") and summary.endswith("; interrupted, 1 not run")
    else:
        assert sorted(json.loads(out)) == sorted(map(str, quick))
    logged = [json.loads(line) for line in log.read_text().splitlines()]
    assert sorted(line["model"] for line in logged) == sorted(map(str, quick))
    for line in logged:
        assert not _job._alive(int(line["worker"].rsplit(":", 1)[1]))
    assert test_batch.left_in(worker_temp) == []
