using System;
using System.IO;
using System.Runtime.CompilerServices;
using System.Text;

// The model and project files share one layout and one reader.
[assembly: InternalsVisibleTo("Valtren.Tubrix.Core")]
[assembly: InternalsVisibleTo("Valtren.Tubrix.Project")]

namespace Valtren.SDK
{
    // Takes one key=value line; returns null when the line is good, else what
    // is wrong with it (e.g. UnknownKey(key)).
    internal delegate string KeyValueReader(string key, string value);

    // A stand-in text file: a header line, then key=value lines in order; blank
    // lines are skipped. Lines go to the reader one by one, so the first bad
    // line in the file is the one reported, as "<path>:<line>: <what>".
    internal static class KeyValueFile
    {
        // kind names the file in messages: "model" -> "not a model file".
        internal static void Read(string path, string kind, string header, KeyValueReader take)
        {
            if (path == null) throw new ArgumentNullException("path");
            if (Directory.Exists(path)) throw new InvalidDataException(path + " is a directory, not a " + kind + " file");
            if (!File.Exists(path)) throw new FileNotFoundException("no " + kind + " file at " + path, path);
            string[] lines = File.ReadAllLines(path, Encoding.UTF8);
            if (lines.Length == 0 || lines[0].TrimEnd() != header)
                throw new InvalidDataException(path + " is not a " + kind + " file (bad header)");

            for (int n = 1; n < lines.Length; n++)
            {
                string line = lines[n];
                if (line.Trim().Length == 0) continue;
                int eq = line.IndexOf('=');
                string error = eq < 0 ? "expected key=value" : take(line.Substring(0, eq), line.Substring(eq + 1));
                if (error != null) throw new InvalidDataException(path + ":" + (n + 1) + ": " + error);
            }
        }

        internal static string UnknownKey(string key)
        {
            return "unknown key '" + key + "'";
        }
    }
}
