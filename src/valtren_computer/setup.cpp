// The setup area: binding to an installation, loading libraries, and the settings lookup.
#include "call.hpp"
#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "shared_steps.hpp"

#include <cstring>

namespace valtren {

namespace {

// A FIFO would block the open (and a device be read without end): only a regular file is
// read. A directory still fails in open() as it always has.
bool require_regular_file(const Call& m, PyObject* path) {
    Truth exists = m.path_exists(path);
    if (!exists) return failed;
    if (!*exists) return true;
    Truth directory = truthy(m.os_path(Name::isdir, path));
    if (!directory) return failed;
    if (*directory) return true;
    Truth file = truthy(m.os_path(Name::isfile, path));
    if (!file) return failed;
    if (*file) return true;
    Ref message = format("The settings file '%S' is not a regular file.", path);
    if (!message) return failed;
    return m.raise(Name::EnvironmentError, message.ptr());
}

// `json.load(file)`
Ref parse_json(const Call& m, const Ref& file) {
    Ref json = m.global(Name::json);
    if (!json) return failed;
    return m.method(json.ptr(), Name::load, file);
}

// `with open(path, "r", encoding="utf-8") as file: return json.load(file)`
Ref read_json(const Call& m, PyObject* path) {
    if (!require_regular_file(m, path)) return failed;
    Ref open = m.global(Name::open);
    if (!open) return failed;
    Ref keywords = tuple({m.name(Name::encoding)});
    if (!keywords) return failed;
    PyObject* arguments[] = {path, m.name(Name::read_mode), m.name(Name::utf_8)};
    Ref file = m.invoke_with_keywords(open.ptr(), arguments, 3, keywords.ptr());
    if (!file) return failed;
    Ref result = parse_json(m, file);
    if (!result) {
        // The file is closed on the way out, and the parse error is what travels on.
        ErrorInFlight pending;
        if (!m.method(file.ptr(), Name::close)) PyErr_Clear();
        return failed;
    }
    if (!m.method(file.ptr(), Name::close)) return failed;
    return result;
}

// Unpacks an iterable into exactly two values, as `a, b = value` does.
bool unpack_two(PyObject* value, Ref& first, Ref& second) {
    Ref iterator = steal(PyObject_GetIter(value));
    if (!iterator) return failed;
    Ref items[3];
    int count = 0;
    for (; count < 3; ++count) {
        items[count] = steal(PyIter_Next(iterator.ptr()));
        if (!items[count]) break;
    }
    if (PyErr_Occurred()) return failed;
    if (count > 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return failed;
    }
    if (count < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", count);
        return failed;
    }
    first = std::move(items[0]);
    second = std::move(items[1]);
    return true;
}

// ---- The steps of the setup ----------------------------------------------------------------

// Every text and number crosses the bridge in the en-US culture, whatever the machine's.
bool use_english_culture(const Call& m) {
    Ref clr = m.global(Name::clr);
    if (!clr) return failed;
    if (!m.method(clr.ptr(), Name::AddReference, m.name(Name::mscorlib))) return failed;
    Ref CultureInfo = m.import_from(Name::System_Globalization, Name::CultureInfo);
    if (!CultureInfo) return failed;
    Ref culture = m.invoke(CultureInfo.ptr(), m.name(Name::en_US));
    if (!culture) return failed;
    if (!m.set_global(Name::_CultureInfo_, culture.ptr())) return failed;
    return use_module_culture(m);
}

Failed missing_directory(const Call& m, PyObject* directory) {
    Ref message = format("The directory '%U' does not exist.", directory);
    if (!message) return failed;
    return m.raise(Name::FileNotFoundError, message.ptr());
}

bool require_installation(const Call& m, PyObject* directory) {
    Truth exists = m.path_exists(directory);
    if (!exists) return failed;
    if (*exists) return true;
    Ref shown = text(directory);
    if (!shown) return failed;
    return missing_directory(m, shown.ptr());
}

bool require_settings_files(const Call& m) {
    for (Name settings_file : {Name::_settingsPath_, Name::_dataSourcesPath_}) {
        Ref path = m.global(settings_file);
        if (!path) return failed;
        Truth exists = m.path_exists(path.ptr());
        if (!exists) return failed;
        if (*exists) continue;
        Ref shown = concat(m.name(Name::empty), path.ptr());  // the global must be text, as "..." + it
        if (!shown) return failed;
        return missing_directory(m, shown.ptr());
    }
    return true;
}

// Records the installation directory and its Extensions directory; returns the former.
Ref record_installation_paths(const Call& m, PyObject* directory) {
    // Every assembly path is built from it: refuse it before any state is changed.
    if (!m.check_host_argument(directory, "tubrix_installation_directory")) return failed;
    // Absolute, so that a relative directory still names the installation after a later
    // change of the working directory (removeProjectFolder makes one), and for the bridge.
    Ref installation = m.os_path(Name::abspath, directory);
    if (!installation) return failed;
    if (!m.set_global(Name::_exePath_, installation.ptr())) return failed;
    Ref dllPath = m.os_path(Name::join, installation, m.name(Name::Extensions));
    if (!dllPath) return failed;
    if (!m.set_global(Name::_dllPath_, dllPath.ptr())) return failed;
    return installation;
}

// `first, second = finder(read_json(path))`, the finder called through the module's globals.
bool find_in_json_file(const Call& m, PyObject* path, Name finder, Ref& first, Ref& second) {
    Ref content = read_json(m, path);
    if (!content) return failed;
    Ref found = m.call_global(finder, content);
    if (!found) return failed;
    return unpack_two(found.ptr(), first, second);
}

bool record_solver_paths(const Call& m, PyObject* settingsPath) {
    Ref roruz, durvan;
    if (!find_in_json_file(m, settingsPath, Name::FindSolverPaths, roruz, durvan)) return failed;
    if (!m.set_global(Name::_Roruz_, roruz.ptr())) return failed;
    if (!m.set_global(Name::_Durvan_, durvan.ptr())) return failed;
    return m.log(Logger::setup, 10, "solver paths: Roruz %R, Durvan %R", roruz.ptr(), durvan.ptr());
}

bool record_data_project_paths(const Call& m) {
    Ref dataSourcesPath = m.global(Name::_dataSourcesPath_);
    if (!dataSourcesPath) return failed;
    Ref data, projects;
    if (!find_in_json_file(m, dataSourcesPath.ptr(), Name::FindDataProjectPaths, data, projects)) return failed;
    if (!m.set_global(Name::_dataPath_, data.ptr())) return failed;
    if (!m.set_global(Name::_projectPath_, projects.ptr())) return failed;
    return m.log(Logger::setup, 10, "data directory %R, projects directory %R", data.ptr(), projects.ptr());
}

// `global_name = type_()` for `from namespace_ import type_`, once its assembly is loaded.
bool make_host_object(const Call& m, Name assembly, Name namespace_, Name type_, Name global_name) {
    if (!m.load_dll(assembly)) return failed;
    Ref type = m.import_from(namespace_, type_);
    if (!type) return failed;
    Ref object = m.invoke(type.ptr());
    if (!object) return failed;
    return m.set_global(global_name, object.ptr());
}

// `_commandController_.SetApplication(_Application_)`
bool connect_controller(const Call& m) {
    Ref commandController = m.global(Name::_commandController_);
    if (!commandController) return failed;
    Ref application = m.global(Name::_Application_);
    if (!application) return failed;
    return static_cast<bool>(m.method(commandController.ptr(), Name::SetApplication, application));
}

// valtrenModule.value == -1 or valtrenModule.value == edition
Truth edition_matches(const Call& m, PyObject* valtrenModule, long edition) {
    for (long accepted : {-1L, edition}) {
        Ref value = m.attr(valtrenModule, Name::value);
        if (!value) return failed;
        Ref number = steal(PyLong_FromLong(accepted));
        if (!number) return failed;
        Truth matches = equals(value.ptr(), number.ptr());
        if (!matches || *matches) return matches;
    }
    return false;
}

bool record_editions(const Call& m, PyObject* valtrenModule) {
    Truth tubrix = edition_matches(m, valtrenModule, 0);
    if (!tubrix) return failed;
    if (!m.set_global(Name::_validTubrix_, *tubrix ? Py_True : Py_False)) return failed;
    Truth framrix = edition_matches(m, valtrenModule, 1);
    if (!framrix) return failed;
    return m.set_global(Name::_validFramrix_, *framrix ? Py_True : Py_False);
}

// Loads the SDK and core assemblies, makes the application and its command controller,
// and sets the edition flags.
bool bind_host(const Call& m, PyObject* valtrenModule) {
    return make_host_object(m, Name::Valtren_SDK_dll, Name::Valtren_SDK, Name::ValtrenApplication,
                            Name::_Application_) &&
           make_host_object(m, Name::Valtren_Tubrix_Core_dll, Name::Valtren_Tubrix_Core, Name::CommandController,
                            Name::_commandController_) &&
           connect_controller(m) && record_editions(m, valtrenModule);
}

// Without an Extensions directory the setup stays not valid (and says so in the log);
// with one, it is valid once the host is bound.
bool bind_assemblies(const Call& m, PyObject* valtrenModule) {
    if (!m.set_global(Name::_validSetup_, Py_False)) return failed;
    Ref extensions = m.global(Name::_dllPath_);
    if (!extensions) return failed;
    Truth has_extensions = m.path_exists(extensions.ptr());
    if (!has_extensions) return failed;
    if (!*has_extensions) {
        return m.log(Logger::setup, 30, "no assembly directory %R: the setup is not valid", extensions.ptr());
    }
    if (!m.set_global(Name::_validSetup_, Py_True)) return failed;
    if (bind_host(m, valtrenModule)) return true;
    // A setup that failed from here on is no setup: the guard refuses calls again.
    ErrorInFlight pending;
    if (!m.set_global(Name::_validSetup_, Py_False)) PyErr_WriteUnraisable(nullptr);
    return failed;
}

}  // namespace

bool use_module_culture(const Call& m) {
    Ref Thread = m.import_from(Name::System_Threading, Name::Thread);
    if (!Thread) return failed;
    for (Name which : {Name::CurrentCulture, Name::CurrentUICulture}) {
        Ref current = m.attr(Thread.ptr(), Name::CurrentThread);
        if (!current) return failed;
        Ref culture = m.global(Name::_CultureInfo_);
        if (!culture) return failed;
        if (!m.set_attr(current.ptr(), which, culture.ptr())) return failed;
    }
    return true;
}

VALTREN_FUNCTION(setup_valtren_computer,
                 "Setup the Valtren Computer by defining its installation's directory and the module to use.\n"
                 "Example : \n"
                 "\n"
                 "   import valtren_computer as cc\n"
                 "   valid = cc.setup_valtren_computer(\"C:\\Program Files\\Valtren\\Tubrix 20XX.Y\", "
                 "cc.ValtrenModule.Tubrix)\n"
                 "\n"
                 "valtrenModule can be:\n"
                 "- cc.ValtrenModule.All\n"
                 "- cc.ValtrenModule.Tubrix\n"
                 "- cc.ValtrenModule.Framrix",
                 tubrix_installation_directory, valtrenModule) {
    if (!use_english_culture(m)) return failed;
    if (!require_installation(m, tubrix_installation_directory)) return failed;
    if (!require_settings_files(m)) return failed;
    Ref installation = record_installation_paths(m, tubrix_installation_directory);
    if (!installation) return failed;
    Ref settingsPath = m.global(Name::_settingsPath_);
    if (!settingsPath) return failed;
    Ref dataSourcesPath = m.global(Name::_dataSourcesPath_);
    if (!dataSourcesPath) return failed;
    if (!m.log(Logger::setup, 10, "setup on installation %R, settings %R, data sources %R", installation.ptr(),
               settingsPath.ptr(), dataSourcesPath.ptr())) {
        return failed;
    }
    if (!record_solver_paths(m, settingsPath.ptr())) return failed;
    if (!record_data_project_paths(m)) return failed;
    if (!bind_assemblies(m, valtrenModule)) return failed;
    return give(m.global(Name::_validSetup_));
}

namespace {

// The full path of `dllname`: in the Extensions directory, else in the installation directory.
Ref find_library(const Call& m, PyObject* dllname) {
    for (Name directory : {Name::_dllPath_, Name::_exePath_}) {
        Ref base = m.global(directory);
        if (!base) return failed;
        Ref path = m.os_path(Name::join, base, dllname);
        if (!path) return failed;
        Truth exists = m.path_exists(path.ptr());
        if (!exists) return failed;
        if (*exists) return path;
    }
    // "DLL '" + dllname + "' not found.": a name that is no str fails as that sum does.
    Ref opening = steal(PyUnicode_FromString("DLL '"));
    if (!opening) return failed;
    Ref closing = steal(PyUnicode_FromString("' not found."));
    if (!closing) return failed;
    Ref message = concat(opening.ptr(), dllname, closing.ptr());
    if (!message) return failed;
    return m.raise(Name::FileNotFoundError, message.ptr());
}

// `_dlls_.append(dllname)` and the line that reports it.
bool record_loaded(const Call& m, PyObject* dllname) {
    Ref dlls = m.global(Name::_dlls_);
    if (!dlls) return failed;
    if (!m.method(dlls.ptr(), Name::append, dllname)) return failed;
    Ref shown = text(dllname);
    if (!shown) return failed;
    Ref line = format("%U loaded", shown.ptr());
    if (!line) return failed;
    return m.print(line);
}

// Finds `dllname`, hands the full path to `load`, records the name and reports it: each
// name once per process.
template <class Load>
PyObject* load_library(const Call& m, PyObject* dllname, Load&& load) {
    if (!m.guard()) return failed;
    Ref dlls = m.global(Name::_dlls_);
    if (!dlls) return failed;
    Truth loaded = contains(dlls.ptr(), dllname);
    if (!loaded) return failed;
    if (*loaded) return give(none());
    Ref path = find_library(m, dllname);
    if (!path) return failed;
    if (!load(path)) return failed;
    if (!record_loaded(m, dllname)) return failed;
    return give(none());
}

}  // namespace

VALTREN_FUNCTION(load_dll, "Load a .NET DLL from assembly name.", dllname) {
    return load_library(m, dllname, [&](const Ref& path) -> bool {
        if (!m.check_host_argument(dllname, "dllname")) return failed;
        if (!m.check_host_text(path.ptr(), "library path (from _dllPath_ or _exePath_)")) return failed;
        // Absolute: the bridge resolves a relative path against its own base, not the
        // working directory.
        Ref absolute = m.os_path(Name::abspath, path);
        if (!absolute) return failed;
        Ref clr = m.global(Name::clr);
        if (!clr) return failed;
        if (!m.method(clr.ptr(), Name::AddReference, absolute)) return failed;
        return m.log(Logger::setup, 10, "loaded %R from %R", dllname, absolute.ptr());
    });
}

VALTREN_FUNCTION(load_dll_c, "Load a C++ DLL from name.\nFor internal use only.", dllname) {
    return load_library(m, dllname, [&](const Ref& path) -> bool {
        Ref ctypes = m.global(Name::ctypes);
        if (!ctypes) return failed;
        return static_cast<bool>(m.method(ctypes.ptr(), Name::CDLL, path));
    });
}

namespace {

// The plain walk reads exact dicts, lists and strs, as json.load gives them, and both
// solvers in one pass. Anything else (another type, a missing key) makes it give up
// without an error, and the literal walks below run from the start. It holds what it
// reads: a key's __eq__ in a dict lookup may empty the very list being walked.

// object[key] when `object` is an exact dict; empty when it is not, when the key is absent,
// or after an error (PyErr_Occurred tells which).
Ref plain_member(const Call& m, PyObject* object, Name key) {
    PyObject* value = nullptr;
    if (PyDict_CheckExact(object) && PyDict_GetItemRef(object, m.name(key), &value) < 0) return failed;
    return steal(value);
}

Ref plain_list(const Call& m, PyObject* object, Name key) {
    Ref list = plain_member(m, object, key);
    if (!list || !PyList_CheckExact(list.ptr())) return {};
    return list;
}

Ref plain_name(const Call& m, PyObject* object) {
    Ref name = plain_member(m, object, Name::Name);
    if (!name || !PyUnicode_CheckExact(name.ptr())) return {};
    return name;
}

// Where the plain walk meets a shape it does not read: false, or empty after an error.
Truth not_plain() {
    if (PyErr_Occurred()) return failed;
    return false;
}

// Exact strs: most names differ from the wanted one in length, which settles it.
bool same_text(PyObject* text, PyObject* wanted) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    return text == wanted ||
           (length == PyUnicode_GET_LENGTH(wanted) && PyUnicode_KIND(text) == PyUnicode_KIND(wanted) &&
            std::memcmp(PyUnicode_DATA(text), PyUnicode_DATA(wanted),
                        static_cast<std::size_t>(length) * PyUnicode_KIND(text)) == 0);
}

// The last "Value" of setting `setting_name` in the sub-families "PATH" of `family`, into
// `value` (left alone when there is none).
Truth read_plain_path_setting(const Call& m, PyObject* family, PyObject* setting_name, Ref& value) {
    Ref sub_families = plain_list(m, family, Name::SubFamilies);
    if (!sub_families) return not_plain();
    for (Py_ssize_t s = 0; s < PyList_GET_SIZE(sub_families.ptr()); ++s) {
        Ref sub_family = borrow(PyList_GET_ITEM(sub_families.ptr(), s));
        Ref sub_family_name = plain_name(m, sub_family.ptr());
        if (!sub_family_name) return not_plain();
        if (!same_text(sub_family_name.ptr(), m.name(Name::PATH))) continue;
        Ref entries = plain_list(m, sub_family.ptr(), Name::Settings);
        if (!entries) return not_plain();
        for (Py_ssize_t e = 0; e < PyList_GET_SIZE(entries.ptr()); ++e) {
            Ref entry = borrow(PyList_GET_ITEM(entries.ptr(), e));
            Ref entry_name = plain_name(m, entry.ptr());
            if (!entry_name) return not_plain();
            if (!same_text(entry_name.ptr(), setting_name)) continue;
            Ref entry_value = plain_member(m, entry.ptr(), Name::Value);
            if (!entry_value) return not_plain();
            value = std::move(entry_value);
        }
    }
    return true;
}

Truth find_solver_paths_in_json(const Call& m, PyObject* settings, Ref& roruz, Ref& durvan) {
    Ref families = plain_list(m, settings, Name::Families);
    if (!families) return not_plain();
    roruz = none();
    durvan = none();
    for (Py_ssize_t f = 0; f < PyList_GET_SIZE(families.ptr()); ++f) {
        Ref family = borrow(PyList_GET_ITEM(families.ptr(), f));
        Ref family_name = plain_name(m, family.ptr());
        if (!family_name) return not_plain();
        const bool is_roruz = same_text(family_name.ptr(), m.name(Name::RORUZ));
        if (!is_roruz && !same_text(family_name.ptr(), m.name(Name::DURVAN))) continue;
        PyObject* setting_name = m.name(is_roruz ? Name::WINDOWS_SOLVER_PATH_2025 : Name::SOLVER_PATH);
        Truth read = read_plain_path_setting(m, family.ptr(), setting_name, is_roruz ? roruz : durvan);
        if (!read || !*read) return read;
    }
    return true;
}

// The last "Value" of setting `setting_name` in sub-family "PATH" of the families named
// `family_name`, walked with Python's generic operations.
Ref find_solver_path(const Call& m, PyObject* settings, Name family_name, Name setting_name) {
    Ref result = none();
    auto each = [&](PyObject* container, Name key, auto&& visit) -> bool {
        Ref items = item(container, m.name(key));
        if (!items) return failed;
        Ref iterator = steal(PyObject_GetIter(items.ptr()));
        if (!iterator) return failed;
        while (Ref element = steal(PyIter_Next(iterator.ptr()))) {
            if (!visit(element.ptr())) return failed;
        }
        return !PyErr_Occurred();
    };
    auto name_equals = [&](PyObject* object, Name wanted) -> Truth {
        Ref name = item(object, m.name(Name::Name));
        if (!name) return failed;
        return equals(name.ptr(), m.name(wanted));
    };
    bool walked = each(settings, Name::Families, [&](PyObject* family) -> bool {
        Truth matches = name_equals(family, family_name);
        if (!matches) return failed;
        if (!*matches) return true;
        return each(family, Name::SubFamilies, [&](PyObject* sub_family) -> bool {
            Truth is_path = name_equals(sub_family, Name::PATH);
            if (!is_path) return failed;
            if (!*is_path) return true;
            return each(sub_family, Name::Settings, [&](PyObject* setting) -> bool {
                Truth wanted = name_equals(setting, setting_name);
                if (!wanted) return failed;
                if (!*wanted) return true;
                result = item(setting, m.name(Name::Value));
                return static_cast<bool>(result);
            });
        });
    });
    if (!walked) return failed;
    return result;
}

// None for a path that equals the empty text.
Ref unset_if_empty(const Call& m, Ref path) {
    Truth empty = equals(path.ptr(), m.name(Name::empty));
    if (!empty) return failed;
    if (*empty) return none();
    return path;
}

}  // namespace

VALTREN_FUNCTION(FindSolverPaths,
                 "Return the path of Roruz solver and Durvan solver in the current settings json object.\n"
                 "None if not defined.",
                 settings) {
    Ref roruz, durvan;
    Truth plain = find_solver_paths_in_json(m, settings, roruz, durvan);
    if (!plain) return failed;
    if (!*plain) {
        roruz = find_solver_path(m, settings, Name::RORUZ, Name::WINDOWS_SOLVER_PATH_2025);
        if (!roruz) return failed;
        durvan = find_solver_path(m, settings, Name::DURVAN, Name::SOLVER_PATH);
        if (!durvan) return failed;
    }
    roruz = unset_if_empty(m, std::move(roruz));
    if (!roruz) return failed;
    durvan = unset_if_empty(m, std::move(durvan));
    if (!durvan) return failed;
    return give(tuple({roruz.ptr(), durvan.ptr()}));
}

VALTREN_FUNCTION(FindDataProjectPaths,
                 "Return the path of the datas and of the projets in the current settings json object.", dataSources) {
    // dataSources[key]: read straight from a parsed JSON object, which runs no Python code.
    auto member = [&](Name key) -> Ref {
        if (PyDict_CheckExact(dataSources)) {
            PyObject* value = nullptr;
            int found = PyDict_GetItemRef(dataSources, m.name(key), &value);
            if (found < 0) return failed;
            if (found > 0) return steal(value);
        }
        return item(dataSources, m.name(key));
    };
    Ref data = member(Name::CurrentDatasDirectory);
    if (!data) return failed;
    Ref projects = member(Name::CurrentProjectsDirectory);
    if (!projects) return failed;
    return PyTuple_Pack(2, data.ptr(), projects.ptr());
}

// The functions this unit defines, in the module's order.
extern constinit const FunctionTable setup_functions =
    function_table<&setup_valtren_computer_function, &load_dll_function, &load_dll_c_function,
                   &FindSolverPaths_function, &FindDataProjectPaths_function>;

}  // namespace valtren
