// Solving: the dispatch of a model onto a single-threaded-apartment worker thread, the
// Roruz and Durvan runs on that thread, and the lifetime of the solution.
#include "valtren_core.hpp"

namespace valtren {

namespace {

bool less_than(py::handle left, py::handle right) {
    auto result = py::reinterpret_steal<py::object>(PyObject_RichCompare(left.ptr(), right.ptr(), Py_LT));
    if (!result) throw py::error_already_set();
    return truthy(result);
}

enum class DaemonStyle { attribute, setDaemon };

// Runs `target` on a fresh daemon thread and waits for it; the result crosses over in
// `_Solution_`.
py::object run_worker(const Call& m, const char* target, const py::object& kelm, const py::object& kelmFilename,
                      const py::object& directory, DaemonStyle style) {
    py::object sta_thread = m.global("threading").attr("Thread")(
        py::arg("target") = m.global(target), py::arg("args") = py::make_tuple(kelm, kelmFilename, directory));
    if (style == DaemonStyle::attribute) {
        sta_thread.attr("daemon") = true;
    } else {
        sta_thread.attr("setDaemon")(true);
    }
    {
        SolverWorker running(m, sta_thread);
        sta_thread.attr("start")();
        sta_thread.attr("join")();
    }
    return m.global("_Solution_");
}

// COM is initialised for the worker as a single-threaded apartment around `body`, and
// uninitialised on every way out of it.
template <class Body>
void in_com_apartment(const Call& m, Body&& body) {
    m.global("pythoncom").attr("CoInitialize")();
    try {
        body();
    } catch (...) {
        m.global("pythoncom").attr("CoUninitialize")();
        throw;
    }
    m.global("pythoncom").attr("CoUninitialize")();
}

void load_roruz_assemblies(const Call& m) {
    m.call("load_dll", "Valtren.SDK.dll");
    m.call("load_dll", "Valtren.Helper.dll");
    m.call("load_dll", "Valtren.Roruz.Core.dll");
}

// The worker hands these to Tubrix: refused on the caller's thread, where the error is seen.
void check_run_paths(const Call& m) {
    m.check_host_argument("kelmFilename");
    m.check_host_argument("directory");
}

void check_model(const Call& m, const py::object& kelm, const char* code_type, const char* wrong_kind_message) {
    if (equals(kelm, py::none())) raise(PyExc_OSError, "Invalid kelm.");
    m.call("load_dll", "Valtren.Tubrix.Core.dll");
    py::object code = m.import_from("Valtren.Tubrix.Core", code_type);
    if (!is_instance(kelm.attr("CalculationCode"), code)) raise(PyExc_OSError, wrong_kind_message);
}

// Copies the model, its solver input file and its thermal file into the sandbox; returns
// the model's path there.
py::object copy_into_sandbox(const Call& m, const py::object& directory, const py::object& filename,
                             const py::object& frefilename, const py::object& thffile) {
    py::object shutil = m.global("shutil");
    py::object kelmFilename = m.os_path("join")(directory, m.os_path("basename")(filename));
    shutil.attr("copy")(filename, kelmFilename);
    if (m.path_exists(frefilename)) {
        shutil.attr("copy")(frefilename, m.os_path("join")(directory, m.os_path("basename")(frefilename)));
    }
    if (m.path_exists(thffile)) {
        shutil.attr("copy")(thffile, m.os_path("join")(directory, m.os_path("basename")(thffile)));
    }
    return kelmFilename;
}

}  // namespace

py::object solve(const Call& m) {
    const py::object& filename = m.arg("filename");
    const py::object& solvername = m.arg("solvername");
    const py::object& sandbox = m.arg("sandbox");
    m.guard();
    if (!m.path_exists(filename)) {
        m.print("Invalid filename");
        return py::none();
    }
    SolveLock solves_apart(m);
    m.call("disposeSolution");

    // A bare file name lives in the current directory, which has to be listed as ".".
    py::object modelDirectory = m.os_path("dirname")(filename);
    if (!truthy(modelDirectory)) modelDirectory = m.global("os").attr("curdir");

    py::object kelmFilename = filename;
    py::object frefilename = concat(m.os_path("splitext")(filename)[py::int_(0)], py::str(".fre"));
    if (!m.path_exists(frefilename)) frefilename = m.os_path("join")(modelDirectory, "conception.fre");
    py::object thffile = m.call("find_first_file", modelDirectory, ".thf");
    py::object directory = truthy(sandbox) ? m.os_path("join")(m.global("tempfile").attr("gettempdir")(),
                                                                py::str(m.global("uuid").attr("uuid4")()))
                                           : modelDirectory;
    // Each of these paths reaches Tubrix; refuse them before a sandbox is made.
    m.check_host_argument("filename");
    m.check_host_text(frefilename, "solver input file");
    m.check_host_text(thffile, "thermal file found next to the model");
    m.check_host_text(directory, "solve directory");
    if (!m.path_exists(directory)) {
        m.global("os").attr("makedirs")(directory);
        try {
            kelmFilename = copy_into_sandbox(m, directory, filename, frefilename, thffile);
        } catch (py::error_already_set&) {
            // The caller never learns this directory's name: it must not outlive the failure.
            swallow_exceptions([&] { m.global("shutil").attr("rmtree")(directory, py::arg("ignore_errors") = true); });
            throw;
        }
        m.set_global("_tempDirectory_", directory);
    }

    py::object kelm = m.call("loadKelm", kelmFilename);
    if (equals(kelm, py::none())) {
        m.print("Invalid kelm");
        return py::none();
    }
    m.call("load_dll", "Valtren.Tubrix.Core.dll");
    py::object PipingCode = m.import_from("Valtren.Tubrix.Core", "PipingCode");
    py::object StructureCode = m.import_from("Valtren.Tubrix.Core", "StructureCode");
    if (is_instance(kelm.attr("CalculationCode"), PipingCode)) {
        m.call("solvePipingModel", kelm, kelmFilename, solvername, directory);
        return m.global("_Solution_");
    }
    if (is_instance(kelm.attr("CalculationCode"), StructureCode)) {
        m.call("solveStructureModel", kelm, kelmFilename, directory);
        return m.global("_Solution_");
    }
    return py::none();
}

py::object solvePipingModel(const Call& m) {
    const py::object& kelm = m.arg("kelm");
    const py::object& kelmFilename = m.arg("kelmFilename");
    const py::object& solvername = m.arg("solvername");
    const py::object& directory = m.arg("directory");
    m.guard("_validTubrix_");
    SolveLock solves_apart(m);
    check_model(m, kelm, "PipingCode", "The kelm is not a piping model.");
    check_run_paths(m);
    m.set_global("_Solution_", py::none());
    if (equals(solvername, py::str("Roruz"))) {
        if (equals(m.global("_Roruz_"), py::none())) return py::none();
        m.check_host_text(m.global("_Roruz_"), "Roruz path (_Roruz_)");
        load_roruz_assemblies(m);
        return run_worker(m, "_RoruzSolve", kelm, kelmFilename, directory, DaemonStyle::attribute);
    }
    if (equals(solvername, py::str("Durvan"))) {
        if (equals(m.global("_Durvan_"), py::none())) return py::none();
        m.check_host_text(m.global("_Durvan_"), "Durvan path (_Durvan_)");
        m.call("load_dll", "Valtren.SDK.dll");
        m.call("load_dll", "Valtren.Durvan.Core.dll");
        return run_worker(m, "_DurvanSolve", kelm, kelmFilename, directory, DaemonStyle::attribute);
    }
    m.print("Invalid solver name. use 'Roruz' or 'Durvan'.");
    return py::none();
}

py::object solveStructureModel(const Call& m) {
    const py::object& kelm = m.arg("kelm");
    const py::object& kelmFilename = m.arg("kelmFilename");
    const py::object& directory = m.arg("directory");
    m.guard("_validFramrix_");
    SolveLock solves_apart(m);
    check_model(m, kelm, "StructureCode", "The kelm is not a structure model.");
    check_run_paths(m);
    m.set_global("_Solution_", py::none());
    if (equals(m.global("_Roruz_"), py::none())) return py::none();
    m.check_host_text(m.global("_Roruz_"), "Roruz path (_Roruz_)");
    load_roruz_assemblies(m);
    return run_worker(m, "_RoruzSolve", kelm, kelmFilename, directory, DaemonStyle::setDaemon);
}

py::object _DurvanSolve(const Call& m) {
    const py::object& kelm = m.arg("kelm");
    const py::object& kelmFilename = m.arg("kelmFilename");
    const py::object& directory = m.arg("directory");
    m.set_global("_Solution_", py::none());
    in_com_apartment(m, [&] {
        py::object studyname = m.stem(kelmFilename);
        py::object frefile = solver_input_file(m, directory, studyname);
        if (!m.path_exists(frefile)) m.call("writeFreFile", kelm, kelmFilename);
        py::object thffile = m.call("find_first_file", directory, ".thf");
        m.check_host_text(m.global("_Durvan_"), "Durvan path (_Durvan_)");
        m.check_host_text(frefile, "solver input file");
        m.check_host_text(thffile, "thermal file");
        py::object DurvanSolver = m.import_from("Valtren.Durvan.Core", "DurvanSolver");
        py::object Solution = m.import_from("Valtren.Tubrix.Core", "Solution");
        py::object solver = DurvanSolver(m.global("_Durvan_"), kelm, frefile, thffile);
        solver.attr("IgnoreWarnings") = true;
        if (equals(solver.attr("Run")(), py::int_(0))) {
            if (not_equals(solver.attr("GetAnalysisModel")(), py::none())) {
                m.set_global("_Solution_", Solution(py::none(), solver));
            } else {
                // Nothing wraps a solver without an analysis model: release it here.
                solver.attr("Dispose")();
            }
        } else {
            solver.attr("Dispose")();
        }
    });
    return py::none();
}

py::object _RoruzSolve(const Call& m) {
    const py::object& kelm = m.arg("kelm");
    const py::object& kelmFilename = m.arg("kelmFilename");
    const py::object& directory = m.arg("directory");
    m.set_global("_Solution_", py::none());
    in_com_apartment(m, [&] {
        py::object thffile = m.call("find_first_file", directory, ".thf");
        m.check_host_text(m.global("_Roruz_"), "Roruz path (_Roruz_)");
        m.check_host_argument("kelmFilename");
        m.check_host_text(thffile, "thermal file");
        m.global("clr").attr("AddReference")("mscorlib");
        py::object Thread = m.import_from("System.Threading", "Thread");
        Thread.attr("CurrentThread").attr("CurrentCulture") = m.global("_CultureInfo_");
        Thread.attr("CurrentThread").attr("CurrentUICulture") = m.global("_CultureInfo_");
        py::object RoruzSolver = m.import_from("Valtren.Roruz.Core", "RoruzSolver");
        py::object Solution = m.import_from("Valtren.Tubrix.Core", "Solution");
        py::bool_ keepDistantModels(false);
        py::object solver = RoruzSolver(m.global("_Roruz_"), kelm, kelmFilename, thffile, false);
        solver.attr("IgnoreWarnings") = true;
        if (less_than(solver.attr("BuildAnalysisModel")(keepDistantModels), py::int_(0))) {
            solver.attr("Dispose")();
        } else if (equals(solver.attr("Run")(), py::int_(0))) {
            m.set_global("_Solution_", Solution(py::none(), solver));
        } else {
            solver.attr("Dispose")();
        }
    });
    return py::none();
}

py::object disposeSolution(const Call& m) {
    SolveLock solves_apart(m);
    if (not_equals(m.global("_Solution_"), py::none())) {
        m.global("_Solution_").attr("Dispose")();
        m.set_global("_Solution_", py::none());
    }
    try {
        py::object tempDirectory = m.global("_tempDirectory_");
        if (truthy(tempDirectory) && truthy(m.os_path("isdir")(tempDirectory))) {
            m.global("shutil").attr("rmtree")(tempDirectory);
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        m.print("Impossible to delete temp directory :", error.value());
    }
    return py::none();
}

}  // namespace valtren
