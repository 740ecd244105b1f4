using System;
using System.Globalization;
using StandIn.Control;
using Valtren.SDK;

namespace Valtren.Tubrix.Core
{
    // Known command names:
    //   "AddLayer"     adds a layer named "Layer<N>", N = layer count after adding
    //   "Tag"          appends the note "Tag"
    //   "Tag:<text>"   appends the note "<text>"
    //   "Fail"         throws InvalidOperationException (a command that fails inside the host)
    public class CustomCommand
    {
        public CustomCommand(Model model, string name)
        {
            HostLog.Call("CustomCommand.ctor", model, name);
            Model = model;
            Name = name;
            NeedToReloadModelAfterCommand = true;
            NeedToSaveModelAfterCommand = true;
        }

        public Model Model { get; private set; }
        public string Name { get; private set; }
        public bool NeedToReloadModelAfterCommand { get; set; }
        public bool NeedToSaveModelAfterCommand { get; set; }

        internal void Apply(Model target)
        {
            string n = Name ?? "";
            if (n == "AddLayer")
            {
                target.Layers.AddQuietly(new Layer("Layer" + (target.Layers.Count + 1).ToString(CultureInfo.InvariantCulture), true));
            }
            else if (n == "Tag")
            {
                target.Notes.Add("Tag");
            }
            else if (n.StartsWith("Tag:", StringComparison.Ordinal))
            {
                target.Notes.Add(n.Substring(4));
            }
            else if (n == "Fail")
            {
                throw new InvalidOperationException("command 'Fail' failed");
            }
            else
            {
                throw new ArgumentException("unknown command '" + n + "'", "command");
            }
        }

        public override string ToString() { return "CustomCommand(" + Name + ")"; }
    }

    public class CommandController
    {
        // Lower-case public field: the host exposes the current model this way.
        public Model model;

        public CommandController()
        {
            HostLog.Call("CommandController.ctor");
        }

        public ValtrenApplication Application { get; private set; }

        public void SetApplication(ValtrenApplication app)
        {
            HostLog.Call("CommandController.SetApplication", app);
            Application = app;
        }

        // Runs on the controller's own model, not the one the command was
        // built with; then honours the command's save/reload flags against
        // the file that model was last loaded from or saved to.
        public bool AddCommand(CustomCommand command)
        {
            HostLog.Call("CommandController.AddCommand", command,
                command == null ? null : (object)command.NeedToSaveModelAfterCommand,
                command == null ? null : (object)command.NeedToReloadModelAfterCommand);
            if (command == null) throw new ArgumentNullException("command");
            Model target = model;
            if (target == null) throw new InvalidOperationException("CommandController has no model");
            command.Apply(target);
            if (command.NeedToSaveModelAfterCommand || command.NeedToReloadModelAfterCommand)
            {
                if (target.FilePath == null)
                    throw new InvalidOperationException("model was never loaded or saved; nowhere to save/reload it");
                if (command.NeedToSaveModelAfterCommand) target.SaveToFile(target.FilePath);
                if (command.NeedToReloadModelAfterCommand) target.LoadFromFile(target.FilePath);
            }
            return true;
        }
    }
}
