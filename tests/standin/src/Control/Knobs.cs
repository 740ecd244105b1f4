using System;

namespace StandIn.Control
{
    // Switches that let a test put the stand-in host into the situations the
    // extension has to cope with. Reset() returns every one to its default.
    public static class Knobs
    {
        static readonly object Gate = new object();
        static int runStatus, buildStatus, runMilliseconds = MillisecondsFromEnvironment();
        static bool noAnalysisModel, noSettingsController, failSolverConstructor;
        static string settingsFile, throwIn;

        // Status returned by RoruzSolver.Run / DurvanSolver.Run when their own
        // checks pass.
        public static int RunStatus { get { lock (Gate) return runStatus; } set { lock (Gate) runStatus = value; } }

        // Processor time Run() of either solver spends before it writes its result.
        // Worker processes never see a value set here in their parent, so the
        // default comes from the environment, which they inherit. A model's note
        // "stand-in:run-ms=<n>" sets it for that model's run alone (StandInSolver).
        public static int RunMilliseconds { get { lock (Gate) return runMilliseconds; } set { lock (Gate) runMilliseconds = value; } }

        public const string RunMillisecondsVariable = "VALTREN_STANDIN_RUN_MS";

        // Status returned by RoruzSolver.BuildAnalysisModel.
        public static int BuildStatus { get { lock (Gate) return buildStatus; } set { lock (Gate) buildStatus = value; } }

        // DurvanSolver.GetAnalysisModel returns null.
        public static bool NoAnalysisModel { get { lock (Gate) return noAnalysisModel; } set { lock (Gate) noAnalysisModel = value; } }

        // ValtrenApplication.GetSettingsController returns null.
        public static bool NoSettingsController { get { lock (Gate) return noSettingsController; } set { lock (Gate) noSettingsController = value; } }

        // Both solver constructors throw InvalidOperationException.
        public static bool FailSolverConstructor { get { lock (Gate) return failSolverConstructor; } set { lock (Gate) failSolverConstructor = value; } }

        // Settings file read by SettingsController; null means the usual lookup.
        public static string SettingsFile { get { lock (Gate) return settingsFile; } set { lock (Gate) settingsFile = value; } }

        // Log name of a host member ("Model.SaveToFile", "RoruzSolver.ctor")
        // that throws InvalidOperationException right after logging its call.
        public static string ThrowIn { get { lock (Gate) return throwIn; } set { lock (Gate) throwIn = value; } }

        public static void Reset()
        {
            lock (Gate)
            {
                runStatus = 0;
                buildStatus = 0;
                runMilliseconds = MillisecondsFromEnvironment();
                noAnalysisModel = false;
                noSettingsController = false;
                failSolverConstructor = false;
                settingsFile = null;
                throwIn = null;
            }
        }

        static int MillisecondsFromEnvironment()
        {
            int value;
            string text = Environment.GetEnvironmentVariable(RunMillisecondsVariable);
            return int.TryParse(text, System.Globalization.NumberStyles.Integer,
                                System.Globalization.CultureInfo.InvariantCulture, out value) && value > 0 ? value : 0;
        }
    }
}
