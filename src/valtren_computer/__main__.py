"""Command line of the package: `python -m valtren_computer check INSTALLDIR` and
`python -m valtren_computer solve MODEL... --solver NAME --installation DIR`."""

from __future__ import annotations

import argparse
import io
import os
import sys
from collections.abc import Callable

from . import __version__


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m valtren_computer")
    parser.add_argument("--version", action="version", version=f"valtren_computer {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    check = commands.add_parser(
        "check",
        help="say why setup on an installation would fail, one finding a line",
        description="Looks over a Tubrix installation and its settings files as setup_valtren_computer "
        "would, and prints one line per finding, followed by an indented 'fix:' line where there is "
        "something to do. Exit status 0 when setup would succeed.",
    )
    check.add_argument("installation", metavar="INSTALLDIR", help="the Tubrix installation directory")
    check.add_argument("--settings", metavar="PATH", help="the settings file (default: the module's _settingsPath_)")
    check.add_argument(
        "--data-sources", metavar="PATH", help="the data-sources file (default: the module's _dataSourcesPath_)"
    )
    check.add_argument(
        "--json", action="store_true", help="print one JSON document instead of lines, each finding with its code"
    )
    _add_solve(commands)
    arguments = parser.parse_args(argv)

    # A path from a settings file may hold what the terminal's encoding cannot show (a lone
    # surrogate from a JSON escape): it is shown escaped rather than ending the report.
    if isinstance(sys.stdout, io.TextIOWrapper) and sys.stdout.errors == "strict":
        sys.stdout.reconfigure(errors="backslashreplace")

    # Imported only now: the module starts the .NET runtime, which --help does not need.
    if arguments.command == "solve":
        from .batch._cli import run as solve

        return solve(arguments)
    from ._check import run

    try:
        status = run(arguments.installation, arguments.settings, arguments.data_sources, as_json=arguments.json)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader (`| head`) has gone: nothing more to say, and no traceback at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return status


SOLVE_EXAMPLE = """example:
  python -m valtren_computer solve models/ @more.txt --solver Durvan \\
      --installation "C:\\Program Files\\Valtren\\Tubrix 2025.1" --output results \\
      --workers 4 --timeout 600 --retries 1 --log batch.jsonl --resume

exit status: 0 all solved, 1 any failed, 2 usage error, 130 interrupted (Ctrl-C), 143 terminated (SIGTERM)"""


def _positive(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be above 0, not {text}")
    return value


def _count(minimum: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {text}")
        return value

    return parse


def _add_solve(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    solve = commands.add_parser(
        "solve",
        help="solve many models in worker processes, one line per failure at the end",
        description="Solves each model in a worker process (a local pool, or a Dask cluster with\n"
        "--scheduler), shows a progress bar on a terminal, and ends with a one-line summary\n"
        "and one line per model that failed.",
        epilog=SOLVE_EXAMPLE,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    solve.add_argument(
        "models",
        metavar="MODEL",
        nargs="+",
        help="a .kelm file, a directory (its .kelm files) or @LIST (a file naming one model a line)",
    )
    solve.add_argument("--solver", required=True, choices=["Durvan", "Roruz"], help="the solver to run")
    solve.add_argument("--installation", required=True, metavar="DIR", help="the Tubrix installation directory")
    where = solve.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_count(1), metavar="N", help="local worker processes (default: one per core)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="solve on the Dask cluster of this scheduler")
    solve.add_argument(
        "--shared",
        action="store_true",
        help="with --scheduler: the workers read the models and settings where they are (a shared drive) "
        "instead of receiving them",
    )
    solve.add_argument("--output", metavar="DIR", help="copy each model's output files into a folder of its own here")
    solve.add_argument("--in-place", action="store_true", help="solve next to each model, without a sandbox")
    solve.add_argument("--settings", metavar="PATH", help="the settings file (default: the module's _settingsPath_)")
    solve.add_argument(
        "--data-sources", metavar="PATH", help="the data-sources file (default: the module's _dataSourcesPath_)"
    )
    solve.add_argument("--edition", default="All", choices=["All", "Tubrix", "Framrix"], help="default: All")
    solve.add_argument("--timeout", type=_positive, metavar="SECONDS", help="fail a model whose run takes longer")
    solve.add_argument(
        "--retries", type=_count(0), default=0, metavar="N", help="try a model again when its worker died or timed out"
    )
    solve.add_argument("--log", metavar="FILE", help="append one JSON line per finished model to FILE")
    resume = solve.add_mutually_exclusive_group()
    resume.add_argument("--resume", action="store_true", help="skip the models --log already holds (unchanged files)")
    resume.add_argument("--resume-failed", action="store_true", help="as --resume, but solve failed models again")
    solve.add_argument("--json", action="store_true", help="print one JSON document; the summary goes to stderr")


if __name__ == "__main__":
    sys.exit(main())
