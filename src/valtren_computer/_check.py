"""Looks over a Tubrix installation and the two settings files the way
`setup_valtren_computer` would use them, and says what it finds, one line each.

It only reads and loads: nothing is written, and the module's own state is left alone
(the assemblies are handed to the bridge directly rather than through `load_dll`, which
would record and print them). The host types are looked up but not constructed, since
the host is free to write when its application object is made.
"""

from __future__ import annotations

import importlib
import json
import os
from collections.abc import Callable, Generator, Iterator
from typing import Any

OK, WARNING, PROBLEM = "ok", "warning", "problem"

# The module's own defaults, for when the module itself cannot be imported.
DEFAULT_SETTINGS = "C:\\ProgramData\\Valtren\\Tubrix\\Settings\\Tubrix.settings"
DEFAULT_DATA_SOURCES = "C:\\ProgramData\\Valtren\\Tubrix\\Settings\\DataSources.settings"


def _core() -> Any:
    """The core module, or the exception that importing it (and so the .NET runtime and
    pythoncom) raised."""
    try:
        from . import valtren_core
    except Exception as error:
        from . import _import_error

        return _import_error(error) or error
    return valtren_core


Finding = tuple[str, str]

# The assemblies setup loads, each with the host type it then imports from it.
ASSEMBLIES = (
    ("Valtren.SDK.dll", "Valtren.SDK", "ValtrenApplication"),
    ("Valtren.Tubrix.Core.dll", "Valtren.Tubrix.Core", "CommandController"),
)


def _first_line(error: BaseException) -> str:
    # .NET exceptions carry their whole stack trace in their text.
    lines = str(error).strip().splitlines()
    return f"{type(error).__name__}: {lines[0] if lines else ''}".rstrip(": ")


def _read_json(label: str, path: str) -> Generator[Finding, None, tuple[Any] | None]:
    """Yields findings; returns the parsed object in a 1-tuple (a file may hold null),
    or None when the file cannot be parsed."""
    if not os.path.exists(path):
        yield PROBLEM, f"{label} '{path}' does not exist"
        return None
    if not os.path.isfile(path) and not os.path.isdir(path):
        # A FIFO would block the read, a device never end it.
        yield PROBLEM, f"{label} '{path}' is not a regular file"
        return None
    try:
        with open(path, "rb") as file:
            raw = file.read()
    except OSError as error:
        yield PROBLEM, f"{label} '{path}' cannot be read: {error}"
        return None
    if raw.startswith(b"\xef\xbb\xbf"):
        # json.load refuses the mark, and setup reads the file with json.load.
        yield PROBLEM, f"{label} '{path}' begins with a UTF-8 byte-order mark"
        return None
    try:
        value = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as error:
        yield PROBLEM, f"{label} '{path}' is not UTF-8 text: {error}"
        return None
    except json.JSONDecodeError as error:
        yield PROBLEM, f"{label} '{path}' is not valid JSON: {error}"
        return None
    except RecursionError:
        yield PROBLEM, f"{label} '{path}' is nested too deeply to be read"
        return None
    except Exception as error:
        # Anything else json gives up on (an integer beyond int's digit limit, memory):
        # setup's json.load would raise it too.
        yield PROBLEM, f"{label} '{path}' cannot be parsed: {_first_line(error)}"
        return None
    yield OK, f"{label} '{path}' is UTF-8 JSON"
    return (value,)


def _lookup(label: str, path: str, find: Callable[[Any], Any]) -> Generator[Finding, None, tuple[Any, ...] | None]:
    """Yields findings; the pair that `find` gave, if any, is the return value."""
    parsed = yield from _read_json(label, path)
    if parsed is None:
        return None
    try:
        return tuple(find(parsed[0]))
    except KeyError as error:
        yield PROBLEM, f"{label} '{path}' lacks the member {error}"
    except Exception as error:
        yield PROBLEM, f"{label} '{path}' has an unexpected shape: {error}"
    return None


def _is_text(value: str) -> bool:
    """Whether .NET can be given `value`: no lone surrogates, which os.listdir and
    sys.argv hold for names that are not valid UTF-8."""
    try:
        value.encode("utf-16")
    except UnicodeEncodeError:
        return False
    return True


def _path_finding(label: str, value: Any, *, unset: str) -> Finding:
    if value is None:
        return WARNING, f"{label} is {unset}"
    if not isinstance(value, str) or not _is_text(value):
        # A lone surrogate (a JSON escape) is no path Tubrix can take, nor one every
        # terminal can show: it is shown escaped.
        return WARNING, f"{label} is not a text path: {value!r}"
    if not os.path.exists(value):
        return WARNING, f"{label} '{value}' does not exist"
    return OK, f"{label} '{value}' exists"


def _bridge_findings(installation: str, extensions: str) -> Iterator[Finding]:
    bridge = importlib.import_module("clr")  # already started quietly by the package
    for file_name, namespace, type_name in ASSEMBLIES:
        # load_dll's search order: the Extensions directory, then the installation.
        candidates = [os.path.join(directory, file_name) for directory in (extensions, installation)]
        path = next((candidate for candidate in candidates if os.path.exists(candidate)), None)
        if path is None:
            yield PROBLEM, f"{file_name} is in neither '{extensions}' nor '{installation}'"
            continue
        try:
            bridge.AddReference(path)
            getattr(importlib.import_module(namespace), type_name)
        except Exception as error:
            yield PROBLEM, f"the bridge cannot load {namespace}.{type_name} from '{path}': {_first_line(error)}"
        else:
            yield OK, f"the bridge loads {namespace}.{type_name} from '{path}'"


def findings(installation: str, settings_path: str, data_sources_path: str) -> Iterator[Finding]:
    """What a setup on `installation` with these settings files would meet, in its order."""
    core = _core()
    if isinstance(core, BaseException):
        yield PROBLEM, f"the module cannot be imported: {_first_line(core)}"
    extensions = os.path.join(installation, "Extensions")
    if os.path.exists(installation) and not os.path.isdir(installation):
        yield PROBLEM, f"installation directory '{installation}' is not a directory"
    elif os.path.exists(installation):
        yield OK, f"installation directory '{installation}' exists"
        if os.path.exists(extensions):
            yield OK, f"assembly directory '{extensions}' exists"
        else:
            yield PROBLEM, f"assembly directory '{extensions}' does not exist (setup would return False)"
    else:
        yield PROBLEM, f"installation directory '{installation}' does not exist"

    if isinstance(core, BaseException):
        # Without the module there is nothing to look the settings up with, nor a bridge.
        yield from _read_json("settings file", settings_path)
        yield from _read_json("data-sources file", data_sources_path)
        return

    solvers = yield from _lookup("settings file", settings_path, core.FindSolverPaths)
    if solvers is not None:
        yield _path_finding("Roruz solver path", solvers[0], unset="not set")
        yield _path_finding("Durvan solver path", solvers[1], unset="not set")

    directories = yield from _lookup("data-sources file", data_sources_path, core.FindDataProjectPaths)
    if directories is not None:
        yield _path_finding("data directory", directories[0], unset="null")
        yield _path_finding("projects directory", directories[1], unset="null")

    if not _is_text(installation):
        yield PROBLEM, f"installation directory {installation!r} is not valid Unicode text, which Tubrix cannot take"
    elif os.path.isdir(extensions):
        # Setup hands the bridge absolute paths: a relative one would be looked up elsewhere.
        absolute = os.path.abspath(installation)
        yield from _bridge_findings(absolute, os.path.join(absolute, "Extensions"))


def run(
    installation: str,
    settings_path: str | None,
    data_sources_path: str | None,
    out: Callable[[str], None] = print,
    as_json: bool = False,
) -> int:
    """Prints every finding (or, with `as_json`, one JSON document); 0 when setup would
    succeed, 1 otherwise."""
    core = _core()
    if settings_path is None:
        settings_path = DEFAULT_SETTINGS if isinstance(core, BaseException) else core._settingsPath_
    if data_sources_path is None:
        data_sources_path = DEFAULT_DATA_SOURCES if isinstance(core, BaseException) else core._dataSourcesPath_
    found = list(findings(installation, settings_path, data_sources_path))
    problems = sum(kind == PROBLEM for kind, _ in found)
    result = (
        f"setup would fail ({problems} problem{'s' if problems != 1 else ''})" if problems else "setup would succeed"
    )
    if as_json:
        out(
            json.dumps(
                {
                    "findings": [{"kind": kind, "text": text} for kind, text in found],
                    "problems": problems,
                    "result": result,
                },
                ensure_ascii=True,
            )
        )
    else:
        for kind, text in found:
            out(f"{kind}: {text}")
        out(f"result: {result}")
    return 1 if problems else 0
