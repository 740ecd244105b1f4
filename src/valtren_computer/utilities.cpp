// Utilities: finding a file by extension, temporary copies of a directory, and
// introspection of host types.
#include "valtren_core.hpp"

namespace valtren {

py::object find_first_file(const Call& m) {
    const py::object& directory = m.arg("directory");
    const py::object& ext = m.arg("ext");
    py::object names = m.global("os").attr("listdir")(directory);
    for (py::handle name : names) {
        if (!truthy(name.attr("lower")().attr("endswith")(ext))) continue;
        py::object path = m.os_path("join")(directory, name);
        if (truthy(m.os_path("isfile")(path))) return path;
    }
    return py::str("");
}

py::object copyDirectoryToTemp(const Call& m) {
    const py::object& directory = m.arg("directory");
    py::object tempDirectory =
        m.os_path("join")(m.global("tempfile").attr("gettempdir")(), py::str(m.global("uuid").attr("uuid4")()));
    bool copied = swallow_exceptions(
        [&] { m.global("shutil").attr("copytree")(directory, tempDirectory, py::arg("dirs_exist_ok") = true); });
    if (copied) return tempDirectory;
    // A failed copy must not leave a partial tree behind at a path nobody knows.
    m.global("shutil").attr("rmtree")(tempDirectory, py::arg("ignore_errors") = true);
    return py::str("");
}

py::object inspectClass(const Call& m) {
    m.guard();
    m.call("load_dll", "Valtren.SDK.dll");
    m.call("load_dll", "Valtren.Tubrix.Core.dll");
    py::object ValtrenClassInspector = m.import_from("Valtren.SDK", "ValtrenClassInspector");
    m.check_host_argument("instance");
    m.check_host_argument("indent");
    return ValtrenClassInspector.attr("ExportObjectToJson")(m.arg("instance"), m.arg("indent"));
}

py::object findNameSpaceAndAssembly(const Call& m) {
    m.guard();
    m.call("load_dll", "Valtren.SDK.dll");
    py::object ValtrenClassInspector = m.import_from("Valtren.SDK", "ValtrenClassInspector");
    m.check_host_text(m.global("_dllPath_"), "assembly directory (_dllPath_)");
    m.check_host_argument("className");
    py::object value =
        ValtrenClassInspector.attr("FindNamespaceAndAssemblyFromClassName")(m.global("_dllPath_"), m.arg("className"));
    if (equals(value, py::none())) return py::make_tuple(py::none(), py::none());
    py::object name_space = value.attr("Item1");
    py::object assembly = value.attr("Item2");
    return py::make_tuple(name_space, assembly);
}

}  // namespace valtren
