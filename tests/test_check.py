"""`python -m valtren_computer check`: what it reports on a sound installation and on each
broken piece, and its exit status."""

import importlib.metadata
import json
import os
import shutil
import subprocess
import sys
from types import SimpleNamespace

import pytest
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS, STANDIN

BOM = b"\xef\xbb\xbf"


@pytest.fixture
def setup_files(tmp_path):
    """A copy of the stand-in installation and its two settings files."""
    installation = tmp_path / "Tubrix"
    shutil.copytree(INSTALLATION, installation)
    settings = tmp_path / "Tubrix.settings"
    data_sources = tmp_path / "DataSources.settings"
    shutil.copy(SETTINGS, settings)
    shutil.copy(DATA_SOURCES, data_sources)
    return SimpleNamespace(
        installation=installation, extensions=installation / "Extensions", settings=settings, data_sources=data_sources
    )


def check(files, *options, installation=None, cwd=None):
    arguments = options or ("--settings", str(files.settings), "--data-sources", str(files.data_sources))
    installation = files.installation if installation is None else installation
    run = subprocess.run(
        [sys.executable, "-m", "valtren_computer", "check", os.fsencode(installation), *arguments],
        capture_output=True,
        text=True,
        errors="surrogateescape",
        timeout=300,
        cwd=cwd,
    )
    assert run.stderr == ""
    return run.returncode, run.stdout.splitlines()


def tree(directory):
    return sorted((str(path), path.stat().st_mtime_ns, path.stat().st_size) for path in directory.rglob("*"))


def test_sound_installation(setup_files):
    before = tree(setup_files.installation.parent)
    status, lines = check(setup_files)
    assert status == 0
    assert lines == [
        f"ok: installation directory '{setup_files.installation}' exists",
        f"ok: assembly directory '{setup_files.extensions}' exists",
        f"ok: settings file '{setup_files.settings}' is UTF-8 JSON",
        f"ok: Roruz solver path '{STANDIN / 'Tubrix' / 'Solvers' / 'roruz-solver'}' exists",
        f"ok: Durvan solver path '{STANDIN / 'Tubrix' / 'Solvers' / 'durvan-solver'}' exists",
        f"ok: data-sources file '{setup_files.data_sources}' is UTF-8 JSON",
        f"ok: data directory '{STANDIN / 'Data'}' exists",
        f"ok: projects directory '{STANDIN / 'Projects'}' exists",
        f"ok: the bridge loads Valtren.SDK.ValtrenApplication from '{setup_files.extensions / 'Valtren.SDK.dll'}'",
        f"ok: the bridge loads Valtren.Tubrix.Core.CommandController from '{setup_files.extensions / 'Valtren.Tubrix.Core.dll'}'",
        "result: setup would succeed",
    ]
    assert tree(setup_files.installation.parent) == before


def remove_installation(files):
    shutil.rmtree(files.installation)
    return f"problem: installation directory '{files.installation}' does not exist"


def remove_extensions(files):
    shutil.rmtree(files.extensions)
    return f"problem: assembly directory '{files.extensions}' does not exist (setup would return False)"


def remove_settings(files):
    files.settings.unlink()
    return f"problem: settings file '{files.settings}' does not exist"


def bom_settings(files):
    files.settings.write_bytes(BOM + SETTINGS.read_bytes())
    return f"problem: settings file '{files.settings}' begins with a UTF-8 byte-order mark"


def invalid_settings(files):
    files.settings.write_text('{"Families": [', encoding="utf-8")
    return f"problem: settings file '{files.settings}' is not valid JSON: "


def settings_without_families(files):
    files.settings.write_text("{}", encoding="utf-8")
    return f"problem: settings file '{files.settings}' lacks the member 'Families'"


def null_settings(files):
    files.settings.write_text("null", encoding="utf-8")
    return f"problem: settings file '{files.settings}' has an unexpected shape: "


def remove_data_sources(files):
    files.data_sources.unlink()
    return f"problem: data-sources file '{files.data_sources}' does not exist"


def remove_sdk(files):
    (files.extensions / "Valtren.SDK.dll").unlink()
    return f"problem: Valtren.SDK.dll is in neither '{files.extensions}' nor '{files.installation}'"


def core_not_an_assembly(files):
    core = files.extensions / "Valtren.Tubrix.Core.dll"
    shutil.copy(STANDIN / "probe" / "not-an-assembly.dll", core)
    return (
        f"problem: the bridge cannot load Valtren.Tubrix.Core.CommandController from '{core}': BadImageFormatException"
    )


def write_solver_paths(roruz, durvan):
    def damage(files):
        settings = json.loads(files.settings.read_text(encoding="utf-8"))
        for family in settings["Families"]:
            for sub_family in family["SubFamilies"]:
                for entry in sub_family["Settings"]:
                    if (family["Name"], entry["Name"]) == ("RORUZ", "WINDOWS SOLVER PATH 2025"):
                        entry["Value"] = roruz
                    if (family["Name"], entry["Name"]) == ("DURVAN", "SOLVER PATH"):
                        entry["Value"] = durvan
        files.settings.write_text(json.dumps(settings), encoding="utf-8")
        return "warning: Roruz solver path '/nowhere/roruz' does not exist"

    return damage


def unset_durvan(files):
    write_solver_paths(str(STANDIN / "Tubrix" / "Solvers" / "roruz-solver"), "")(files)
    return "warning: Durvan solver path is not set"


def fifo_settings(files):
    files.settings.unlink()
    os.mkfifo(files.settings)
    return f"problem: settings file '{files.settings}' is not a regular file"


def device_data_sources(files):
    files.data_sources.unlink()
    files.data_sources.symlink_to("/dev/zero")
    return f"problem: data-sources file '{files.data_sources}' is not a regular file"


def deeply_nested_settings(files):
    files.settings.write_text("[" * 100_000 + "]" * 100_000, encoding="utf-8")
    return f"problem: settings file '{files.settings}' is nested too deeply to be read"


def installation_name_not_utf8(files):
    renamed = files.installation.parent / os.fsdecode(b"Tubrix-\xe9")
    files.installation.rename(renamed)
    files.installation, files.extensions = renamed, renamed / "Extensions"
    return f"problem: installation directory {str(renamed)!r} is not valid Unicode text"


def huge_integer_settings(files):
    # json.load gives up on an integer beyond int's digit limit with a ValueError.
    files.settings.write_text('{"Families": [], "Size": ' + "9" * 5000 + "}", encoding="utf-8")
    return f"problem: settings file '{files.settings}' cannot be parsed: ValueError: Exceeds the limit"


def lone_surrogate_solver_path(files):
    write_solver_paths("/x/\ud800", str(STANDIN / "Tubrix" / "Solvers" / "durvan-solver"))(files)
    return "warning: Roruz solver path is not a text path: '/x/\\ud800'"


# what breaks -> (the exit status, the finding's code)
BROKEN = {
    "settings file is a FIFO": (fifo_settings, 1, "settings-not-regular"),
    "data-sources file is a device": (device_data_sources, 1, "data-sources-not-regular"),
    "settings nested too deeply": (deeply_nested_settings, 1, "settings-too-deep"),
    "settings holding a 5,000-digit integer": (huge_integer_settings, 1, "settings-unparsable"),
    "installation name not UTF-8": (installation_name_not_utf8, 1, "installation-not-text"),
    "no installation directory": (remove_installation, 1, "installation-missing"),
    "no Extensions directory": (remove_extensions, 1, "extensions-missing"),
    "no settings file": (remove_settings, 1, "settings-missing"),
    "settings with byte-order mark": (bom_settings, 1, "settings-byte-order-mark"),
    "settings not JSON": (invalid_settings, 1, "settings-not-json"),
    "settings without families": (settings_without_families, 1, "settings-member-missing"),
    "settings holding null": (null_settings, 1, "settings-unexpected-shape"),
    "no data-sources file": (remove_data_sources, 1, "data-sources-missing"),
    "SDK assembly missing": (remove_sdk, 1, "assembly-missing"),
    "core assembly not an assembly": (core_not_an_assembly, 1, "assembly-not-loadable"),
    # Setup succeeds without the solvers; solving is what will fail.
    "solver path that does not exist": (
        write_solver_paths("/nowhere/roruz", "/nowhere/durvan"),
        0,
        "roruz-path-missing",
    ),
    "solver path not set": (unset_durvan, 0, "durvan-path-unset"),
    "solver path with a lone surrogate": (lone_surrogate_solver_path, 0, "roruz-path-not-text"),
}


@pytest.mark.parametrize("damage, expected_status, code", BROKEN.values(), ids=BROKEN.keys())
@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
def test_broken_piece(setup_files, damage, expected_status, code, as_json):
    expected_line = damage(setup_files)
    options = ("--settings", str(setup_files.settings), "--data-sources", str(setup_files.data_sources))
    if as_json:
        status, lines = check(setup_files, *options, "--json")
        (document,) = [json.loads(line) for line in lines]
        found = document["findings"]
        lines = [f"{finding['kind']}: {finding['text']}" for finding in found] + [f"result: {document['result']}"]
        (finding,) = [f for f in found if f"{f['kind']}: {f['text']}".startswith(expected_line)]
        assert finding["code"] == code and finding["fix"]
    else:
        status, lines = check(setup_files, *options)
        # Each finding that calls for something to be done is followed by what to do.
        (at,) = [index for index, line in enumerate(lines) if line.startswith(expected_line)]
        assert lines[at + 1].startswith("  fix: ") and len(lines[at + 1]) > len("  fix: ")
        lines = [line for line in lines if not line.startswith("  fix: ")]
    assert status == expected_status
    assert any(line.startswith(expected_line) for line in lines), lines
    assert lines[-1].startswith("result: setup would succeed" if expected_status == 0 else "result: setup would fail")
    assert all(not line.startswith("problem:") for line in lines) == (expected_status == 0)


def test_default_settings_path_is_the_modules(setup_files):
    status, lines = check(setup_files, "--data-sources", str(setup_files.data_sources))
    assert status == 1
    missing = "problem: settings file 'C:\\ProgramData\\Valtren\\Tubrix\\Settings\\Tubrix.settings' does not exist"
    assert lines[lines.index(missing) + 1] == "  fix: if the settings file is elsewhere, name it with --settings PATH"
    assert f"ok: data-sources file '{setup_files.data_sources}' is UTF-8 JSON" in lines


def test_a_given_settings_file_that_is_missing_points_at_the_option(setup_files):
    setup_files.data_sources.unlink()
    status, lines = check(setup_files)
    missing = f"problem: data-sources file '{setup_files.data_sources}' does not exist"
    assert status == 1
    assert lines[lines.index(missing) + 1] == "  fix: check the path given to --data-sources"


def test_relative_installation_is_loaded_as_setup_loads_it(setup_files):
    # Setup makes the directory absolute before the bridge sees it; the check must too.
    status, lines = check(setup_files, installation="Tubrix", cwd=setup_files.installation.parent)
    assert status == 0, lines
    dll = setup_files.extensions / "Valtren.SDK.dll"
    assert f"ok: the bridge loads Valtren.SDK.ValtrenApplication from '{dll}'" in lines


def test_installation_that_is_a_file(setup_files):
    shutil.rmtree(setup_files.installation)
    setup_files.installation.write_text("not a directory")
    status, lines = check(setup_files)
    assert status == 1
    assert f"problem: installation directory '{setup_files.installation}' is not a directory" in lines


def run_check_where(python, files, prelude, env=None, extra=()):
    """`python -m valtren_computer check` in an interpreter that first runs `prelude`."""
    arguments = [str(files.installation), "--settings", str(files.settings), "--data-sources", str(files.data_sources)]
    arguments += list(extra)
    return python(
        f"""
        import runpy, sys
        {prelude}
        sys.orig_argv = [sys.executable, "-m", "valtren_computer", "check", *{arguments!r}]
        sys.argv = ["valtren_computer", "check", *{arguments!r}]
        try:
            runpy.run_module("valtren_computer", run_name="__main__")
        except SystemExit as done:
            print("status", done.code)
        """,
        env=env or {},
    )


CANNOT_START = [
    pytest.param(
        'sys.modules["pythoncom"] = None',
        None,
        "install pywin32",
        "pythoncom-missing",
        os.path.join("tests", "standin", "python"),
        id="no pythoncom",
    ),
    pytest.param(
        "",
        {"PYTHONNET_RUNTIME": "coreclr"},
        "PYTHONNET_RUNTIME=mono, netfx or coreclr",
        "runtime-unavailable",
        "choose a runtime with PYTHONNET_RUNTIME=",
        id="no runtime",
    ),
]


@pytest.mark.parametrize("prelude, env, expected, code, fix", CANNOT_START)
def test_a_module_that_cannot_start_is_a_problem_line(python, setup_files, prelude, env, expected, code, fix):
    done = run_check_where(python, setup_files, prelude, env)
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert lines[0].startswith("problem: the module cannot be imported: ImportError: ")
    assert expected in lines[0]
    assert lines[1].startswith("  fix: ") and fix in lines[1]
    assert lines[-1] == "status 1"

    done = run_check_where(python, setup_files, prelude, env, extra=["--json"])
    document = json.loads(done.stdout.splitlines()[0])
    assert document["findings"][0]["code"] == code


def test_json_output(setup_files):
    shutil.rmtree(setup_files.extensions)
    status, lines = check(
        setup_files, "--settings", str(setup_files.settings), "--data-sources", str(setup_files.data_sources), "--json"
    )
    (document,) = [json.loads(line) for line in lines]
    assert status == 1 and document["problems"] == 1
    assert document["result"] == "setup would fail (1 problem)"
    assert {
        "kind": "problem",
        "code": "extensions-missing",
        "text": f"assembly directory '{setup_files.extensions}' does not exist (setup would return False)",
        "fix": "give the directory Tubrix is installed in, the one that holds Extensions",
    } in document["findings"]
    assert {
        "kind": "ok",
        "code": "settings-ok",
        "text": f"settings file '{setup_files.settings}' is UTF-8 JSON",
        "fix": None,
    } in document["findings"]


def test_version_is_the_distributions(tmp_path):
    done = subprocess.run(
        [sys.executable, "-m", "valtren_computer", "--version"],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=tmp_path,
    )
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == f"valtren_computer {importlib.metadata.version('valtren_computer')}\n"


def test_a_reader_that_has_gone_ends_the_report_quietly(setup_files):
    """`check ... | head -1`: the pipe is closed before the report is written."""
    reading, writing = os.pipe()
    os.close(reading)
    try:
        done = subprocess.run(
            [sys.executable, "-m", "valtren_computer", "check", str(setup_files.installation)],
            stdout=writing,
            stderr=subprocess.PIPE,
            text=True,
            timeout=300,
        )
    finally:
        os.close(writing)
    assert (done.returncode, done.stderr) == (1, "")
