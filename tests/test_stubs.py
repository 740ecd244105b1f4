"""The type stub shipped with the package: it describes the module exactly, and a type
checker uses it for scripts that `import valtren_computer as cc`."""

import ast
import os
import subprocess
import sys
from pathlib import Path

import pytest
from contract import IMPORTS, NAMES, STATE
from helpers import REPO

import valtren_computer as cc
import valtren_computer.valtren_core as core

SOURCE = REPO / "src" / "valtren_computer"
INSTALLED = Path(core.__file__).parent


def run_tool(*args, cwd):
    # Without MYPYPATH the checker finds the package where it is installed, as a user's would.
    env = {key: value for key, value in os.environ.items() if key != "MYPYPATH"}
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, env=env, timeout=300)


@pytest.mark.parametrize("stub", ["valtren_core.pyi", "__init__.pyi"])
def test_installed_package_ships_the_stubs(stub):
    assert (INSTALLED / "py.typed").is_file()
    assert (INSTALLED / stub).read_text() == (SOURCE / stub).read_text(), (
        "the installed stub is not the one in the source tree: reinstall the package"
    )


def test_stubs_agree_with_the_package(tmp_path):
    # The package's stub takes the core's names with a star import, whose list is the core
    # stub's __all__, and so has no __all__ of its own to compare: what a star import of the
    # package gives a checker is held by the script test below instead.
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("valtren_computer.__all__\n")
    done = run_tool("mypy.stubtest", "valtren_computer", "--allowlist", str(allowlist), cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def stub_tree():
    return ast.parse((SOURCE / "valtren_core.pyi").read_text())


def test_stub_lists_what_the_module_lists():
    (listing,) = [
        node
        for node in stub_tree().body
        if isinstance(node, ast.Assign) and [ast.unparse(target) for target in node.targets] == ["__all__"]
    ]
    assert ast.literal_eval(listing.value) == core.__all__ == ["ValtrenModule", *NAMES, *STATE]


def test_stub_names_every_module_name():
    # The checker above skips private names the stub leaves out; the module's globals and
    # its two solver runs are private by their spelling.
    declared = []
    for node in stub_tree().body:
        if isinstance(node, ast.ClassDef) and any(ast.unparse(d) == "type_check_only" for d in node.decorator_list):
            continue  # a name for checkers only, such as the host objects' type
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            declared.append(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.append(node.target.id)
    runtime = {name for name in vars(core) if not name.startswith("__")} - set(IMPORTS)
    assert len(declared) == len(set(declared))
    assert set(declared) == runtime


def test_stub_enumeration_values():
    (enumeration,) = [n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == "ValtrenModule"]
    members = [(n.targets[0].id, ast.literal_eval(n.value)) for n in enumeration.body if isinstance(n, ast.Assign)]
    assert [ast.unparse(base) for base in enumeration.bases] == ["Enum"]
    assert members == [(member.name, member.value) for member in core.ValtrenModule]


USER_SCRIPT = """\
import os
import sys
from pathlib import Path

import valtren_computer as cc

valid: bool = cc.setup_valtren_computer("C:/Program Files/Valtren/Tubrix", cc.ValtrenModule.Tubrix)
if valid:
    kelm = cc.loadKelm("C:/models/pipe.kelm")
    cc.saveKelm(kelm, kelmFilename="C:/models/copy.kelm")
    thermal: str = cc.find_first_file("C:/models", ".thf")
    roruz, durvan = cc.FindSolverPaths({})
    cc._settingsPath_ = "C:/settings/Tubrix.settings"
    solution = cc.solve("C:/models/pipe.kelm", "Durvan", True)
    cc.disposeSolution()

# Every path argument and path-valued state name takes a path-like; a state name reads as
# what may have been stored.
models = Path("C:/models")
cc._settingsPath_ = Path("C:/settings/Tubrix.settings")
cc._dataSourcesPath_ = models / "DataSources.settings"
settings: str | os.PathLike[str] = cc._settingsPath_
cc.setup_valtren_computer(Path("C:/Program Files/Valtren/Tubrix"), cc.ValtrenModule.All)
cc.writeFreFile(cc.createPipingKelm(), models / "pipe.kelm")
first: str = cc.getKelm(models) or cc.copyDirectoryToTemp(models)
project = cc.addPipingProject(Path(cc.addProjectFolder(models, "Plant")), "P1", "S1", 1920, 1080)
cc.duplicateStudy(Path(project), "S1", "S2")
cc.removeProject(Path(project))

# A solver name held in a variable or read at run time is a plain str.
solver = "Durvan"
cc.solve(models / "pipe.kelm", solver, True)
cc.solvePipingModel(cc.loadKelm(models / "pipe.kelm"), models / "pipe.kelm", sys.argv[1], models)
"""

# Each line after the first is a mistake the stub lets the checker see.
MISTAKES = """\
import valtren_computer as cc
cc.setup_valtren_computer("C:/Tubrix", cc.ValtrenModule.Piping)
cc.setup_valtren_computer(directory="C:/Tubrix", valtrenModule=cc.ValtrenModule.All)
count: int = cc.getKelm("C:/models")
cc.createPipingKelm(1)
cc.addPipingStudy("C:/projects/Plant1", "Study2", 1920)
cc.solv("C:/models/pipe.kelm", "Durvan", True)
cc.loadKelm("C:/models/pipe.kelm").Layers
cc.solve("C:/models/pipe.kelm", True, "Durvan")
"""


# A star import gives the checker what it gives at run time: the package's names and the
# core's public ones, but not the state, which is read and set through the package.
STAR_IMPORT = (
    "from valtren_computer import *\n"
    + "exported = [\n"
    + "".join(f"    {name},\n" for name in cc.__all__)
    + "]\n"
    + "state = _settingsPath_\n"
)


def checker_errors(checker, tmp_path, *files):
    """(file name, line) of each error that `checker` reports on `files`."""
    if checker == "mypy":
        done = run_tool("mypy", *files, cwd=tmp_path)
        lines = [line for line in done.stdout.splitlines() if ": error: " in line]
        return done, [(line.split(":")[0], int(line.split(":")[1])) for line in lines]
    done = run_tool("basedpyright", "--pythonpath", sys.executable, "--level", "error", *files, cwd=tmp_path)
    lines = [line.strip() for line in done.stdout.splitlines() if " - error: " in line]
    return done, [(Path(line.split(":")[0]).name, int(line.split(":")[1])) for line in lines]


@pytest.mark.parametrize("checker", ["mypy", "basedpyright"])
def test_type_checkers_use_the_stubs_for_scripts(tmp_path, checker):
    (tmp_path / "script.py").write_text(USER_SCRIPT)
    (tmp_path / "mistakes.py").write_text(MISTAKES)
    (tmp_path / "star.py").write_text(STAR_IMPORT)
    done, errors = checker_errors(checker, tmp_path, "script.py", "mistakes.py", "star.py")
    assert not [line for name, line in errors if name == "script.py"], done.stdout
    assert [line for name, line in errors if name == "star.py"] == [len(STAR_IMPORT.splitlines())], done.stdout
    flagged = sorted({line for name, line in errors if name == "mistakes.py"})
    assert flagged == list(range(2, len(MISTAKES.splitlines()) + 1)), done.stdout + done.stderr
