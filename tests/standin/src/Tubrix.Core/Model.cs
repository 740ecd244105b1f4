using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Globalization;
using System.IO;
using System.Text;
using StandIn.Control;
using Valtren.SDK;

namespace Valtren.Tubrix.Core
{
    public class Layer
    {
        public Layer(string name)
        {
            HostLog.Call("Layer.ctor", name);
            Name = name;
        }

        internal Layer(string name, bool quiet) { Name = name; }

        public string Name { get; private set; }

        public override string ToString() { return "Layer(" + Name + ")"; }
    }

    public class LayerCollection : Collection<Layer>
    {
        bool quiet;

        internal void AddQuietly(Layer layer)
        {
            quiet = true;
            try { Add(layer); } finally { quiet = false; }
        }

        protected override void InsertItem(int index, Layer item)
        {
            if (!quiet) HostLog.Call("LayerCollection.Add", item == null ? null : item.Name);
            if (item == null) throw new ArgumentNullException("item");
            base.InsertItem(index, item);
        }
    }

    public class PipingCode { public string Name { get { return "Piping"; } } }
    public class StructureCode { public string Name { get { return "Structure"; } } }

    // Calculation code of a model whose stored edition is neither Tubrix nor
    // Framrix; EditionName says what was stored.
    public class GenericCode
    {
        internal GenericCode(string edition) { EditionName = edition; }
        public string Name { get { return "Generic"; } }
        public string EditionName { get; private set; }
    }

    public class Model
    {
        internal const string Header = "VALTREN-STANDIN-MODEL 1";

        readonly LayerCollection layers = new LayerCollection();
        readonly List<string> notes = new List<string>();
        string edition;
        object code;

        public Model()
        {
            HostLog.Call("Model.ctor");
        }

        public Model(ValtrenModule edition)
        {
            HostLog.Call("Model.ctor", edition);
            SetEdition(edition.ToString());
        }

        public LayerCollection Layers { get { return layers; } }

        // Free-text notes appended by commands; saved with the model.
        public List<string> Notes { get { return notes; } }

        // "Tubrix", "Framrix", whatever a hand-written file stored, or null.
        public string EditionName { get { return edition; } }

        // File the model was last loaded from or saved to.
        public string FilePath { get; private set; }

        public object CalculationCode { get { return code; } }

        void SetEdition(string e)
        {
            edition = string.IsNullOrEmpty(e) ? null : e;
            if (edition == null) code = null;
            else if (edition == "Tubrix") code = new PipingCode();
            else if (edition == "Framrix") code = new StructureCode();
            else code = new GenericCode(edition);
        }

        public void LoadFromFile(string path)
        {
            HostLog.Call("Model.LoadFromFile", path);
            string newEdition = null;
            var newLayers = new List<string>();
            var newNotes = new List<string>();
            KeyValueFile.Read(path, "model", Header, (key, value) =>
            {
                switch (key)
                {
                    case "edition": newEdition = value; return null;
                    case "layer": newLayers.Add(value); return null;
                    case "note": newNotes.Add(value); return null;
                    default: return KeyValueFile.UnknownKey(key);
                }
            });

            SetEdition(newEdition);
            layers.Clear();
            foreach (var l in newLayers) layers.AddQuietly(new Layer(l, true));
            notes.Clear();
            notes.AddRange(newNotes);
            FilePath = Path.GetFullPath(path);
        }

        public void SaveToFile(string path)
        {
            HostLog.Call("Model.SaveToFile", path);
            if (path == null) throw new ArgumentNullException("path");
            var sb = new StringBuilder();
            sb.Append(Header).Append('\n');
            sb.Append("edition=").Append(edition ?? "").Append('\n');
            foreach (var l in layers) sb.Append("layer=").Append(OneLine(l.Name)).Append('\n');
            foreach (var t in notes) sb.Append("note=").Append(OneLine(t)).Append('\n');
            File.WriteAllText(path, sb.ToString(), new UTF8Encoding(false));
            FilePath = Path.GetFullPath(path);
        }

        static string OneLine(string s)
        {
            return (s ?? "").Replace("\r", " ").Replace("\n", " ");
        }

        // Writes every argument back out so a test can check exactly what the
        // extension passed: one "arg|position|name|.NET type|value" line each,
        // then the model content.
        public void WriteFreFile(string path, object a2, int maxFieldLength, int rotationOption, bool b5,
            bool writeImperial, bool inlineRestraints, bool inlineDLCS, bool inlineINDI, bool b10,
            object a11, object a12)
        {
            HostLog.Call("Model.WriteFreFile", path, a2, maxFieldLength, rotationOption, b5, writeImperial,
                inlineRestraints, inlineDLCS, inlineINDI, b10, a11, a12);
            if (path == null) throw new ArgumentNullException("path");
            var names = new[] { "path", "a2", "maxFieldLength", "rotationOption", "b5", "writeImperial",
                "inlineRestraints", "inlineDLCS", "inlineINDI", "b10", "a11", "a12" };
            var values = new object[] { path, a2, maxFieldLength, rotationOption, b5, writeImperial,
                inlineRestraints, inlineDLCS, inlineINDI, b10, a11, a12 };
            var sb = new StringBuilder();
            sb.Append("VALTREN-STANDIN-FRE 1\n");
            for (int k = 0; k < values.Length; k++)
            {
                object v = values[k];
                sb.Append("arg|").Append((k + 1).ToString(CultureInfo.InvariantCulture))
                  .Append('|').Append(names[k])
                  .Append('|').Append(v == null ? "null" : v.GetType().FullName)
                  .Append('|').Append(OneLine(HostLog.Render(v))).Append('\n');
            }
            sb.Append("model|edition|").Append(edition ?? "null").Append('\n');
            foreach (var l in layers) sb.Append("model|layer|").Append(OneLine(l.Name)).Append('\n');
            foreach (var t in notes) sb.Append("model|note|").Append(OneLine(t)).Append('\n');
            File.WriteAllText(path, sb.ToString(), new UTF8Encoding(false));
        }

        public override string ToString() { return "Model(" + (edition ?? "none") + ")"; }
    }
}
