"""The command line of a batch: ``python -m valtren_computer solve MODEL...``."""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, TextIO

from ._job import ModelResult
from ._log import FileStamp, record
from ._run import BatchInterrupted, solve_batch

EXIT_SOLVED, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130
EXIT_TERMINATED = 128 + signal.SIGTERM


class UsageError(Exception):
    pass


def _kelm_files(directory: str) -> list[str]:
    def refuse(error: OSError) -> None:
        raise UsageError(f"cannot list the directory {error.filename}: {error.strerror}")

    found: list[str] = []
    for root, folders, names in os.walk(directory, onerror=refuse):
        folders.sort()
        found.extend(os.path.join(root, name) for name in sorted(names) if name.lower().endswith(".kelm"))
    return found


def expand(arguments: list[str]) -> list[str]:
    """The model files named on the command line: a path as it is, a directory's .kelm
    files (in its subdirectories too, as models live in a folder each), and each line of an @list file (blank lines
    and lines starting with # skipped; relative paths are taken from the list's folder)."""
    models: list[str] = []
    for argument in arguments:
        if argument.startswith("@"):
            listing = argument[1:]
            try:
                with open(listing, encoding="utf-8") as source:
                    lines = source.read().splitlines()
            except (OSError, UnicodeDecodeError) as error:
                raise UsageError(f"cannot read the list {listing}: {error}") from None
            folder = os.path.dirname(os.path.abspath(listing))
            for line in lines:
                name = line.strip()
                if name and not name.startswith("#"):
                    models.append(os.path.join(folder, name))
        elif os.path.isdir(argument):
            models.extend(_kelm_files(argument))
        else:
            models.append(argument)
    return models


def _duration(seconds: float) -> str:
    return f"{seconds:.1f}" if seconds < 10 else f"{seconds:.0f}"


def summarize(results: list[ModelResult], seconds: float, total: int, interrupted: bool, out: TextIO) -> None:
    """One line for the batch, then one line per model that failed."""
    solved = sum(result.ok for result in results)
    line = f"{solved} solved, {len(results) - solved} failed in {_duration(seconds)} s"
    resumed = sum(result.resumed for result in results)
    if resumed:
        line += f" ({resumed} taken from the job log)"
    if interrupted:
        line += f"; interrupted, {total - len(results)} not run"
    print(line, file=out)
    for result in results:
        if not result.ok:
            print(f"{result.model}: {result.reason}", file=out)


def _document(results: list[ModelResult], seconds: float, solver: str, installation: str) -> dict[str, Any]:
    objects = []
    for result in results:
        fields = record(result, FileStamp.of(result.model), solver, installation)
        fields["resumed"] = result.resumed
        objects.append(fields)
    solved = sum(result.ok for result in results)
    return {"results": objects, "solved": solved, "failed": len(results) - solved, "seconds": round(seconds, 3)}


@contextmanager
def _sigterm_as_interrupt() -> Iterator[list[bool]]:
    """A batch ended by SIGTERM (a scheduler's kill, `timeout`, a closed session) cleans up
    as after Ctrl-C: the workers stop, the sandboxes go, the log keeps what finished."""
    terminated = [False]

    def interrupt(signum: int, frame: object) -> None:
        # Once: a second SIGTERM must not cut short the stopping of the workers.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        terminated[0] = True
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGTERM, interrupt)
    try:
        yield terminated
    finally:
        signal.signal(signal.SIGTERM, previous)


def run(arguments: argparse.Namespace) -> int:
    """Runs the `solve` command; returns the exit status."""
    report = sys.stderr if arguments.json else sys.stdout
    installation = os.path.abspath(arguments.installation)
    started = time.monotonic()
    try:
        models = expand(arguments.models)
    except UsageError as error:
        print(f"error: {error}", file=sys.stderr)
        return EXIT_USAGE
    if not models:
        print("nothing to solve", file=report)
        if arguments.json:
            print(json.dumps(_document([], 0.0, arguments.solver, installation)))
        return EXIT_SOLVED

    options: dict[str, Any] = {}
    if arguments.scheduler is not None:
        options["engine"] = arguments.scheduler
        options["shared"] = arguments.shared
    elif arguments.shared:
        print(
            "error: --shared needs --scheduler: the local pool always reads the models where they are", file=sys.stderr
        )
        return EXIT_USAGE
    elif arguments.workers is not None:
        options["workers"] = arguments.workers
    interrupted = False
    with _sigterm_as_interrupt() as terminated:
        try:
            results = _solve(arguments, models, installation, options)
        except ValueError as error:
            print(f"error: {error}", file=sys.stderr)
            return EXIT_USAGE
        except BatchInterrupted as interrupt:
            results, interrupted = interrupt.results, True
        except KeyboardInterrupt:
            results, interrupted = [], True
    seconds = time.monotonic() - started

    if arguments.json:
        document = _document(results, seconds, arguments.solver, installation)
        if interrupted:
            document["interrupted"] = True
        print(json.dumps(document, ensure_ascii=False))
    summarize(results, seconds, len(models), interrupted, report)
    if interrupted:
        return EXIT_TERMINATED if terminated[0] else EXIT_INTERRUPTED
    return EXIT_SOLVED if all(result.ok for result in results) else EXIT_FAILED


def _solve(
    arguments: argparse.Namespace, models: list[str], installation: str, options: dict[str, Any]
) -> list[ModelResult]:
    return solve_batch(
        models,
        arguments.solver,
        installation=installation,
        sandbox=not arguments.in_place,
        edition=arguments.edition,
        settings_path=arguments.settings,
        data_sources_path=arguments.data_sources,
        output_dir=arguments.output,
        timeout=arguments.timeout,
        retries=arguments.retries,
        log=arguments.log,
        resume=arguments.resume,
        resume_failed=arguments.resume_failed,
        **options,
    )
