"""Tests the valtren_computer installed in this interpreter, as cibuildwheel does after
building a wheel: the whole suite where the stand-in Tubrix can be built (Mono's C#
compiler, a C compiler and bash on PATH, and the bridge starts Mono), else only the
checks of tests/wheel, which need no host and no .NET runtime.

Run it from outside the source tree, so that the installed package is the one tested:
    cd /tmp && python /path/to/repo/scripts/test-wheel.py [pytest arguments]
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TESTS = REPO / "tests"


def standin_can_be_built() -> bool:
    if sys.platform == "win32" or not all(shutil.which(tool) for tool in ("mcs", "cc", "bash")):
        return False
    # The bridge must start Mono: a fresh interpreter, since a failed start cannot be undone.
    started = subprocess.run([sys.executable, "-c", "import clr"], capture_output=True, timeout=300)
    return started.returncode == 0


def put_the_standin_com_on_the_path() -> None:
    """Outside Windows COM comes from the stand-in, for this interpreter and the fresh ones
    the tests start, as scripts/prepare.sh arranges it for .venv: a .pth line is appended
    to the END of sys.path, so a real pywin32 in the environment would still win."""
    site = Path(sysconfig.get_path("purelib"))
    (site / "valtren_standin_com.pth").write_text(f"{TESTS / 'standin' / 'python'}\n", encoding="utf-8")


def pytest(*arguments: str, env: dict[str, str] | None = None) -> int:
    command = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", f"--rootdir={REPO}", *arguments]
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, env=env).returncode


def main(arguments: list[str]) -> int:
    if Path.cwd().resolve().is_relative_to(REPO / "src"):
        print("run this from outside src/, or the sources would shadow the installed package", file=sys.stderr)
        return 2
    if not standin_can_be_built():
        print("no stand-in host can be built here: running the checks that need none", flush=True)
        return pytest(str(TESTS / "wheel"), f"--confcutdir={TESTS / 'wheel'}", *arguments)
    put_the_standin_com_on_the_path()
    with tempfile.TemporaryDirectory(prefix="valtren-standin-") as standin:
        subprocess.run(["bash", str(TESTS / "standin" / "build.sh"), standin], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, VALTREN_STANDIN=standin)
        return pytest(str(TESTS), *arguments, env=env)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
