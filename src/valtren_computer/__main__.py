"""Command line of the package: `python -m valtren_computer check INSTALLDIR`."""

from __future__ import annotations

import argparse
import io
import os
import sys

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
    arguments = parser.parse_args(argv)

    # A path from a settings file may hold what the terminal's encoding cannot show (a lone
    # surrogate from a JSON escape): it is shown escaped rather than ending the report.
    if isinstance(sys.stdout, io.TextIOWrapper) and sys.stdout.errors == "strict":
        sys.stdout.reconfigure(errors="backslashreplace")

    # Imported only now: the module starts the .NET runtime, which --help does not need.
    from ._check import run

    try:
        status = run(arguments.installation, arguments.settings, arguments.data_sources, as_json=arguments.json)
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader (`| head`) has gone: nothing more to say, and no traceback at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main())
