"""What the tests share besides fixtures: where the stand-in installation is, the setup
error, fresh interpreters, and small readers and writers of files and host logs. The
fixtures are in conftest.py."""

import contextlib
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
STANDIN = Path(os.environ.get("VALTREN_STANDIN", REPO / "build" / "standin"))
INSTALLATION = STANDIN / "Tubrix"
EXTENSIONS = INSTALLATION / "Extensions"
SETTINGS = STANDIN / "Settings" / "Tubrix.settings"
DATA_SOURCES = STANDIN / "Settings" / "DataSources.settings"
STANDIN_COM = REPO / "tests" / "standin" / "python"

# The COM stand-in goes last on the path, so a real one always wins.
if str(STANDIN_COM) not in sys.path:
    sys.path.append(str(STANDIN_COM))

SETUP_ERROR = (
    "Invalid setup! Please call 'import valtren_computer as cc' and set up with Tubrix installation directory."
)

MODEL_HEADER = "VALTREN-STANDIN-MODEL 1\n"


def run_python(code, *, cwd=None, env=None, args=("-W", "error")):
    """Runs `code` in a fresh interpreter of this environment; returns the CompletedProcess.

    Warnings are errors there unless `args` says otherwise: a child that expects a warning
    passes its own options."""
    prelude = f"import sys\nsys.path.append({str(STANDIN_COM)!r})\n"
    full_env = dict(os.environ, **(env or {}))
    return subprocess.run(
        [sys.executable, *args, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=full_env,
        timeout=300,
    )


def snapshot(root):
    """Every entry under root: relative path -> file content, or None for a directory."""
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in root.rglob("*")}


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def write_model(path, edition="Tubrix", layers=("0",), notes=()):
    """A model file as the stand-in host writes one."""
    text = MODEL_HEADER + f"edition={edition}\n"
    text += "".join(f"layer={name}\n" for name in layers)
    text += "".join(f"note={note}\n" for note in notes)
    return write(path, text)


def without_thread(entry):
    """A host log entry without the id of the thread that made it."""
    return re.sub(r"\|thread=\d+$", "", entry)


def open_project(project_file):
    """A fresh host view model loaded from project_file (as the study functions load it)."""
    import valtren_computer.valtren_core as core

    core.load_dll("Valtren.Tubrix.Project.dll")
    from Valtren.Tubrix.Project import ProjectViewModel

    view = ProjectViewModel(None)
    view.LoadFromFile(str(project_file))
    return view


def set_daemon_warning(expected=True):
    """Around a call that solves a structure model: its worker thread is marked daemon
    through `Thread.setDaemon`, which warns that it is deprecated. A call that solves no
    structure model (expected=False) goes through unchanged, and any warning it gives
    stays an error."""
    if not expected:
        return contextlib.nullcontext()
    return pytest.warns(DeprecationWarning, match=r"^setDaemon\(\) is deprecated")
