// Models and commands: loading, saving, finding and creating Kelm models, writing their
// solver input file, and running the host's custom commands.
#include "valtren_core.hpp"

namespace valtren {

py::object loadKelm(const Call& m) {
    const py::object& kelmFilename = m.arg("kelmFilename");
    m.guard();
    if (!m.path_exists(kelmFilename)) return py::none();
    m.check_host_argument("kelmFilename");
    m.call("load_dll", "Valtren.SDK.dll");
    m.call("load_dll", "Valtren.Helper.dll");
    m.call("load_dll", "Valtren.Tubrix.Core.dll");
    py::object Model = m.import_from("Valtren.Tubrix.Core", "Model");
    py::object kelm = Model();
    if (!swallow_exceptions([&] { kelm.attr("LoadFromFile")(kelmFilename); })) return py::none();
    return kelm;
}

py::object saveKelm(const Call& m) {
    const py::object& kelm = m.arg("kelm");
    const py::object& kelmFilename = m.arg("kelmFilename");
    m.guard();
    if (!not_equals(kelm, py::none())) return py::none();
    m.check_host_argument("kelmFilename");
    kelm.attr("SaveToFile")(kelmFilename);
    m.call("writeFreFile", kelm, kelmFilename);
    return py::none();
}

py::object getKelm(const Call& m) {
    m.guard();
    return m.call("find_first_file", m.arg("directory"), ".kelm");
}

py::object createKelm(const Call& m) {
    m.call("load_dll", "Valtren.Helper.dll");
    m.call("load_dll", "Valtren.Tubrix.Core.dll");
    py::object Model = m.import_from("Valtren.Tubrix.Core", "Model");
    py::object Layer = m.import_from("Valtren.Tubrix.Core", "Layer");
    m.check_host_argument("module");
    py::object kelm = Model(m.arg("module"));
    py::object layer = Layer("0");
    kelm.attr("Layers").attr("Add")(layer);
    return kelm;
}

namespace {

py::object create_edition_kelm(const Call& m, const char* edition) {
    m.guard();
    m.call("load_dll", "Valtren.SDK.dll");
    py::object ValtrenModule = m.import_from("Valtren.SDK", "ValtrenModule");
    return m.call("createKelm", ValtrenModule.attr(edition));
}

// An existing file moved aside under a unique name in its own directory, so the path is
// free for a new one. Unless discarded, it is put back when the scope ends (over whatever
// was written there meanwhile). What os.remove could not delete (a directory) or a file
// that cannot be moved stays where it is, for the host to meet.
class PreviousFile {
public:
    PreviousFile(const Call& m, py::object path) : m_(m), path_(std::move(path)) {
        if (!m_.path_exists(path_)) return;
        if (truthy(m_.os_path("isdir")(path_)) && !truthy(m_.os_path("islink")(path_))) return;
        swallow_exceptions([&] {
            py::object aside = concat(path_, py::str(".{}.previous").format(m_.global("uuid").attr("uuid4")().attr("hex")));
            m_.global("os").attr("replace")(path_, aside);
            aside_ = aside;
        });
    }
    ~PreviousFile() {
        if (!aside_) return;
        // Runs while an exception may be propagating: the restore must not throw.
        try {
            m_.global("os").attr("replace")(aside_, path_);
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable(aside_);
        } catch (...) {
        }
    }
    // The write succeeded: the previous file goes.
    void discard() {
        if (!aside_) return;
        py::object aside = std::move(aside_);
        swallow_exceptions([&] { m_.global("os").attr("remove")(aside); });
    }
    PreviousFile(const PreviousFile&) = delete;
    PreviousFile& operator=(const PreviousFile&) = delete;

private:
    const Call& m_;
    py::object path_;
    py::object aside_;
};

// Reads a numeric flag setting: int(value) == 1.
bool flag_setting(const py::object& settings, const char* family, const char* setting) {
    py::object value = settings.attr("GetSettingValue")(family, setting);
    return equals(py::int_(value), py::int_(1));
}

}  // namespace

py::object solver_input_file(const Call& m, const py::object& directory, const py::object& studyname) {
    py::object frefile = m.os_path("join")(directory, concat(studyname, py::str(".fre")));
    if (m.path_exists(frefile)) return frefile;
    return m.os_path("join")(directory, "conception.fre");
}

py::object createPipingKelm(const Call& m) {
    return create_edition_kelm(m, "Tubrix");
}

py::object createStructureKelm(const Call& m) {
    return create_edition_kelm(m, "Framrix");
}

py::object writeFreFile(const Call& m) {
    const py::object& kelm = m.arg("kelm");
    const py::object& kelmFilename = m.arg("kelmFilename");
    m.guard();
    m.call("load_dll", "Valtren.Tubrix.Core.dll");
    py::object DVLibrary = m.import_from("Valtren.Tubrix.Core", "DVLibrary");
    py::object library = m.os_path("join")(m.global("_dllPath_"), "Valtren.Durvan.lib");
    if (!m.path_exists(library)) raise(PyExc_OSError, "Invalid setup! Valtren.Durvan.lib not found!");
    m.check_host_text(library, "library path (from _dllPath_)");
    DVLibrary.attr("Initialize")(library);

    py::object studyname = m.stem(kelmFilename);
    py::object frefile = solver_input_file(m, m.os_path("dirname")(kelmFilename), studyname);
    m.check_host_text(frefile, "solver input file (from argument 'kelmFilename')");

    // The settings are read before the previous input file goes: a missing controller or a
    // setting that does not convert then leaves the model with the file it had.
    py::object settings = m.global("_Application_").attr("GetSettingsController")();
    if (!not_equals(settings, py::none())) return py::none();
    py::object maxLength = py::int_(settings.attr("GetSettingValue")("DURVAN", "MAX FIELD LENGTH"));
    py::object rotationUnits = settings.attr("GetSettingValue")("DURVAN", "ROTATION UNITS");
    int rotationOption = 0;
    if (equals(rotationUnits, py::str("Degrees"))) {
        rotationOption = 1;
    } else if (equals(rotationUnits, py::str("Milliradians"))) {
        rotationOption = 2;
    }
    bool inlineRestraints = flag_setting(settings, "DURVAN", "GENERATE RESTRAINTS INLINE");
    bool inlineDLCS = flag_setting(settings, "DURVAN", "GENERATE DLCS INLINE");
    bool inlineINDI = flag_setting(settings, "DURVAN", "GENERATE INDI INLINE");
    bool writeImperial = flag_setting(settings, "TUBRIX", "USE IMPERIAL NOTATION");

    // The previous input file is moved aside rather than deleted, and put back when the
    // write fails, so that a failed write loses nothing.
    PreviousFile previous(m, frefile);
    kelm.attr("WriteFreFile")(frefile, py::none(), maxLength, rotationOption, false, writeImperial, inlineRestraints,
                              inlineDLCS, inlineINDI, false, py::none(), py::none());
    previous.discard();
    return py::none();
}

py::object createCommand(const Call& m) {
    const py::object& commandName = m.arg("commandName");
    const py::object& kelm = m.arg("kelm");
    m.guard();
    m.call("load_dll", "Valtren.Tubrix.Core.dll");
    py::object CustomCommand = m.import_from("Valtren.Tubrix.Core", "CustomCommand");
    m.check_host_argument("commandName");
    m.check_host_argument("kelm");
    m.global("_commandController_").attr("model") = kelm;
    py::object command = CustomCommand(kelm, commandName);
    command.attr("NeedToReloadModelAfterCommand") = false;
    command.attr("NeedToSaveModelAfterCommand") = false;
    return command;
}

py::object executeCommand(const Call& m) {
    m.guard();
    m.check_host_argument("command");
    m.global("_commandController_").attr("AddCommand")(m.arg("command"));
    return py::none();
}

}  // namespace valtren
