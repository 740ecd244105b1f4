// The module definition: load steps, module state, and the dict watcher behind cached globals.
#include "valtren_core.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace valtren {

namespace {

constexpr const char* kNameTexts[] = {
#define VALTREN_NAME_TEXT(id, text) text,
    VALTREN_NAMES(VALTREN_NAME_TEXT)
#undef VALTREN_NAME_TEXT
};

constexpr const Function* kFunctions[] = {
#define VALTREN_FUNCTION_ENTRY(name) &name##_function,
    VALTREN_FUNCTIONS(VALTREN_FUNCTION_ENTRY)
#undef VALTREN_FUNCTION_ENTRY
};

// The module object of this process, borrowed: sys.modules and the package own it, and
// module_free forgets it, so nothing of ours outlives the interpreter.
PyObject* loaded_module = nullptr;
// The interpreter the module was loaded into. Interpreters with a GIL of their own may ask
// for the module at the same moment; a load that fails gives the claim back, so that a
// subinterpreter where the bridge cannot start does not lock the module out of the process.
std::atomic<std::int64_t> owner_interpreter{-1};
// The state the dict watcher serves: the one module of this process, once loaded.
ModuleState* watched_state = nullptr;
// Set while the watcher copies a change into the other dicts, whose own events it then ignores.
bool mirroring = false;
// The dicts of the packages kept in step with the module (borrowed, dropped when freed):
// the first, and each one a re-import makes after sys.modules was purged, so that no
// package a caller still holds drifts apart from the module.
std::vector<PyObject*> package_dicts;

bool is_package_dict(PyObject* dict) {
    return std::find(package_dicts.begin(), package_dicts.end(), dict) != package_dicts.end();
}

ModuleState& state_of(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// ---- Cached global reads and the package's names -----------------------------------------------

// Drops the cached read of `key`; a key that is not one of our interned names may still
// equal one, so then every cached read goes.
void forget(ModuleState& state, PyObject* key) {
    if (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) {
        for (int i = 0; i < kNameCount; ++i) {
            if (state.names[i] == key) {
                state.cached_generation[i] = 0;
                return;
            }
        }
        return;
    }
    ++state.generation;
}

// Runs before the dict changes. It must not run Python code: every dict kept in step holds
// the value being replaced, so copying into the others frees nothing here.
int watch_dicts(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) {
    ModuleState* state = watched_state;
    if (!state) return 0;
    const bool from_package = is_package_dict(dict);
    if (event == PyDict_EVENT_DEALLOCATED && from_package) {
        package_dicts.erase(std::find(package_dicts.begin(), package_dicts.end(), dict));
        if (state->package_globals == dict)
            state->package_globals = package_dicts.empty() ? nullptr : package_dicts.back();
    }
    if (!key) {
        ++state->generation;
        return 0;
    }
    if (!from_package) forget(*state, key);
    if (mirroring || package_dicts.empty() || !state->mirrored_names) return 0;
    if (!from_package && dict != state->globals) return 0;
    int mirrored = PySet_Contains(state->mirrored_names, key);
    if (mirrored <= 0) {
        if (mirrored < 0) PyErr_WriteUnraisable(key);
        return 0;
    }
    mirroring = true;
    auto copy_into = [&](PyObject* other) {
        if (other == dict) return;
        int status = event == PyDict_EVENT_DELETED ? PyDict_Pop(other, key, nullptr)
                     : new_value                   ? PyDict_SetItem(other, key, new_value)
                                                   : 0;
        if (status < 0) PyErr_WriteUnraisable(key);
    };
    copy_into(state->globals);
    // A copy may not add or drop a package dict, but the list is walked by index all the same.
    for (std::size_t i = 0; i < package_dicts.size(); ++i) copy_into(package_dicts[i]);
    mirroring = false;
    return 0;
}

// Gives the package (when it is the one importing us) every name of the module, kept in
// step both ways: reading or assigning `valtren_computer.<name>` is then a plain module
// attribute access, and still reaches the module. A package made again by a re-import
// after a purge of sys.modules is given the module's names as they are now.
bool mirror_into_package(ModuleState& state) {
    PyObject* package = nullptr;
    if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), "valtren_computer", &package) < 0) return false;
    Ref owned = steal(package);
    if (!package || !PyModule_Check(package)) return true;
    PyObject* package_globals = PyModule_GetDict(package);  // borrowed
    if (is_package_dict(package_globals)) return true;
    if (!state.mirrored_names) {
        Ref names = steal(PySet_New(nullptr));
        if (!names) return false;
        PyObject *key, *value;
        Py_ssize_t position = 0;
        while (PyDict_Next(state.globals, &position, &key, &value)) {
            if (PyUnicode_Check(key) && PyUnicode_GetLength(key) > 1 && PyUnicode_READ_CHAR(key, 0) == '_' &&
                PyUnicode_READ_CHAR(key, 1) == '_') {
                continue;  // the module's own dunders (__name__, __spec__...) stay its own
            }
            if (PySet_Add(names.ptr(), key) < 0) return false;
        }
        state.mirrored_names = names.release().ptr();
    }
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(state.globals, &position, &key, &value)) {
        int mirrored = PySet_Contains(state.mirrored_names, key);
        if (mirrored < 0 || (mirrored && PyDict_SetItem(package_globals, key, value) < 0)) return false;
    }
    try {
        package_dicts.reserve(package_dicts.size() + 1);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    if (PyDict_Watch(state.watcher, package_globals) < 0) return false;
    package_dicts.push_back(package_globals);
    state.package_globals = package_globals;
    return true;
}

// ---- Load steps ---------------------------------------------------------------------------------

bool check_python_version() {
    Ref version_info = steal(PySys_GetObject("version_info"));
    if (!version_info) {
        PyErr_SetString(PyExc_RuntimeError, "sys.version_info is missing");
        return false;
    }
    Py_INCREF(version_info.ptr());  // PySys_GetObject lends it
    Ref major_item = item_at(version_info.ptr(), 0);
    Ref minor_item = item_at(version_info.ptr(), 1);
    if (!major_item || !minor_item) return false;
    long major = PyLong_AsLong(major_item.ptr());
    long minor = PyLong_AsLong(minor_item.ptr());
    if (PyErr_Occurred()) return false;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", static_cast<int>(major),
                            static_cast<int>(minor)) == 0;
}

bool enter_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    int present = PyDict_ContainsString(modules, kModuleName);
    if (present < 0) return false;
    return present || PyDict_SetItemString(modules, kModuleName, module) == 0;
}

// A failed load leaves nothing behind: a half-built module in sys.modules would make every
// later import fail with a misleading error.
void leave_sys_modules(PyObject* module) {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* entry = nullptr;
    if (PyDict_GetItemStringRef(modules, kModuleName, &entry) < 0 ||
        (entry == module && PyDict_DelItemString(modules, kModuleName) < 0)) {
        PyErr_WriteUnraisable(nullptr);
    }
    Py_XDECREF(entry);
    PyErr_SetRaisedException(pending);
}

bool intern_names(ModuleState& state) {
    for (int i = 0; i < kNameCount; ++i) {
        state.names[i] = PyUnicode_InternFromString(kNameTexts[i]);
        if (!state.names[i]) return false;
    }
    return true;
}

// logging.getLogger("valtren_computer.<subsystem>") for each subsystem.
bool make_loggers(ModuleState& state) {
    static constexpr const char* kLoggerNames[] = {
#define VALTREN_LOGGER_NAME(id) "valtren_computer." #id,
        VALTREN_LOGGERS(VALTREN_LOGGER_NAME)
#undef VALTREN_LOGGER_NAME
    };
    Ref logging = steal(PyImport_ImportModule("logging"));
    if (!logging) return false;
    for (int i = 0; i < kLoggerCount; ++i) {
        state.loggers[i] = PyObject_CallMethod(logging.ptr(), "getLogger", "s", kLoggerNames[i]);
        if (!state.loggers[i]) return false;
    }
    return true;
}

bool set_up_state(PyObject* module, ModuleState& state) {
    state.globals = PyModule_GetDict(module);
    state.generation = 1;
    state.watcher = -1;
    if (!intern_names(state)) return false;
    state.builtins = Py_XNewRef(PyEval_GetBuiltins());
    if (!state.builtins) {
        PyErr_SetString(PyExc_RuntimeError, "no built-ins to resolve names with");
        return false;
    }
    // Private to the functions, so that the module's names stay exactly its documented ones.
    Ref threading = steal(PyImport_ImportModule("threading"));
    if (!threading) return false;
    state.solve_lock = PyObject_CallMethod(threading.ptr(), "RLock", nullptr);
    state.solve_workers = PySet_New(nullptr);
    state.current_thread = PyObject_GetAttrString(threading.ptr(), "current_thread");
    state.function_type = new_function_type(module);
    if (!state.solve_lock || !state.solve_workers || !state.current_thread || !state.function_type) return false;
    return make_loggers(state);
}

// `import name` (or `from name import attribute` when one is given) into the module.
bool import_into(ModuleState& state, Name name, std::optional<Name> attribute = std::nullopt) {
    PyObject* key = state.names[static_cast<int>(name)];
    Ref fromlist = attribute ? tuple({state.names[static_cast<int>(*attribute)]}) : none();
    if (!fromlist) return false;
    Ref module = steal(PyImport_ImportModuleLevelObject(key, state.globals, nullptr, fromlist.ptr(), 0));
    if (!module) return false;
    if (!attribute) return PyDict_SetItem(state.globals, key, module.ptr()) == 0;
    PyObject* attribute_name = state.names[static_cast<int>(*attribute)];
    Ref value = steal(PyObject_GetAttr(module.ptr(), attribute_name));
    return value && PyDict_SetItem(state.globals, attribute_name, value.ptr()) == 0;
}

bool set(ModuleState& state, PyObject* dict, Name key, PyObject* value) {
    return value && PyDict_SetItem(dict, state.names[static_cast<int>(key)], value) == 0;
}

// class ValtrenModule(Enum): All = -1; Tubrix = 0; Framrix = 1
bool define_valtren_module(ModuleState& state) {
    PyObject* enum_base = PyDict_GetItemWithError(state.globals, state.names[static_cast<int>(Name::Enum)]);
    if (!enum_base) return false;
    auto* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(enum_base));
    Ref bases = tuple({enum_base});
    Ref class_name = steal(PyUnicode_FromString("ValtrenModule"));
    if (!bases || !class_name) return false;
    Ref body = steal(PyObject_CallMethod(metaclass, "__prepare__", "OO", class_name.ptr(), bases.ptr()));
    if (!body) return false;
    Ref module_name = steal(PyUnicode_FromString(kModuleName));
    if (!module_name ||
        PyObject_SetItem(body.ptr(), Ref(steal(PyUnicode_FromString("__module__"))).ptr(), module_name.ptr()) < 0 ||
        PyObject_SetItem(body.ptr(), Ref(steal(PyUnicode_FromString("__qualname__"))).ptr(), class_name.ptr()) < 0) {
        return false;
    }
    const std::pair<const char*, long> members[] = {{"All", -1}, {"Tubrix", 0}, {"Framrix", 1}};
    for (auto [member, value] : members) {
        Ref key = steal(PyUnicode_FromString(member));
        Ref number = steal(PyLong_FromLong(value));
        if (!key || !number || PyObject_SetItem(body.ptr(), key.ptr(), number.ptr()) < 0) return false;
    }
    Ref valtren_module =
        steal(PyObject_CallFunctionObjArgs(metaclass, class_name.ptr(), bases.ptr(), body.ptr(), nullptr));
    return set(state, state.globals, Name::ValtrenModule, valtren_module.ptr());
}

bool define_globals(ModuleState& state) {
    PyObject* g = state.globals;
    Ref settings = steal(PyUnicode_FromString("C:\\ProgramData\\Valtren\\Tubrix\\Settings\\Tubrix.settings"));
    Ref data_sources = steal(PyUnicode_FromString("C:\\ProgramData\\Valtren\\Tubrix\\Settings\\DataSources.settings"));
    Ref dlls = steal(PyList_New(0));
    return set(state, g, Name::_validSetup_, Py_False) && set(state, g, Name::_validTubrix_, Py_False) &&
           set(state, g, Name::_validFramrix_, Py_False) && set(state, g, Name::_settingsPath_, settings.ptr()) &&
           set(state, g, Name::_dataSourcesPath_, data_sources.ptr()) && set(state, g, Name::_CultureInfo_, Py_None) &&
           set(state, g, Name::_exePath_, Py_None) && set(state, g, Name::_dllPath_, Py_None) &&
           set(state, g, Name::_Roruz_, Py_None) && set(state, g, Name::_Durvan_, Py_None) &&
           set(state, g, Name::_dlls_, dlls.ptr()) && set(state, g, Name::_Solution_, Py_None) &&
           set(state, g, Name::_dataPath_, Py_None) && set(state, g, Name::_projectPath_, Py_None) &&
           set(state, g, Name::_Application_, Py_None) && set(state, g, Name::_commandController_, Py_None) &&
           set(state, g, Name::_tempDirectory_, Py_None);
}

bool define_functions(PyObject* module, ModuleState& state) {
    for (const Function* function : kFunctions) {
        Ref object = steal(new_function(state.function_type, *function, module));
        if (!object || PyDict_SetItemString(state.globals, function->name, object.ptr()) < 0) return false;
    }
    return true;
}

bool run_module_code(PyObject* module, ModuleState& state) {
    return import_into(state, Name::enum_, Name::Enum) && import_into(state, Name::os) &&
           import_into(state, Name::clr) && import_into(state, Name::ctypes) && import_into(state, Name::pythoncom) &&
           import_into(state, Name::json) && import_into(state, Name::threading) && import_into(state, Name::shutil) &&
           import_into(state, Name::tempfile) && import_into(state, Name::uuid) && define_valtren_module(state) &&
           define_globals(state) && define_functions(module, state);
}

bool watch_globals(ModuleState& state) {
    state.watcher = PyDict_AddWatcher(watch_dicts);
    if (state.watcher < 0) return false;
    watched_state = &state;
    return PyDict_Watch(state.watcher, state.globals) == 0 && PyDict_Watch(state.watcher, state.builtins) == 0;
}

bool refuse_interpreter_change() {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per "
                    "process.");
    return false;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return nullptr;
    std::int64_t owner = owner_interpreter.load();
    if (owner != -1 && owner != interpreter) {
        refuse_interpreter_change();
        return nullptr;
    }
    // Only the owner's own module is ever handed out: loaded_module is set while it owns.
    if (owner == interpreter && loaded_module) return Py_NewRef(loaded_module);
    Ref name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.ptr());
}

// Handed out again by module_create (a re-import after a purge of sys.modules, or a
// reload), the module was given a fresh, empty state by the interpreter: it takes over the
// one it had, and keeps a package made anew by that re-import in step as well.
int take_over(PyObject* module) {
    auto* current = static_cast<ModuleState*>(PyModule_GetState(module));
    if (current && watched_state && current != watched_state) {
        *current = *watched_state;
        PyMem_Free(watched_state);
        watched_state = current;
    }
    if (!watched_state) return 0;
    ModuleState& state = *watched_state;
    // The purge dropped the module that keeps the last solve failure as well: the new
    // package is given the one the module writes to, so both read the same failure.
    if (state.solve_failures) {
        PyObject* modules = PyImport_GetModuleDict();  // borrowed
        int present = PyDict_ContainsString(modules, "valtren_computer._solve_failure");
        if (present < 0 ||
            (!present && PyDict_SetItemString(modules, "valtren_computer._solve_failure", state.solve_failures) < 0)) {
            return -1;
        }
    }
    return mirror_into_package(state) ? 0 : -1;
}

int module_exec(PyObject* module) {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return -1;
    std::int64_t owner = -1;
    // Claimed for the load, and given back if the load fails.
    if (!owner_interpreter.compare_exchange_strong(owner, interpreter) && owner != interpreter) {
        refuse_interpreter_change();
        return -1;
    }
    if (loaded_module) {
        if (loaded_module != module) {
            PyErr_SetString(PyExc_RuntimeError,
                            "Module 'valtren_core' has already been imported. Re-initialisation is not supported.");
            return -1;
        }
        return take_over(module);
    }
    ModuleState& state = state_of(module);
    bool loaded = check_python_version() && enter_sys_modules(module) && set_up_state(module, state) &&
                  run_module_code(module, state) && watch_globals(state) && mirror_into_package(state);
    if (!loaded) {
        leave_sys_modules(module);
        owner_interpreter.store(-1);
        return -1;
    }
    // Only a fully initialised module is handed out again by module_create.
    loaded_module = module;
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state) return 0;
    Py_VISIT(state->function_type);
    Py_VISIT(state->builtins);
    Py_VISIT(state->solve_lock);
    Py_VISIT(state->solve_workers);
    Py_VISIT(state->current_thread);
    Py_VISIT(state->mirrored_names);
    Py_VISIT(state->solve_failures);
    for (PyObject* logger : state->loggers) Py_VISIT(logger);
    return 0;
}

int module_clear(PyObject* module) {
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state) return 0;
    if (watched_state == state) {
        // The module may be torn down while an exception travels (a failed import): the
        // unwatching must neither raise nor drop it.
        PyObject* pending = PyErr_GetRaisedException();
        for (PyObject* watched : {state->globals, state->builtins}) {
            if (watched && PyDict_Unwatch(state->watcher, watched) < 0) PyErr_Clear();
        }
        for (PyObject* watched : package_dicts) {
            if (PyDict_Unwatch(state->watcher, watched) < 0) PyErr_Clear();
        }
        package_dicts.clear();
        if (PyDict_ClearWatcher(state->watcher) < 0) PyErr_Clear();
        PyErr_SetRaisedException(pending);
        watched_state = nullptr;
    }
    state->globals = nullptr;
    state->package_globals = nullptr;
    Py_CLEAR(state->function_type);
    Py_CLEAR(state->builtins);
    Py_CLEAR(state->solve_lock);
    Py_CLEAR(state->solve_workers);
    Py_CLEAR(state->current_thread);
    Py_CLEAR(state->mirrored_names);
    Py_CLEAR(state->solve_failures);
    for (PyObject*& logger : state->loggers) Py_CLEAR(logger);
    for (PyObject*& name : state->names) Py_CLEAR(name);
    return 0;
}

void module_free(void* module) {
    module_clear(static_cast<PyObject*>(module));
    if (loaded_module == module) loaded_module = nullptr;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // Lets module_create run in every interpreter, so that others get its ImportError.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "valtren_core",  nullptr,      sizeof(ModuleState), nullptr,
    module_slots,          module_traverse, module_clear, module_free,
};

}  // namespace

}  // namespace valtren

PyMODINIT_FUNC PyInit_valtren_core(void) {
    return PyModuleDef_Init(&valtren::module_def);
}
