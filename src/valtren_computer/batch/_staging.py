"""The files of a model's solve: which of a sandbox's files are the solver's, and where
they go when the solve is over."""

from __future__ import annotations

import contextlib
import os
import shutil
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ._job import _Job


def _input_names(path: str) -> set[str]:
    """The files a sandboxed solve copies next to the model: what is not the solver's."""
    directory, name = os.path.split(path)
    stem = os.path.splitext(name)[0]
    names = {name, stem + ".fre", "conception.fre"}
    with contextlib.suppress(OSError):
        names.update(entry for entry in os.listdir(directory or os.curdir) if entry.endswith(".thf"))
    return names


def _snapshot(directory: str) -> dict[str, tuple[int, int]]:
    found = {}
    with contextlib.suppress(OSError), os.scandir(directory) as entries:
        for entry in entries:
            with contextlib.suppress(OSError):
                if entry.is_file():
                    stat = entry.stat()
                    found[entry.name] = (stat.st_mtime_ns, stat.st_size)
    return found


def _sandbox_outputs(sandbox: str, inputs: set[str]) -> list[str]:
    names = []
    for root, _, files in os.walk(sandbox):
        for name in files:
            relative = os.path.relpath(os.path.join(root, name), sandbox)
            if relative not in inputs:
                names.append(relative)
    return sorted(names)


def _keep_outputs(job: _Job, directory: str, names: list[str]) -> tuple[str | None, dict[str, bytes] | None]:
    """Copies or reads the output files before the sandbox goes: (where they are now,
    their contents when they travel back to the caller)."""
    if job.destination is None or not names:
        return (None if job.sandbox else directory), None
    if job.return_files:
        files = {}
        for name in names:
            with open(os.path.join(directory, name), "rb") as source:
                files[name] = source.read()
        return None, files
    _write_outputs(job.destination, {name: os.path.join(directory, name) for name in names})
    return job.destination, None


def _write_outputs(destination: str, files: dict[str, str] | dict[str, bytes]) -> None:
    # What an earlier run of the batch left in the model's folder is replaced, not mixed in.
    shutil.rmtree(destination, ignore_errors=True)
    for name, content in files.items():
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(content, bytes):
            with open(target, "wb") as sink:
                sink.write(content)
        else:
            shutil.copy2(content, target)
