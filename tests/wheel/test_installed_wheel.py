"""What an installed wheel must hold and do on a machine with no Tubrix, and possibly
no .NET runtime at all: these tests import nothing of the package in this process.
`scripts/test-wheel.py` runs them alone where the stand-in host cannot be built."""

import importlib.machinery
import importlib.metadata
import json
import subprocess
import sys
from pathlib import PurePosixPath

PACKAGE = "valtren_computer"


def installed_files():
    files = importlib.metadata.files(PACKAGE)
    assert files is not None, "the distribution has no RECORD"
    return [PurePosixPath(str(f)) for f in files]


def test_the_wheel_holds_the_package_and_nothing_else():
    package_files = set()
    for path in installed_files():
        top = path.parts[0]
        if top.endswith(".dist-info") or "__pycache__" in path.parts:
            continue
        # auditwheel and delvewheel put the shared libraries they vendor beside the package.
        if top == f"{PACKAGE}.libs":
            continue
        assert top == PACKAGE, f"{path} is outside the package"
        package_files.add(path.relative_to(PACKAGE))

    extensions = {p for p in package_files if any(p.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)}
    assert [p.name.split(".")[0] for p in extensions] == ["valtren_core"]
    sources = {p for p in package_files - extensions if p.suffix not in {".py", ".pyi"} and p.name != "py.typed"}
    assert not sources, f"files that are not the package's: {sorted(map(str, sources))}"
    assert {"__init__.py", "__init__.pyi", "valtren_core.pyi", "py.typed", "__main__.py"} <= {
        str(p) for p in package_files
    }
    # One sub-package: the batch, a file for each of its parts.
    assert {"batch/__init__.py", "batch/_job.py", "batch/_cli.py"} <= {str(p) for p in package_files}
    assert all(len(p.parts) == 1 or p.parts[0] == "batch" and len(p.parts) == 2 for p in package_files), (
        "the package has no sub-folders but batch/"
    )


def run_package(*arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", PACKAGE, *arguments],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_help_starts_no_runtime(tmp_path):
    done = run_package("--help", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "check" in done.stdout


def test_check_reports_a_missing_installation_as_findings(tmp_path):
    missing = tmp_path / "no-tubrix-here"
    done = run_package(
        "check",
        str(missing),
        "--settings",
        str(tmp_path / "Tubrix.settings"),
        "--data-sources",
        str(tmp_path / "DataSources.settings"),
        "--json",
        cwd=tmp_path,
    )
    assert "Traceback" not in done.stderr, done.stderr
    assert done.returncode == 1
    report = json.loads(done.stdout)
    problems = [f["text"] for f in report["findings"] if f["kind"] == "problem"]
    assert report["problems"] == len(problems) >= 1
    assert f"installation directory '{missing}' does not exist" in problems
