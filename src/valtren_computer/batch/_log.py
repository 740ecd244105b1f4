"""The job log of a batch: one JSON line per finished model, appended and flushed as each
finishes, so that a batch stopped half-way leaves a log that says what it finished, and a
later run can take those results instead of solving the models again."""

from __future__ import annotations

import datetime
import json
import os
from dataclasses import dataclass
from typing import IO, Any

from ._job import ModelResult

# The line's fields, in the order they are written; scripts read them by these names.
FIELDS = (
    "index",
    "model",
    "size",
    "mtime_ns",
    "ok",
    "reason",
    "status",
    "error",
    "seconds",
    "attempts",
    "worker",
    "output_dir",
    "outputs",
    "warnings",
    "started",
    "ended",
    "solver",
    "installation",
)
_REQUIRED = {"model", "size", "mtime_ns", "ok", "solver", "installation"}


@dataclass(frozen=True)
class FileStamp:
    """A model file as it was when its batch began: a line written for it is reused
    only while the file still has the same size and modification time."""

    size: int | None
    mtime_ns: int | None

    @classmethod
    def of(cls, path: str) -> FileStamp:
        try:
            stat = os.stat(path)
        except OSError:
            return cls(None, None)
        return cls(stat.st_size, stat.st_mtime_ns)


def _time_text(seconds: float | None) -> str | None:
    if seconds is None:
        return None
    return datetime.datetime.fromtimestamp(seconds, datetime.UTC).isoformat()


def _time_value(text: object) -> float | None:
    if not isinstance(text, str):
        return None
    try:
        return datetime.datetime.fromisoformat(text).timestamp()
    except ValueError:
        return None


def record(result: ModelResult, stamp: FileStamp, solver: str, installation: str) -> dict[str, Any]:
    """The log's fields of one result, as `--json` prints them too."""
    return {
        "index": result.index,
        "model": os.path.abspath(result.model),
        "size": stamp.size,
        "mtime_ns": stamp.mtime_ns,
        "ok": result.ok,
        "reason": result.reason,
        "status": result.status,
        "error": result.error,
        "seconds": result.seconds,
        "attempts": result.attempts,
        "worker": result.worker,
        "output_dir": result.output_dir,
        "outputs": list(result.outputs),
        "warnings": list(result.warnings),
        "started": _time_text(result.started),
        "ended": _time_text(result.ended),
        "solver": solver,
        "installation": installation,
    }


class JobLog:
    """An open job log: what earlier runs of the same batch left in it, and the file that
    this run appends to.

    A log written for another solver or installation is refused: its results would pass
    for this batch's. A last line cut short (the process was killed while writing it) is
    ignored and the next line starts on a line of its own."""

    def __init__(self, path: str | os.PathLike[str], solver: str, installation: str) -> None:
        self.path = os.path.abspath(os.fspath(path))
        self.solver = solver
        self.installation = installation
        self._last: dict[str, dict[str, Any]] = {}
        self._cut = 0
        if os.path.isdir(self.path):
            raise ValueError(f"the job log {self.path} is a directory")
        text = ""
        try:
            with open(self.path, encoding="utf-8") as source:
                text = source.read()
        except FileNotFoundError:
            pass
        except (OSError, UnicodeDecodeError) as error:
            raise ValueError(f"{self.path} is not a job log: {error}") from None
        self._read(text)
        try:
            self._sink: IO[str] = open(self.path, "a", encoding="utf-8")
        except OSError as error:
            raise ValueError(f"the job log {self.path} cannot be written: {error}") from None
        if self._cut:
            # The cut-short line goes, so that the next line is not glued to it.
            self._sink.truncate(len(text.encode("utf-8")) - self._cut)
        elif text and not text.endswith("\n"):
            self._sink.write("\n")
            self._sink.flush()

    def _read(self, text: str) -> None:
        lines = text.split("\n")
        for number, line in enumerate(lines, 1):
            if not line.strip():
                continue
            try:
                entry = json.loads(line)
            except json.JSONDecodeError:
                if number == len(lines) and line.lstrip().startswith("{"):
                    self._cut = len(line.encode("utf-8"))  # the last line, cut short
                    continue
                entry = None
            if not isinstance(entry, dict) or not _REQUIRED <= entry.keys() or not isinstance(entry["model"], str):
                raise ValueError(f"{self.path} is not a job log: line {number} is not one of its lines")
            if entry["solver"] != self.solver or entry["installation"] != self.installation:
                raise ValueError(
                    f"the job log {self.path} was written for solver {entry['solver']} and installation "
                    f"{entry['installation']}, not {self.solver} and {self.installation}: use another log"
                )
            self._last[entry["model"]] = entry

    def earlier(self, index: int, model: str, stamp: FileStamp, rerun_failed: bool) -> ModelResult | None:
        """The result an earlier run logged for `model`, if it still holds: the file is
        unchanged and, with `rerun_failed`, the model had solved."""
        entry = self._last.get(os.path.abspath(model))
        if entry is None or (entry["size"], entry["mtime_ns"]) != (stamp.size, stamp.mtime_ns):
            return None
        if rerun_failed and not entry["ok"]:
            return None

        def text(name: str) -> str | None:
            value = entry.get(name)
            return value if isinstance(value, str) else None

        def number(name: str) -> int | None:
            value = entry.get(name)
            return value if isinstance(value, int) and not isinstance(value, bool) else None

        seconds = entry.get("seconds")
        return ModelResult(
            index,
            model,
            entry["ok"] is True,
            float(seconds) if isinstance(seconds, int | float) and not isinstance(seconds, bool) else None,
            reason=text("reason"),
            status=number("status"),
            error=text("error"),
            outputs=tuple(name for name in entry.get("outputs") or () if isinstance(name, str)),
            output_dir=text("output_dir"),
            worker=text("worker"),
            attempts=number("attempts") or 1,
            warnings=tuple(line for line in entry.get("warnings") or () if isinstance(line, str)),
            started=_time_value(entry.get("started")),
            ended=_time_value(entry.get("ended")),
            resumed=True,
        )

    def write(self, result: ModelResult, stamp: FileStamp) -> None:
        line = json.dumps(record(result, stamp, self.solver, self.installation), ensure_ascii=False)
        self._sink.write(line + "\n")
        self._sink.flush()

    def close(self) -> None:
        self._sink.close()
