from pathlib import Path

import valtren_computer as cc

INSTALLATION = Path(r"C:\Program Files\Valtren\Tubrix 2025.1")
SETTINGS = Path(r"C:\ProgramData\Valtren\Tubrix\Settings")  # where Tubrix keeps its settings files
WORK = Path(r"C:\work")

# Name the two settings files (on Windows these are the defaults), as text.
cc._settingsPath_ = str(SETTINGS / "Tubrix.settings")
cc._dataSourcesPath_ = str(SETTINGS / "DataSources.settings")

# Set up: reads Tubrix's settings files and loads its assemblies. False means the
# directory is not an installation; the check command says why.
if not cc.setup_valtren_computer(str(INSTALLATION), cc.ValtrenModule.Tubrix):
    raise SystemExit(f'{INSTALLATION} does not set up: run python -m valtren_computer check "{INSTALLATION}"')

# A piping model, saved (saveKelm also writes the solver input file beside it) and loaded again.
model_file = WORK / "pipe.kelm"
cc.saveKelm(cc.createPipingKelm(), model_file)
kelm = cc.loadKelm(model_file)
if kelm is None:
    raise SystemExit(f"{model_file} could not be loaded")
print("layers:", [layer.Name for layer in kelm.Layers])

# Solve with Durvan in a sandbox: the model's folder is left as it was.
solution = cc.solve(model_file, "Durvan", True)
if solution is None:
    failure = cc.last_solve_failure()
    print("no solution:", failure)  # why, with the solver and the model
    if failure is not None:
        print("solver status:", failure.status)
else:
    print("solved", model_file)
cc.disposeSolution()  # frees the solution and removes the sandbox
