"""Solving a model: `solve` with its sandbox and dispatch by calculation code, and the two
dispatchers that hand a loaded model to a solver run on a worker thread."""

import json
import logging
import os
import re
import threading
import uuid
import warnings

import pytest
from helpers import (
    DATA_SOURCES,
    EXTENSIONS,
    INSTALLATION,
    SETTINGS,
    SETUP_ERROR,
    set_daemon_warning,
    without_thread,
    write,
    write_model,
)

import valtren_computer.valtren_core as core

INVALID_SOLVER = "Invalid solver name. use 'Roruz' or 'Durvan'."
SENTINEL = object()

# Sandboxes go under the system temporary directory: the test's own.
pytestmark = pytest.mark.usefixtures("system_temp")


def solver_entries(host):
    return [without_thread(e) for e in host.log() if e.split(".")[0] in ("DurvanSolver", "RoruzSolver")]


def ctor(host, solver):
    (entry,) = host.log(f"{solver}Solver.ctor")
    return without_thread(entry).split("|")


def caller_thread_id():
    from System.Threading import Thread

    return Thread.CurrentThread.ManagedThreadId


# ---- solve: the file check and the setup guard ---------------------------------------


def test_solve_missing_file_prints_and_leaves_solution_and_sandbox(make_model, host, capsys):
    _, path = make_model()
    previous = core.solve(str(path), "Durvan", True)
    sandbox = core._tempDirectory_
    capsys.readouterr()
    host.clear()

    assert core.solve(str(path.parent / "missing.kelm"), "Durvan", True) is None

    assert capsys.readouterr().out == "Invalid filename\n"
    assert core._Solution_ is previous
    assert previous.DisposeCount == 0
    assert core._tempDirectory_ == sandbox and os.path.isdir(sandbox)
    assert host.log() == []


@pytest.mark.parametrize("exists", [True, False], ids=["existing", "missing"])
def test_solve_guard_comes_first(tmp_path, system_temp, capsys, exists):
    path = tmp_path / "pipe.kelm"
    if exists:
        write_model(path, "Tubrix")
    core._validSetup_ = False
    core._Solution_ = SENTINEL
    with pytest.raises(OSError) as raised:
        core.solve(str(path), "Durvan", True)
    assert raised.value.args == (SETUP_ERROR,)
    assert capsys.readouterr().out == ""
    assert core._Solution_ is SENTINEL
    assert os.listdir(system_temp) == []


def test_solve_ignores_edition_flags(make_model, host):
    _, path = make_model()
    core._validTubrix_ = False
    core._validFramrix_ = False
    # The model is loaded; the guard of the piping dispatcher is the one that stops it.
    with pytest.raises(OSError, match=re.escape(SETUP_ERROR)):
        core.solve(str(path), "Durvan", False)
    assert host.log("Model.LoadFromFile") == [f"Model.LoadFromFile|{path}"]


# ---- solve: the previous solution and sandbox go first -------------------------------


def test_solve_disposes_previous_solution_and_sandbox_first(make_model, host):
    _, path = make_model()
    first = core.solve(str(path), "Durvan", True)
    first_sandbox = core._tempDirectory_
    host.clear()

    second = core.solve(str(path), "Roruz", False)

    log = host.log()
    assert log[0] == "Solution.Dispose"
    assert log[1] == "Model.ctor"
    assert first.DisposeCount == 1
    assert not os.path.exists(first_sandbox)
    assert second != None and second.DisposeCount == 0
    # An in-place run keeps the name of the (now deleted) last sandbox.
    assert core._tempDirectory_ == first_sandbox


# ---- solve: in place or in a sandbox -------------------------------------------------


@pytest.mark.parametrize("solver", ["Durvan", "Roruz"])
def test_solve_in_place_uses_the_models_own_files(make_model, host, system_temp, solver):
    _, path = make_model()
    write(path.parent / "heat.thf", "thermal")
    core._tempDirectory_ = "/previous/sandbox"
    before = sorted(os.listdir(path.parent))

    solution = core.solve(str(path), solver, False)

    assert solution != None
    assert solution is core._Solution_
    assert core._tempDirectory_ == "/previous/sandbox"
    assert os.listdir(system_temp) == []
    assert host.log("Model.LoadFromFile") == [f"Model.LoadFromFile|{path}"]
    args = ctor(host, solver)
    if solver == "Durvan":
        assert args[3:5] == [str(path.parent / "conception.fre"), str(path.parent / "heat.thf")]
        result = "conception.durvan.out"
    else:
        assert args[3:5] == [str(path), str(path.parent / "heat.thf")]
        result = "pipe.roruz.out"
    assert sorted(os.listdir(path.parent)) == sorted(before + [result])


# files put next to the model -> the input files copied into the sandbox (the first
# thermal file goes along too)
SANDBOX_CASES = {
    "own-fre-beats-conception": (["pipe.fre", "conception.fre", "b.thf", "a.thf"], ["pipe.fre"]),
    "conception-fallback": (["conception.fre"], ["conception.fre"]),
    "other-models-fre-ignored": (["other.fre", "x.thf"], []),
    "nothing": ([], []),
}


@pytest.mark.parametrize("case", SANDBOX_CASES)
def test_solve_sandbox_copies_model_and_its_files(make_model, host, system_temp, case):
    present, fres = SANDBOX_CASES[case]
    _, path = make_model()
    os.remove(path.parent / "conception.fre")
    for name in present:
        write(path.parent / name, f"hand-made {name}\n")
    thermal = [n for n in os.listdir(path.parent) if n.endswith(".thf")][:1]

    solution = core.solve(str(path), "Roruz", True)

    assert solution != None
    (name,) = os.listdir(system_temp)
    assert str(uuid.UUID(name, version=4)) == name
    sandbox = system_temp / name
    assert core._tempDirectory_ == str(sandbox)
    assert sorted(os.listdir(sandbox)) == sorted(["pipe.kelm", "pipe.roruz.out"] + fres + thermal)
    assert (sandbox / "pipe.kelm").read_bytes() == path.read_bytes()
    for copied in fres + thermal:
        assert (sandbox / copied).read_text() == f"hand-made {copied}\n"
    assert host.log("Model.LoadFromFile") == [f"Model.LoadFromFile|{sandbox / 'pipe.kelm'}"]
    thermal_arg = str(sandbox / thermal[0]) if thermal else ""
    assert ctor(host, "Roruz")[3:5] == [str(sandbox / "pipe.kelm"), thermal_arg]
    # The model's own directory is left as it was.
    assert sorted(os.listdir(path.parent)) == sorted(["pipe.kelm"] + present)


# files next to the model, in listing order -> what a sandboxed solve copies after the
# model (thermal files are matched without regard to case; a directory is no file)
SOLVE_INPUT_CASES = {
    "own-fre-and-first-of-two-thermal-files": (
        ["B.THF", "pipe.kelm", "conception.fre", "pipe.fre", "a.thf"],
        ["pipe.fre", "B.THF"],
    ),
    "conception-fallback-and-mixed-case-thermal": (
        ["dir.thf", "pipe.kelm", "conception.fre", "heat.Thf"],
        ["conception.fre", "heat.Thf"],
    ),
    "other-models-fre-ignored": (["other.fre", "pipe.kelm"], []),
    "model-alone": (["pipe.kelm"], []),
}


@pytest.mark.parametrize("case", SOLVE_INPUT_CASES)
def test_solve_inputs_are_what_the_sandbox_receives(make_model, system_temp, listing, case):
    names, companions = SOLVE_INPUT_CASES[case]
    _, path = make_model()
    os.remove(path.parent / "conception.fre")
    for name in names:
        if name == "dir.thf":
            (path.parent / name).mkdir()
        elif name != "pipe.kelm":
            write(path.parent / name, name)
    listing(path.parent, names)

    inputs = core._solve_inputs(str(path))

    assert inputs == (str(path), *(str(path.parent / name) for name in companions))
    assert core.solve(str(path), "Roruz", True) != None
    assert sorted(os.listdir(core._tempDirectory_)) == sorted(["pipe.kelm", "pipe.roruz.out", *companions])


def test_solve_inputs_of_a_bare_name_and_a_missing_model(make_model, monkeypatch):
    _, path = make_model()
    write(path.parent / "heat.thf", "thermal")
    monkeypatch.chdir(path.parent)
    assert core._solve_inputs("pipe.kelm") == (
        "pipe.kelm",
        os.path.join(".", "conception.fre"),
        os.path.join(".", "heat.thf"),
    )
    assert core._solve_inputs(path.parent / "pipe.kelm") == (
        str(path),
        str(path.parent / "conception.fre"),
        str(path.parent / "heat.thf"),
    )
    assert core._solve_inputs("missing.kelm") == ()


def test_solve_inputs_stays_out_of_the_public_names():
    import valtren_computer as cc

    assert "_solve_inputs" not in cc.__all__
    assert cc._solve_inputs is core._solve_inputs


def test_solve_sandbox_durvan_input_file(make_model, host, system_temp):
    _, path = make_model()
    write(path.parent / "pipe.fre", "hand-made\n")

    core.solve(str(path), "Durvan", True)

    sandbox = core._tempDirectory_
    assert ctor(host, "Durvan")[3] == os.path.join(sandbox, "pipe.fre")
    assert host.log("Model.WriteFreFile") == []


def test_solve_sandbox_without_input_file_lets_durvan_write_one(make_model, host, system_temp):
    _, path = make_model()
    os.remove(path.parent / "conception.fre")

    assert core.solve(str(path), "Durvan", True) != None

    sandbox = core._tempDirectory_
    target = os.path.join(sandbox, "conception.fre")
    assert [e.split("|")[1] for e in host.log("Model.WriteFreFile")] == [target]
    assert ctor(host, "Durvan")[3] == target
    assert not os.path.exists(path.parent / "conception.fre")


def test_solve_sandboxes_are_fresh_each_time(make_model):
    _, path = make_model()
    core.solve(str(path), "Durvan", True)
    first = core._tempDirectory_
    core.solve(str(path), "Durvan", True)
    assert core._tempDirectory_ != first
    assert os.path.isdir(core._tempDirectory_)


@pytest.mark.parametrize("sandbox", [True, False], ids=["sandbox", "in-place"])
def test_solve_unreadable_model(setup_all, tmp_path, host, system_temp, capsys, sandbox):
    path = write(tmp_path / "bad.kelm", "not a model\n")
    core._tempDirectory_ = None

    assert core.solve(str(path), "Durvan", sandbox) is None

    assert capsys.readouterr().out == "Invalid kelm\n"
    assert solver_entries(host) == []
    if sandbox:
        (name,) = os.listdir(system_temp)
        assert core._tempDirectory_ == str(system_temp / name)
        assert os.listdir(system_temp / name) == ["bad.kelm"]
    else:
        assert core._tempDirectory_ is None


# ---- solve: dispatch by calculation code ---------------------------------------------


@pytest.mark.parametrize("solvername", ["Durvan", "Roruz", "anything"])
def test_solve_structure_model_always_uses_roruz(make_model, host, solvername, capsys):
    _, path = make_model("frame", "structure")
    capsys.readouterr()

    with set_daemon_warning():
        solution = core.solve(str(path), solvername, False)

    assert solution.Result.splitlines()[0] == "roruz stand-in result"
    assert host.log("DurvanSolver") == []
    assert len(host.log("RoruzSolver.ctor")) == 1
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("solvername, first_line", [("Durvan", "durvan"), ("Roruz", "roruz")])
def test_solve_piping_model_uses_the_named_solver(make_model, solvername, first_line):
    solution = core.solve(str(make_model()[1]), solvername, False)
    assert solution.Result.splitlines()[0] == f"{first_line} stand-in result"


def test_solve_piping_model_with_invalid_solver_name(make_model, host, capsys):
    _, path = make_model()
    capsys.readouterr()
    assert core.solve(str(path), "roruz", False) is None
    assert capsys.readouterr().out == INVALID_SOLVER + "\n"
    assert solver_entries(host) == []


@pytest.mark.parametrize("edition", ["Other", ""], ids=["other-edition", "no-edition"])
def test_solve_model_of_no_known_code_returns_none_silently(setup_all, tmp_path, host, capsys, edition):
    path = write_model(tmp_path / "odd.kelm", edition)
    capsys.readouterr()
    core._Solution_ = None

    assert core.solve(str(path), "Durvan", False) is None

    assert capsys.readouterr().out == ""
    assert host.log("Model.LoadFromFile") == [f"Model.LoadFromFile|{path}"]
    assert solver_entries(host) == []


# ---- solve: a bare file name ---------------------------------------------------------


@pytest.mark.parametrize("solver", ["Durvan", "Roruz"])
def test_solve_bare_file_name_in_place(make_model, host, monkeypatch, solver):
    _, path = make_model()
    write(path.parent / "heat.thf", "thermal")
    monkeypatch.chdir(path.parent)

    solution = core.solve("pipe.kelm", solver, False)

    assert solution != None
    args = ctor(host, solver)
    first = "./conception.fre" if solver == "Durvan" else "pipe.kelm"
    assert args[3:5] == [first, os.path.join(".", "heat.thf")]


def test_solve_bare_file_name_in_sandbox(make_model, host, monkeypatch, system_temp):
    _, path = make_model()
    write(path.parent / "heat.thf", "thermal")
    monkeypatch.chdir(path.parent)

    assert core.solve("pipe.kelm", "Durvan", True) != None

    sandbox = core._tempDirectory_
    assert sorted(os.listdir(sandbox)) == ["conception.durvan.out", "conception.fre", "heat.thf", "pipe.kelm"]
    assert ctor(host, "Durvan")[3:5] == [os.path.join(sandbox, "conception.fre"), os.path.join(sandbox, "heat.thf")]


# ---- the dispatchers: guards and model checks ----------------------------------------

DISPATCHERS = {
    "piping": lambda kelm, path, directory: core.solvePipingModel(kelm, path, "Durvan", directory),
    "structure": lambda kelm, path, directory: core.solveStructureModel(kelm, path, directory),
}


@pytest.mark.parametrize(
    "dispatcher, flag",
    [
        ("piping", "_validSetup_"),
        ("piping", "_validTubrix_"),
        ("structure", "_validSetup_"),
        ("structure", "_validFramrix_"),
    ],
)
def test_dispatcher_guard(setup_all, host, com, capsys, dispatcher, flag):
    setattr(core, flag, False)
    core._Solution_ = SENTINEL
    capsys.readouterr()
    host.clear()
    with pytest.raises(OSError) as raised:
        DISPATCHERS[dispatcher](None, "x.kelm", ".")
    assert raised.value.args == (SETUP_ERROR,)
    assert core._Solution_ is SENTINEL
    assert com.calls == [] and host.log() == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("dispatcher", DISPATCHERS)
def test_dispatcher_rejects_none_model(setup_all, dispatcher):
    core._Solution_ = SENTINEL
    with pytest.raises(OSError) as raised:
        DISPATCHERS[dispatcher](None, "x.kelm", ".")
    assert raised.value.args == ("Invalid kelm.",)
    assert core._Solution_ is SENTINEL


@pytest.mark.parametrize(
    "dispatcher, edition, message",
    [
        ("piping", "Framrix", "The kelm is not a piping model."),
        ("piping", "Other", "The kelm is not a piping model."),
        ("structure", "Tubrix", "The kelm is not a structure model."),
        ("structure", "", "The kelm is not a structure model."),
    ],
)
def test_dispatcher_rejects_model_of_other_kind(setup_all, tmp_path, com, dispatcher, edition, message):
    path = write_model(tmp_path / "m.kelm", edition)
    kelm = core.loadKelm(str(path))
    core._Solution_ = SENTINEL
    with pytest.raises(OSError) as raised:
        DISPATCHERS[dispatcher](kelm, str(path), str(tmp_path))
    assert raised.value.args == (message,)
    assert core._Solution_ is SENTINEL
    assert com.calls == []


@pytest.mark.parametrize("solvername", ["roruz", "DURVAN", "", "Roruz "])
def test_invalid_solver_name_drops_previous_solution(make_model, host, com, capsys, solvername):
    _, path = make_model()
    previous = core.solve(str(path), "Durvan", False)
    kelm = core.loadKelm(str(path))
    capsys.readouterr()
    host.clear()
    com.reset()

    assert core.solvePipingModel(kelm, str(path), solvername, str(path.parent)) is None

    assert capsys.readouterr().out == INVALID_SOLVER + "\n"
    assert core._Solution_ is None
    assert previous.DisposeCount == 0  # dropped, not disposed
    assert com.calls == [] and host.log() == []


@pytest.mark.parametrize(
    "kind, solvername, unset",
    [
        ("piping", "Roruz", "_Roruz_"),
        ("piping", "Durvan", "_Durvan_"),
        ("structure", None, "_Roruz_"),
    ],
)
def test_unset_solver_path_returns_none_silently(make_model, host, com, capsys, kind, solvername, unset):
    _, path = make_model("m", kind)
    kelm = core.loadKelm(str(path))
    setattr(core, unset, None)
    core._Solution_ = SENTINEL
    capsys.readouterr()
    host.clear()

    if kind == "piping":
        result = core.solvePipingModel(kelm, str(path), solvername, str(path.parent))
    else:
        result = core.solveStructureModel(kelm, str(path), str(path.parent))

    assert result is None and core._Solution_ is None
    assert capsys.readouterr().out == ""
    assert com.calls == [] and host.log() == []


# ---- the dispatchers: assemblies, worker thread, result ------------------------------


@pytest.mark.parametrize(
    "call, loaded",
    [
        ("cc.solvePipingModel(kelm, path, 'Durvan', directory)", ["Valtren.Durvan.Core.dll"]),
        ("cc.solvePipingModel(kelm, path, 'Roruz', directory)", ["Valtren.Helper.dll", "Valtren.Roruz.Core.dll"]),
        ("cc.solveStructureModel(kelm, path, directory)", ["Valtren.Helper.dll", "Valtren.Roruz.Core.dll"]),
    ],
    ids=["piping-durvan", "piping-roruz", "structure"],
)
def test_dispatcher_loads_solver_assemblies_in_order(python, tmp_path, call, loaded):
    edition = "Framrix" if "Structure" in call else "Tubrix"
    write_model(tmp_path / "m.kelm", edition)
    write(tmp_path / "m.fre", "hand-made\n")
    # The model is built through the bridge directly, so that nothing but setup and the
    # dispatcher loads assemblies.
    code = f"""
        import warnings
        import valtren_computer as cc
        cc._settingsPath_ = {str(SETTINGS)!r}
        cc._dataSourcesPath_ = {str(DATA_SOURCES)!r}
        cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.All)
        print("---")
        from Valtren.Tubrix.Core import Model
        kelm = Model()
        path = {str(tmp_path / "m.kelm")!r}
        directory = {str(tmp_path)!r}
        kelm.LoadFromFile(path)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", DeprecationWarning)
            solution = {call}
        print("---")
        print(solution.Result.splitlines()[0])
        print([str(warning.message) for warning in caught])
    """
    done = python(code)
    assert done.returncode == 0, done.stderr
    loads, ran = done.stdout.split("---\n")[1:]
    assert loads.splitlines() == [f"{name} loaded" for name in loaded]
    # Only the structure run marks its worker daemon the deprecated way.
    deprecated = ["setDaemon() is deprecated, set the daemon attribute instead"] if edition == "Framrix" else []
    assert ran.splitlines()[1] == repr(deprecated)


@pytest.mark.parametrize(
    "kind, solvername, target",
    [("piping", "Durvan", "_DurvanSolve"), ("piping", "Roruz", "_RoruzSolve"), ("structure", None, "_RoruzSolve")],
)
def test_dispatcher_runs_target_on_a_daemon_worker(make_model, host, com, monkeypatch, kind, solvername, target):
    _, path = make_model("m", kind)
    kelm = core.loadKelm(str(path))
    directory = str(path.parent)
    run = getattr(core, target)
    seen = []

    def recording_run(*args):
        current = threading.current_thread()
        seen.append((threading.get_ident(), current.daemon, args))
        return run(*args)

    # The target is looked up among the module's globals when the worker is made.
    monkeypatch.setattr(core, target, recording_run)
    caller = threading.get_ident()

    with set_daemon_warning(kind == "structure"):
        if kind == "piping":
            result = core.solvePipingModel(kelm, str(path), solvername, directory)
        else:
            result = core.solveStructureModel(kelm, str(path), directory)

    ((worker, daemon, args),) = seen
    assert worker != caller and daemon is True
    assert args == (kelm, str(path), directory)
    assert result is core._Solution_ and result != None
    assert com.calls == [(worker, "CoInitialize"), (worker, "CoUninitialize")]
    (entry,) = [e for e in host.log() if e.startswith(("DurvanSolver.ctor|", "RoruzSolver.ctor|"))]
    assert entry.rsplit("|thread=", 1)[1] != str(caller_thread_id())


def test_structure_dispatcher_uses_deprecated_set_daemon(make_model):
    _, path = make_model("frame", "structure")
    kelm = core.loadKelm(str(path))
    with set_daemon_warning():
        core.solveStructureModel(kelm, str(path), str(path.parent))


@pytest.mark.parametrize("solvername", ["Durvan", "Roruz"])
def test_piping_dispatcher_issues_no_deprecation_warning(make_model, solvername):
    _, path = make_model()
    kelm = core.loadKelm(str(path))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        core.solvePipingModel(kelm, str(path), solvername, str(path.parent))
    assert [w for w in caught if issubclass(w.category, DeprecationWarning)] == []


@pytest.mark.parametrize("solvername", ["Durvan", "Roruz"])
def test_piping_dispatcher_resets_solution_before_a_failing_run(make_model, host, solvername):
    _, path = make_model()
    kelm = core.loadKelm(str(path))
    core._Solution_ = SENTINEL
    host.knobs.RunStatus = 1
    assert core.solvePipingModel(kelm, str(path), solvername, str(path.parent)) is None
    assert core._Solution_ is None


# ---- overlapping solves from several caller threads ----------------------------------


def test_overlapping_solves_are_kept_apart(make_model, host, com):
    """Each caller gets the solution of its own model; runs never interleave."""
    models = []
    for i in range(6):
        _, path = make_model(f"model{i}", folder=f"m{i}")
        os.rename(path.parent / "conception.fre", path.parent / f"model{i}.fre")
        models.append(path)
    rounds = 5
    results = {i: [] for i in range(len(models))}
    errors = []
    start = threading.Barrier(len(models) + 1)

    def caller(i):
        path = models[i]
        try:
            start.wait()
            for r in range(rounds):
                if r % 3 == 2:
                    kelm = core.loadKelm(str(path))
                    solution = core.solvePipingModel(kelm, str(path), "Durvan", str(path.parent))
                else:
                    solution = core.solve(str(path), "Durvan" if i % 2 else "Roruz", r % 2 == 0)
                results[i].append(None if solution == None else solution.Result)
        except BaseException as error:
            errors.append((i, error))

    def disposer():
        start.wait()
        for _ in range(rounds * 2):
            core.disposeSolution()

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(len(models))]
    threads.append(threading.Thread(target=disposer))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)  # a guard against a deadlock, not a measure
    assert not any(thread.is_alive() for thread in threads), "solves deadlocked"
    assert errors == []

    for i, texts in results.items():
        assert len(texts) == rounds
        for text in texts:
            assert text is not None, f"caller {i} got no solution"
            assert f"model{i}." in text, f"caller {i} got another model's solution:\n{text}"

    # A run's host calls are never split by another run's or by a disposal.
    log = host.log()
    opened = None
    for entry in log:
        if entry.startswith(("DurvanSolver.ctor", "RoruzSolver.ctor")):
            assert opened is None, f"runs interleaved at {entry}"
            opened = entry
        elif entry.startswith("Solution.ctor"):
            assert opened is not None
            opened = None
        elif entry == "Solution.Dispose":
            assert opened is None, "a solution was disposed during a run"
    assert com.unbalanced == [] and com.apartment_state() == {}


# ---- failures never leave a sandbox behind, and never hang ---------------------------


def _model_is_a_directory(path):
    return str(path.parent)


def _input_file_is_a_directory(path):
    os.remove(path.parent / "conception.fre")
    (path.parent / "pipe.fre").mkdir()
    return str(path)


def _input_file_is_a_fifo(path):
    os.remove(path.parent / "conception.fre")
    os.mkfifo(path.parent / "pipe.fre")
    return str(path)


@pytest.mark.parametrize("arrange", [_model_is_a_directory, _input_file_is_a_directory, _input_file_is_a_fifo])
def test_failed_copy_into_the_sandbox_removes_it(make_model, system_temp, arrange):
    _, path = make_model()
    filename = arrange(path)
    before = core._tempDirectory_

    with pytest.raises(OSError):
        core.solve(filename, "Durvan", True)

    assert os.listdir(system_temp) == []
    assert core._tempDirectory_ == before


class _DisposingPath:
    """A model path whose every use on the worker calls back into the module."""

    def __init__(self, path, call):
        self.path, self.call = path, call

    def __fspath__(self):
        if threading.current_thread() is not threading.main_thread():
            self.call()
        return self.path


def _rebound_worker(monkeypatch, call):
    real = core._DurvanSolve

    def disposing_first(kelm, kelmFilename, directory):
        call()
        return real(kelm, kelmFilename, directory)

    monkeypatch.setattr(core, "_DurvanSolve", disposing_first)


@pytest.mark.parametrize(
    "reenter",
    [
        core.disposeSolution,
        lambda: core.solve("any.kelm", "Durvan", False),
        lambda: core.solvePipingModel(None, "", "", ""),
    ],
    ids=["disposeSolution", "solve", "solvePipingModel"],
)
@pytest.mark.parametrize("route", ["path-like model name", "rebound worker target"])
def test_reentry_from_the_worker_raises_instead_of_hanging(
    make_model, monkeypatch, tmp_path, worker_errors, reenter, route
):
    _, path = make_model()
    kelm = core.loadKelm(str(path))
    (tmp_path / "any.kelm").write_text("")
    monkeypatch.chdir(tmp_path)
    if route == "path-like model name":
        filename = _DisposingPath(str(path), reenter)
    else:
        filename = str(path)
        _rebound_worker(monkeypatch, reenter)
    outcome = []
    caller = threading.Thread(
        target=lambda: outcome.append(core.solvePipingModel(kelm, filename, "Durvan", str(path.parent)))
    )
    caller.start()
    caller.join(timeout=60)  # a guard against the hang, not a measure

    assert not caller.is_alive(), "the solve hung"
    assert outcome == [None]
    assert [type(error.exc_value) for error in worker_errors] == [RuntimeError]
    assert "cannot run on a solver's worker thread" in str(worker_errors[0].exc_value)


def test_module_functions_still_run_on_the_worker(make_model, monkeypatch):
    """Only the functions that wait for solves are refused there."""
    _, path = make_model()
    kelm = core.loadKelm(str(path))
    real = core._DurvanSolve
    found = []

    def listing_first(kelm, kelmFilename, directory):
        found.append(core.find_first_file(directory, ".kelm"))
        return real(kelm, kelmFilename, directory)

    monkeypatch.setattr(core, "_DurvanSolve", listing_first)
    assert core.solvePipingModel(kelm, str(path), "Durvan", str(path.parent)) is not None
    assert found == [str(path)]


# ---- a solve interrupted by Ctrl-C -------------------------------------------------------

INTERRUPTED = f"""
    import json, os, signal, tempfile, threading, time
    tempfile.tempdir = os.getcwd()
    import valtren_computer as cc
    import clr
    clr.AddReference({str(EXTENSIONS / "StandIn.Control.dll")!r})
    from StandIn.Control import HostLog, Knobs
    cc._settingsPath_, cc._dataSourcesPath_ = {str(SETTINGS)!r}, {str(DATA_SOURCES)!r}
    cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.All)
    paths = []
    for name in ("old", "new"):
        os.mkdir(name)
        paths.append(os.path.abspath(os.path.join(name, name + ".kelm")))
        cc.saveKelm(cc.createPipingKelm(), paths[-1])
    worker_errors = []
    threading.excepthook = lambda hook: worker_errors.append(repr(hook.exc_value))

    def interrupted(call, after):
        threading.Timer(after, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            call()
        except KeyboardInterrupt:
            return True
        return False

    HostLog.Clear()
    Knobs.RunMilliseconds = 1500
    report = {{"first": interrupted(lambda: cc.solve(paths[0], "Durvan", True), 0.4)}}
    report["old sandbox"] = old_sandbox = cc._tempDirectory_
    Knobs.RunMilliseconds = 0
    # Waiting for the old run can itself be interrupted, and then changes nothing.
    report["wait"] = interrupted({{waiter}}, 0.2)
    report["old sandbox kept"] = os.path.isdir(old_sandbox)
    second = cc.solve(paths[1], "Durvan", True)
    report["second"] = second.Result.splitlines()[2]
    report["old sandbox gone"] = not os.path.exists(old_sandbox)
    time.sleep(2)
    report["current"] = cc._Solution_.Result.splitlines()[2]
    report["failure"] = repr(cc.last_solve_failure())
    report["worker errors"] = worker_errors
    report["log"] = [entry.split("|")[0] for entry in HostLog.Entries()
                     if entry.startswith(("DurvanSolver.ctor", "Solution."))]
    print(json.dumps(report))
"""


@pytest.mark.parametrize(
    "waiter",
    [
        "cc.disposeSolution",
        "lambda: cc.solve(paths[1], 'Durvan', False)",
        "lambda: cc.solvePipingModel(cc.loadKelm(paths[1]), paths[1], 'Durvan', 'new')",
    ],
)
def test_an_interrupted_solve_owns_the_lock_until_its_run_ends(python, tmp_path, waiter):
    done = python(INTERRUPTED.replace("{waiter}", waiter), cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.strip().splitlines()[-1])
    assert report["first"] and report["wait"], "the interrupts did not reach the calls"
    assert report["old sandbox kept"]
    assert report["second"] == report["current"]
    assert not report["current"].startswith(f"input={report['old sandbox']}")
    assert report["old sandbox gone"]
    assert report["failure"] == "None" and report["worker errors"] == []
    # The old run ended, and its solution was disposed, before the new run began.
    assert report["log"] == [
        "DurvanSolver.ctor",
        "Solution.ctor",
        "Solution.Dispose",
        "DurvanSolver.ctor",
        "Solution.ctor",
    ]


# ---- models that share their folder's input file --------------------------------------------

# what the folder holds besides a.kelm and conception.fre, the solver -> whether the solve warns
SHARED_INPUT_CASES = {
    "another model": (["b.kelm"], "Durvan", True),
    "another model in capitals": (["B.KELM"], "Durvan", True),
    "another model, in a sandbox too": (["b.kelm"], "Durvan-sandbox", True),
    "alone": ([], "Durvan", False),
    "a directory named like a model": (["old.kelm/"], "Durvan", False),
    "its own input file": (["b.kelm", "a.fre"], "Durvan", False),
    "Roruz reads no input file": (["b.kelm"], "Roruz", False),
}


@pytest.mark.parametrize("case", SHARED_INPUT_CASES)
def test_a_shared_input_file_is_said_not_changed(make_model, host, caplog, case):
    others, solver, warns = SHARED_INPUT_CASES[case]
    _, path = make_model("a")
    for name in others:
        if name.endswith("/"):
            (path.parent / name).mkdir()
        elif name.endswith(".kelm"):
            core.saveKelm(core.createPipingKelm(), str(path.parent / name))
        else:
            write(path.parent / name, "a's own\n")
    before = {p.name: p.read_bytes() for p in path.parent.iterdir() if p.is_file()}

    with caplog.at_level(logging.WARNING, logger="valtren_computer"):
        solution = core.solve(str(path), solver.split("-")[0], solver.endswith("sandbox"))

    assert solution != None
    warnings = [r.getMessage() for r in caplog.records if r.name == "valtren_computer.solving"]
    if warns:
        (warning,) = warnings
        assert warning.startswith(
            f"{str(path)!r} is solved with {str(path.parent / 'conception.fre')!r}, the input file"
        )
        # Still solved with the folder's file, as before.
        assert (
            f"input={os.path.join(core._tempDirectory_ if solver.endswith('sandbox') else str(path.parent), 'conception.fre')}"
            in solution.Result
        )
    else:
        assert warnings == []
    assert {p.name: p.read_bytes() for p in path.parent.iterdir() if p.is_file() and p.name in before} == before
