// The setup area: binding to an installation, loading libraries, and the settings lookup.
#include "call.hpp"
#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "shared_steps.hpp"

#include <cstring>

namespace valtren {

namespace {

// `with open(path, "r", encoding="utf-8") as file: return json.load(file)`
Ref read_json(const Call& m, PyObject* path) {
    // A FIFO would block the open (and a device be read without end): only a regular file
    // is read. A directory still fails in open() as it always has.
    Truth exists = m.path_exists(path);
    if (!exists) return {};
    if (*exists) {
        Truth directory = truthy(m.os_path(Name::isdir, path));
        if (!directory) return {};
        Truth file = *directory ? Truth(true) : truthy(m.os_path(Name::isfile, path));
        if (!file) return {};
        if (!*file) {
            Ref message = format("The settings file '%S' is not a regular file.", path);
            return message ? Ref(m.raise(Name::EnvironmentError, message.ptr())) : Ref();
        }
    }
    Ref open = m.global(Name::open);
    if (!open) return {};
    Ref keywords = tuple({m.name(Name::encoding)});
    if (!keywords) return {};
    PyObject* arguments[] = {path, m.name(Name::read_mode), m.name(Name::utf_8)};
    Ref file = m.invoke_with_keywords(open.ptr(), arguments, 3, keywords.ptr());
    if (!file) return {};
    Ref json = m.global(Name::json);
    Ref result = json ? m.method(json.ptr(), Name::load, file) : Ref();
    if (!result) {
        // The file is closed on the way out, and the parse error is what travels on.
        PyObject* pending = PyErr_GetRaisedException();
        if (!m.method(file.ptr(), Name::close)) PyErr_Clear();
        PyErr_SetRaisedException(pending);
        return {};
    }
    if (!m.method(file.ptr(), Name::close)) return {};
    return result;
}

// Unpacks an iterable into exactly two values, as `a, b = value` does.
bool unpack_two(PyObject* value, Ref& first, Ref& second) {
    Ref iterator = steal(PyObject_GetIter(value));
    if (!iterator) return false;
    Ref items[3];
    int count = 0;
    for (; count < 3; ++count) {
        items[count] = steal(PyIter_Next(iterator.ptr()));
        if (!items[count]) break;
    }
    if (PyErr_Occurred()) return false;
    if (count > 2) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return false;
    }
    if (count < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", count);
        return false;
    }
    first = std::move(items[0]);
    second = std::move(items[1]);
    return true;
}

// valtrenModule.value == -1 or valtrenModule.value == edition
Truth edition_matches(const Call& m, PyObject* valtrenModule, long edition) {
    for (long accepted : {-1L, edition}) {
        Ref value = m.attr(valtrenModule, Name::value);
        if (!value) return std::nullopt;
        Ref number = steal(PyLong_FromLong(accepted));
        if (!number) return std::nullopt;
        Truth matches = equals(value.ptr(), number.ptr());
        if (!matches || *matches) return matches;
    }
    return false;
}

PyObject* missing_directory(const Call& m, PyObject* directory) {
    Ref message = format("The directory '%U' does not exist.", directory);
    if (!message) return failed;
    return m.raise(Name::FileNotFoundError, message.ptr());
}

// Loads the SDK and core assemblies, makes the application and its command controller,
// and sets the edition flags.
bool bind_host(const Call& m, PyObject* valtrenModule) {
    if (!m.load_dll(Name::Valtren_SDK_dll)) return false;
    Ref ValtrenApplication = m.import_from(Name::Valtren_SDK, Name::ValtrenApplication);
    Ref application = ValtrenApplication ? m.invoke(ValtrenApplication.ptr()) : Ref();
    if (!application || !m.set_global(Name::_Application_, application.ptr())) return false;
    if (!m.load_dll(Name::Valtren_Tubrix_Core_dll)) return false;
    Ref CommandController = m.import_from(Name::Valtren_Tubrix_Core, Name::CommandController);
    Ref controller = CommandController ? m.invoke(CommandController.ptr()) : Ref();
    if (!controller || !m.set_global(Name::_commandController_, controller.ptr())) return false;
    Ref commandController = m.global(Name::_commandController_);
    Ref boundApplication = m.global(Name::_Application_);
    if (!commandController || !boundApplication ||
        !m.method(commandController.ptr(), Name::SetApplication, boundApplication)) {
        return false;
    }
    Truth tubrix = edition_matches(m, valtrenModule, 0);
    if (!tubrix || !m.set_global(Name::_validTubrix_, *tubrix ? Py_True : Py_False)) return false;
    Truth framrix = edition_matches(m, valtrenModule, 1);
    return framrix && m.set_global(Name::_validFramrix_, *framrix ? Py_True : Py_False);
}

}  // namespace

bool use_module_culture(const Call& m) {
    Ref Thread = m.import_from(Name::System_Threading, Name::Thread);
    if (!Thread) return failed;
    for (Name which : {Name::CurrentCulture, Name::CurrentUICulture}) {
        Ref current = m.attr(Thread.ptr(), Name::CurrentThread);
        if (!current) return failed;
        Ref culture = m.global(Name::_CultureInfo_);
        if (!culture || !m.set_attr(current.ptr(), which, culture.ptr())) return failed;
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
    Ref clr = m.global(Name::clr);
    if (!clr || !m.method(clr.ptr(), Name::AddReference, m.name(Name::mscorlib))) return nullptr;
    Ref CultureInfo = m.import_from(Name::System_Globalization, Name::CultureInfo);
    if (!CultureInfo) return nullptr;
    Ref culture = m.invoke(CultureInfo.ptr(), m.name(Name::en_US));
    if (!culture || !m.set_global(Name::_CultureInfo_, culture.ptr()) || !use_module_culture(m)) return nullptr;

    Truth exists = m.path_exists(tubrix_installation_directory);
    if (!exists) return nullptr;
    if (!*exists) {
        Ref shown = text(tubrix_installation_directory);
        return shown ? missing_directory(m, shown.ptr()) : nullptr;
    }
    for (Name settings_file : {Name::_settingsPath_, Name::_dataSourcesPath_}) {
        Ref path = m.global(settings_file);
        if (!path) return nullptr;
        exists = m.path_exists(path.ptr());
        if (!exists) return nullptr;
        if (!*exists) {
            Ref shown = concat(m.name(Name::empty), path.ptr());  // the global must be text, as "..." + it
            return shown ? missing_directory(m, shown.ptr()) : nullptr;
        }
    }
    // Every assembly path is built from it: refuse it before any state is changed.
    if (!m.check_host_argument(tubrix_installation_directory, "tubrix_installation_directory")) return nullptr;
    // Absolute, so that a relative directory still names the installation after a later
    // change of the working directory (removeProjectFolder makes one), and for the bridge.
    Ref installation = m.os_path(Name::abspath, tubrix_installation_directory);
    if (!installation || !m.set_global(Name::_exePath_, installation.ptr())) return nullptr;
    Ref dllPath = m.os_path(Name::join, installation, m.name(Name::Extensions));
    if (!dllPath || !m.set_global(Name::_dllPath_, dllPath.ptr())) return nullptr;

    Ref settingsPath = m.global(Name::_settingsPath_);
    Ref dataSourcesPath = settingsPath ? m.global(Name::_dataSourcesPath_) : Ref();
    if (!dataSourcesPath || !m.log(Logger::setup, 10, "setup on installation %R, settings %R, data sources %R",
                                   installation.ptr(), settingsPath.ptr(), dataSourcesPath.ptr())) {
        return nullptr;
    }
    Ref settings = read_json(m, settingsPath.ptr());
    if (!settings) return nullptr;
    Ref solvers = m.call_global(Name::FindSolverPaths, settings);
    Ref roruz, durvan;
    if (!solvers || !unpack_two(solvers.ptr(), roruz, durvan)) return nullptr;
    if (!m.set_global(Name::_Roruz_, roruz.ptr()) || !m.set_global(Name::_Durvan_, durvan.ptr())) return nullptr;
    if (!m.log(Logger::setup, 10, "solver paths: Roruz %R, Durvan %R", roruz.ptr(), durvan.ptr())) return nullptr;

    dataSourcesPath = m.global(Name::_dataSourcesPath_);
    Ref dataSources = dataSourcesPath ? read_json(m, dataSourcesPath.ptr()) : Ref();
    if (!dataSources) return nullptr;
    Ref directories = m.call_global(Name::FindDataProjectPaths, dataSources);
    Ref data, projects;
    if (!directories || !unpack_two(directories.ptr(), data, projects)) return nullptr;
    if (!m.set_global(Name::_dataPath_, data.ptr()) || !m.set_global(Name::_projectPath_, projects.ptr()))
        return nullptr;
    if (!m.log(Logger::setup, 10, "data directory %R, projects directory %R", data.ptr(), projects.ptr()))
        return nullptr;

    if (!m.set_global(Name::_validSetup_, Py_False)) return nullptr;
    Ref extensions = m.global(Name::_dllPath_);
    Truth has_extensions = extensions ? m.path_exists(extensions.ptr()) : std::nullopt;
    if (!has_extensions) return nullptr;
    if (!*has_extensions) {
        if (!m.log(Logger::setup, 30, "no assembly directory %R: the setup is not valid", extensions.ptr()))
            return nullptr;
    } else {
        if (!m.set_global(Name::_validSetup_, Py_True)) return nullptr;
        if (!bind_host(m, valtrenModule)) {
            // A setup that failed from here on is no setup: the guard refuses calls again.
            PyObject* pending = PyErr_GetRaisedException();
            if (!m.set_global(Name::_validSetup_, Py_False)) PyErr_WriteUnraisable(nullptr);
            PyErr_SetRaisedException(pending);
            return nullptr;
        }
    }
    return give(m.global(Name::_validSetup_));
}

namespace {

// Finds `dllname` in the Extensions directory, then the installation directory, hands the
// full path to `load`, records the name and reports it: each name once per process.
template <class Load>
PyObject* load_library(const Call& m, PyObject* dllname, Load&& load) {
    if (!m.guard()) return nullptr;
    Ref dlls = m.global(Name::_dlls_);
    Truth loaded = dlls ? contains(dlls.ptr(), dllname) : std::nullopt;
    if (!loaded) return nullptr;
    if (*loaded) return give(none());
    Ref dllPath = m.global(Name::_dllPath_);
    Ref path = dllPath ? m.os_path(Name::join, dllPath, dllname) : Ref();
    Truth exists = path ? m.path_exists(path.ptr()) : std::nullopt;
    if (!exists) return nullptr;
    if (!*exists) {
        Ref exePath = m.global(Name::_exePath_);
        path = exePath ? m.os_path(Name::join, exePath, dllname) : Ref();
        exists = path ? m.path_exists(path.ptr()) : std::nullopt;
        if (!exists) return nullptr;
        if (!*exists) {
            Ref message = concat(Ref(steal(PyUnicode_FromString("DLL '"))).ptr(), dllname,
                                 Ref(steal(PyUnicode_FromString("' not found."))).ptr());
            if (!message) return failed;
    return m.raise(Name::FileNotFoundError, message.ptr());
        }
    }
    if (!load(path)) return nullptr;
    dlls = m.global(Name::_dlls_);
    if (!dlls || !m.method(dlls.ptr(), Name::append, dllname)) return nullptr;
    Ref shown = text(dllname);
    Ref line = shown ? steal(PyUnicode_FromFormat("%U loaded", shown.ptr())) : Ref();
    if (!line || !m.print(line)) return nullptr;
    return give(none());
}

}  // namespace

VALTREN_FUNCTION(load_dll, "Load a .NET DLL from assembly name.", dllname) {
    return load_library(m, dllname, [&](const Ref& path) {
        if (!m.check_host_argument(dllname, "dllname") ||
            !m.check_host_text(path.ptr(), "library path (from _dllPath_ or _exePath_)")) {
            return false;
        }
        // Absolute: the bridge resolves a relative path against its own base, not the
        // working directory.
        Ref absolute = m.os_path(Name::abspath, path);
        Ref clr = absolute ? m.global(Name::clr) : Ref();
        return clr && m.method(clr.ptr(), Name::AddReference, absolute) &&
               m.log(Logger::setup, 10, "loaded %R from %R", dllname, absolute.ptr());
    });
}

VALTREN_FUNCTION(load_dll_c, "Load a C++ DLL from name.\nFor internal use only.", dllname) {
    return load_library(m, dllname, [&](const Ref& path) {
        Ref ctypes = m.global(Name::ctypes);
        return ctypes && m.method(ctypes.ptr(), Name::CDLL, path);
    });
}

namespace {

// The walk for exact dicts, lists and strs, as json.load gives them: no Python code can run
// in it, so it reads both solvers in one pass. Anything else (another type, a missing key)
// gives up without an error, and the literal walks below run from the start.
bool find_solver_paths_in_json(const Call& m, PyObject* settings, PyObject** roruz, PyObject** durvan) {
    auto member = [&](PyObject* object, Name key) -> PyObject* {
        return PyDict_CheckExact(object) ? PyDict_GetItemWithError(object, m.name(key)) : nullptr;
    };
    // Exact strs: most names differ from the wanted one in length, which settles it.
    auto same_text = [](PyObject* text, PyObject* wanted) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        return text == wanted ||
               (length == PyUnicode_GET_LENGTH(wanted) && PyUnicode_KIND(text) == PyUnicode_KIND(wanted) &&
                std::memcmp(PyUnicode_DATA(text), PyUnicode_DATA(wanted),
                            static_cast<std::size_t>(length) * PyUnicode_KIND(text)) == 0);
    };
    auto name_of = [&](PyObject* object) -> PyObject* {
        PyObject* name = member(object, Name::Name);
        return name && PyUnicode_CheckExact(name) ? name : nullptr;
    };
    PyObject* families = member(settings, Name::Families);
    if (!families || !PyList_CheckExact(families)) return false;
    *roruz = Py_None;
    *durvan = Py_None;
    for (Py_ssize_t f = 0; f < PyList_GET_SIZE(families); ++f) {
        PyObject* family_name = name_of(PyList_GET_ITEM(families, f));
        if (!family_name) return false;
        const bool is_roruz = same_text(family_name, m.name(Name::RORUZ));
        if (!is_roruz && !same_text(family_name, m.name(Name::DURVAN))) continue;
        PyObject** result = is_roruz ? roruz : durvan;
        PyObject* setting_name = m.name(is_roruz ? Name::WINDOWS_SOLVER_PATH_2025 : Name::SOLVER_PATH);
        PyObject* sub_families = member(PyList_GET_ITEM(families, f), Name::SubFamilies);
        if (!sub_families || !PyList_CheckExact(sub_families)) return false;
        for (Py_ssize_t s = 0; s < PyList_GET_SIZE(sub_families); ++s) {
            PyObject* sub_family = PyList_GET_ITEM(sub_families, s);
            PyObject* sub_family_name = name_of(sub_family);
            if (!sub_family_name) return false;
            if (!same_text(sub_family_name, m.name(Name::PATH))) continue;
            PyObject* entries = member(sub_family, Name::Settings);
            if (!entries || !PyList_CheckExact(entries)) return false;
            for (Py_ssize_t e = 0; e < PyList_GET_SIZE(entries); ++e) {
                PyObject* entry = PyList_GET_ITEM(entries, e);
                PyObject* entry_name = name_of(entry);
                if (!entry_name) return false;
                if (!same_text(entry_name, setting_name)) continue;
                PyObject* value = member(entry, Name::Value);
                if (!value) return false;
                *result = value;
            }
        }
    }
    return !PyErr_Occurred();
}

// The last "Value" of setting `setting_name` in sub-family "PATH" of the families named
// `family_name`, walked with Python's generic operations.
Ref find_solver_path(const Call& m, PyObject* settings, Name family_name, Name setting_name) {
    Ref result = none();
    auto each = [&](PyObject* container, Name key, auto&& visit) -> bool {
        Ref items = item(container, m.name(key));
        Ref iterator = items ? steal(PyObject_GetIter(items.ptr())) : Ref();
        if (!iterator) return false;
        while (Ref element = steal(PyIter_Next(iterator.ptr()))) {
            if (!visit(element.ptr())) return false;
        }
        return !PyErr_Occurred();
    };
    auto name_equals = [&](PyObject* object, Name wanted) -> Truth {
        Ref name = item(object, m.name(Name::Name));
        if (!name) return std::nullopt;
        return equals(name.ptr(), m.name(wanted));
    };
    bool walked = each(settings, Name::Families, [&](PyObject* family) {
        Truth matches = name_equals(family, family_name);
        if (!matches) return false;
        if (!*matches) return true;
        return each(family, Name::SubFamilies, [&](PyObject* sub_family) {
            Truth is_path = name_equals(sub_family, Name::PATH);
            if (!is_path) return false;
            if (!*is_path) return true;
            return each(sub_family, Name::Settings, [&](PyObject* setting) {
                Truth wanted = name_equals(setting, setting_name);
                if (!wanted) return false;
                if (*wanted) result = item(setting, m.name(Name::Value));
                return static_cast<bool>(result);
            });
        });
    });
    return walked ? result : Ref();
}

// None for a path that equals the empty text.
Ref unset_if_empty(const Call& m, Ref path) {
    Truth empty = equals(path.ptr(), m.name(Name::empty));
    if (!empty) return {};
    return *empty ? none() : path;
}

}  // namespace

VALTREN_FUNCTION(FindSolverPaths,
                 "Return the path of Roruz solver and Durvan solver in the current settings json object.\n"
                 "None if not defined.",
                 settings) {
    Ref roruz, durvan;
    PyObject *fast_roruz = nullptr, *fast_durvan = nullptr;
    if (find_solver_paths_in_json(m, settings, &fast_roruz, &fast_durvan)) {
        roruz = borrow(fast_roruz);
        durvan = borrow(fast_durvan);
    } else {
        if (PyErr_Occurred()) return nullptr;
        roruz = find_solver_path(m, settings, Name::RORUZ, Name::WINDOWS_SOLVER_PATH_2025);
        if (!roruz) return nullptr;
        durvan = find_solver_path(m, settings, Name::DURVAN, Name::SOLVER_PATH);
        if (!durvan) return nullptr;
    }
    roruz = unset_if_empty(m, std::move(roruz));
    if (!roruz) return nullptr;
    durvan = unset_if_empty(m, std::move(durvan));
    if (!durvan) return nullptr;
    return give(tuple({roruz.ptr(), durvan.ptr()}));
}

VALTREN_FUNCTION(FindDataProjectPaths,
                 "Return the path of the datas and of the projets in the current settings json object.", dataSources) {
    // dataSources[key]: read straight from a parsed JSON object, which runs no Python code.
    auto member = [&](Name key) -> Ref {
        if (PyDict_CheckExact(dataSources)) {
            PyObject* value = nullptr;
            int found = PyDict_GetItemRef(dataSources, m.name(key), &value);
            if (found < 0) return {};
            if (found > 0) return steal(value);
        }
        return item(dataSources, m.name(key));
    };
    Ref data = member(Name::CurrentDatasDirectory);
    if (!data) return nullptr;
    Ref projects = member(Name::CurrentProjectsDirectory);
    if (!projects) return nullptr;
    return PyTuple_Pack(2, data.ptr(), projects.ptr());
}

// The functions this unit defines, in the module's order.
extern constinit const FunctionTable setup_functions =
    function_table<&setup_valtren_computer_function, &load_dll_function, &load_dll_c_function,
                   &FindSolverPaths_function, &FindDataProjectPaths_function>;

}  // namespace valtren
