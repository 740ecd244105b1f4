// Models and commands: load, save, find and create Kelm models, write .fre files, run custom commands.
#include "call.hpp"
#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "shared_steps.hpp"

namespace valtren {

VALTREN_FUNCTION(loadKelm, "Load a kelm based on its filename.\nReturn the kelm class if exists. None otherwise.",
                 kelmFilename) {
    if (!m.guard()) return nullptr;
    Truth exists = m.path_exists(kelmFilename);
    if (!exists) return nullptr;
    if (!*exists) return give(none());
    Ref path = m.host_path(kelmFilename, "kelmFilename");
    if (!path) return nullptr;
    if (!m.load_dll(Name::Valtren_SDK_dll) || !m.load_dll(Name::Valtren_Helper_dll) ||
        !m.load_dll(Name::Valtren_Tubrix_Core_dll)) {
        return nullptr;
    }
    Ref Model = m.import_from(Name::Valtren_Tubrix_Core, Name::Model);
    Ref kelm = Model ? m.invoke(Model.ptr()) : Ref();
    if (!kelm) return nullptr;
    bool loaded = false;
    Ref failure;
    if (!m.swallow_exceptions([&] { return static_cast<bool>(m.method(kelm.ptr(), Name::LoadFromFile, path)); },
                              &loaded, &failure)) {
        return nullptr;
    }
    if (loaded) return give(std::move(kelm));
    // The warning names the cause; the host's stack trace is only for those who ask for it.
    Ref cause = error_message(m, failure.ptr());
    if (!cause || !note_load_failure(m, failure.ptr()) ||
        !m.log(Logger::models, 30, "could not load the model %R: %U", path.ptr(), cause.ptr()) ||
        !m.log(Logger::models, 10, "could not load the model %R: %S", path.ptr(), failure.ptr())) {
        return nullptr;
    }
    return give(none());
}

VALTREN_FUNCTION(saveKelm, "Save the kelm with its filename. It will also save a fre file with the same name.", kelm,
                 kelmFilename) {
    if (!m.guard()) return nullptr;
    Truth present = not_equals(kelm, Py_None);
    if (!present) return nullptr;
    if (!*present) return give(none());
    Ref path = m.host_path(kelmFilename, "kelmFilename");
    if (!path || !m.method(kelm, Name::SaveToFile, path)) return nullptr;
    if (!m.call_global(Name::writeFreFile, kelm, kelmFilename)) return nullptr;
    return give(none());
}

VALTREN_FUNCTION(getKelm, "Return the first kelm filename in the directory or empty string if doesn't exist.",
                 directory) {
    if (!m.guard()) return nullptr;
    return give(m.call_global(Name::find_first_file, directory, m.name(Name::dot_kelm)));
}

VALTREN_FUNCTION(createKelm, "For internal use.", module) {
    if (!m.load_dll(Name::Valtren_Helper_dll) || !m.load_dll(Name::Valtren_Tubrix_Core_dll)) return nullptr;
    Ref Model, Layer;
    if (!m.import_from(Name::Valtren_Tubrix_Core, Name::Model, Model, Name::Layer, Layer)) return nullptr;
    if (!m.check_host_argument(module, "module")) return nullptr;
    Ref kelm = m.invoke(Model.ptr(), module);
    if (!kelm) return nullptr;
    Ref layer = m.invoke(Layer.ptr(), m.name(Name::zero));
    if (!layer) return nullptr;
    Ref layers = m.attr(kelm.ptr(), Name::Layers);
    if (!layers || !m.method(layers.ptr(), Name::Add, layer)) return nullptr;
    return give(std::move(kelm));
}

namespace {

PyObject* create_edition_kelm(const Call& m, Name edition) {
    if (!m.guard() || !m.load_dll(Name::Valtren_SDK_dll)) return nullptr;
    Ref ValtrenModule = m.import_from(Name::Valtren_SDK, Name::ValtrenModule);
    Ref member = ValtrenModule ? m.attr(ValtrenModule.ptr(), edition) : Ref();
    if (!member) return nullptr;
    return give(m.call_global(Name::createKelm, member));
}

}  // namespace

VALTREN_FUNCTION(createPipingKelm, "Return an empty piping model with layer 0.") {
    return create_edition_kelm(m, Name::Tubrix);
}

VALTREN_FUNCTION(createStructureKelm, "Return an empty structure model with layer 0.") {
    return create_edition_kelm(m, Name::Framrix);
}

namespace {

Ref setting_value(const Call& m, PyObject* settings, Name family, Name setting) {
    return m.method(settings, Name::GetSettingValue, m.name(family), m.name(setting));
}

// int(settings.GetSettingValue(family, setting)) == 1
Truth flag_setting(const Call& m, PyObject* settings, Name family, Name setting) {
    Ref value = setting_value(m, settings, family, setting);
    Ref number = value ? m.call_global(Name::int_, value) : Ref();
    if (!number) return std::nullopt;
    Ref one = steal(PyLong_FromLong(1));
    if (!one) return std::nullopt;
    return equals(number.ptr(), one.ptr());
}

// The previous input file is moved aside rather than deleted, and put back when the write
// fails, so that a failed write loses nothing. What os.remove could not delete (a
// directory) or a file that cannot be moved stays where it is, for the host to meet.
// `aside` is left empty when nothing was moved.
bool move_aside(const Call& m, PyObject* path, Ref& aside) {
    Truth exists = m.path_exists(path);
    if (!exists) return false;
    if (!*exists) return true;
    Truth directory = truthy(m.os_path(Name::isdir, path));
    if (!directory) return false;
    if (*directory) {
        Truth link = truthy(m.os_path(Name::islink, path));
        if (!link) return false;
        if (!*link) return true;
    }
    return m.swallow_exceptions([&] {
        Ref uuid = m.global(Name::uuid);
        Ref unique = uuid ? m.method(uuid.ptr(), Name::uuid4) : Ref();
        Ref hex = unique ? m.attr(unique.ptr(), Name::hex) : Ref();
        Ref name = hex ? steal(PyUnicode_FromFormat("%S.%U.previous", path, hex.ptr())) : Ref();
        if (!name || !m.os(Name::replace, path, name)) return false;
        aside = std::move(name);
        return true;
    });
}

// Puts the moved file back over whatever was written meanwhile; the error that made the
// write fail is what travels on.
void put_back(const Call& m, const Ref& aside, PyObject* path) {
    if (!aside) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (!m.os(Name::replace, aside, path)) PyErr_WriteUnraisable(aside.ptr());
    PyErr_SetRaisedException(pending);
}

bool discard(const Call& m, const Ref& aside) {
    if (!aside) return true;
    return m.swallow_exceptions([&] { return static_cast<bool>(m.os(Name::remove, aside)); });
}

}  // namespace

VALTREN_FUNCTION(writeFreFile,
                 "Write the fre file corresponding to the kelm in the directory with respect of the settings.", kelm,
                 kelmFilename) {
    if (!m.guard() || !m.load_dll(Name::Valtren_Tubrix_Core_dll)) return nullptr;
    Ref DVLibrary = m.import_from(Name::Valtren_Tubrix_Core, Name::DVLibrary);
    if (!DVLibrary) return nullptr;
    Ref dllPath = m.global(Name::_dllPath_);
    Ref library = dllPath ? m.os_path(Name::join, dllPath, m.name(Name::Valtren_Durvan_lib)) : Ref();
    Truth exists = library ? m.path_exists(library.ptr()) : std::nullopt;
    if (!exists) return nullptr;
    if (!*exists) return m.raise(Name::EnvironmentError, "Invalid setup! Valtren.Durvan.lib not found!");
    if (!m.check_host_text(library.ptr(), "library path (from _dllPath_)")) return nullptr;
    if (!m.method(DVLibrary.ptr(), Name::Initialize, library)) return nullptr;

    Ref studyname = m.stem(kelmFilename);
    Ref directory = studyname ? m.os_path(Name::dirname, kelmFilename) : Ref();
    Ref frefile = directory ? solver_input_file(m, directory.ptr(), studyname.ptr()) : Ref();
    if (!frefile) return nullptr;
    if (!m.check_host_text(frefile.ptr(), "solver input file (from argument 'kelmFilename')")) return nullptr;

    // The settings are read before the previous input file goes: a missing controller or a
    // setting that does not convert then leaves the model with the file it had.
    Ref application = m.global(Name::_Application_);
    Ref settings = application ? m.method(application.ptr(), Name::GetSettingsController) : Ref();
    Truth has_settings = settings ? not_equals(settings.ptr(), Py_None) : std::nullopt;
    if (!has_settings) return nullptr;
    if (!*has_settings) return give(none());
    Ref length_setting = setting_value(m, settings.ptr(), Name::DURVAN, Name::MAX_FIELD_LENGTH);
    Ref maxLength = length_setting ? m.call_global(Name::int_, length_setting) : Ref();
    Ref rotationUnits = maxLength ? setting_value(m, settings.ptr(), Name::DURVAN, Name::ROTATION_UNITS) : Ref();
    if (!rotationUnits) return nullptr;
    long rotation = 0;
    Truth degrees = equals(rotationUnits.ptr(), m.name(Name::Degrees));
    if (!degrees) return nullptr;
    if (*degrees) {
        rotation = 1;
    } else {
        Truth milliradians = equals(rotationUnits.ptr(), m.name(Name::Milliradians));
        if (!milliradians) return nullptr;
        if (*milliradians) rotation = 2;
    }
    Ref rotationOption = steal(PyLong_FromLong(rotation));
    Truth inlineRestraints = flag_setting(m, settings.ptr(), Name::DURVAN, Name::GENERATE_RESTRAINTS_INLINE);
    if (!rotationOption || !inlineRestraints) return nullptr;
    Truth inlineDLCS = flag_setting(m, settings.ptr(), Name::DURVAN, Name::GENERATE_DLCS_INLINE);
    if (!inlineDLCS) return nullptr;
    Truth inlineINDI = flag_setting(m, settings.ptr(), Name::DURVAN, Name::GENERATE_INDI_INLINE);
    if (!inlineINDI) return nullptr;
    Truth writeImperial = flag_setting(m, settings.ptr(), Name::TUBRIX, Name::USE_IMPERIAL_NOTATION);
    if (!writeImperial) return nullptr;

    Ref aside;
    if (!move_aside(m, frefile.ptr(), aside)) return nullptr;
    Ref written = m.method(kelm, Name::WriteFreFile, frefile, Py_None, maxLength, rotationOption, false, *writeImperial,
                           *inlineRestraints, *inlineDLCS, *inlineINDI, false, Py_None, Py_None);
    if (!written) {
        put_back(m, aside, frefile.ptr());
        return nullptr;
    }
    if (!discard(m, aside)) return nullptr;
    return give(none());
}

VALTREN_FUNCTION(createCommand, "Create a custom command based on its name.", commandName, kelm) {
    if (!m.guard() || !m.load_dll(Name::Valtren_Tubrix_Core_dll)) return nullptr;
    Ref CustomCommand = m.import_from(Name::Valtren_Tubrix_Core, Name::CustomCommand);
    if (!CustomCommand) return nullptr;
    if (!m.check_host_argument(commandName, "commandName") || !m.check_host_argument(kelm, "kelm")) return nullptr;
    Ref controller = m.global(Name::_commandController_);
    if (!controller || !m.set_attr(controller.ptr(), Name::model, kelm)) return nullptr;
    Ref command = m.invoke(CustomCommand.ptr(), kelm, commandName);
    if (!command || !m.set_attr(command.ptr(), Name::NeedToReloadModelAfterCommand, Py_False) ||
        !m.set_attr(command.ptr(), Name::NeedToSaveModelAfterCommand, Py_False)) {
        return nullptr;
    }
    return give(std::move(command));
}

VALTREN_FUNCTION(executeCommand, "Execute the custom command on current kelm. You need to save the kelm manually!",
                 command) {
    if (!m.guard() || !m.check_host_argument(command, "command")) return nullptr;
    Ref controller = m.global(Name::_commandController_);
    if (!controller || !m.method(controller.ptr(), Name::AddCommand, command)) return nullptr;
    return give(none());
}

// The functions this unit defines, in the module's order: two tables, as the module
// defines other functions between them.
extern constinit const FunctionTable models_functions =
    function_table<&loadKelm_function, &saveKelm_function, &getKelm_function, &createKelm_function,
                   &createPipingKelm_function, &createStructureKelm_function>;
extern constinit const FunctionTable models_commands =
    function_table<&writeFreFile_function, &createCommand_function, &executeCommand_function>;

}  // namespace valtren
