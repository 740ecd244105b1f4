import os

import valtren_computer as cc

INSTALLATION = r"C:\Program Files\Valtren\Tubrix 2025.1"
WORK = r"C:\work"

# Set up: reads Tubrix's settings files and loads its assemblies.
if not cc.setup_valtren_computer(INSTALLATION, cc.ValtrenModule.Tubrix):
    raise SystemExit(f"{INSTALLATION} has no Extensions directory: not a Tubrix installation")

# A piping model, saved (saveKelm also writes the solver input file beside it) and loaded again.
model_file = os.path.join(WORK, "pipe.kelm")
cc.saveKelm(cc.createPipingKelm(), model_file)
kelm = cc.loadKelm(model_file)
if kelm is None:
    raise SystemExit(f"{model_file} could not be loaded")

# Solve with Durvan in a sandbox: the model's folder is left as it was.
solution = cc.solve(model_file, "Durvan", True)
failure = cc.last_solve_failure()  # None after a solve that gave a solution
if failure is not None:
    print("no solution:", failure.reason)
    print("solver status:", failure.status)
    if failure.traceback is not None:
        print(failure.traceback)
else:
    print("solved", model_file)
    cc.disposeSolution()  # frees the solution and removes the sandbox
