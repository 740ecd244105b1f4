using System;
using System.Globalization;
using System.IO;
using System.Text;
using System.Threading;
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
    public class DurvanSolver : IDisposable
    {
        public const int SolverMissing = 101;
        public const int InputMissing = 102;

        readonly object gate = new object();
        int disposeCount;
        bool ignoreWarnings;
        int inputLines = -1;

        public DurvanSolver(string solverPath, Model model, string inputFilePath, string thermalFilePath)
        {
            ConstructionCulture = Thread.CurrentThread.CurrentCulture.Name;
            ConstructionThreadId = Thread.CurrentThread.ManagedThreadId;
            HostLog.Call("DurvanSolver.ctor", solverPath, model, inputFilePath, thermalFilePath,
                "culture=" + ConstructionCulture, "thread=" + ConstructionThreadId.ToString(CultureInfo.InvariantCulture));
            if (Knobs.FailSolverConstructor) throw new InvalidOperationException("stand-in: solver constructor told to fail");
            SolverPath = solverPath;
            Model = model;
            InputFilePath = inputFilePath;
            ThermalFilePath = thermalFilePath;
        }

        public string SolverPath { get; private set; }
        public Model Model { get; private set; }
        public string InputFilePath { get; private set; }
        public string ThermalFilePath { get; private set; }

        // CultureInfo.Name of the constructing thread ("" is the invariant culture).
        public string ConstructionCulture { get; private set; }
        public int ConstructionThreadId { get; private set; }

        public bool IgnoreWarnings
        {
            get { return ignoreWarnings; }
            set { HostLog.Call("DurvanSolver.IgnoreWarnings", value); ignoreWarnings = value; }
        }

        public string ResultFilePath { get; private set; }
        public string ResultText { get; private set; }
        public int DisposeCount { get { lock (gate) return disposeCount; } }

        public int Run()
        {
            HostLog.Call("DurvanSolver.Run");
            CheckAlive();
            if (string.IsNullOrEmpty(SolverPath) || !File.Exists(SolverPath)) return SolverMissing;
            if (string.IsNullOrEmpty(InputFilePath) || !File.Exists(InputFilePath)) return InputMissing;
            string[] input = File.ReadAllLines(InputFilePath);
            inputLines = input.Length;
            int status = Knobs.RunStatus;
            string dir = Path.GetDirectoryName(Path.GetFullPath(InputFilePath));
            string output = Path.Combine(dir, Path.GetFileNameWithoutExtension(InputFilePath) + ".durvan.out");
            var sb = new StringBuilder();
            sb.Append("durvan stand-in result\n");
            sb.Append("solver=").Append(SolverPath).Append('\n');
            sb.Append("input=").Append(InputFilePath).Append('\n');
            sb.Append("thermal=").Append(ThermalFilePath ?? "null").Append('\n');
            sb.Append("input-lines=").Append(input.Length.ToString(CultureInfo.InvariantCulture)).Append('\n');
            sb.Append("ignore-warnings=").Append(IgnoreWarnings ? "True" : "False").Append('\n');
            sb.Append("status=").Append(status.ToString(CultureInfo.InvariantCulture)).Append('\n');
            ResultText = sb.ToString();
            File.WriteAllText(output, ResultText, new UTF8Encoding(false));
            ResultFilePath = output;
            return status;
        }

        public object GetAnalysisModel()
        {
            HostLog.Call("DurvanSolver.GetAnalysisModel");
            CheckAlive();
            if (Knobs.NoAnalysisModel) return null;
            return new DurvanAnalysisModel(InputFilePath, inputLines);
        }

        void CheckAlive()
        {
            if (DisposeCount > 0) throw new ObjectDisposedException("DurvanSolver");
        }

        public void Dispose()
        {
            HostLog.Call("DurvanSolver.Dispose");
            lock (gate) disposeCount++;
        }

        public override string ToString() { return "DurvanSolver"; }
    }
}
