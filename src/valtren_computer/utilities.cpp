// Utilities: finding a file by extension, temporary copies of a directory, host type introspection.
#include "call.hpp"
#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "shared_steps.hpp"

namespace valtren {

namespace {

// name.lower().endswith(ext) for ASCII text, without making the lowered copy; empty when
// the shortcut does not apply and the literal expression must be evaluated.
std::optional<bool> ascii_lower_ends_with(PyObject* name, PyObject* ext) {
    // The shortcut reads raw bytes only from an exact str stored as ASCII. A str subclass or a
    // non-ASCII name goes through the Python calls below, so it keeps its own lower() and full
    // Unicode folding.
    if (!PyUnicode_CheckExact(name) || !PyUnicode_IS_ASCII(name)) return std::nullopt;
    const Py_ssize_t name_length = PyUnicode_GET_LENGTH(name);
    const Py_ssize_t ext_length = PyUnicode_GET_LENGTH(ext);
    // An extension longer than the name cannot be its suffix. An empty extension skips the loop
    // and gives true, just as endswith("") does.
    if (ext_length > name_length) return false;
    const auto* tail = static_cast<const unsigned char*>(PyUnicode_DATA(name)) + (name_length - ext_length);
    const auto* wanted = static_cast<const unsigned char*>(PyUnicode_DATA(ext));
    for (Py_ssize_t i = 0; i < ext_length; ++i) {
        unsigned char c = tail[i];
        // Only A–Z are folded, which equals str.lower() on ASCII text. The extension itself is not
        // lowered: "Model.FRE" matches ".fre" but never ".FRE", exactly as
        // name.lower().endswith(".FRE") would.
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

Truth lower_ends_with(const Call& m, PyObject* name, PyObject* ext, bool ascii_ext) {
    if (ascii_ext) {
        // The condition tests whether the optional holds a value, not what that value is. A
        // definite false also returns here; only "shortcut not applicable" falls through.
        if (Truth fast = ascii_lower_ends_with(name, ext)) return fast;
    }
    Ref lowered = m.method(name, Name::lower);
    if (!lowered) return failed;
    // truthy() of an empty Ref is empty, so a failing endswith call reports as an error rather
    // than as false.
    return truthy(m.method(lowered.ptr(), Name::endswith, ext));
}

// The path of `name` in `directory` when it is a file: empty Ref with no error when not.
Truth is_file_in(const Call& m, PyObject* directory, PyObject* name, Ref& path) {
    // `path` is set even when the entry is not a file; the caller uses it only on a true result.
    path = m.os_path(Name::join, directory, name);
    if (!path) return failed;
    return truthy(m.os_path(Name::isfile, path));
}

}  // namespace

VALTREN_FUNCTION(find_first_file,
                 "Return the first file with extension = ext in directory or empty string if not exists.", directory,
                 ext) {
    // os.listdir order is not sorted, so "first" means first in the order the system returns.
    Ref names = m.os(Name::listdir, directory);
    if (!names) return failed;
    // Decided once for the whole directory instead of once per name.
    const bool ascii_ext = PyUnicode_CheckExact(ext) && PyUnicode_IS_ASCII(ext);
    Ref iterator = steal(PyObject_GetIter(names.ptr()));
    if (!iterator) return failed;
    // PyIter_Next gives NULL both at the end and on error; the PyErr_Occurred check after the loop
    // tells them apart.
    while (Ref name = steal(PyIter_Next(iterator.ptr()))) {
        Truth matches = lower_ends_with(m, name.ptr(), ext, ascii_ext);
        if (!matches) return failed;
        // Names are tested before any file-system call. With ext ".fre" and entries "a.FRE" (a
        // directory) and "b.fre", "a.FRE" matches but fails isfile, so the result is
        // join(directory, "b.fre").
        if (!*matches) continue;
        Ref path;
        Truth file = is_file_in(m, directory, name.ptr(), path);
        if (!file) return failed;
        if (*file) return give(std::move(path));
    }
    if (PyErr_Occurred()) return failed;
    // The interned empty str is borrowed, then handed out as a new reference.
    return give(borrow(m.name(Name::empty)));
}

// Only a path is produced; nothing is created on disk, and copytree makes the directory.
Ref unique_temp_path(const Call& m) {
    Ref tempfile = m.global(Name::tempfile);
    if (!tempfile) return failed;
    Ref temp = m.method(tempfile.ptr(), Name::gettempdir);
    if (!temp) return failed;
    Ref uuid = m.global(Name::uuid);
    if (!uuid) return failed;
    Ref unique = m.method(uuid.ptr(), Name::uuid4);
    if (!unique) return failed;
    Ref unique_text = m.call_global(Name::str, unique);
    if (!unique_text) return failed;
    return m.os_path(Name::join, temp, unique_text);
}

namespace {

// shutil.<function>(*arguments), the last argument passed as the keyword `keyword`.
Ref call_shutil(const Call& m, Name function, std::initializer_list<PyObject*> arguments, Name keyword) {
    Ref shutil = m.global(Name::shutil);
    if (!shutil) return failed;
    Ref callable = m.attr(shutil.ptr(), function);
    if (!callable) return failed;
    // A one-name keywords tuple binds the last argument by keyword, e.g. copytree(directory, temp,
    // dirs_exist_ok=True).
    Ref keywords = tuple({m.name(keyword)});
    if (!keywords) return failed;
    return m.invoke_with_keywords(callable.ptr(), arguments.begin(), arguments.size(), keywords.ptr());
}

}  // namespace

VALTREN_FUNCTION(copyDirectoryToTemp,
                 "Return a unic temporary directory with all the content of directory.\n"
                 "Return an empty string if a problem occurs.",
                 directory) {
    Ref tempDirectory = unique_temp_path(m);
    if (!tempDirectory) return failed;
    bool copied = false;
    Ref failure;
    auto copy = [&] {
        return static_cast<bool>(
            call_shutil(m, Name::copytree, {directory, tempDirectory.ptr(), Py_True}, Name::dirs_exist_ok));
    };
    // An Exception raised by copytree lands in `failure` with `copied` false. Only an error that
    // is not an Exception leaves through `failed`.
    if (!m.swallow_exceptions(copy, &copied, &failure)) return failed;
    if (copied) return give(std::move(tempDirectory));
    // Level 30 is logging's WARNING; the message is formatted only when that level is enabled.
    if (!m.log(Logger::utilities, 30, "could not copy %R to %R: %S", directory, tempDirectory.ptr(), failure.ptr())) {
        return failed;
    }
    // A failed copy must not leave a partial tree behind at a path nobody knows.
    if (!call_shutil(m, Name::rmtree, {tempDirectory.ptr(), Py_True}, Name::ignore_errors)) return failed;
    return give(borrow(m.name(Name::empty)));
}

VALTREN_FUNCTION(inspectClass,
                 "Return a json structure with all properties and public method of an instance or a class.\n"
                 "indent = True for indented json",
                 instance, indent) {
    // The checks short-circuit: the DLLs load only after the setup guard passes, and the import
    // runs only after both loads succeed.
    if (!m.guard() || !m.load_dll(Name::Valtren_SDK_dll) || !m.load_dll(Name::Valtren_Tubrix_Core_dll)) return failed;
    Ref ValtrenClassInspector = m.import_from(Name::Valtren_SDK, Name::ValtrenClassInspector);
    if (!ValtrenClassInspector) return failed;
    // A str with a lone surrogate is refused with UnicodeEncodeError before it reaches the bridge.
    if (!m.check_host_argument(instance, "instance") || !m.check_host_argument(indent, "indent")) return failed;
    return give(m.method(ValtrenClassInspector.ptr(), Name::ExportObjectToJson, instance, indent));
}

VALTREN_FUNCTION(findNameSpaceAndAssembly,
                 "Return the c# namespace and assembly of a className.\n"
                 "Return None if doesn't exists in Tubrix installation.",
                 className) {
    if (!m.guard() || !m.load_dll(Name::Valtren_SDK_dll)) return failed;
    Ref ValtrenClassInspector = m.import_from(Name::Valtren_SDK, Name::ValtrenClassInspector);
    if (!ValtrenClassInspector) return failed;
    // `_dllPath_` is read at call time, so a rebinding after setup is used.
    Ref dllPath = m.global(Name::_dllPath_);
    if (!dllPath) return failed;
    if (!m.check_host_text(dllPath.ptr(), "assembly directory (_dllPath_)") ||
        !m.check_host_argument(className, "className")) {
        return failed;
    }
    Ref value = m.method(ValtrenClassInspector.ptr(), Name::FindNamespaceAndAssemblyFromClassName, dllPath, className);
    if (!value) return failed;
    // The test uses ==, not identity. A None result becomes (None, None).
    Truth missing = equals(value.ptr(), Py_None);
    if (!missing) return failed;
    if (*missing) return give(tuple({Py_None, Py_None}));
    // Item1 and Item2 are read from the returned value and repacked as a Python tuple (namespace,
    // assembly).
    Ref name_space = m.attr(value.ptr(), Name::Item1);
    if (!name_space) return failed;
    Ref assembly = m.attr(value.ptr(), Name::Item2);
    if (!assembly) return failed;
    return give(tuple({name_space.ptr(), assembly.ptr()}));
}

// The functions this unit defines, in the module's order.
extern constinit const FunctionTable utilities_functions =
    function_table<&find_first_file_function, &copyDirectoryToTemp_function, &inspectClass_function,
                   &findNameSpaceAndAssembly_function>;

}  // namespace valtren
