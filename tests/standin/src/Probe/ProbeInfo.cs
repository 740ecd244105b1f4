namespace Valtren.Probe
{
    // Built twice, once per directory, so a test can tell which copy the
    // bridge loaded.
    public static class ProbeInfo
    {
#if PROBE_ROOT
        public static string Origin => "root";
#else
        public static string Origin => "extensions";
#endif
    }
}
