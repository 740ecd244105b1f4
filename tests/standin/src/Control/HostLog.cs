using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace StandIn.Control
{
    // Ordered record of every host call the stand-in receives. Tests read it
    // to see what the extension asked the host to do, in which order, with
    // which arguments. One entry per call: "Type.Member|arg|arg|...".
    public static class HostLog
    {
        static readonly object Gate = new object();
        static readonly List<string> Log = new List<string>();

        public static void Record(string entry)
        {
            lock (Gate) { Log.Add(entry ?? "null"); }
        }

        public static string[] Entries()
        {
            lock (Gate) { return Log.ToArray(); }
        }

        public static void Clear()
        {
            lock (Gate) { Log.Clear(); }
        }

        // Used by every host member: records the call, then throws if a test
        // asked (Knobs.ThrowIn) for this member to fail. Recording first keeps
        // the failed attempt visible in the log.
        public static void Call(string member, params object[] args)
        {
            var sb = new StringBuilder(member);
            if (args != null)
            {
                foreach (var a in args)
                {
                    sb.Append('|');
                    sb.Append(Render(a));
                }
            }
            Record(sb.ToString());
            string target = Knobs.ThrowIn;
            if (target != null && string.Equals(target, member, StringComparison.Ordinal))
                throw new InvalidOperationException("stand-in: " + member + " was told to fail (Knobs.ThrowIn)");
        }

        // Fixed rendering so that log entries do not depend on the thread's
        // culture, which the extension is expected to change around solver calls.
        public static string Render(object value)
        {
            if (value == null) return "null";
            if (value is bool) return (bool)value ? "True" : "False";
            if (value is string) return (string)value;
            if (value is double) return ((double)value).ToString("R", CultureInfo.InvariantCulture);
            if (value is float) return ((float)value).ToString("R", CultureInfo.InvariantCulture);
            var f = value as IFormattable;
            if (f != null) return f.ToString(null, CultureInfo.InvariantCulture);
            return value.ToString();
        }
    }
}
