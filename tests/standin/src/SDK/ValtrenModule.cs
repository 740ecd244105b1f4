namespace Valtren.SDK
{
    public enum ValtrenModule
    {
        Tubrix = 0,
        Framrix = 1,
    }
}
