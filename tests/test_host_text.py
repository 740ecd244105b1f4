"""Text that .NET cannot hold never reaches the bridge. A str with a lone surrogate (what
os.listdir gives for a file name that is not valid UTF-8) used to abort the whole process
inside the bridge; every entry point that hands it to Tubrix now raises a
UnicodeEncodeError naming where it came from, before anything is written or created.

All cases run in one fresh interpreter, so that a regression shows as a crash report for
that case rather than ending the test run."""

import json
import os

import pytest
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS, run_python

SCRIPT = f"""
import json, os, sys, tempfile, threading
import valtren_computer as cc
import valtren_computer.valtren_core as core

root = os.getcwd()
tempfile.tempdir = os.path.join(root, "systemp")
os.mkdir(tempfile.tempdir)
core._settingsPath_ = {str(SETTINGS)!r}
core._dataSourcesPath_ = {str(DATA_SOURCES)!r}
assert cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.All)
worker_errors = []
threading.excepthook = lambda args: worker_errors.append(args.exc_value)

LATIN1 = os.fsdecode(b"r\\xe9seau")  # "r\\udce9seau"
BAD = "x" + LATIN1


def folder(name):
    path = os.path.join(root, name)
    os.makedirs(path)
    return path


def model_in(directory, name="pipe.kelm"):
    path = os.path.join(directory, name)
    cc.saveKelm(cc.createPipingKelm(), path)
    return path


def project():
    return cc.addPipingProject(folder("projects-" + str(len(os.listdir(root)))), "P", "S1", 1920, 1080)


def get_then_load():
    directory = folder("listing")
    with open(os.path.join(os.fsencode(directory), b"r\\xe9seau.kelm"), "w") as file:
        file.write("VALTREN-STANDIN-MODEL 1\\nedition=Tubrix\\nlayer=0\\n")
    found = cc.getKelm(directory)
    assert found == os.path.join(directory, LATIN1 + ".kelm"), found
    cc.loadKelm(found)


def solve_in_place():
    directory = folder("in-place-" + LATIN1)
    path = model_in(folder("plain-model"))
    os.replace(path, os.path.join(directory, "pipe.kelm"))
    cc.solve(os.path.join(directory, "pipe.kelm"), "Durvan", False)


def solve_beside_thermal_file():
    directory = folder("beside-thf")
    path = model_in(directory)
    open(os.path.join(os.fsencode(directory), b"r\\xe9seau.thf"), "w").close()
    cc.solve(path, "Durvan", True)


def solve_piping_model():
    path = model_in(folder("dispatch"))
    cc.solvePipingModel(cc.loadKelm(path), path[:-5] + LATIN1 + ".kelm", "Durvan", os.path.dirname(path))


def load_from_elsewhere():
    core._dllPath_ = folder("extensions")
    open(os.path.join(core._dllPath_, BAD + ".dll"), "w").close()
    cc.load_dll(BAD + ".dll")


CASES = {{
    "getKelm+loadKelm": get_then_load,
    "saveKelm": lambda: cc.saveKelm(cc.createPipingKelm(), os.path.join(folder("save"), LATIN1 + ".kelm")),
    "writeFreFile": lambda: cc.writeFreFile(cc.createPipingKelm(), os.path.join(folder("fre-" + LATIN1), "pipe.kelm")),
    "solve-in-place": solve_in_place,
    "solve-sandbox-thf": solve_beside_thermal_file,
    "solvePipingModel": solve_piping_model,
    "addPipingProject": lambda: cc.addPipingProject(folder("parent-" + LATIN1), "P", "S1", 1920, 1080),
    "addPipingProject-name": lambda: cc.addPipingProject(folder("parent-name"), BAD, "S1", 1920, 1080),
    "addPipingStudy": lambda: cc.addPipingStudy(project(), BAD, 1920, 1080),
    "removeStudy": lambda: cc.removeStudy(project(), BAD),
    "duplicateStudy": lambda: cc.duplicateStudy(project(), "S1", BAD),
    "createCommand": lambda: cc.createCommand(BAD, cc.createPipingKelm()),
    "executeCommand": lambda: cc.executeCommand(BAD),
    "createKelm": lambda: cc.createKelm(BAD),
    "inspectClass": lambda: cc.inspectClass(BAD, True),
    "findNameSpaceAndAssembly": lambda: cc.findNameSpaceAndAssembly(BAD),
    "load_dll": load_from_elsewhere,
    "setup": lambda: cc.setup_valtren_computer(folder("install-" + LATIN1), cc.ValtrenModule.All),
}}

results = {{}}
for name, case in CASES.items():
    print("case", name, file=sys.stderr, flush=True)
    before = set(os.listdir(tempfile.tempdir))
    try:
        case()
        outcome = ["returned", ""]
    except Exception as error:
        outcome = [type(error).__name__, str(error)]
    cc.disposeSolution()
    outcome.append(sorted(set(os.listdir(tempfile.tempdir)) - before))
    outcome.append([repr(error) for error in worker_errors])
    worker_errors.clear()
    results[name] = outcome
    assert cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.All)
print(json.dumps(results))
"""

# case -> the words that name where the text came from
EXPECTED = {
    "getKelm+loadKelm": "loadKelm() argument 'kelmFilename'",
    "saveKelm": "saveKelm() argument 'kelmFilename'",
    "writeFreFile": "writeFreFile() solver input file (from argument 'kelmFilename')",
    "solve-in-place": "solve() argument 'filename'",
    "solve-sandbox-thf": "solve() thermal file found next to the model",
    "solvePipingModel": "solvePipingModel() argument 'kelmFilename'",
    "addPipingProject": "addProject() argument 'directory'",
    "addPipingProject-name": "addProject() argument 'projectName'",
    "addPipingStudy": "addStudy() argument 'studyName'",
    "removeStudy": "removeStudy() argument 'studyName'",
    "duplicateStudy": "duplicateStudy() argument 'copyStudyName'",
    "createCommand": "createCommand() argument 'commandName'",
    "executeCommand": "executeCommand() argument 'command'",
    "createKelm": "createKelm() argument 'module'",
    "inspectClass": "inspectClass() argument 'instance'",
    "findNameSpaceAndAssembly": "findNameSpaceAndAssembly() argument 'className'",
    "load_dll": "load_dll() argument 'dllname'",
    "setup": "setup_valtren_computer() argument 'tubrix_installation_directory'",
}


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    done = run_python(SCRIPT, cwd=tmp_path_factory.mktemp("host-text"))
    last_case = [line for line in done.stderr.splitlines() if line.startswith("case ")][-1:]
    assert done.returncode == 0, f"died in {last_case}: {done.stderr[-2000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", list(EXPECTED))
def test_lone_surrogate_is_refused_before_the_bridge(outcomes, case):
    kind, message, left_in_temp, worker_errors = outcomes[case]
    assert kind == "UnicodeEncodeError", message
    assert f"surrogates not allowed in {EXPECTED[case]}:" in message
    assert left_in_temp == []
    assert worker_errors == []


def test_refusal_is_a_value_error_and_changes_nothing(setup_all, tmp_path):
    parent = tmp_path / "parent"
    parent.mkdir()
    with pytest.raises(ValueError):
        setup_all.addPipingProject(str(parent), "P", "S" + os.fsdecode(b"\xe9"), 1920, 1080)
    assert os.listdir(parent) == []


@pytest.mark.parametrize("name", ["réseau.kelm", "配管.kelm", "emoji-\U0001f527.kelm"])
def test_valid_unicode_passes_through_unchanged(setup_all, tmp_path, name):
    path = str(tmp_path / name)
    setup_all.saveKelm(setup_all.createPipingKelm(), path)
    assert setup_all.getKelm(str(tmp_path)) == path
    assert setup_all.loadKelm(path) is not None


def test_file_utilities_return_what_the_listing_gives(setup_all, tmp_path):
    (tmp_path / os.fsdecode(b"r\xe9seau.kelm")).write_text("")
    expected = os.path.join(str(tmp_path), os.fsdecode(b"r\xe9seau.kelm"))
    assert setup_all.getKelm(str(tmp_path)) == expected
    assert setup_all.find_first_file(str(tmp_path), ".kelm") == expected
