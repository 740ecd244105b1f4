namespace Valtren.Helper
{
    // Present only so the helper assembly has something to load and find.
    public static class HelperInfo
    {
        public static string Origin { get { return "stand-in"; } }
    }
}
