from pathlib import Path

import valtren_computer as cc

INSTALLATION = Path(r"C:\Program Files\Valtren\Tubrix 2025.1")
SETTINGS = Path(r"C:\ProgramData\Valtren\Tubrix\Settings")  # where Tubrix keeps its settings files
WORK = Path(r"C:\work")

# Entering the block sets up: reads Tubrix's settings files and loads its assemblies, or
# raises an exception that says why (and names the check command).
with cc.Session(
    INSTALLATION,
    settings=SETTINGS / "Tubrix.settings",
    data_sources=SETTINGS / "DataSources.settings",
    edition="Tubrix",
) as tubrix:
    # A piping model, saved (with its solver input file beside it) and loaded again.
    model_file = WORK / "pipe.kelm"
    tubrix.save_model(tubrix.create_model("piping"), model_file)
    kelm = tubrix.load_model(model_file)
    print("layers:", [layer.Name for layer in kelm.Layers])

    # Solve with Durvan in a sandbox: the model's folder is left as it was.
    try:
        solution = tubrix.solve(model_file, "Durvan", sandbox=True)
    except cc.SolveError as error:
        print(error)  # why, with the solver and the model
        if error.failure is not None:
            print("solver status:", error.failure.status)
    else:
        print("solved", model_file)
# Leaving the block disposed of the solution and removed the sandbox.
