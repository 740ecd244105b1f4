using System.IO;
using StandIn.Control;

namespace Valtren.Tubrix.Core
{
    public static class DVLibrary
    {
        static readonly object Gate = new object();
        static string lastPath;
        static int initializeCount;

        public static string LastPath { get { lock (Gate) return lastPath; } }
        public static int InitializeCount { get { lock (Gate) return initializeCount; } }

        // The library file must exist, as a real native library load would need.
        public static void Initialize(string path)
        {
            HostLog.Call("DVLibrary.Initialize", path);
            lock (Gate)
            {
                lastPath = path;
                initializeCount++;
            }
            if (path == null || !File.Exists(path))
                throw new FileNotFoundException("solver library not found: " + (path ?? "null"), path);
        }
    }
}
