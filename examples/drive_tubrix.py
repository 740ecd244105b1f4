"""Drives a Tubrix installation end to end in one session: setup, models, a custom
command, both solvers, a small batch in worker processes, and a project with its studies.

    python examples/drive_tubrix.py INSTALLATION_DIRECTORY [--settings-dir DIR]

On Windows the settings files are Tubrix's own, at their fixed place, and
INSTALLATION_DIRECTORY is for example "C:\\Program Files\\Valtren\\Tubrix 2025.1".
Elsewhere, --settings-dir names the folder holding Tubrix.settings and
DataSources.settings (the stand-in installation keeps them beside its own).
"""

import argparse
import os
import sys

import valtren_computer as cc
from valtren_computer.batch import solve_batch


def show(title, value=""):
    print(f"{title:<28} {value}")


def settings_files(settings_dir):
    if not settings_dir:
        return {}  # Tubrix's own, at their fixed place
    return dict(
        settings=os.path.join(settings_dir, "Tubrix.settings"),
        data_sources=os.path.join(settings_dir, "DataSources.settings"),
    )


def show_setup():
    show("piping edition", cc._validTubrix_)
    show("structure edition", cc._validFramrix_)
    show("Roruz solver", cc._Roruz_)
    show("Durvan solver", cc._Durvan_)
    show("data directory", cc._dataPath_)
    show("projects directory", cc._projectPath_)
    namespace, assembly = cc.findNameSpaceAndAssembly("ProjectViewModel")
    show("ProjectViewModel lives in", f"{namespace} ({assembly})")


def models(tubrix, work):
    piping = tubrix.create_model("piping")
    command = cc.createCommand("AddLayer", piping)
    cc.executeCommand(command)
    piping_file = os.path.join(work, "pipe.kelm")
    tubrix.save_model(piping, piping_file)
    show("saved", ", ".join(sorted(os.listdir(work))))

    found = cc.getKelm(work)
    loaded = tubrix.load_model(found)
    show("found again", found)
    show("loaded layers", [layer.Name for layer in loaded.Layers])
    show("calculation code", type(loaded.CalculationCode).__name__)

    structure_dir = os.path.join(work, "frame")
    os.makedirs(structure_dir)
    structure_file = os.path.join(structure_dir, "frame.kelm")
    tubrix.save_model(tubrix.create_model("structure"), structure_file)
    return piping_file, structure_file


def solve(tubrix, piping_file, structure_file):
    for model_file, solver, sandbox in ((piping_file, "Durvan", True), (structure_file, "Roruz", False)):
        try:
            solution = tubrix.solve(model_file, solver, sandbox=sandbox)
        except cc.SolveError as error:
            sys.exit(str(error))
        where = f"sandbox {cc._tempDirectory_}" if sandbox else "in place"
        show(f"{solver} solution ({where})", "")
        for line in str(solution.Result).splitlines():
            print(f"    {line}")


def batch(work, installation, settings_dir):
    folder = os.path.join(work, "batch")
    paths = []
    for index in range(4):
        model_dir = os.path.join(folder, f"line{index}")  # each model's input file is its folder's
        os.makedirs(model_dir)
        paths.append(os.path.join(model_dir, f"line{index}.kelm"))
        cc.saveKelm(cc.createPipingKelm(), paths[-1])
    # The workers set up in their own processes, with the same files.
    settings = {f"{name}_path": path for name, path in settings_files(settings_dir).items()}
    results = solve_batch(
        paths,
        "Durvan",
        installation=installation,
        output_dir=os.path.join(folder, "results"),
        workers=2,
        progress=False,
        **settings,
    )
    for result in results:
        if not result.ok:
            sys.exit(f"the batch found no solution for {result.model}: {result.reason}")
        kept = ", ".join(os.path.relpath(path, folder) for path in result.output_paths)
        show(f"batch {os.path.basename(result.model)}", f"solved by {result.worker}, kept {kept}")


def projects(tubrix):
    folder = os.path.join(tubrix.projects_directory, "Examples")
    cc.removeProjectFolder(folder)  # what an earlier run left
    folder = cc.addProjectFolder(tubrix.projects_directory, "Examples")
    project = cc.addPipingProject(folder, "Plant1", "Lines", 1920, 1080)
    study = cc.addStructureStudy(project, "Racks", 1920, 1080)
    show("project", project)
    show("added study", study.Name)
    cc.duplicateStudy(project, "Racks", "Racks B")
    cc.removeStudy(project, "Racks")
    with open(os.path.join(project, "Plant1.project"), encoding="utf-8") as project_file:
        show("project file", "")
        for line in project_file.read().splitlines():
            print(f"    {line}")
    cc.removeProject(project)
    show("project removed", not os.path.exists(project))
    cc.removeProjectFolder(folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("installation")
    parser.add_argument("--settings-dir")
    arguments = parser.parse_args()
    # Absolute: the worker processes of the batch, and the host, do not share this
    # process's working directory, which the model and project calls may change.
    installation = os.path.abspath(arguments.installation)
    settings_dir = arguments.settings_dir and os.path.abspath(arguments.settings_dir)

    # Sets up (or raises, saying why); at the end, disposes of the last solution and its sandbox.
    with cc.Session(installation, edition="All", **settings_files(settings_dir)) as tubrix:
        show_setup()
        work = os.path.join(tubrix.data_directory, "example-models")
        cc.removeProjectFolder(work)  # what an earlier run left
        os.makedirs(work)
        piping_file, structure_file = models(tubrix, work)
        solve(tubrix, piping_file, structure_file)
        batch(work, installation, settings_dir)
        projects(tubrix)


if __name__ == "__main__":
    main()
