using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Text;
using System.Windows;
using StandIn.Control;
using Valtren.SDK;

namespace Valtren.Tubrix.Project
{
    public class StudyModel
    {
        internal StudyModel(string name, ValtrenModule edition, double x, double y)
        {
            Name = name; Edition = edition; X = x; Y = y;
        }

        public string Name { get; internal set; }
        public ValtrenModule Edition { get; private set; }
        public double X { get; private set; }
        public double Y { get; private set; }

        public override string ToString() { return "StudyModel(" + Name + ")"; }
    }

    // All studies live in the one project file, rewritten after every change
    // so another ProjectViewModel loading it sees the change at once.
    public class ProjectViewModel
    {
        internal const string Header = "VALTREN-STANDIN-PROJECT 1";

        readonly List<StudyModel> studies = new List<StudyModel>();
        string current;
        string template;

        public ProjectViewModel(object parent)
        {
            HostLog.Call("ProjectViewModel.ctor", parent);
            Parent = parent;
        }

        public object Parent { get; private set; }
        public string ProjectFilePath { get; private set; }
        public string[] StudyNames { get { return studies.Select(s => s.Name).ToArray(); } }

        static string Pos(Point p)
        {
            return p.X.ToString("R", CultureInfo.InvariantCulture) + "," + p.Y.ToString("R", CultureInfo.InvariantCulture);
        }

        public void CreateNewProject(string directory, Point position, string template, string studyName, ValtrenModule edition)
        {
            HostLog.Call("ProjectViewModel.CreateNewProject", directory, Pos(position), template, studyName, edition);
            if (directory == null) throw new ArgumentNullException("directory");
            if (!Directory.Exists(directory)) throw new DirectoryNotFoundException(directory);
            CheckName(studyName);
            string stem = Path.GetFileNameWithoutExtension(directory.TrimEnd('/', '\\'));
            if (string.IsNullOrEmpty(stem)) throw new ArgumentException("cannot name a project after " + directory, "directory");
            string file = Path.Combine(Path.GetFullPath(directory), stem + ".project");
            if (File.Exists(file)) throw new IOException("project already exists: " + file);

            studies.Clear();
            studies.Add(new StudyModel(studyName, edition, position.X, position.Y));
            current = studyName;
            this.template = template;
            ProjectFilePath = file;
            Save();
        }

        public void LoadFromFile(string path)
        {
            HostLog.Call("ProjectViewModel.LoadFromFile", path);
            var loaded = new List<StudyModel>();
            string cur = null, tmpl = null;
            KeyValueFile.Read(path, "project", Header, (key, value) =>
            {
                switch (key)
                {
                    case "template": tmpl = value.Length == 0 ? null : value; return null;
                    case "current": cur = value.Length == 0 ? null : value; return null;
                    case "study":
                        string[] f = value.Split(new[] { '|' }, 4);
                        ValtrenModule ed;
                        double x, y;
                        if (f.Length != 4 || !Enum.TryParse(f[0], out ed)
                            || !double.TryParse(f[1], NumberStyles.Float, CultureInfo.InvariantCulture, out x)
                            || !double.TryParse(f[2], NumberStyles.Float, CultureInfo.InvariantCulture, out y))
                            return "bad study line";
                        loaded.Add(new StudyModel(f[3], ed, x, y));
                        return null;
                    default: return KeyValueFile.UnknownKey(key);
                }
            });
            studies.Clear();
            studies.AddRange(loaded);
            current = cur;
            template = tmpl;
            ProjectFilePath = Path.GetFullPath(path);
        }

        public StudyModel GetStudy(string name)
        {
            HostLog.Call("ProjectViewModel.GetStudy", name);
            return Find(name);
        }

        // Does not change the current study.
        public void AddEmptyStudy(Point position, ValtrenModule edition, string name)
        {
            HostLog.Call("ProjectViewModel.AddEmptyStudy", Pos(position), edition, name);
            RequireProject();
            CheckName(name);
            if (Find(name) != null) throw new ArgumentException("a study named '" + name + "' already exists", "name");
            studies.Add(new StudyModel(name, edition, position.X, position.Y));
            if (current == null) current = name;
            Save();
        }

        public void SetCurrentStudy(string name)
        {
            HostLog.Call("ProjectViewModel.SetCurrentStudy", name);
            RequireProject();
            if (Find(name) == null) throw new ArgumentException("no study named '" + name + "'", "name");
            current = name;
            Save();
        }

        // The first remaining study becomes current (none if the project is empty).
        public void DeleteCurrentStudy()
        {
            HostLog.Call("ProjectViewModel.DeleteCurrentStudy");
            RequireProject();
            StudyModel s = Find(current);
            if (s == null) throw new InvalidOperationException("no current study to delete");
            studies.Remove(s);
            current = studies.Count > 0 ? studies[0].Name : null;
            Save();
        }

        // The copy is named "<name> - Copy", then "<name> - Copy (2)", "(3)"...
        // and becomes the current study.
        public void DuplicateCurrentStudy()
        {
            HostLog.Call("ProjectViewModel.DuplicateCurrentStudy");
            RequireProject();
            StudyModel s = Find(current);
            if (s == null) throw new InvalidOperationException("no current study to duplicate");
            string copy = s.Name + " - Copy";
            for (int k = 2; Find(copy) != null; k++)
                copy = s.Name + " - Copy (" + k.ToString(CultureInfo.InvariantCulture) + ")";
            studies.Add(new StudyModel(copy, s.Edition, s.X, s.Y));
            current = copy;
            Save();
        }

        public string GetCurrentStudyName()
        {
            HostLog.Call("ProjectViewModel.GetCurrentStudyName");
            return current;
        }

        // False, and nothing changes, when the name is empty or taken by
        // another study.
        public bool RenameCurrentStudy(string name)
        {
            HostLog.Call("ProjectViewModel.RenameCurrentStudy", name);
            RequireProject();
            StudyModel s = Find(current);
            if (s == null) throw new InvalidOperationException("no current study to rename");
            if (string.IsNullOrEmpty(name) || name.IndexOf('\n') >= 0 || name.IndexOf('\r') >= 0) return false;
            if (name == s.Name) return true;
            if (Find(name) != null) return false;
            s.Name = name;
            current = name;
            Save();
            return true;
        }

        StudyModel Find(string name)
        {
            return name == null ? null : studies.FirstOrDefault(s => s.Name == name);
        }

        void RequireProject()
        {
            if (ProjectFilePath == null) throw new InvalidOperationException("no project created or loaded");
        }

        static void CheckName(string name)
        {
            if (string.IsNullOrEmpty(name) || name.IndexOf('\n') >= 0 || name.IndexOf('\r') >= 0)
                throw new ArgumentException("bad study name", "name");
        }

        void Save()
        {
            var sb = new StringBuilder();
            sb.Append(Header).Append('\n');
            sb.Append("template=").Append((template ?? "").Replace('\n', ' ').Replace('\r', ' ')).Append('\n');
            sb.Append("current=").Append(current ?? "").Append('\n');
            foreach (var s in studies)
            {
                sb.Append("study=").Append(s.Edition.ToString())
                  .Append('|').Append(s.X.ToString("R", CultureInfo.InvariantCulture))
                  .Append('|').Append(s.Y.ToString("R", CultureInfo.InvariantCulture))
                  .Append('|').Append(s.Name).Append('\n');
            }
            File.WriteAllText(ProjectFilePath, sb.ToString(), new UTF8Encoding(false));
        }
    }
}
