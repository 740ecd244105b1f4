using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Text;
using StandIn.Control;

namespace Valtren.SDK
{
    public static class ValtrenClassInspector
    {
        // A System.Type is described as itself rather than as RuntimeType, so
        // callers can pass either an instance or a class.
        public static string ExportObjectToJson(object instance, bool indent)
        {
            HostLog.Call("ValtrenClassInspector.ExportObjectToJson", instance, indent);
            if (instance == null) throw new ArgumentNullException("instance");
            Type t = instance as Type ?? instance.GetType();
            const BindingFlags all = BindingFlags.Public | BindingFlags.Instance | BindingFlags.Static;

            var props = t.GetProperties(all)
                .OrderBy(p => p.Name, StringComparer.Ordinal)
                .Select(p => new[] { p.Name, p.PropertyType.ToString() }).ToList();
            var fields = t.GetFields(all)
                .OrderBy(f => f.Name, StringComparer.Ordinal)
                .Select(f => new[] { f.Name, f.FieldType.ToString() }).ToList();
            var methods = t.GetMethods(all).Where(m => !m.IsSpecialName)
                .Select(m => m.Name).Distinct().OrderBy(n => n, StringComparer.Ordinal).ToList();

            string nl = indent ? "\n" : "";
            string i1 = indent ? "  " : "", i2 = indent ? "    " : "";
            string sep = indent ? " " : "";
            var sb = new StringBuilder();
            sb.Append('{').Append(nl);
            sb.Append(i1).Append("\"Type\":").Append(sep).Append(MiniJson.Quote(t.FullName ?? t.Name)).Append(',').Append(nl);
            AppendMembers(sb, "Properties", props, nl, i1, i2, sep);
            sb.Append(',').Append(nl);
            AppendMembers(sb, "Fields", fields, nl, i1, i2, sep);
            sb.Append(',').Append(nl);
            sb.Append(i1).Append("\"Methods\":").Append(sep).Append('[');
            if (methods.Count > 0)
            {
                sb.Append(nl);
                for (int k = 0; k < methods.Count; k++)
                {
                    sb.Append(i2).Append(MiniJson.Quote(methods[k]));
                    if (k + 1 < methods.Count) sb.Append(',');
                    sb.Append(nl);
                }
                sb.Append(i1);
            }
            sb.Append(']').Append(nl).Append('}');
            return sb.ToString();
        }

        static void AppendMembers(StringBuilder sb, string key, List<string[]> items, string nl, string i1, string i2, string sep)
        {
            sb.Append(i1).Append(MiniJson.Quote(key)).Append(':').Append(sep).Append('[');
            if (items.Count == 0) { sb.Append(']'); return; }
            sb.Append(nl);
            for (int k = 0; k < items.Count; k++)
            {
                sb.Append(i2).Append("{\"Name\":").Append(sep).Append(MiniJson.Quote(items[k][0]))
                  .Append(',').Append(sep).Append("\"Type\":").Append(sep).Append(MiniJson.Quote(items[k][1])).Append('}');
                if (k + 1 < items.Count) sb.Append(',');
                sb.Append(nl);
            }
            sb.Append(i1).Append(']');
        }

        // Item1 is the namespace ("" for the global one), Item2 the assembly's
        // simple name (what clr.AddReference accepts). Null when no public type
        // of that simple name is found.
        //
        // The scan runs in a separate AppDomain that is unloaded afterwards:
        // assemblies loaded only for inspection into the caller's domain would
        // shadow the real loads the caller makes next.
        public static Tuple<string, string> FindNamespaceAndAssemblyFromClassName(string directory, string className)
        {
            HostLog.Call("ValtrenClassInspector.FindNamespaceAndAssemblyFromClassName", directory, className);
            if (directory == null) throw new ArgumentNullException("directory");
            if (className == null) throw new ArgumentNullException("className");
            if (!Directory.Exists(directory)) throw new DirectoryNotFoundException(directory);

            var setup = new AppDomainSetup { ApplicationBase = Path.GetFullPath(directory) };
            AppDomain domain = AppDomain.CreateDomain("valtren-inspector-" + Guid.NewGuid().ToString("N"), null, setup);
            try
            {
                var worker = (InspectorWorker)domain.CreateInstanceFromAndUnwrap(
                    typeof(InspectorWorker).Assembly.Location, typeof(InspectorWorker).FullName, false,
                    BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic, null, null, null, null);
                string[] hit = worker.Find(Path.GetFullPath(directory), className);
                return hit == null ? null : Tuple.Create(hit[0], hit[1]);
            }
            finally
            {
                AppDomain.Unload(domain);
            }
        }
    }

    // Lives in the throw-away domain; only strings cross back.
    internal sealed class InspectorWorker : MarshalByRefObject
    {
        public string[] Find(string directory, string className)
        {
            var files = Directory.GetFiles(directory, "*.dll");
            Array.Sort(files, StringComparer.Ordinal);
            foreach (var file in files)
            {
                Type[] types;
                try
                {
                    AssemblyName.GetAssemblyName(file);
                    types = Assembly.LoadFrom(file).GetExportedTypes();
                }
                catch (BadImageFormatException) { continue; }
                catch (FileLoadException) { continue; }
                catch (FileNotFoundException) { continue; }
                catch (ReflectionTypeLoadException e) { types = e.Types.Where(x => x != null).ToArray(); }
                foreach (var t in types)
                {
                    if (t.Name == className)
                        return new[] { t.Namespace ?? "", t.Assembly.GetName().Name };
                }
            }
            return null;
        }
    }
}
