// Models and commands: load, save, find and create Kelm models, write .fre files, run custom commands.
#include "call.hpp"
#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "shared_steps.hpp"

namespace valtren {

namespace {

// The warning names the cause; the host's stack trace is only for those who ask for it.
bool report_load_failure(const Call& m, PyObject* path, PyObject* failure) {
    Ref cause = error_message(m, failure);
    if (!cause) return failed;
    if (!note_load_failure(m, failure)) return failed;
    // Two records for one failure: the warning (level 30) carries only the cause's message through
    // %U, while the debug record (level 10) carries the failure object itself through %S, for
    // those who enable debug output on the models logger.
    if (!m.log(Logger::models, 30, "could not load the model %R: %U", path, cause.ptr())) return failed;
    return m.log(Logger::models, 10, "could not load the model %R: %S", path, failure);
}

}  // namespace

VALTREN_FUNCTION(loadKelm, "Load a kelm based on its filename.\nReturn the kelm class if exists. None otherwise.",
                 kelmFilename) {
    if (!m.guard()) return failed;
    // A file that does not exist answers None before any library is loaded or any host path is
    // made; only an error while checking the path fails the call.
    Truth exists = m.path_exists(kelmFilename);
    if (!exists) return failed;
    if (!*exists) return give(none());
    Ref path = m.host_path(kelmFilename, "kelmFilename");
    if (!path) return failed;
    // The three libraries are loaded before Model is imported from the core namespace; the first
    // one that fails stops the call with its error, and the later ones are not tried.
    if (!m.load_dll(Name::Valtren_SDK_dll) || !m.load_dll(Name::Valtren_Helper_dll) ||
        !m.load_dll(Name::Valtren_Tubrix_Core_dll)) {
        return failed;
    }
    Ref Model = m.import_from(Name::Valtren_Tubrix_Core, Name::Model);
    if (!Model) return failed;
    Ref kelm = m.invoke(Model.ptr());
    if (!kelm) return failed;
    bool loaded = false;
    Ref failure;
    // LoadFromFile runs inside swallow_exceptions, which fills `loaded` and `failure`; a load that
    // did not succeed is then reported and answered with None instead of raised, and only a
    // failure of the handling itself returns failed.
    if (!m.swallow_exceptions([&] { return static_cast<bool>(m.method(kelm.ptr(), Name::LoadFromFile, path)); },
                              &loaded, &failure)) {
        return failed;
    }
    if (loaded) return give(std::move(kelm));
    if (!report_load_failure(m, path.ptr(), failure.ptr())) return failed;
    return give(none());
}

VALTREN_FUNCTION(saveKelm, "Save the kelm with its filename. It will also save a fre file with the same name.", kelm,
                 kelmFilename) {
    if (!m.guard()) return failed;
    // A None model is a no-op that answers None: nothing is saved and no input file is written.
    Truth present = not_equals(kelm, Py_None);
    if (!present) return failed;
    if (!*present) return give(none());
    Ref path = m.host_path(kelmFilename, "kelmFilename");
    if (!path) return failed;
    // SaveToFile runs first, so when it fails no input file is written; writeFreFile is reached
    // through the module's global and is given the caller's own filename, not the converted host
    // path.
    if (!m.method(kelm, Name::SaveToFile, path)) return failed;
    if (!m.call_global(Name::writeFreFile, kelm, kelmFilename)) return failed;
    return give(none());
}

VALTREN_FUNCTION(getKelm, "Return the first kelm filename in the directory or empty string if doesn't exist.",
                 directory) {
    if (!m.guard()) return failed;
    // The result of the global find_first_file, or its failure, is handed back unchanged.
    return give(m.call_global(Name::find_first_file, directory, m.name(Name::dot_kelm)));
}

VALTREN_FUNCTION(createKelm, "For internal use.", module) {
    // Unlike the other functions here, there is no guard call; only the helper and core libraries
    // are loaded, not the SDK one.
    if (!m.load_dll(Name::Valtren_Helper_dll) || !m.load_dll(Name::Valtren_Tubrix_Core_dll)) return failed;
    Ref Model, Layer;
    // Model and Layer come from one import; the argument is checked only after both are found.
    if (!m.import_from(Name::Valtren_Tubrix_Core, Name::Model, Model, Name::Layer, Layer)) return failed;
    if (!m.check_host_argument(module, "module")) return failed;
    Ref kelm = m.invoke(Model.ptr(), module);
    if (!kelm) return failed;
    // The single layer is created from the `zero` name and added to kelm.Layers, so the new model
    // starts with exactly one layer.
    Ref layer = m.invoke(Layer.ptr(), m.name(Name::zero));
    if (!layer) return failed;
    Ref layers = m.attr(kelm.ptr(), Name::Layers);
    if (!layers) return failed;
    if (!m.method(layers.ptr(), Name::Add, layer)) return failed;
    return give(std::move(kelm));
}

namespace {

PyObject* create_edition_kelm(const Call& m, Name edition) {
    if (!m.guard() || !m.load_dll(Name::Valtren_SDK_dll)) return failed;
    Ref ValtrenModule = m.import_from(Name::Valtren_SDK, Name::ValtrenModule);
    if (!ValtrenModule) return failed;
    Ref member = m.attr(ValtrenModule.ptr(), edition);
    if (!member) return failed;
    // The enum member goes through the module's global createKelm, so whatever that name holds at
    // call time builds the model.
    return give(m.call_global(Name::createKelm, member));
}

}  // namespace

VALTREN_FUNCTION(createPipingKelm, "Return an empty piping model with layer 0.") {
    // ValtrenModule.Tubrix, the member whose value is 0 in the module's enum.
    return create_edition_kelm(m, Name::Tubrix);
}

VALTREN_FUNCTION(createStructureKelm, "Return an empty structure model with layer 0.") {
    // ValtrenModule.Framrix, the member whose value is 1.
    return create_edition_kelm(m, Name::Framrix);
}

namespace {

// DVLibrary.Initialize(<_dllPath_>/Valtren.Durvan.lib), on every call. A missing library is
// refused before any input file is touched.
bool initialize_durvan_library(const Call& m) {
    Ref DVLibrary = m.import_from(Name::Valtren_Tubrix_Core, Name::DVLibrary);
    if (!DVLibrary) return failed;
    Ref dllPath = m.global(Name::_dllPath_);
    if (!dllPath) return failed;
    // The library path is _dllPath_ joined with the Durvan library name through os.path.join.
    Ref library = m.os_path(Name::join, dllPath, m.name(Name::Valtren_Durvan_lib));
    if (!library) return failed;
    Truth exists = m.path_exists(library.ptr());
    if (!exists) return failed;
    if (!*exists) return m.raise(Name::EnvironmentError, "Invalid setup! Valtren.Durvan.lib not found!");
    // Existence is settled first, so a missing library raises EnvironmentError even when its path
    // would not pass the host text check.
    if (!m.check_host_text(library.ptr(), "library path (from _dllPath_)")) return failed;
    return static_cast<bool>(m.method(DVLibrary.ptr(), Name::Initialize, library));
}

// The solver input file of the model saved as `kelmFilename`, in the model's directory.
Ref input_file_of(const Call& m, PyObject* kelmFilename) {
    // The stem and the directory of the model file are combined by solver_input_file; for a model
    // at C:\p\a.kelm that is the stem a in the directory C:\p.
    Ref studyname = m.stem(kelmFilename);
    if (!studyname) return failed;
    Ref directory = m.os_path(Name::dirname, kelmFilename);
    if (!directory) return failed;
    Ref frefile = solver_input_file(m, directory.ptr(), studyname.ptr());
    if (!frefile) return failed;
    if (!m.check_host_text(frefile.ptr(), "solver input file (from argument 'kelmFilename')")) return failed;
    return frefile;
}

// _Application_.GetSettingsController(): None when the host has no settings.
Ref settings_controller(const Call& m) {
    Ref application = m.global(Name::_Application_);
    if (!application) return failed;
    // The controller is returned as it comes, None included; writeFreFile is the one that turns
    // None into "write nothing".
    return m.method(application.ptr(), Name::GetSettingsController);
}

Ref setting_value(const Call& m, PyObject* settings, Name family, Name setting) {
    return m.method(settings, Name::GetSettingValue, m.name(family), m.name(setting));
}

// int(settings.GetSettingValue(family, setting)) == 1
bool flag_setting(const Call& m, PyObject* settings, Name family, Name setting, bool& flag) {
    Ref value = setting_value(m, settings, family, setting);
    if (!value) return failed;
    // The value passes through int() first, so a setting of 1 or of the text "1" sets the flag, 2
    // or "0" clears it, and a value int() cannot convert fails the whole read.
    Ref number = m.call_global(Name::int_, value);
    if (!number) return failed;
    Ref one = steal(PyLong_FromLong(1));
    if (!one) return failed;
    Truth is_one = equals(number.ptr(), one.ptr());
    if (!is_one) return failed;
    flag = *is_one;
    return true;
}

// "Degrees" is option 1, "Milliradians" 2, any other value 0.
Ref rotation_option(const Call& m, PyObject* rotationUnits) {
    // Any value that matches neither name keeps the default 0; for example "Radians" gives option
    // 0.
    long rotation = 0;
    Truth degrees = equals(rotationUnits, m.name(Name::Degrees));
    if (!degrees) return failed;
    if (*degrees) {
        rotation = 1;
    } else {
        Truth milliradians = equals(rotationUnits, m.name(Name::Milliradians));
        if (!milliradians) return failed;
        if (*milliradians) rotation = 2;
    }
    return steal(PyLong_FromLong(rotation));
}

// The output options WriteFreFile takes from the settings.
struct FreOptions {
    // int() of the MAX_FIELD_LENGTH setting; the rotation option is a Python int from
    // rotation_option.
    Ref maxLength;
    Ref rotationOption;
    // The flags stay false until read_fre_options sets them, one at a time.
    bool inlineRestraints = false;
    bool inlineDLCS = false;
    bool inlineINDI = false;
    bool writeImperial = false;
};

// Settings are read in a fixed order, and the first one that fails stops the read, leaving the
// later fields at their defaults; the caller then writes nothing.
bool read_fre_options(const Call& m, PyObject* settings, FreOptions& options) {
    Ref length_setting = setting_value(m, settings, Name::DURVAN, Name::MAX_FIELD_LENGTH);
    if (!length_setting) return failed;
    options.maxLength = m.call_global(Name::int_, length_setting);
    if (!options.maxLength) return failed;
    Ref rotationUnits = setting_value(m, settings, Name::DURVAN, Name::ROTATION_UNITS);
    if (!rotationUnits) return failed;
    options.rotationOption = rotation_option(m, rotationUnits.ptr());
    if (!options.rotationOption) return failed;
    if (!flag_setting(m, settings, Name::DURVAN, Name::GENERATE_RESTRAINTS_INLINE, options.inlineRestraints)) {
        return failed;
    }
    if (!flag_setting(m, settings, Name::DURVAN, Name::GENERATE_DLCS_INLINE, options.inlineDLCS)) return failed;
    if (!flag_setting(m, settings, Name::DURVAN, Name::GENERATE_INDI_INLINE, options.inlineINDI)) return failed;
    return flag_setting(m, settings, Name::TUBRIX, Name::USE_IMPERIAL_NOTATION, options.writeImperial);
}

// `<path>.<uuid4 hex>.previous`: beside the file, where os.replace can move it.
Ref aside_name(const Call& m, PyObject* path) {
    Ref uuid = m.global(Name::uuid);
    if (!uuid) return failed;
    Ref unique = m.method(uuid.ptr(), Name::uuid4);
    if (!unique) return failed;
    Ref hex = m.attr(unique.ptr(), Name::hex);
    if (!hex) return failed;
    // The uuid4 hex is 32 hex digits, so a.fre becomes a.fre.<32 digits>.previous, in the same
    // directory as the file.
    return steal(PyUnicode_FromFormat("%S.%U.previous", path, hex.ptr()));
}

// The previous input file is moved aside rather than deleted, and put back when the write
// fails, so that a failed write loses nothing. What os.remove could not delete (a
// directory) or a file that cannot be moved stays where it is, for the host to meet.
// `aside` is left empty when nothing was moved.
bool move_aside(const Call& m, PyObject* path, Ref& aside) {
    Truth exists = m.path_exists(path);
    if (!exists) return failed;
    // No file means nothing to move: `aside` stays empty and the write goes ahead.
    if (!*exists) return true;
    Truth directory = truthy(m.os_path(Name::isdir, path));
    if (!directory) return failed;
    // A real directory is left in place, but a link to a directory is moved like a file, since
    // os.replace renames the link itself.
    if (*directory) {
        Truth link = truthy(m.os_path(Name::islink, path));
        if (!link) return failed;
        if (!*link) return true;
    }
    return m.swallow_exceptions([&]() -> bool {
        Ref name = aside_name(m, path);
        if (!name) return failed;
        if (!m.os(Name::replace, path, name)) return failed;
        // `aside` is set only after os.replace succeeds, so any failure inside this block, which
        // swallow_exceptions absorbs, leaves it empty and the write then goes over the file where
        // it is.
        aside = std::move(name);
        return true;
    });
}

// Puts the moved file back over whatever was written meanwhile; the error that made the
// write fail is what travels on.
void put_back(const Call& m, const Ref& aside, PyObject* path) {
    if (!aside) return;
    // ErrorInFlight keeps the write's exception pending while os.replace runs; a replace that
    // fails is reported as unraisable instead of taking that exception's place.
    ErrorInFlight pending;
    if (!m.os(Name::replace, aside, path)) PyErr_WriteUnraisable(aside.ptr());
}

bool discard(const Call& m, const Ref& aside) {
    if (!aside) return true;
    // A copy that cannot be removed is absorbed and left on disk; the write still counts as done.
    return m.swallow_exceptions([&] { return static_cast<bool>(m.os(Name::remove, aside)); });
}

// kelm.WriteFreFile over the previous input file, which comes back when the write fails.
bool write_over(const Call& m, PyObject* kelm, PyObject* frefile, const FreOptions& options) {
    Ref aside;
    if (!move_aside(m, frefile, aside)) return failed;
    // The arguments go positionally: the file, None, length, rotation, false, the imperial flag,
    // the three inline flags, false and two Nones, so their order has to match what WriteFreFile
    // takes.
    Ref written = m.method(kelm, Name::WriteFreFile, frefile, Py_None, options.maxLength, options.rotationOption, false,
                           options.writeImperial, options.inlineRestraints, options.inlineDLCS, options.inlineINDI,
                           false, Py_None, Py_None);
    if (!written) {
        put_back(m, aside, frefile);
        return failed;
    }
    return discard(m, aside);
}

}  // namespace

VALTREN_FUNCTION(writeFreFile,
                 "Write the fre file corresponding to the kelm in the directory with respect of the settings.", kelm,
                 kelmFilename) {
    // The Durvan library is initialised again on every call, before the input file path is worked
    // out.
    if (!m.guard() || !m.load_dll(Name::Valtren_Tubrix_Core_dll)) return failed;
    if (!initialize_durvan_library(m)) return failed;
    Ref frefile = input_file_of(m, kelmFilename);
    if (!frefile) return failed;
    // The settings are read before the previous input file goes: a missing controller or a
    // setting that does not convert then leaves the model with the file it had.
    Ref settings = settings_controller(m);
    if (!settings) return failed;
    Truth has_settings = not_equals(settings.ptr(), Py_None);
    if (!has_settings) return failed;
    // Without a settings controller the call answers None and leaves any previous input file
    // untouched.
    if (!*has_settings) return give(none());
    FreOptions options;
    if (!read_fre_options(m, settings.ptr(), options)) return failed;
    if (!write_over(m, kelm, frefile.ptr(), options)) return failed;
    return give(none());
}

VALTREN_FUNCTION(createCommand, "Create a custom command based on its name.", commandName, kelm) {
    if (!m.guard() || !m.load_dll(Name::Valtren_Tubrix_Core_dll)) return failed;
    Ref CustomCommand = m.import_from(Name::Valtren_Tubrix_Core, Name::CustomCommand);
    if (!CustomCommand) return failed;
    if (!m.check_host_argument(commandName, "commandName") || !m.check_host_argument(kelm, "kelm")) return failed;
    Ref controller = m.global(Name::_commandController_);
    if (!controller) return failed;
    // The controller's model is set to kelm before the command is built, and it stays set even if
    // building the command then fails.
    if (!m.set_attr(controller.ptr(), Name::model, kelm)) return failed;
    // CustomCommand takes the model first and then the name, which is the reverse of this
    // function's parameters.
    Ref command = m.invoke(CustomCommand.ptr(), kelm, commandName);
    if (!command) return failed;
    // Both flags are cleared, so running the command neither reloads nor saves the model, as
    // executeCommand's docstring warns.
    if (!m.set_attr(command.ptr(), Name::NeedToReloadModelAfterCommand, Py_False)) return failed;
    if (!m.set_attr(command.ptr(), Name::NeedToSaveModelAfterCommand, Py_False)) return failed;
    return give(std::move(command));
}

VALTREN_FUNCTION(executeCommand, "Execute the custom command on current kelm. You need to save the kelm manually!",
                 command) {
    if (!m.guard() || !m.check_host_argument(command, "command")) return failed;
    Ref controller = m.global(Name::_commandController_);
    if (!controller) return failed;
    // The command is only handed to the controller's AddCommand; this function neither saves nor
    // reloads the model.
    if (!m.method(controller.ptr(), Name::AddCommand, command)) return failed;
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
