"""What scripts/valgrind.sh runs under memcheck: every module function on the stand-in
installation, what the main job does (models, a custom command, solves with both solvers in
a sandbox and in place, a project with studies) and the error paths that unwind through
the module (setup guard, missing files, wrong kinds of model, host exceptions raised
through the stand-in's knobs).

    python scripts/valgrind/workload.py [STANDIN]     (default: build/standin)
"""

import logging
import os
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
STANDIN = Path(sys.argv[1] if len(sys.argv) > 1 else REPO / "build" / "standin").resolve()
INSTALLATION = STANDIN / "Tubrix"
SETTINGS = STANDIN / "Settings"

sys.path.append(str(REPO / "tests" / "standin" / "python"))

import valtren_computer as cc
import valtren_computer.valtren_core as core


def expect(kind, function, *args):
    try:
        function(*args)
    except kind:
        return
    sys.exit(f"{function.__name__}{args!r} did not raise {kind.__name__}")


def setup():
    cc._settingsPath_ = str(SETTINGS / "Tubrix.settings")
    cc._dataSourcesPath_ = str(SETTINGS / "DataSources.settings")
    expect(FileNotFoundError, cc.setup_valtren_computer, str(STANDIN / "absent"), cc.ValtrenModule.All)
    assert cc.setup_valtren_computer(str(INSTALLATION), cc.ValtrenModule.All) is True
    # Once only: valgrind 3.19 itself dies of SIGSEGV when Mono creates a second application
    # domain after unloading the first (the lookup runs in one of its own), whatever
    # --smc-check says.
    assert cc.findNameSpaceAndAssembly("ProjectViewModel") == ("Valtren.Tubrix.Project", "Valtren.Tubrix.Project")


def solves(work):
    piping, structure = work / "pipe" / "pipe.kelm", work / "frame" / "frame.kelm"
    for path, kelm in ((piping, cc.createPipingKelm()), (structure, cc.createStructureKelm())):
        path.parent.mkdir()
        cc.saveKelm(kelm, str(path))
    for path, solver, sandbox in ((piping, "Durvan", True), (piping, "Roruz", False), (structure, "Roruz", True)):
        assert cc.solve(str(path), solver, sandbox) is not None, (path, solver)
        cc.disposeSolution()
    kelm = cc.loadKelm(str(piping))
    assert cc.solvePipingModel(kelm, str(piping), "Durvan", str(piping.parent)) is not None
    cc.disposeSolution()
    core._RoruzSolve(kelm, str(piping), str(piping.parent))
    cc.disposeSolution()
    core._DurvanSolve(kelm, str(piping), str(piping.parent))
    cc.disposeSolution()
    expect(OSError, cc.solveStructureModel, kelm, str(piping), str(piping.parent))
    return kelm, piping


def utilities(work, kelm, piping, knobs):
    from System import ArgumentNullException, InvalidOperationException

    assert cc.find_first_file(str(piping.parent), ".kelm") == str(piping)
    copy = cc.copyDirectoryToTemp(str(piping.parent))
    shutil.rmtree(copy)
    assert cc.copyDirectoryToTemp(str(work / "absent")) == ""
    assert cc.inspectClass(kelm, True)
    expect(ArgumentNullException, cc.inspectClass, None, True)
    cc.writeFreFile(kelm, str(piping))
    cc.executeCommand(cc.createCommand("Tag", kelm))
    expect(InvalidOperationException, cc.executeCommand, cc.createCommand("Fail", kelm))
    knobs.ThrowIn = "Model.SaveToFile"
    expect(InvalidOperationException, cc.saveKelm, kelm, str(piping))
    knobs.ThrowIn = "DurvanSolver.ctor"
    expect(InvalidOperationException, core._DurvanSolve, kelm, str(piping), str(piping.parent))
    knobs.Reset()
    knobs.SettingsFile = str(SETTINGS / "Tubrix.settings")
    assert cc.loadKelm(str(work / "absent.kelm")) is None
    expect(FileNotFoundError, cc.getKelm, str(work / "absent"))
    expect(FileNotFoundError, cc.load_dll, "Absent.dll")
    expect(TypeError, cc.FindSolverPaths, {"Families": [{"Name": "RORUZ", "SubFamilies": 5}]})
    expect(KeyError, cc.FindDataProjectPaths, {})
    expect(TypeError, cc.createKelm, "Tubrix")
    core._exePath_ = str(STANDIN / "native")
    cc.load_dll_c("libvaltren_probe.so")
    core._exePath_ = str(INSTALLATION)


def projects(work):
    from Valtren.SDK import ValtrenModule

    folder = cc.addProjectFolder(str(work), "Plant")
    project = cc.addStructureProject(folder, "Unit", "Racks", 1920, 1080)
    assert cc.addPipingStudy(project, "Lines", 1920, 1080).Name == "Lines"
    assert cc.addStudy(project, "Extra", 800, 600, ValtrenModule.Tubrix).Name == "Extra"
    cc.duplicateStudy(project, "Lines", "Lines B")
    cc.removeStudy(project, "Lines")
    assert cc.addProject(folder, "Unit", "Racks", 1920, 1080, ValtrenModule.Framrix) == ""
    cc.removeProject(project)
    os.chdir(work)  # removing the project left the working directory in its folder
    cc.removeProjectFolder(folder)


def refusals():
    core._validSetup_ = False
    for function in (cc.createPipingKelm, cc.createStructureKelm):
        expect(OSError, function)
    expect(OSError, cc.addProjectFolder, "/", "x")
    core._validSetup_ = True
    core._validFramrix_ = False
    expect(OSError, cc.addStructureStudy, "/", "x", 1, 1)
    core._validFramrix_ = True


def main():
    warnings.simplefilter("ignore", DeprecationWarning)  # setDaemon of the structure solve
    # Every record the package logs is made and formatted, so its logging runs too.
    logging.basicConfig(level=logging.DEBUG, stream=sys.stdout)
    setup()
    import clr

    clr.AddReference(str(INSTALLATION / "Extensions" / "StandIn.Control.dll"))
    from StandIn.Control import Knobs

    work = Path(tempfile.mkdtemp(prefix="valgrind-workload-"))
    tempfile.tempdir = str(work / "tmp")
    os.mkdir(tempfile.tempdir)
    try:
        kelm, piping = solves(work)
        utilities(work, kelm, piping, Knobs)
        projects(work)
        refusals()
    finally:
        os.chdir(REPO)
        shutil.rmtree(work, ignore_errors=True)
    print("workload done")


if __name__ == "__main__":
    main()
