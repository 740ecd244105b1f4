using System;
using System.Globalization;
using System.IO;
using System.Runtime.CompilerServices;
using System.Text;
using System.Threading;
using StandIn.Control;

// The solver assemblies derive from StandInSolver; what they share with it
// stays internal so that neither the Python side nor the class inspector sees
// members the real solvers do not have.
[assembly: InternalsVisibleTo("Valtren.Roruz.Core")]
[assembly: InternalsVisibleTo("Valtren.Durvan.Core")]

namespace Valtren.Tubrix.Core
{
    // What RoruzSolver and DurvanSolver have in common: construction on the
    // caller's thread and culture, Run() on one input file, Dispose counting.
    // Every member logs under the derived solver's name ("RoruzSolver.Run").
    public abstract class StandInSolver : IDisposable
    {
        // Run() statuses of its own; otherwise Knobs.RunStatus.
        internal const int SolverMissingStatus = 101;
        internal const int InputMissingStatus = 102;

        readonly object gate = new object();
        readonly string name;        // log and ToString name, e.g. "RoruzSolver"
        readonly string tag;         // "roruz": first word of the result, output extension
        readonly string inputKey;    // key of the input file's line in the result
        int disposeCount;
        bool ignoreWarnings;

        // The constructor entry is logged as
        // name.ctor|solverPath|model|inputFile|thermalFile|extraLogArgs...|culture=..|thread=..
        internal StandInSolver(string name, string tag, string inputKey,
            string solverPath, Model model, string inputFilePath, string thermalFilePath,
            params object[] extraLogArgs)
        {
            this.name = name;
            this.tag = tag;
            this.inputKey = inputKey;
            ConstructionCulture = Thread.CurrentThread.CurrentCulture.Name;
            ConstructionThreadId = Thread.CurrentThread.ManagedThreadId;

            var args = new object[extraLogArgs.Length + 6];
            args[0] = solverPath;
            args[1] = model;
            args[2] = inputFilePath;
            args[3] = thermalFilePath;
            extraLogArgs.CopyTo(args, 4);
            args[args.Length - 2] = "culture=" + ConstructionCulture;
            args[args.Length - 1] = "thread=" + ConstructionThreadId.ToString(CultureInfo.InvariantCulture);
            HostLog.Call(name + ".ctor", args);
            if (Knobs.FailSolverConstructor) throw new InvalidOperationException("stand-in: solver constructor told to fail");

            SolverPath = solverPath;
            Model = model;
            InputPath = inputFilePath;
            ThermalFilePath = thermalFilePath;
            InputLineCount = -1;
        }

        public string SolverPath { get; private set; }
        public Model Model { get; private set; }
        public string ThermalFilePath { get; private set; }

        // CultureInfo.Name of the constructing thread ("" is the invariant culture).
        public string ConstructionCulture { get; private set; }
        public int ConstructionThreadId { get; private set; }

        public bool IgnoreWarnings
        {
            get { return ignoreWarnings; }
            set { HostLog.Call(name + ".IgnoreWarnings", value); ignoreWarnings = value; }
        }

        public string ResultFilePath { get; private set; }
        public string ResultText { get; private set; }
        public int DisposeCount { get { lock (gate) return disposeCount; } }

        // Behind the derived solver's ModelFilePath / InputFilePath.
        internal string InputPath { get; set; }

        // Lines of the input file the last Run() read; -1 before that.
        internal int InputLineCount { get; private set; }

        public int Run()
        {
            HostLog.Call(name + ".Run");
            CheckAlive();
            if (string.IsNullOrEmpty(SolverPath) || !File.Exists(SolverPath)) return SolverMissingStatus;
            if (string.IsNullOrEmpty(InputPath) || !File.Exists(InputPath)) return InputMissingStatus;
            string[] input = File.ReadAllLines(InputPath);
            InputLineCount = input.Length;
            int status = Knobs.RunStatus;
            string dir = Path.GetDirectoryName(Path.GetFullPath(InputPath));
            string output = Path.Combine(dir, Path.GetFileNameWithoutExtension(InputPath) + "." + tag + ".out");
            var sb = new StringBuilder();
            sb.Append(tag).Append(" stand-in result\n");
            sb.Append("solver=").Append(SolverPath).Append('\n');
            sb.Append(inputKey).Append('=').Append(InputPath).Append('\n');
            sb.Append("thermal=").Append(ThermalFilePath ?? "null").Append('\n');
            sb.Append("input-lines=").Append(input.Length.ToString(CultureInfo.InvariantCulture)).Append('\n');
            sb.Append("ignore-warnings=").Append(IgnoreWarnings ? "True" : "False").Append('\n');
            sb.Append("status=").Append(status.ToString(CultureInfo.InvariantCulture)).Append('\n');
            ResultText = sb.ToString();
            File.WriteAllText(output, ResultText, new UTF8Encoding(false));
            ResultFilePath = output;
            return status;
        }

        internal void CheckAlive()
        {
            if (DisposeCount > 0) throw new ObjectDisposedException(name);
        }

        public void Dispose()
        {
            HostLog.Call(name + ".Dispose");
            lock (gate) disposeCount++;
        }

        public override string ToString() { return name; }
    }
}
