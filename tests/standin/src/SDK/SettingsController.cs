using System;
using System.Collections.Generic;
using System.IO;
using StandIn.Control;

namespace Valtren.SDK
{
    public class SettingsController
    {
        internal SettingsController() { }

        // Where the settings were looked up by the last call; lets a test see
        // which file was used.
        public string LastSettingsFile { get; private set; }

        // The file is read on every call: tests change it between calls and
        // the extension must see the new value.
        public object GetSettingValue(string family, string setting)
        {
            HostLog.Call("SettingsController.GetSettingValue", family, setting);
            string path = ResolveSettingsFile();
            LastSettingsFile = path;
            object root = MiniJson.Parse(File.ReadAllText(path));

            var families = Member(root, "Families") as List<object>;
            if (families != null)
            {
                foreach (var fam in families)
                {
                    if (!string.Equals(Member(fam, "Name") as string, family, StringComparison.Ordinal)) continue;
                    var subs = Member(fam, "SubFamilies") as List<object>;
                    if (subs == null) break;
                    foreach (var sub in subs)
                    {
                        var settings = Member(sub, "Settings") as List<object>;
                        if (settings == null) continue;
                        foreach (var s in settings)
                        {
                            if (string.Equals(Member(s, "Name") as string, setting, StringComparison.Ordinal))
                                return Member(s, "Value");
                        }
                    }
                    break;
                }
            }
            throw new KeyNotFoundException("no setting '" + setting + "' in family '" + family + "' of " + path);
        }

        static object Member(object node, string name)
        {
            var d = node as Dictionary<string, object>;
            object v;
            return d != null && d.TryGetValue(name, out v) ? v : null;
        }

        static string ResolveSettingsFile()
        {
            string p = Knobs.SettingsFile;
            if (!string.IsNullOrEmpty(p)) return p;
            p = Environment.GetEnvironmentVariable("VALTREN_STANDIN_SETTINGS");
            if (!string.IsNullOrEmpty(p)) return p;
            string ext = Path.GetDirectoryName(typeof(SettingsController).Assembly.Location);
            return Path.GetFullPath(Path.Combine(ext, "..", "..", "Settings", "Tubrix.settings"));
        }
    }
}
