using StandIn.Control;
using Valtren.Tubrix.Core;

namespace Valtren.Durvan.Core
{
    public class DurvanAnalysisModel
    {
        internal DurvanAnalysisModel(string inputFilePath, int lines)
        {
            InputFilePath = inputFilePath;
            InputLineCount = lines;
        }

        public string InputFilePath { get; private set; }
        public int InputLineCount { get; private set; }
    }

    // Run() statuses of its own: 101 solver file missing, 102 input file
    // missing; otherwise Knobs.RunStatus.
    public class DurvanSolver : StandInSolver
    {
        public const int SolverMissing = SolverMissingStatus;
        public const int InputMissing = InputMissingStatus;

        public DurvanSolver(string solverPath, Model model, string inputFilePath, string thermalFilePath)
            : base("DurvanSolver", "durvan", "input", solverPath, model, inputFilePath, thermalFilePath)
        {
        }

        // Private setter like the other constructor-argument properties: the
        // bridge can set non-public setters, and Run() reads what was set.
        public string InputFilePath { get { return InputPath; } private set { InputPath = value; } }

        public object GetAnalysisModel()
        {
            HostLog.Call("DurvanSolver.GetAnalysisModel");
            CheckAlive();
            if (Knobs.NoAnalysisModel) return null;
            return new DurvanAnalysisModel(InputFilePath, InputLineCount);
        }
    }
}
