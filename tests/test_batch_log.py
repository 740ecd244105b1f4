"""The job log of a batch and resuming from it, through the local pool: what a line
holds, which models a resumed batch runs again, and the logs it refuses."""

import json
import os

import pytest
import test_batch
from helpers import INSTALLATION
from test_batch import run

from valtren_computer.batch._log import FIELDS

# The batch tests' fixtures: the models, the pool, its workers' temporary directory.
model, pool, worker_temp = test_batch.model, test_batch.pool, test_batch.worker_temp


def lines(path):
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def test_each_finished_model_gets_one_line(pool, model, tmp_path):
    log = tmp_path / "batch.jsonl"
    paths = [model("pipe"), model("status", notes=["stand-in:status=3"]), tmp_path / "missing.kelm"]
    run(paths, pool, log=log)

    written = sorted(lines(log), key=lambda line: line["index"])
    assert [tuple(line) for line in written] == [FIELDS] * 3
    assert [(line["model"], line["ok"], line["status"]) for line in written] == [
        (str(paths[0]), True, None),
        (str(paths[1]), False, 3),
        (str(paths[2]), False, None),
    ]
    first = written[0]
    assert (first["size"], first["mtime_ns"]) == (paths[0].stat().st_size, paths[0].stat().st_mtime_ns)
    assert (first["solver"], first["installation"], first["attempts"]) == ("Durvan", str(INSTALLATION), 1)
    assert first["outputs"] == ["conception.durvan.out"] and first["started"] <= first["ended"]


# options of the second run -> which of (solved, failed, changed since) it takes from the log
RESUMES = {
    "resume": ({"resume": True}, [True, True, False]),
    "resume-failed": ({"resume_failed": True}, [True, False, False]),
    "no-resume": ({}, [False, False, False]),
}


@pytest.mark.parametrize("case", RESUMES)
def test_a_resumed_batch_runs_only_what_the_log_does_not_answer(pool, model, tmp_path, case):
    options, resumed = RESUMES[case]
    log = tmp_path / "batch.jsonl"
    paths = [model("solved"), model("failed", notes=["stand-in:status=3"]), model("changed")]
    first = run(paths, pool, log=log)
    stat = paths[2].stat()
    os.utime(paths[2], ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))

    again = run(paths, pool, log=log, **options)

    assert [r.resumed for r in again] == resumed
    assert [r.ok for r in again] == [True, False, True]
    for before, after in zip(first, again, strict=True):
        # A result from the log is the one logged; a model run again has a new start.
        assert (after.started == pytest.approx(before.started, abs=1e-5)) is after.resumed
        if after.resumed:
            assert (after.reason, after.status, after.outputs, after.output_dir) == (
                before.reason,
                before.status,
                before.outputs,
                before.output_dir,
            )
    assert len(lines(log)) == 3 + resumed.count(False)


@pytest.mark.parametrize(
    "content, message",
    [
        ("not a job log\n", "is not a job log: line 1"),
        ('{"a": 1}\n', "is not a job log: line 1"),
        (b"\x89PNG\r\n\x1a\n\x00\xff", "is not a job log"),
        (None, "was written for solver Roruz"),
    ],
    ids=["text", "other-json", "binary", "other-solver"],
)
def test_a_log_of_something_else_is_refused_untouched(pool, model, tmp_path, content, message):
    path = model("pipe")
    log = tmp_path / "batch.jsonl"
    if content is None:
        run([path], pool, log=log, solver="Roruz")
    elif isinstance(content, bytes):
        log.write_bytes(content)
    else:
        log.write_text(content)
    before = log.read_bytes()
    with pytest.raises(ValueError, match=message):
        run([path], pool, log=log, resume=True)
    assert log.read_bytes() == before


def test_a_line_cut_short_is_dropped_and_the_log_goes_on(pool, model, tmp_path):
    log = tmp_path / "batch.jsonl"
    one, two = model("one"), model("two")
    run([one], pool, log=log)
    with open(log, "a", encoding="utf-8") as sink:
        sink.write('{"index": 1, "model": "')  # the process was killed while writing this

    results = run([one, two], pool, log=log, resume=True)

    assert [r.resumed for r in results] == [True, False]
    assert [line["model"] for line in lines(log)] == [str(one), str(two)]
