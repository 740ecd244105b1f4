using StandIn.Control;
using Valtren.Tubrix.Core;

namespace Valtren.Roruz.Core
{
    // Run() statuses of its own: 101 solver file missing, 102 model file
    // missing; otherwise Knobs.RunStatus.
    public class RoruzSolver : StandInSolver
    {
        public const int SolverMissing = SolverMissingStatus;
        public const int InputMissing = InputMissingStatus;

        public RoruzSolver(string solverPath, Model model, string modelFilePath, string thermalFilePath, bool flag)
            : base("RoruzSolver", "roruz", "model", solverPath, model, modelFilePath, thermalFilePath, flag)
        {
            Flag = flag;
        }

        // Private setter like the other constructor-argument properties: the
        // bridge can set non-public setters, and Run() reads what was set.
        public string ModelFilePath { get { return InputPath; } private set { InputPath = value; } }
        public bool Flag { get; private set; }

        public bool AnalysisModelBuilt { get; private set; }

        public int BuildAnalysisModel(bool keepDistantModels)
        {
            HostLog.Call("RoruzSolver.BuildAnalysisModel", keepDistantModels);
            CheckAlive();
            int status = Knobs.BuildStatus;
            AnalysisModelBuilt = status == 0;
            return status;
        }
    }
}
