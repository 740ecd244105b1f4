// The module definition: load steps, module state, and the dict watcher behind cached globals.
#include "call.hpp"
#include "function.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <vector>

namespace valtren {

namespace {

constexpr const char* kNameTexts[] = {
#define VALTREN_NAME_TEXT(id, text) text,
    VALTREN_NAMES(VALTREN_NAME_TEXT)
#undef VALTREN_NAME_TEXT
};

// The module's functions, table by table in the order the module defines them: the public
// ones, which its __all__ lists, then the helpers that the package's other parts call.
constexpr const FunctionTable* kPublicTables[] = {
    &setup_functions,     &models_functions, &solving_functions,
    &utilities_functions, &models_commands,  &projects_functions,
};
constexpr const FunctionTable* kPrivateTables[] = {&solving_helpers};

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

PyObject* name_of(const ModuleState& state, Name id) {
    return state.names[static_cast<int>(id)];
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

// The module's own dunders (__name__, __spec__, __all__...) and its `_STATE` stay its own:
// the package has a listing of its own.
bool kept_to_the_module(const ModuleState& state, PyObject* key) {
    if (key == name_of(state, Name::_STATE)) return true;
    return PyUnicode_Check(key) && PyUnicode_GetLength(key) > 1 && PyUnicode_READ_CHAR(key, 0) == '_' &&
           PyUnicode_READ_CHAR(key, 1) == '_';
}

// The names kept in step with the package: the module's own, as first loaded.
bool note_mirrored_names(ModuleState& state) {
    Ref names = steal(PySet_New(nullptr));
    if (!names) return failed;
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(state.globals, &position, &key, &value)) {
        if (kept_to_the_module(state, key)) continue;
        if (PySet_Add(names.ptr(), key) < 0) return failed;
    }
    state.mirrored_names = names.release().ptr();
    return true;
}

// Gives the package (when it is the one importing us) every name of the module, kept in
// step both ways: reading or assigning `valtren_computer.<name>` is then a plain module
// attribute access, and still reaches the module. A package made again by a re-import
// after a purge of sys.modules is given the module's names as they are now.
bool mirror_into_package(ModuleState& state) {
    PyObject* package = nullptr;
    if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), "valtren_computer", &package) < 0) return failed;
    Ref owned = steal(package);
    if (!package || !PyModule_Check(package)) return true;
    PyObject* package_globals = PyModule_GetDict(package);  // borrowed
    if (is_package_dict(package_globals)) return true;
    if (!state.mirrored_names && !note_mirrored_names(state)) return failed;
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(state.globals, &position, &key, &value)) {
        int mirrored = PySet_Contains(state.mirrored_names, key);
        if (mirrored < 0) return failed;
        if (mirrored && PyDict_SetItem(package_globals, key, value) < 0) return failed;
    }
    try {
        package_dicts.reserve(package_dicts.size() + 1);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return failed;
    }
    if (PyDict_Watch(state.watcher, package_globals) < 0) return failed;
    package_dicts.push_back(package_globals);
    state.package_globals = package_globals;
    return true;
}

// ---- Load steps ---------------------------------------------------------------------------------

bool check_python_version() {
    Ref version_info = borrow(PySys_GetObject("version_info"));  // PySys_GetObject lends it
    if (!version_info) {
        PyErr_SetString(PyExc_RuntimeError, "sys.version_info is missing");
        return failed;
    }
    Ref major_item = item_at(version_info.ptr(), 0);
    if (!major_item) return failed;
    Ref minor_item = item_at(version_info.ptr(), 1);
    if (!minor_item) return failed;
    long major = PyLong_AsLong(major_item.ptr());
    if (major == -1 && PyErr_Occurred()) return failed;
    long minor = PyLong_AsLong(minor_item.ptr());
    if (minor == -1 && PyErr_Occurred()) return failed;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return true;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                            PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", static_cast<int>(major),
                            static_cast<int>(minor)) == 0;
}

bool enter_sys_modules(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    int present = PyDict_ContainsString(modules, kModuleName);
    if (present < 0) return failed;
    return present || PyDict_SetItemString(modules, kModuleName, module) == 0;
}

// A failed load leaves nothing behind: a half-built module in sys.modules would make every
// later import fail with a misleading error.
void leave_sys_modules(PyObject* module) {
    ErrorInFlight pending;
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* entry = nullptr;
    if (PyDict_GetItemStringRef(modules, kModuleName, &entry) < 0 ||
        (entry == module && PyDict_DelItemString(modules, kModuleName) < 0)) {
        PyErr_WriteUnraisable(nullptr);
    }
    Py_XDECREF(entry);
}

bool intern_names(ModuleState& state) {
    for (int i = 0; i < kNameCount; ++i) {
        state.names[i] = PyUnicode_InternFromString(kNameTexts[i]);
        if (!state.names[i]) return failed;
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
    if (!logging) return failed;
    for (int i = 0; i < kLoggerCount; ++i) {
        state.loggers[i] = PyObject_CallMethod(logging.ptr(), "getLogger", "s", kLoggerNames[i]);
        if (!state.loggers[i]) return failed;
    }
    return true;
}

bool set_up_state(PyObject* module, ModuleState& state) {
    state.globals = PyModule_GetDict(module);
    state.generation = 1;
    state.watcher = -1;
    if (!intern_names(state)) return failed;
    state.builtins = Py_XNewRef(PyEval_GetBuiltins());
    if (!state.builtins) {
        PyErr_SetString(PyExc_RuntimeError, "no built-ins to resolve names with");
        return failed;
    }
    // Private to the functions, so that the module's names stay exactly its documented ones.
    Ref threading = steal(PyImport_ImportModule("threading"));
    if (!threading) return failed;
    state.solve_lock = PyObject_CallMethod(threading.ptr(), "RLock", nullptr);
    if (!state.solve_lock) return failed;
    state.solve_workers = PySet_New(nullptr);
    if (!state.solve_workers) return failed;
    state.current_thread = PyObject_GetAttrString(threading.ptr(), "current_thread");
    if (!state.current_thread) return failed;
    state.function_type = new_function_type(module);
    if (!state.function_type) return failed;
    return make_loggers(state);
}

// `import name` (or `from name import attribute` when one is given) into the module.
bool import_into(ModuleState& state, Name name, std::optional<Name> attribute = std::nullopt) {
    PyObject* key = name_of(state, name);
    Ref fromlist = attribute ? tuple({name_of(state, *attribute)}) : none();
    if (!fromlist) return failed;
    Ref module = steal(PyImport_ImportModuleLevelObject(key, state.globals, nullptr, fromlist.ptr(), 0));
    if (!module) return failed;
    if (!attribute) return PyDict_SetItem(state.globals, key, module.ptr()) == 0;
    PyObject* attribute_name = name_of(state, *attribute);
    Ref value = steal(PyObject_GetAttr(module.ptr(), attribute_name));
    if (!value) return failed;
    return PyDict_SetItem(state.globals, attribute_name, value.ptr()) == 0;
}

bool set(ModuleState& state, PyObject* dict, Name key, PyObject* value) {
    return PyDict_SetItem(dict, name_of(state, key), value) == 0;
}

bool set_item(PyObject* mapping, const char* key, PyObject* value) {
    Ref text = steal(PyUnicode_FromString(key));
    if (!text) return failed;
    return PyObject_SetItem(mapping, text.ptr(), value) == 0;
}

// class ValtrenModule(Enum): All = -1; Tubrix = 0; Framrix = 1
bool define_valtren_module(ModuleState& state) {
    PyObject* enum_base = PyDict_GetItemWithError(state.globals, name_of(state, Name::Enum));  // borrowed
    if (!enum_base) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "Enum was not imported");
        return failed;
    }
    auto* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(enum_base));
    Ref bases = tuple({enum_base});
    if (!bases) return failed;
    Ref class_name = steal(PyUnicode_FromString("ValtrenModule"));
    if (!class_name) return failed;
    Ref body = steal(PyObject_CallMethod(metaclass, "__prepare__", "OO", class_name.ptr(), bases.ptr()));
    if (!body) return failed;
    Ref module_name = steal(PyUnicode_FromString(kModuleName));
    if (!module_name) return failed;
    if (!set_item(body.ptr(), "__module__", module_name.ptr())) return failed;
    if (!set_item(body.ptr(), "__qualname__", class_name.ptr())) return failed;
    const std::pair<const char*, long> members[] = {{"All", -1}, {"Tubrix", 0}, {"Framrix", 1}};
    for (auto [member, value] : members) {
        Ref number = steal(PyLong_FromLong(value));
        if (!number) return failed;
        if (!set_item(body.ptr(), member, number.ptr())) return failed;
    }
    Ref valtren_module =
        steal(PyObject_CallFunctionObjArgs(metaclass, class_name.ptr(), bases.ptr(), body.ptr(), nullptr));
    if (!valtren_module) return failed;
    return set(state, state.globals, Name::ValtrenModule, valtren_module.ptr());
}

// Every state name starts as None, in the order of the names; the flags, the settings files
// and the list of loaded libraries then get their first values.
bool define_globals(ModuleState& state) {
    PyObject* g = state.globals;
    for (Name state_name : kStateNames) {
        if (!set(state, g, state_name, Py_None)) return failed;
    }
    Ref settings = steal(PyUnicode_FromString("C:\\ProgramData\\Valtren\\Tubrix\\Settings\\Tubrix.settings"));
    if (!settings) return failed;
    Ref data_sources = steal(PyUnicode_FromString("C:\\ProgramData\\Valtren\\Tubrix\\Settings\\DataSources.settings"));
    if (!data_sources) return failed;
    Ref dlls = steal(PyList_New(0));
    if (!dlls) return failed;
    return set(state, g, Name::_validSetup_, Py_False) && set(state, g, Name::_validTubrix_, Py_False) &&
           set(state, g, Name::_validFramrix_, Py_False) && set(state, g, Name::_settingsPath_, settings.ptr()) &&
           set(state, g, Name::_dataSourcesPath_, data_sources.ptr()) && set(state, g, Name::_dlls_, dlls.ptr());
}

bool define_functions(PyObject* module, ModuleState& state, const FunctionTable& table) {
    for (const Function* function : table) {
        Ref object = steal(new_function(state.function_type, *function, module));
        if (!object) return failed;
        if (PyDict_SetItemString(state.globals, function->name, object.ptr()) < 0) return failed;
    }
    return true;
}

bool define_functions(PyObject* module, ModuleState& state) {
    for (const FunctionTable* table : kPublicTables) {
        if (!define_functions(module, state, *table)) return failed;
    }
    for (const FunctionTable* table : kPrivateTables) {
        if (!define_functions(module, state, *table)) return failed;
    }
    return true;
}

bool append_name(PyObject* list, const char* name) {
    Ref text = steal(PyUnicode_InternFromString(name));
    if (!text) return failed;
    return PyList_Append(list, text.ptr()) == 0;
}

// What the module says it defines, from its tables and names: `__all__` (ValtrenModule, the
// public functions, the state) and `_STATE`, the state names in order.
bool define_listing(ModuleState& state) {
    Ref all = steal(PyList_New(0));
    if (!all) return failed;
    if (PyList_Append(all.ptr(), name_of(state, Name::ValtrenModule)) < 0) return failed;
    for (const FunctionTable* table : kPublicTables) {
        for (const Function* function : *table) {
            if (!append_name(all.ptr(), function->name)) return failed;
        }
    }
    Ref state_names = steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(kStateNames))));
    if (!state_names) return failed;
    Py_ssize_t i = 0;
    for (Name state_name : kStateNames) {
        PyObject* text = name_of(state, state_name);
        PyTuple_SET_ITEM(state_names.ptr(), i++, Py_NewRef(text));
        if (PyList_Append(all.ptr(), text) < 0) return failed;
    }
    return set(state, state.globals, Name::dunder_all, all.ptr()) &&
           set(state, state.globals, Name::_STATE, state_names.ptr());
}

bool run_module_code(PyObject* module, ModuleState& state) {
    return import_into(state, Name::enum_, Name::Enum) && import_into(state, Name::os) &&
           import_into(state, Name::clr) && import_into(state, Name::ctypes) && import_into(state, Name::pythoncom) &&
           import_into(state, Name::json) && import_into(state, Name::threading) && import_into(state, Name::shutil) &&
           import_into(state, Name::tempfile) && import_into(state, Name::uuid) && define_valtren_module(state) &&
           define_globals(state) && define_functions(module, state) && define_listing(state);
}

bool watch_globals(ModuleState& state) {
    state.watcher = PyDict_AddWatcher(watch_dicts);
    if (state.watcher < 0) return failed;
    watched_state = &state;
    return PyDict_Watch(state.watcher, state.globals) == 0 && PyDict_Watch(state.watcher, state.builtins) == 0;
}

Failed refuse_interpreter_change() {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per "
                    "process.");
    return failed;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return failed;
    std::int64_t owner = owner_interpreter.load();
    if (owner != -1 && owner != interpreter) return refuse_interpreter_change();
    // Only the owner's own module is ever handed out: loaded_module is set while it owns.
    if (owner == interpreter && loaded_module) return Py_NewRef(loaded_module);
    Ref name = steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return failed;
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
    for (PyObject* logger : state->loggers) Py_VISIT(logger);
    return 0;
}

int module_clear(PyObject* module) {
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state) return 0;
    if (watched_state == state) {
        // The module may be torn down while an exception travels (a failed import): the
        // unwatching must neither raise nor drop it.
        ErrorInFlight pending;
        for (PyObject* watched : {state->globals, state->builtins}) {
            if (watched && PyDict_Unwatch(state->watcher, watched) < 0) PyErr_Clear();
        }
        for (PyObject* watched : package_dicts) {
            if (PyDict_Unwatch(state->watcher, watched) < 0) PyErr_Clear();
        }
        package_dicts.clear();
        if (PyDict_ClearWatcher(state->watcher) < 0) PyErr_Clear();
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

PyObject* call_in_loaded_module(const Function& function, PyObject* (*body)(const Call& m)) {
    Ref name = steal(PyUnicode_FromString(kModuleName));
    if (!name) return failed;
    Ref module = steal(PyImport_GetModule(name.ptr()));
    if (!module && PyErr_Occurred()) return failed;
    // Whatever else a caller put in its place has no state of ours.
    if (!module || !PyModule_Check(module.ptr()) || PyModule_GetDef(module.ptr()) != &module_def) {
        return give(none());
    }
    ModuleState& state = state_of(module.ptr());
    if (!state.globals) return give(none());  // torn down
    return body(Call(state, function));
}

}  // namespace valtren

PyMODINIT_FUNC PyInit_valtren_core(void) {
    return PyModuleDef_Init(&valtren::module_def);
}
