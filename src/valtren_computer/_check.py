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
import sys
from collections.abc import Callable, Generator, Iterator
from typing import Any, NamedTuple

from ._import_guidance import import_error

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
        return error
    return valtren_core


class Finding(NamedTuple):
    kind: str  # OK, WARNING or PROBLEM
    code: str  # stable, for scripts: "settings-missing"
    text: str
    fix: str | None = None  # what to do about it, where there is something to do


class SettingsFile(NamedTuple):
    """One of the two settings files, as the command line names it."""

    label: str  # "settings file"
    code: str  # the codes' prefix: "settings"
    option: str  # "--settings"
    path: str
    given: bool  # named on the command line rather than the module's default


# The assemblies setup loads, each with the host type it then imports from it.
ASSEMBLIES = (
    ("Valtren.SDK.dll", "Valtren.SDK", "ValtrenApplication"),
    ("Valtren.Tubrix.Core.dll", "Valtren.Tubrix.Core", "CommandController"),
)


def _first_line(error: BaseException) -> str:
    # .NET exceptions carry their whole stack trace in their text.
    lines = str(error).strip().splitlines()
    return f"{type(error).__name__}: {lines[0] if lines else ''}".rstrip(": ")


def _read_json(source: SettingsFile) -> Generator[Finding, None, tuple[Any] | None]:
    """Yields findings; returns the parsed object in a 1-tuple (a file may hold null),
    or None when the file cannot be parsed."""
    label, path, code = source.label, source.path, source.code
    restore = f"restore the file Tubrix wrote, or name a sound one with {source.option} PATH"
    if not os.path.exists(path):
        if source.given:
            fix = f"check the path given to {source.option}"
        else:
            fix = f"if the {label} is elsewhere, name it with {source.option} PATH"
        yield Finding(PROBLEM, f"{code}-missing", f"{label} '{path}' does not exist", fix)
        return None
    if not os.path.isfile(path) and not os.path.isdir(path):
        # A FIFO would block the read, a device never end it.
        yield Finding(
            PROBLEM,
            f"{code}-not-regular",
            f"{label} '{path}' is not a regular file",
            f"name a regular file with {source.option} PATH",
        )
        return None
    try:
        with open(path, "rb") as file:
            raw = file.read()
    except OSError as error:
        fix = f"make the file readable, or name another with {source.option} PATH"
        yield Finding(PROBLEM, f"{code}-unreadable", f"{label} '{path}' cannot be read: {error}", fix)
        return None
    if raw.startswith(b"\xef\xbb\xbf"):
        # json.load refuses the mark, and setup reads the file with json.load.
        fix = "save the file as UTF-8 without a byte-order mark"
        yield Finding(PROBLEM, f"{code}-byte-order-mark", f"{label} '{path}' begins with a UTF-8 byte-order mark", fix)
        return None
    try:
        value = json.loads(raw.decode("utf-8"))
    except UnicodeDecodeError as error:
        yield Finding(
            PROBLEM, f"{code}-not-utf8", f"{label} '{path}' is not UTF-8 text: {error}", "save the file as UTF-8"
        )
        return None
    except json.JSONDecodeError as error:
        yield Finding(PROBLEM, f"{code}-not-json", f"{label} '{path}' is not valid JSON: {error}", restore)
        return None
    except RecursionError:
        yield Finding(PROBLEM, f"{code}-too-deep", f"{label} '{path}' is nested too deeply to be read", restore)
        return None
    except Exception as error:
        # Anything else json gives up on (an integer beyond int's digit limit, memory):
        # setup's json.load would raise it too.
        yield Finding(
            PROBLEM, f"{code}-unparsable", f"{label} '{path}' cannot be parsed: {_first_line(error)}", restore
        )
        return None
    yield Finding(OK, f"{code}-ok", f"{label} '{path}' is UTF-8 JSON")
    return (value,)


def _lookup(source: SettingsFile, find: Callable[[Any], Any]) -> Generator[Finding, None, tuple[Any, ...] | None]:
    """Yields findings; the pair that `find` gave, if any, is the return value."""
    parsed = yield from _read_json(source)
    if parsed is None:
        return None
    label, path, code = source.label, source.path, source.code
    restore = f"restore the file Tubrix wrote, or name a sound one with {source.option} PATH"
    try:
        return tuple(find(parsed[0]))
    except KeyError as error:
        yield Finding(PROBLEM, f"{code}-member-missing", f"{label} '{path}' lacks the member {error}", restore)
    except Exception as error:
        yield Finding(
            PROBLEM, f"{code}-unexpected-shape", f"{label} '{path}' has an unexpected shape: {error}", restore
        )
    return None


def _is_text(value: str) -> bool:
    """Whether .NET can be given `value`: no lone surrogates, which os.listdir and
    sys.argv hold for names that are not valid UTF-8."""
    try:
        value.encode("utf-16")
    except UnicodeEncodeError:
        return False
    return True


def _path_finding(label: str, code: str, value: Any, *, unset: str, fix: str) -> Finding:
    if value is None:
        return Finding(WARNING, f"{code}-unset", f"{label} is {unset}", fix)
    if not isinstance(value, str) or not _is_text(value):
        # A lone surrogate (a JSON escape) is no path Tubrix can take, nor one every
        # terminal can show: it is shown escaped.
        return Finding(WARNING, f"{code}-not-text", f"{label} is not a text path: {value!r}", fix)
    if not os.path.exists(value):
        return Finding(WARNING, f"{code}-missing", f"{label} '{value}' does not exist", fix)
    return Finding(OK, f"{code}-ok", f"{label} '{value}' exists")


def _bridge_findings(installation: str, extensions: str) -> Iterator[Finding]:
    bridge = importlib.import_module("clr")  # already started quietly by the package
    for file_name, namespace, type_name in ASSEMBLIES:
        # load_dll's search order: the Extensions directory, then the installation.
        candidates = [os.path.join(directory, file_name) for directory in (extensions, installation)]
        path = next((candidate for candidate in candidates if os.path.exists(candidate)), None)
        if path is None:
            yield Finding(
                PROBLEM,
                "assembly-missing",
                f"{file_name} is in neither '{extensions}' nor '{installation}'",
                "repair or reinstall Tubrix",
            )
            continue
        try:
            bridge.AddReference(path)
            getattr(importlib.import_module(namespace), type_name)
        except Exception as error:
            yield Finding(
                PROBLEM,
                "assembly-not-loadable",
                f"the bridge cannot load {namespace}.{type_name} from '{path}': {_first_line(error)}",
                "repair or reinstall Tubrix",
            )
        else:
            yield Finding(OK, "assembly-ok", f"the bridge loads {namespace}.{type_name} from '{path}'")


# Where the pythoncom stand-in lives in a source checkout.
STANDIN_COM = os.path.join("tests", "standin", "python")


def _import_finding(error: BaseException) -> Finding:
    """The finding for a module that cannot be imported, from the import's own error."""
    guidance = import_error(error)
    text = f"the module cannot be imported: {_first_line(guidance or error)}"
    if isinstance(error, ModuleNotFoundError) and error.name == "pythoncom":
        if sys.platform == "win32":
            return Finding(PROBLEM, "pythoncom-missing", text, "pip install pywin32")
        standin = os.path.abspath(STANDIN_COM)
        where = standin if os.path.isfile(os.path.join(standin, "pythoncom.py")) else STANDIN_COM
        fix = f"in a source checkout, put the stand-in pythoncom on the path: PYTHONPATH={where}"
        return Finding(PROBLEM, "pythoncom-missing", text, fix)
    if isinstance(error, ModuleNotFoundError) and error.name == "clr":
        return Finding(PROBLEM, "pythonnet-missing", text, "pip install 'pythonnet>=3.2,<3.3'")
    if guidance is not None:
        fix = "choose a runtime with PYTHONNET_RUNTIME=mono, netfx or coreclr (Mono needs Debian's mono-devel)"
        return Finding(PROBLEM, "runtime-unavailable", text, fix)
    return Finding(PROBLEM, "module-unavailable", text)


def settings_files(settings_path: str | None, data_sources_path: str | None) -> tuple[SettingsFile, SettingsFile]:
    """The two settings files: those named, else the module's defaults (Tubrix's own paths
    when the module cannot load)."""
    core = _core()
    settings = SettingsFile("settings file", "settings", "--settings", settings_path or "", settings_path is not None)
    if settings_path is None:
        settings = settings._replace(path=DEFAULT_SETTINGS if isinstance(core, BaseException) else core._settingsPath_)
    data_sources = SettingsFile(
        "data-sources file", "data-sources", "--data-sources", data_sources_path or "", data_sources_path is not None
    )
    if data_sources_path is None:
        data_sources = data_sources._replace(
            path=DEFAULT_DATA_SOURCES if isinstance(core, BaseException) else core._dataSourcesPath_
        )
    return settings, data_sources


def findings(installation: str, settings: SettingsFile, data_sources: SettingsFile) -> Iterator[Finding]:
    """What a setup on `installation` with these settings files would meet, in its order."""
    core = _core()
    if isinstance(core, BaseException):
        yield _import_finding(core)
    extensions = os.path.join(installation, "Extensions")
    installation_fix = "give the directory Tubrix is installed in, the one that holds Extensions"
    if os.path.exists(installation) and not os.path.isdir(installation):
        text = f"installation directory '{installation}' is not a directory"
        yield Finding(PROBLEM, "installation-not-directory", text, installation_fix)
    elif os.path.exists(installation):
        yield Finding(OK, "installation-ok", f"installation directory '{installation}' exists")
        if os.path.exists(extensions):
            yield Finding(OK, "extensions-ok", f"assembly directory '{extensions}' exists")
        else:
            text = f"assembly directory '{extensions}' does not exist (setup would return False)"
            yield Finding(PROBLEM, "extensions-missing", text, installation_fix)
    else:
        text = f"installation directory '{installation}' does not exist"
        yield Finding(PROBLEM, "installation-missing", text, installation_fix)

    if isinstance(core, BaseException):
        # Without the module there is nothing to look the settings up with, nor a bridge.
        yield from _read_json(settings)
        yield from _read_json(data_sources)
        return

    solvers = yield from _lookup(settings, core.FindSolverPaths)
    if solvers is not None:
        for solver, position in (("Roruz", 0), ("Durvan", 1)):
            fix = f"install the {solver} solver and set its path in Tubrix's settings"
            yield _path_finding(
                f"{solver} solver path", f"{solver.lower()}-path", solvers[position], unset="not set", fix=fix
            )

    directories = yield from _lookup(data_sources, core.FindDataProjectPaths)
    if directories is not None:
        for label, code, position in (
            ("data directory", "data-directory", 0),
            ("projects directory", "projects-directory", 1),
        ):
            fix = f"create the {label} or choose another in Tubrix's data sources"
            yield _path_finding(label, code, directories[position], unset="null", fix=fix)

    if not _is_text(installation):
        text = f"installation directory {installation!r} is not valid Unicode text, which Tubrix cannot take"
        yield Finding(PROBLEM, "installation-not-text", text, "move Tubrix to a directory whose name is UTF-8 text")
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
    found = list(findings(installation, *settings_files(settings_path, data_sources_path)))
    problems = sum(finding.kind == PROBLEM for finding in found)
    result = (
        f"setup would fail ({problems} problem{'s' if problems != 1 else ''})" if problems else "setup would succeed"
    )
    if as_json:
        out(
            json.dumps(
                {
                    "findings": [finding._asdict() for finding in found],
                    "problems": problems,
                    "result": result,
                },
                ensure_ascii=True,
            )
        )
    else:
        for finding in found:
            out(f"{finding.kind}: {finding.text}")
            if finding.fix:
                out(f"  fix: {finding.fix}")
        out(f"result: {result}")
    return 1 if problems else 0
