"""The two solver runs: COM around every run on the worker, the Durvan input file, the
thermal file, Roruz's culture, the solver statuses, and the stability of the worker path
over many runs."""

import os
import threading

import pytest
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS, set_daemon_warning, without_thread, write

import valtren_computer.valtren_core as core

SENTINEL = object()
CONSTRUCTOR_FAILURE = "stand-in: solver constructor told to fail"

# Sandboxes go under the system temporary directory: the test's own.
pytestmark = pytest.mark.usefixtures("system_temp")


@pytest.fixture
def com_probe(com, host, monkeypatch):
    """Wraps the COM calls to record how much of the host log existed at each one."""
    seen = []
    initialize, uninitialize = com.CoInitialize, com.CoUninitialize

    def probe(name, real):
        def call():
            seen.append((name, threading.get_ident(), len(host.log())))
            return real()

        return call

    monkeypatch.setattr(com, "CoInitialize", probe("CoInitialize", initialize))
    monkeypatch.setattr(com, "CoUninitialize", probe("CoUninitialize", uninitialize))
    return seen


def fresh_thread_culture():
    """The .NET culture a new thread starts with in this process."""
    from System.Threading import Thread

    names = []
    thread = threading.Thread(target=lambda: names.append(Thread.CurrentThread.CurrentCulture.Name))
    thread.start()
    thread.join()
    return names[0]


def normalised_log(host, **names):
    """The host log with thread ids dropped and the given paths named by their keys."""
    entries = []
    for entry in host.log():
        entry = without_thread(entry)
        for key, value in sorted(names.items(), key=lambda kv: -len(str(kv[1]))):
            entry = entry.replace(str(value), "{" + key + "}")
        entries.append(entry)
    return entries


def dispatch(kind, solver, kelm, path, directory):
    if kind == "structure":
        with set_daemon_warning():
            return core.solveStructureModel(kelm, str(path), str(directory))
    return core.solvePipingModel(kelm, str(path), solver, str(directory))


# ---- statuses, disposal and COM on every way out -------------------------------------

DURVAN_CTOR = "DurvanSolver.ctor|{durvan}|Model(Tubrix)|{dir}/conception.fre||culture={fresh}"
RORUZ_CTOR = "RoruzSolver.ctor|{roruz}|Model({edition})|{kelm}||False|culture=en-US"
RORUZ_BUILT = ["RoruzSolver.IgnoreWarnings|True", "RoruzSolver.BuildAnalysisModel|False"]

# id: (kind, solver, knobs, solved, expected host log)
RUNS = {
    "durvan-success": (
        "piping",
        "Durvan",
        {},
        True,
        [
            DURVAN_CTOR,
            "DurvanSolver.IgnoreWarnings|True",
            "DurvanSolver.Run",
            "DurvanSolver.GetAnalysisModel",
            "Solution.ctor|null|DurvanSolver",
        ],
    ),
    "durvan-run-fails": (
        "piping",
        "Durvan",
        {"RunStatus": 1},
        False,
        [DURVAN_CTOR, "DurvanSolver.IgnoreWarnings|True", "DurvanSolver.Run", "DurvanSolver.Dispose"],
    ),
    "durvan-no-analysis-model": (
        "piping",
        "Durvan",
        {"NoAnalysisModel": True},
        False,
        [
            DURVAN_CTOR,
            "DurvanSolver.IgnoreWarnings|True",
            "DurvanSolver.Run",
            "DurvanSolver.GetAnalysisModel",
            "DurvanSolver.Dispose",
        ],
    ),
    "roruz-success": (
        "piping",
        "Roruz",
        {},
        True,
        [RORUZ_CTOR, *RORUZ_BUILT, "RoruzSolver.Run", "Solution.ctor|null|RoruzSolver"],
    ),
    "roruz-structure-success": (
        "structure",
        None,
        {},
        True,
        [RORUZ_CTOR, *RORUZ_BUILT, "RoruzSolver.Run", "Solution.ctor|null|RoruzSolver"],
    ),
    "roruz-build-positive-runs": (
        "piping",
        "Roruz",
        {"BuildStatus": 1},
        True,
        [RORUZ_CTOR, *RORUZ_BUILT, "RoruzSolver.Run", "Solution.ctor|null|RoruzSolver"],
    ),
    "roruz-build-fails": (
        "piping",
        "Roruz",
        {"BuildStatus": -1},
        False,
        [RORUZ_CTOR, *RORUZ_BUILT, "RoruzSolver.Dispose"],
    ),
    "roruz-run-fails": (
        "structure",
        None,
        {"RunStatus": 1},
        False,
        [RORUZ_CTOR, *RORUZ_BUILT, "RoruzSolver.Run", "RoruzSolver.Dispose"],
    ),
}


@pytest.mark.parametrize("case", RUNS)
def test_run_statuses_and_com(make_model, host, com, com_probe, worker_errors, case):
    kind, solver, knobs, solved, expected = RUNS[case]
    kelm, path = make_model("m", kind)
    for name, value in knobs.items():
        setattr(host.knobs, name, value)
    core._Solution_ = SENTINEL

    result = dispatch(kind, solver, kelm, path, path.parent)

    assert worker_errors == []
    edition = "Tubrix" if kind == "piping" else "Framrix"
    assert normalised_log(host, dir=path.parent, kelm=path, durvan=core._Durvan_, roruz=core._Roruz_) == [
        e.replace("{edition}", edition).replace("{fresh}", fresh_thread_culture()) for e in expected
    ]
    if solved:
        assert result is core._Solution_
        assert result.Result.splitlines()[-1] == f"status={knobs.get('RunStatus', 0)}"
    else:
        assert result is None and core._Solution_ is None
    # COM brackets every host call of the run, on the worker.
    (init, worker, before), (uninit, same, after) = com_probe
    assert (init, uninit) == ("CoInitialize", "CoUninitialize")
    assert worker == same != threading.get_ident()
    assert before == 0 and after == len(host.log())
    assert com.unbalanced == [] and com.apartment_state() == {}


@pytest.mark.parametrize("kind, solver", [("piping", "Durvan"), ("piping", "Roruz"), ("structure", None)])
@pytest.mark.parametrize("failure", ["constructor", "run-raises"])
def test_error_on_worker_reaches_the_hook_and_com_is_released(
    make_model, host, com, worker_errors, kind, solver, failure
):
    kelm, path = make_model("m", kind)
    name = "Durvan" if solver == "Durvan" else "Roruz"
    if failure == "constructor":
        host.knobs.FailSolverConstructor = True
        message = CONSTRUCTOR_FAILURE
    else:
        host.knobs.ThrowIn = f"{name}Solver.Run"
        message = f"{name}Solver.Run was told to fail"
    core._Solution_ = SENTINEL

    result = dispatch(kind, solver, kelm, path, path.parent)

    assert result is None and core._Solution_ is None
    (error,) = worker_errors
    assert message in str(error.exc_value)
    assert error.thread is not threading.current_thread()
    worker = error.thread.ident
    assert com.calls == [(worker, "CoInitialize"), (worker, "CoUninitialize")]
    assert com.unbalanced == [] and com.apartment_state() == {}
    assert host.log("Solution") == []


@pytest.mark.parametrize("kind, solver", [("piping", "Durvan"), ("piping", "Roruz"), ("structure", None)])
def test_failed_com_initialisation_stops_the_run(make_model, host, com, worker_errors, kind, solver):
    kelm, path = make_model("m", kind)
    com.fail_initialize = True
    core._Solution_ = SENTINEL

    assert dispatch(kind, solver, kelm, path, path.parent) is None

    assert core._Solution_ is None
    (error,) = worker_errors
    assert error.exc_type is RuntimeError
    assert com.calls == [(error.thread.ident, "CoInitialize")]
    assert com.unbalanced == []
    assert host.log() == []


@pytest.mark.parametrize("run", ["_DurvanSolve", "_RoruzSolve"])
def test_run_resets_solution_before_initialising_com(make_model, host, com, run):
    kelm, path = make_model()
    com.fail_initialize = True
    core._Solution_ = SENTINEL
    with pytest.raises(RuntimeError):
        getattr(core, run)(kelm, str(path), str(path.parent))
    assert core._Solution_ is None
    assert com.calls == [(threading.get_ident(), "CoInitialize")]
    assert host.log() == []


@pytest.mark.parametrize("run, solver", [("_DurvanSolve", "Durvan"), ("_RoruzSolve", "Roruz")])
def test_run_called_directly_on_the_callers_thread(make_model, host, com, run, solver):
    from System.Threading import Thread

    kelm, path = make_model()

    assert getattr(core, run)(kelm, str(path), str(path.parent)) is None

    assert core._Solution_ != None
    assert core._Solution_.Result.splitlines()[0] == f"{solver.lower()} stand-in result"
    me = threading.get_ident()
    assert com.calls == [(me, "CoInitialize"), (me, "CoUninitialize")]
    (ctor,) = host.log(f"{solver}Solver.ctor")
    assert ctor.endswith(f"|thread={Thread.CurrentThread.ManagedThreadId}")


@pytest.mark.parametrize("run", ["_DurvanSolve", "_RoruzSolve"])
def test_run_called_directly_raises_after_releasing_com(make_model, host, com, run):
    kelm, path = make_model()
    host.knobs.FailSolverConstructor = True
    with pytest.raises(Exception, match=CONSTRUCTOR_FAILURE):
        getattr(core, run)(kelm, str(path), str(path.parent))
    me = threading.get_ident()
    assert com.calls == [(me, "CoInitialize"), (me, "CoUninitialize")]
    assert core._Solution_ is None


# ---- Durvan's input file -------------------------------------------------------------

# files in the working directory -> the input file the solver gets, and whether one is written
INPUT_FILES = {
    "own-beats-conception": (["pipe.fre", "conception.fre"], "pipe.fre", False),
    "own-only": (["pipe.fre"], "pipe.fre", False),
    "conception-only": (["conception.fre"], "conception.fre", False),
    "other-models-fre-ignored": (["other.fre"], "conception.fre", True),
    "neither": ([], "conception.fre", True),
}


@pytest.mark.parametrize("case", INPUT_FILES)
def test_durvan_input_file(make_model, host, case):
    present, used, written = INPUT_FILES[case]
    kelm, path = make_model()
    os.remove(path.parent / "conception.fre")
    for name in present:
        write(path.parent / name, f"hand-made {name}\n")

    result = core.solvePipingModel(kelm, str(path), "Durvan", str(path.parent))

    assert result != None
    (ctor,) = host.log("DurvanSolver.ctor")
    assert ctor.split("|")[3] == str(path.parent / used)
    writes = host.log("Model.WriteFreFile")
    if written:
        assert [w.split("|")[1] for w in writes] == [str(path.parent / "conception.fre")]
        assert (path.parent / used).read_text().startswith("VALTREN-STANDIN-FRE 1\n")
    else:
        assert writes == [] and host.log("DVLibrary") == []
        assert (path.parent / used).read_text() == f"hand-made {used}\n"


def test_durvan_input_file_is_not_looked_up_again_after_writing(make_model, host, tmp_path):
    """The file is written next to the model; a working directory elsewhere keeps the
    path it computed, which the solver then misses."""
    kelm, path = make_model()
    os.remove(path.parent / "conception.fre")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()

    assert core.solvePipingModel(kelm, str(path), "Durvan", str(elsewhere)) is None

    assert [w.split("|")[1] for w in host.log("Model.WriteFreFile")] == [str(path.parent / "conception.fre")]
    (ctor,) = host.log("DurvanSolver.ctor")
    assert ctor.split("|")[3] == str(elsewhere / "conception.fre")
    assert host.log("DurvanSolver.Dispose") == ["DurvanSolver.Dispose"]


def test_durvan_input_file_for_a_name_with_several_dots(make_model, host):
    kelm, path = make_model("pipe.v2")
    write(path.parent / "pipe.v2.fre", "hand-made\n")
    core.solvePipingModel(kelm, str(path), "Durvan", str(path.parent))
    (ctor,) = host.log("DurvanSolver.ctor")
    assert ctor.split("|")[3] == str(path.parent / "pipe.v2.fre")


# ---- the thermal file ----------------------------------------------------------------


@pytest.mark.parametrize("run, solver", [("_DurvanSolve", "Durvan"), ("_RoruzSolve", "Roruz")])
@pytest.mark.parametrize("thermal", [[], ["b.thf", "A.THF", "c.thf"], ["dir.thf/"]], ids=["none", "several", "subdir"])
def test_thermal_file_is_looked_up_in_the_working_directory(make_model, host, tmp_path, run, solver, thermal):
    # The runs rely on the dispatcher for their assemblies.
    for assembly in ("Valtren.Helper.dll", f"Valtren.{solver}.Core.dll"):
        core.load_dll(assembly)
    kelm, path = make_model()
    write(path.parent / "beside-model.thf", "not here")
    directory = tmp_path / "work"
    directory.mkdir()
    write(directory / "conception.fre", "hand-made\n")
    for name in thermal:
        if name.endswith("/"):
            (directory / name).mkdir()
        else:
            write(directory / name, "thermal")
    files = [n for n in os.listdir(directory) if n.lower().endswith(".thf") and (directory / n).is_file()]
    expected = str(directory / files[0]) if files else ""

    getattr(core, run)(kelm, str(path), str(directory))

    (ctor,) = host.log(f"{solver}Solver.ctor")
    assert ctor.split("|")[4] == expected


# ---- Roruz's culture -----------------------------------------------------------------


@pytest.mark.parametrize("culture", [None, "fr-FR"], ids=["from-setup", "replaced"])
def test_roruz_sets_the_module_culture_on_the_worker(make_model, host, culture):
    from System.Globalization import CultureInfo

    if culture:
        core._CultureInfo_ = CultureInfo(culture)
    kelm, path = make_model()

    core.solvePipingModel(kelm, str(path), "Roruz", str(path.parent))
    core.solvePipingModel(kelm, str(path), "Durvan", str(path.parent))

    (roruz,) = host.log("RoruzSolver.ctor")
    (durvan,) = host.log("DurvanSolver.ctor")
    assert f"|culture={culture or 'en-US'}|" in roruz
    # Only the Roruz run changes its worker's culture; here a new thread's is invariant.
    assert f"|culture={fresh_thread_culture()}|" in durvan


# ---- the worker path over many runs --------------------------------------------------


def test_many_solves_in_a_row(make_model, host, com, worker_errors):
    _, path = make_model()
    previous = None
    for i in range(40):
        solver = ("Durvan", "Roruz")[i % 2]
        sandbox = i % 4 < 2
        solution = core.solve(str(path), solver, sandbox)
        assert solution != None, f"solve {i} ({solver}, sandbox={sandbox}) failed"
        lines = solution.Result.splitlines()
        assert lines[0] == f"{solver.lower()} stand-in result" and lines[-1] == "status=0"
        assert (f"{os.sep}systemp{os.sep}" in solution.Result) == sandbox
        if previous is not None:
            assert previous.DisposeCount == 1
        previous = solution
        host.clear()
    assert worker_errors == []
    assert len(com.calls) == 80
    assert threading.get_ident() not in {ident for ident, _ in com.calls}
    assert com.unbalanced == [] and com.apartment_state() == {}


def test_hundreds_of_solves_then_a_clean_exit(python, tmp_path):
    code = f"""
        import os, sys, warnings
        import valtren_computer as cc
        import pythoncom
        cc._settingsPath_ = {str(SETTINGS)!r}
        cc._dataSourcesPath_ = {str(DATA_SOURCES)!r}
        cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.All)
        import tempfile
        tempfile.tempdir = {str(tmp_path)!r}
        directory = tempfile.mkdtemp()
        piping = os.path.join(directory, "pipe.kelm")
        cc.saveKelm(cc.createPipingKelm(), piping)
        frame = os.path.join(directory, "frame.kelm")
        cc.saveKelm(cc.createStructureKelm(), frame)
        solved = 0
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", DeprecationWarning)
            for i in range(300):
                path, solver = [(piping, "Durvan"), (piping, "Roruz"), (frame, "Roruz")][i % 3]
                solution = cc.solve(path, solver, i % 2 == 0)
                if solution != None and solution.Result.endswith("status=0\\n"):
                    solved += 1
        cc.disposeSolution()
        print("solved", solved, "unbalanced", len(pythoncom.unbalanced), "open", len(pythoncom.apartment_state()))
        print(sorted({{str(warning.message) for warning in caught}}), len(caught))
    """
    done = python(code)
    assert done.returncode == 0, done.stderr
    solved, deprecated = done.stdout.splitlines()[-2:]
    assert solved == "solved 300 unbalanced 0 open 0"
    # Each structure solve (one in three) marks its worker daemon the deprecated way.
    assert deprecated == "['setDaemon() is deprecated, set the daemon attribute instead'] 100"
    # Nothing from the runtime either: no "GC unsafe" complaint, abort or stack dump.
    assert done.stderr == ""
