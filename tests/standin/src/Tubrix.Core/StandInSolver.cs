using System;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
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

        // Notes of the solved model that steer one Run(), so that a batch can hold
        // a model that fails or takes its process down while the others run
        // normally: "stand-in:status=<n>" returns n, "stand-in:kill-process" ends
        // the process the way a crashing solver would, without any cleanup, and
        // "stand-in:run-ms=<n>" computes for n ms in place of Knobs.RunMilliseconds
        // (a run that outlasts a batch's time limit).
        internal const string StatusNote = "stand-in:status=";
        internal const string KillNote = "stand-in:kill-process";
        internal const string RunNote = "stand-in:run-ms=";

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
            int milliseconds = Knobs.RunMilliseconds;
            foreach (string note in Notes(input))
            {
                int noted;
                if (note == KillNote) Process.GetCurrentProcess().Kill();
                else if (note.StartsWith(StatusNote, StringComparison.Ordinal) &&
                         int.TryParse(note.Substring(StatusNote.Length), NumberStyles.Integer,
                                      CultureInfo.InvariantCulture, out noted))
                    status = noted;
                else if (note.StartsWith(RunNote, StringComparison.Ordinal) &&
                         int.TryParse(note.Substring(RunNote.Length), NumberStyles.Integer,
                                      CultureInfo.InvariantCulture, out noted))
                    milliseconds = noted;
            }
            Compute(milliseconds);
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

        // The model's notes as the input file holds them: "note=<text>" in a model
        // file (Roruz), "model|note|<text>" in a solver input file (Durvan).
        static System.Collections.Generic.IEnumerable<string> Notes(string[] input)
        {
            foreach (string line in input)
            {
                if (line.StartsWith("note=", StringComparison.Ordinal)) yield return line.Substring(5);
                else if (line.StartsWith("model|note|", StringComparison.Ordinal)) yield return line.Substring(11);
            }
        }

        // Spends processor time on the running thread rather than waiting for the
        // clock: a real solver computes, so runs that share a core take longer.
        static void Compute(int milliseconds)
        {
            if (milliseconds <= 0) return;
            double start = ThreadMilliseconds();
            double x = 1.0;
            while (ThreadMilliseconds() - start < milliseconds)
            {
                for (int i = 0; i < 20000; i++) x = x * 1.0000001 + 1e-9;
            }
            GC.KeepAlive(x);
        }

        [StructLayout(LayoutKind.Sequential)]
        struct Timespec
        {
            public long Seconds;
            public long Nanoseconds;
        }

        const int ThreadCpuClock = 3;   // CLOCK_THREAD_CPUTIME_ID

        [DllImport("libc", EntryPoint = "clock_gettime")]
        static extern int ClockGetTime(int clock, out Timespec time);

        static double ThreadMilliseconds()
        {
            Timespec time;
            if (ClockGetTime(ThreadCpuClock, out time) != 0)
                throw new InvalidOperationException("stand-in: clock_gettime failed");
            return time.Seconds * 1000.0 + time.Nanoseconds / 1e6;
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
