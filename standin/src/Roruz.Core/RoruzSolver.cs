using System;
using System.Globalization;
using System.IO;
using System.Text;
using System.Threading;
using StandIn.Control;
using Valtren.Tubrix.Core;

namespace Valtren.Roruz.Core
{
    // Run() statuses of its own: 101 solver file missing, 102 model file
    // missing; otherwise Knobs.RunStatus.
    public class RoruzSolver : IDisposable
    {
        public const int SolverMissing = 101;
        public const int InputMissing = 102;

        readonly object gate = new object();
        int disposeCount;
        bool ignoreWarnings;

        public RoruzSolver(string solverPath, Model model, string modelFilePath, string thermalFilePath, bool flag)
        {
            ConstructionCulture = Thread.CurrentThread.CurrentCulture.Name;
            ConstructionThreadId = Thread.CurrentThread.ManagedThreadId;
            HostLog.Call("RoruzSolver.ctor", solverPath, model, modelFilePath, thermalFilePath, flag,
                "culture=" + ConstructionCulture, "thread=" + ConstructionThreadId.ToString(CultureInfo.InvariantCulture));
            if (Knobs.FailSolverConstructor) throw new InvalidOperationException("stand-in: solver constructor told to fail");
            SolverPath = solverPath;
            Model = model;
            ModelFilePath = modelFilePath;
            ThermalFilePath = thermalFilePath;
            Flag = flag;
        }

        public string SolverPath { get; private set; }
        public Model Model { get; private set; }
        public string ModelFilePath { get; private set; }
        public string ThermalFilePath { get; private set; }
        public bool Flag { get; private set; }

        // CultureInfo.Name of the constructing thread ("" is the invariant culture).
        public string ConstructionCulture { get; private set; }
        public int ConstructionThreadId { get; private set; }

        public bool IgnoreWarnings
        {
            get { return ignoreWarnings; }
            set { HostLog.Call("RoruzSolver.IgnoreWarnings", value); ignoreWarnings = value; }
        }

        public bool AnalysisModelBuilt { get; private set; }
        public string ResultFilePath { get; private set; }
        public string ResultText { get; private set; }
        public int DisposeCount { get { lock (gate) return disposeCount; } }

        public int BuildAnalysisModel(bool keepDistantModels)
        {
            HostLog.Call("RoruzSolver.BuildAnalysisModel", keepDistantModels);
            CheckAlive();
            int status = Knobs.BuildStatus;
            AnalysisModelBuilt = status == 0;
            return status;
        }

        public int Run()
        {
            HostLog.Call("RoruzSolver.Run");
            CheckAlive();
            if (string.IsNullOrEmpty(SolverPath) || !File.Exists(SolverPath)) return SolverMissing;
            if (string.IsNullOrEmpty(ModelFilePath) || !File.Exists(ModelFilePath)) return InputMissing;
            string[] input = File.ReadAllLines(ModelFilePath);
            int status = Knobs.RunStatus;
            string dir = Path.GetDirectoryName(Path.GetFullPath(ModelFilePath));
            string output = Path.Combine(dir, Path.GetFileNameWithoutExtension(ModelFilePath) + ".roruz.out");
            var sb = new StringBuilder();
            sb.Append("roruz stand-in result\n");
            sb.Append("solver=").Append(SolverPath).Append('\n');
            sb.Append("model=").Append(ModelFilePath).Append('\n');
            sb.Append("thermal=").Append(ThermalFilePath ?? "null").Append('\n');
            sb.Append("input-lines=").Append(input.Length.ToString(CultureInfo.InvariantCulture)).Append('\n');
            sb.Append("ignore-warnings=").Append(IgnoreWarnings ? "True" : "False").Append('\n');
            sb.Append("status=").Append(status.ToString(CultureInfo.InvariantCulture)).Append('\n');
            ResultText = sb.ToString();
            File.WriteAllText(output, ResultText, new UTF8Encoding(false));
            ResultFilePath = output;
            return status;
        }

        void CheckAlive()
        {
            if (DisposeCount > 0) throw new ObjectDisposedException("RoruzSolver");
        }

        public void Dispose()
        {
            HostLog.Call("RoruzSolver.Dispose");
            lock (gate) disposeCount++;
        }

        public override string ToString() { return "RoruzSolver"; }
    }
}
