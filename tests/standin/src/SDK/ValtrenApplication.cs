using StandIn.Control;

namespace Valtren.SDK
{
    public class ValtrenApplication
    {
        public ValtrenApplication()
        {
            HostLog.Call("ValtrenApplication.ctor");
        }

        public SettingsController GetSettingsController()
        {
            HostLog.Call("ValtrenApplication.GetSettingsController");
            if (Knobs.NoSettingsController) return null;
            return new SettingsController();
        }
    }
}
