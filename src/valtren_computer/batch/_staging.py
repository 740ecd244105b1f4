"""The files of a model's solve: which of a sandbox's files are the solver's, where they
go when the solve is over, and how a model's files travel to a worker that shares no
directory with the caller.

A name that comes with a file is input from another process: it is written only as a
plain relative path under the folder meant for it (no absolute path, no drive, no `..`,
nothing reached through a symbolic link), and anything else fails that model with its
reason. A model's output folder is replaced only when a batch made it."""

from __future__ import annotations

import contextlib
import ntpath
import os
import shutil
import stat
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING

from valtren_computer import valtren_core as core

if TYPE_CHECKING:
    from ._job import _Job

# A model's output folder that a batch made holds this file: only such a folder is
# replaced by a later batch, never a folder of the user's that happens to have the name.
OUTPUT_MARKER = ".valtren-batch-output"
_MARKER_TEXT = "Made by valtren_computer.batch: the next batch that writes here replaces this folder.\n"

# Files travel in pieces of this size, so that neither end holds a large file whole.
PIECE = 8 * 1024 * 1024
# A model's inputs up to this size travel inside its task; larger ones are sent ahead in
# pieces (Dask warns about a task of more than 10 MB).
INLINE_LIMIT = 4 * 1024 * 1024

_WRITE_FLAGS = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0)


class UnsafeName(ValueError):
    """A file name that would be written outside the folder meant for it."""


class FolderNotOurs(OSError):
    """A model's output folder that exists and was not made by a batch."""


def _snapshot(directory: str) -> dict[str, tuple[int, int]]:
    found = {}
    with contextlib.suppress(OSError), os.scandir(directory) as entries:
        for entry in entries:
            with contextlib.suppress(OSError):
                if entry.is_file():
                    stat_result = entry.stat()
                    found[entry.name] = (stat_result.st_mtime_ns, stat_result.st_size)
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
    """Writes a model's output files (their paths, or their contents) into its own folder,
    made afresh: what an earlier batch left there is replaced, not mixed in."""
    for name in files:
        plain_parts(name)
    fresh_output_folder(destination)
    for name, content in files.items():
        if isinstance(content, bytes):
            write_under(destination, name, content)
        else:
            copy_under(destination, name, content)


# --- names and folders -------------------------------------------------------------------------


def plain_parts(name: object) -> list[str]:
    """The components of `name` when it is a plain relative path, else UnsafeName."""
    if not isinstance(name, str) or not name:
        raise UnsafeName(f"{name!r} is not a file name")
    if "\0" in name:
        raise UnsafeName(f"{name!r} holds a NUL character")
    # Either separator and a drive count, whichever system wrote the name or reads it.
    if name.startswith(("/", "\\")) or ntpath.splitdrive(name)[0] or os.path.isabs(name):
        raise UnsafeName(f"{name!r} is not a relative path")
    parts = name.replace("\\", "/").split("/")
    for part in parts:
        if part in ("", ".", ".."):
            raise UnsafeName(f"{name!r} is not a plain relative path")
        if ":" in part:
            raise UnsafeName(f"{name!r} names a drive or a stream")
    return parts


def path_under(folder: str, name: object) -> str:
    """Where `name` goes under `folder`, its parent folders made; no folder on the way may
    be a symbolic link, and the file itself may not be one."""
    parts = plain_parts(name)
    current = folder
    for part in parts[:-1]:
        current = os.path.join(current, part)
        try:
            mode = os.lstat(current).st_mode
        except FileNotFoundError:
            os.mkdir(current)
            continue
        if not stat.S_ISDIR(mode):
            raise UnsafeName(f"{name!r} passes through {current}, which is not a plain folder")
    target = os.path.join(current, parts[-1])
    if os.path.islink(target):
        raise UnsafeName(f"{name!r} is a symbolic link in {folder}")
    return target


@contextlib.contextmanager
def open_under(folder: str, name: object) -> Iterator[int]:
    """A descriptor for writing `name` under `folder`, created or emptied; a link put in
    its place meanwhile is not followed."""
    descriptor = os.open(path_under(folder, name), _WRITE_FLAGS, 0o666)
    try:
        yield descriptor
    finally:
        os.close(descriptor)


def write_all(descriptor: int, content: bytes) -> None:
    view = memoryview(content)
    while view:
        view = view[os.write(descriptor, view) :]


def write_under(folder: str, name: object, content: bytes) -> str:
    with open_under(folder, name) as descriptor:
        write_all(descriptor, content)
    return os.path.join(folder, *plain_parts(name))


def copy_under(folder: str, name: object, source: str) -> str:
    with open(source, "rb") as reader, open_under(folder, name) as descriptor:
        while piece := reader.read(PIECE):
            write_all(descriptor, piece)
    target = os.path.join(folder, *plain_parts(name))
    with contextlib.suppress(OSError):
        shutil.copystat(source, target)
    return target


def fresh_output_folder(destination: str) -> None:
    """Makes `destination` an empty folder for one model's outputs, marked as a batch's.

    A folder that a batch made (it holds the marker) is replaced; a symbolic link, a file,
    or a folder without the marker is left alone, and FolderNotOurs raised."""
    try:
        mode = os.lstat(destination).st_mode
    except FileNotFoundError:
        pass
    else:
        marker = os.path.join(destination, OUTPUT_MARKER)
        if not stat.S_ISDIR(mode) or os.path.islink(marker) or not os.path.isfile(marker):
            raise FolderNotOurs(f"{destination} exists and was not made by a batch: it is left alone")
        # rmtree removes the links it meets without following them.
        shutil.rmtree(destination)
    os.makedirs(destination)
    with open(os.path.join(destination, OUTPUT_MARKER), "w", encoding="utf-8") as marker_file:
        marker_file.write(_MARKER_TEXT)


# --- inputs that travel -----------------------------------------------------------------------


def read_inputs(path: str, send: Callable[[bytes], object]) -> tuple[tuple[str, ...], list[object]]:
    """The base names of the files a sandboxed solve of `path` copies (the model first),
    and their contents: bytes, or, past INLINE_LIMIT altogether, a list of what `send`
    made of each piece. A missing model raises FileNotFoundError."""
    files = core._solve_inputs(path)
    if not files or not os.path.isfile(files[0]):
        raise FileNotFoundError(f"no model file at {path}")
    names = tuple(os.path.basename(file) for file in files)
    inline = sum(os.path.getsize(file) for file in files) <= INLINE_LIMIT
    contents: list[object] = []
    for file in files:
        with open(file, "rb") as reader:
            if inline:
                contents.append(reader.read())
            else:
                contents.append([send(piece) for piece in iter(lambda: reader.read(PIECE), b"")])
    return names, contents


def write_inputs(folder: str, names: tuple[str, ...], contents: list[object]) -> str:
    """Writes inputs that travelled into `folder`; returns the model's path there."""
    if not names or len(set(names)) != len(names) or len(contents) != len(names):
        raise UnsafeName(f"{names!r} is not a set of input files")
    for name, content in zip(names, contents, strict=True):
        if os.sep in name or "/" in name or "\\" in name:
            raise UnsafeName(f"{name!r} is not a base name")
        with open_under(folder, name) as descriptor:
            for piece in content if isinstance(content, list) else [content]:
                if not isinstance(piece, bytes):
                    raise UnsafeName(f"{name!r} came with {type(piece).__name__}, not bytes")
                write_all(descriptor, piece)
    return os.path.join(folder, names[0])
