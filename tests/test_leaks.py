"""Leak rounds: every module function, on its main path and on one error path, called over
and over keeps nothing of what each call made or was given.

A scenario runs in rounds of a few calls: warm-up rounds first, then tracked rounds. The
warm-up is where first-use growth happens and settles: the bridge's class and method
caches, assemblies loaded into the runtime, the import system's caches, `_dlls_`. After
the last warm-up round and after every tracked round three figures are sampled:

- `sys.getrefcount` of each mortal object handed to the module (the arguments, and the
  solution it is asked to release): a reference taken and never given back raises it by
  one per call;
- the number of objects the cycle collector tracks, after `gc.collect()`: containers the
  module leaves reachable, or leaks outright;
- the bytes that tracemalloc traces and that were allocated on behalf of the calls: live
  blocks whose allocation traceback passes through the one line of this file that makes
  the calls (`_act`), or through `threading` (the solvers run on a worker thread whose
  stack never reaches this file). Attributing by traceback keeps the samples, the
  snapshots and pytest's bookkeeping out of the figure, while a string or tuple the
  module leaks, which the collector does not track and which owns no argument, still
  shows. Tracing starts when the warm-up ends: what the warm-up made is neither counted
  nor, being untraced, subtracted when it goes, and the snapshots stay small.
  Comparing whole snapshots instead would also count everything the measuring does.

A figure that grows in every tracked round by more than its tolerance fails the scenario;
one that grows and then holds (a cache filling up) does not. Between rounds the stand-in's
call log and the COM stand-in's records are cleared: both grow with every call by design.
The module's output is discarded, its log records are formatted and dropped, and the
deprecation warning of the structure solves (`Thread.setDaemon`) is ignored during the
rounds: pytest keeps every log record and warning it sees, and what it keeps would grow
each round. Any other warning is an error there, as everywhere in the tests.

Only the Python side is measured here: the .NET runtime's memory and the C++ heap are left
to the sanitizer and valgrind runs in scripts/.
"""

import contextlib
import ctypes
import functools
import gc
import io
import itertools
import json
import logging
import os
import shutil
import sys
import threading
import tracemalloc
import warnings
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, NamedTuple

import pytest
from contract import NAMES
from helpers import DATA_SOURCES, INSTALLATION, SETTINGS, STANDIN
from Python.Runtime import Runtime as BridgeRuntime
from System import ArgumentNullException, InvalidOperationException
from System.IO import DirectoryNotFoundException

import valtren_computer.valtren_core as core

WARMUP_ROUNDS = 3
TRACKED_ROUNDS = 4
CALLS_PER_ROUND = 4
# How much a figure may grow in a round without that round counting as growth. Traced
# bytes get a little room for allocator-level noise such as a dict resized in place.
TOLERANCE = {"refcount": 0, "gc objects": 0, "traced bytes": 64}
TRACE_FRAMES = 50
ASSEMBLIES = [
    "Valtren.SDK.dll",
    "Valtren.Helper.dll",
    "Valtren.Tubrix.Core.dll",
    "Valtren.Tubrix.Project.dll",
    "Valtren.Durvan.Core.dll",
    "Valtren.Roruz.Core.dll",
]


def _act(action):
    return action()


ACTION_LINE = max(line for _, _, line in _act.__code__.co_lines() if line)
ATTRIBUTED = [
    tracemalloc.Filter(True, __file__, lineno=ACTION_LINE, all_frames=True),
    tracemalloc.Filter(True, threading.__file__, all_frames=True),
]


def attributed_bytes():
    snapshot = tracemalloc.take_snapshot().filter_traces(ATTRIBUTED)
    return sum(trace.size for trace in snapshot.traces)


def settle():
    """Releases what is held for a while but not kept: Python objects the bridge handed to
    .NET (an exception it caught while choosing an overload, say) stay referenced until
    the .NET collector finalizes their holders, and the interpreter's type attribute cache
    keeps each name looked up through it - the module makes a new name string for every
    attribute it reads, so that cache fills over thousands of calls before it holds."""
    sys._clear_internal_caches()
    # A .NET collection, then a full Python one, then the bridge releases what .NET let go.
    BridgeRuntime.TryCollectingGarbage(1)
    gc.collect()


class FormatAndDrop(logging.Handler):
    """Formats each record, as any handler would, and keeps none."""

    def emit(self, record):
        self.format(record)


@contextlib.contextmanager
def package_logging_dropped():
    """Every record of the package's loggers made and formatted, none kept: pytest keeps
    each record that reaches the root logger, and that record would grow each round."""
    logger = logging.getLogger("valtren_computer")
    saved = logger.propagate, logger.level
    handler = FormatAndDrop()
    logger.addHandler(handler)
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.propagate, level = saved
        logger.setLevel(level)


class Discard(io.TextIOBase):
    """Output that goes nowhere at once: a file would buffer it, and its buffer grow."""

    def write(self, text):
        return len(text)


def leak_rounds(action, watched, calls, between):
    """Runs `action` in rounds; returns {figure: its samples}."""
    series = {f"refcount of watched[{i}]": [] for i in range(len(watched))}
    series["gc objects"] = []
    series["traced bytes"] = []

    def sample():
        between()
        settle()
        series["gc objects"].append(len(gc.get_objects()))
        for i, obj in enumerate(watched):
            series[f"refcount of watched[{i}]"].append(sys.getrefcount(obj))
        series["traced bytes"].append(attributed_bytes())

    def run_round():
        for _ in range(calls):
            _act(action)

    started = False
    try:
        with contextlib.redirect_stdout(Discard()), package_logging_dropped(), warnings.catch_warnings():
            warnings.filterwarnings("ignore", r"setDaemon\(\) is deprecated", DeprecationWarning)
            for _ in range(WARMUP_ROUNDS):
                run_round()
            started = not tracemalloc.is_tracing()
            if started:
                tracemalloc.start(TRACE_FRAMES)
            sample()
            for _ in range(TRACKED_ROUNDS):
                run_round()
                sample()
    finally:
        if started:
            tracemalloc.stop()
    return series


def steady_growth(series):
    """The figures that grew in every tracked round, with their samples."""
    grown = {}
    for figure, samples in series.items():
        tolerance = TOLERANCE["refcount" if figure.startswith("refcount") else figure]
        if all(after - before > tolerance for before, after in itertools.pairwise(samples)):
            grown[figure] = samples
    return grown


# ---- what the scenarios work on -----------------------------------------------------------


def fresh(value):
    """An equal string of its own: literals may be interned, and so immortal, which would
    make their reference counts say nothing."""
    text = str(value)
    return "".join([text[:1], text[1:]])


class SavedModel(NamedTuple):
    kelm: Any
    path: str
    folder: str


class World:
    """Inputs under the test's directory, on a module set up with both editions."""

    def __init__(self, cc, host, tmp_path):
        self.cc = cc
        self.host = host
        self.root = tmp_path
        # The run functions, called directly, expect their solver's assembly loaded already.
        for assembly in ASSEMBLIES:
            core.load_dll(assembly)
        from Valtren.SDK import ValtrenModule

        self.editions = ValtrenModule
        self.absent = fresh(tmp_path / "absent")

    def folder(self, name):
        path = self.root / name
        path.mkdir(exist_ok=True)
        return fresh(path)

    def _saved(self, kind):
        kelm = core.createPipingKelm() if kind == "piping" else core.createStructureKelm()
        folder = self.folder(kind)
        path = fresh(os.path.join(folder, f"{kind}.kelm"))
        core.saveKelm(kelm, path)
        return SavedModel(kelm, path, folder)

    @functools.cached_property
    def piping(self):
        return self._saved("piping")

    @functools.cached_property
    def structure(self):
        return self._saved("structure")

    @functools.cached_property
    def project(self):
        """A project with one piping study, "Lines"."""
        return fresh(core.addPipingProject(self.folder("projects"), "Plant", "Lines", 1920.0, 1080.0))

    @functools.cached_property
    def solution(self):
        """A solution of the host's, which may be released any number of times."""
        core._DurvanSolve(*self.piping)
        solution, core._Solution_ = core._Solution_, None
        assert solution is not None
        return solution

    @functools.cached_property
    def corrupt(self):
        path = self.root / "corrupt.kelm"
        path.write_text("not a model\n", encoding="utf-8")
        return fresh(path)


def read_json(path):
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def screen():
    return [float("1920"), float("1080")]


@dataclass(frozen=True)
class Case:
    """One scenario: `function(*args(world))` called every round.

    `raises`: the exception the call must raise. `tweak(world)`: applied once the
    arguments exist (a knob, a guard flag, a global). `before(world, args)` and
    `then(world, args, result)`: around every call, to check what it did and undo it so
    that the next call finds the same state. `watch(world)`: more objects whose
    reference counts must hold."""

    args: Callable[[World], list] = lambda w: []
    raises: type | None = None
    tweak: Callable[[World], Any] | None = None
    before: Callable[[World, list], Any] | None = None
    then: Callable[[World, list, Any], Any] | None = None
    watch: Callable[[World], list] = lambda w: []
    calls: int = CALLS_PER_ROUND


def guarded(flag="_validSetup_"):
    return lambda w: setattr(core, flag, False)


def throw_in(member):
    return lambda w: setattr(w.host.knobs, "ThrowIn", member)


def set_global(name, value):
    return lambda w: setattr(core, name, fresh(value))


def returns(check):
    def then(w, args, result):
        assert check(result), f"unexpected result {result!r}"

    return then


def forget_dll(w, args):
    """Makes the next load_dll / load_dll_c call load the library again."""
    while args[0] in core._dlls_:
        core._dlls_.remove(args[0])


def solved_then_disposed(w, args, result):
    assert result is not None or core._Solution_ is not None, "no solution"
    core.disposeSolution()


def remove_study(position):
    return lambda w, args, result: core.removeStudy(args[0], args[position])


def gone(w, args, result):
    assert not os.path.exists(args[0])


class Failing:
    """A solution whose release fails."""

    def Dispose(self):
        raise RuntimeError("refuses to be released")


def give_solution(solution):
    def before(w, args):
        sandbox = os.path.join(w.root, "sandbox")
        os.makedirs(sandbox, exist_ok=True)
        core._Solution_, core._tempDirectory_ = solution(w), sandbox

    return before


def released(w, args, result):
    assert core._Solution_ is None and not os.path.exists(core._tempDirectory_)


FAILING = Failing()

# Each of the module's functions on its main path and on one error path.
SCENARIOS = {
    ("setup_valtren_computer", "main"): Case(
        lambda w: [fresh(INSTALLATION), w.cc.ValtrenModule.All], then=returns(lambda r: r is True)
    ),
    ("setup_valtren_computer", "missing-installation"): Case(
        lambda w: [w.absent, w.cc.ValtrenModule.All], raises=FileNotFoundError
    ),
    ("load_dll", "main"): Case(lambda w: [fresh("Valtren.Helper.dll")], before=forget_dll),
    ("load_dll", "missing-file"): Case(lambda w: [fresh("Absent.dll")], raises=FileNotFoundError),
    ("load_dll_c", "main"): Case(
        lambda w: [fresh("libvaltren_probe.so")], tweak=set_global("_exePath_", STANDIN / "native"), before=forget_dll
    ),
    ("load_dll_c", "not-a-library"): Case(
        lambda w: [fresh("not-an-assembly.dll")], tweak=set_global("_exePath_", STANDIN / "probe"), raises=OSError
    ),
    ("FindSolverPaths", "main"): Case(lambda w: [read_json(SETTINGS)]),
    ("FindSolverPaths", "malformed"): Case(
        lambda w: [{"Families": [{"Name": fresh("RORUZ"), "SubFamilies": 5}]}], raises=TypeError
    ),
    ("FindDataProjectPaths", "main"): Case(lambda w: [read_json(DATA_SOURCES)]),
    ("FindDataProjectPaths", "missing-key"): Case(lambda w: [{fresh("Other"): fresh("x")}], raises=KeyError),
    ("loadKelm", "main"): Case(lambda w: [w.piping.path], then=returns(lambda r: r is not None)),
    ("loadKelm", "corrupt-file"): Case(lambda w: [w.corrupt], then=returns(lambda r: r is None)),
    ("saveKelm", "main"): Case(lambda w: [w.piping.kelm, w.piping.path]),
    ("saveKelm", "host-failure"): Case(
        lambda w: [w.piping.kelm, w.piping.path], tweak=throw_in("Model.SaveToFile"), raises=InvalidOperationException
    ),
    ("getKelm", "main"): Case(lambda w: [w.piping.folder], then=returns(bool)),
    ("getKelm", "missing-directory"): Case(lambda w: [w.absent], raises=FileNotFoundError),
    ("createKelm", "main"): Case(lambda w: [w.editions.Tubrix]),
    ("createKelm", "wrong-kind"): Case(lambda w: [fresh("Tubrix")], raises=TypeError),
    ("createPipingKelm", "main"): Case(),
    ("createPipingKelm", "setup-guard"): Case(tweak=guarded(), raises=OSError),
    ("createStructureKelm", "main"): Case(),
    ("createStructureKelm", "setup-guard"): Case(tweak=guarded(), raises=OSError),
    ("solve", "main"): Case(lambda w: [w.piping.path, fresh("Durvan"), True], then=solved_then_disposed),
    ("solve", "unloadable-model"): Case(
        lambda w: [w.piping.path, fresh("Durvan"), True],
        tweak=throw_in("Model.LoadFromFile"),
        then=returns(lambda r: r is None),
    ),
    ("disposeSolution", "main"): Case(
        before=give_solution(lambda w: w.solution), then=released, watch=lambda w: [w.solution]
    ),
    ("disposeSolution", "release-fails"): Case(
        before=give_solution(lambda w: FAILING), raises=RuntimeError, watch=lambda w: [FAILING]
    ),
    ("solvePipingModel", "main"): Case(
        lambda w: [*w.piping[:2], fresh("Durvan"), w.piping.folder], then=solved_then_disposed
    ),
    ("solvePipingModel", "wrong-kind"): Case(
        lambda w: [*w.structure[:2], fresh("Durvan"), w.structure.folder], raises=OSError
    ),
    ("solveStructureModel", "main"): Case(lambda w: list(w.structure), then=solved_then_disposed),
    ("solveStructureModel", "wrong-kind"): Case(lambda w: list(w.piping), raises=OSError),
    ("_DurvanSolve", "main"): Case(lambda w: list(w.piping), then=solved_then_disposed),
    ("_DurvanSolve", "host-failure"): Case(
        lambda w: list(w.piping), tweak=throw_in("DurvanSolver.ctor"), raises=InvalidOperationException
    ),
    ("_RoruzSolve", "main"): Case(lambda w: list(w.piping), then=solved_then_disposed),
    ("_RoruzSolve", "host-failure"): Case(
        lambda w: list(w.piping), tweak=throw_in("RoruzSolver.BuildAnalysisModel"), raises=InvalidOperationException
    ),
    ("find_first_file", "main"): Case(lambda w: [w.piping.folder, fresh(".kelm")], then=returns(bool)),
    ("find_first_file", "missing-directory"): Case(lambda w: [w.absent, fresh(".kelm")], raises=FileNotFoundError),
    ("copyDirectoryToTemp", "main"): Case(lambda w: [w.piping.folder], then=lambda w, args, copy: shutil.rmtree(copy)),
    ("copyDirectoryToTemp", "missing-directory"): Case(lambda w: [w.absent], then=returns(lambda r: r == "")),
    ("inspectClass", "main"): Case(lambda w: [w.piping.kelm, True]),
    ("inspectClass", "null-instance"): Case(lambda w: [None, True], raises=ArgumentNullException),
    # Each lookup scans the assemblies in an application domain of its own, which is slow.
    ("findNameSpaceAndAssembly", "main"): Case(lambda w: [fresh("Model")], then=returns(all), calls=1),
    ("findNameSpaceAndAssembly", "missing-directory"): Case(
        lambda w: [fresh("Model")], tweak=set_global("_dllPath_", "/absent"), raises=DirectoryNotFoundException, calls=1
    ),
    ("writeFreFile", "main"): Case(lambda w: [w.piping.kelm, w.piping.path]),
    ("writeFreFile", "host-failure"): Case(
        lambda w: [w.piping.kelm, w.piping.path], tweak=throw_in("Model.WriteFreFile"), raises=InvalidOperationException
    ),
    ("createCommand", "main"): Case(lambda w: [fresh("AddLayer"), w.piping.kelm]),
    ("createCommand", "host-failure"): Case(
        lambda w: [fresh("AddLayer"), w.piping.kelm],
        tweak=throw_in("CustomCommand.ctor"),
        raises=InvalidOperationException,
    ),
    ("executeCommand", "main"): Case(lambda w: [core.createCommand(fresh("Tag"), w.piping.kelm)]),
    ("executeCommand", "failing-command"): Case(
        lambda w: [core.createCommand(fresh("Fail"), w.piping.kelm)], raises=InvalidOperationException
    ),
    ("addProjectFolder", "main"): Case(
        lambda w: [w.folder("projects"), fresh("Examples")], then=lambda w, args, folder: os.rmdir(folder)
    ),
    ("addProjectFolder", "setup-guard"): Case(
        lambda w: [w.folder("projects"), fresh("Examples")], tweak=guarded(), raises=OSError
    ),
    ("removeProjectFolder", "main"): Case(
        lambda w: [fresh(w.root / "folder")], before=lambda w, args: os.mkdir(args[0]), then=gone
    ),
    ("removeProjectFolder", "missing-folder"): Case(lambda w: [w.absent], then=gone),
    ("addProject", "main"): Case(
        lambda w: [w.folder("projects"), fresh("Plant2"), fresh("Racks"), *screen(), w.editions.Framrix],
        then=lambda w, args, project: shutil.rmtree(project),
    ),
    ("addProject", "host-failure"): Case(
        lambda w: [w.folder("projects"), fresh("Plant2"), fresh("Racks"), *screen(), w.editions.Framrix],
        tweak=throw_in("ProjectViewModel.CreateNewProject"),
        raises=InvalidOperationException,
        then=lambda w, args, result: shutil.rmtree(os.path.join(args[0], args[1])),
    ),
    ("addPipingProject", "main"): Case(
        lambda w: [w.folder("projects"), fresh("Plant2"), fresh("Lines"), *screen()],
        then=lambda w, args, project: shutil.rmtree(project),
    ),
    ("addPipingProject", "edition-guard"): Case(
        lambda w: [w.folder("projects"), fresh("Plant2"), fresh("Lines"), *screen()],
        tweak=guarded("_validTubrix_"),
        raises=OSError,
    ),
    ("addStructureProject", "main"): Case(
        lambda w: [w.folder("projects"), fresh("Plant2"), fresh("Racks"), *screen()],
        then=lambda w, args, project: shutil.rmtree(project),
    ),
    ("addStructureProject", "edition-guard"): Case(
        lambda w: [w.folder("projects"), fresh("Plant2"), fresh("Racks"), *screen()],
        tweak=guarded("_validFramrix_"),
        raises=OSError,
    ),
    ("removeProject", "main"): Case(
        lambda w: [fresh(w.root / "Plant3")], before=lambda w, args: os.mkdir(args[0]), then=gone
    ),
    ("removeProject", "setup-guard"): Case(lambda w: [w.project], tweak=guarded(), raises=OSError),
    ("addStudy", "main"): Case(
        lambda w: [w.project, fresh("Extra"), *screen(), w.editions.Framrix], then=remove_study(1)
    ),
    ("addStudy", "host-failure"): Case(
        lambda w: [w.project, fresh("Extra"), *screen(), w.editions.Framrix],
        tweak=throw_in("ProjectViewModel.AddEmptyStudy"),
        raises=InvalidOperationException,
    ),
    ("addPipingStudy", "main"): Case(lambda w: [w.project, fresh("Extra"), *screen()], then=remove_study(1)),
    ("addPipingStudy", "edition-guard"): Case(
        lambda w: [w.project, fresh("Extra"), *screen()], tweak=guarded("_validTubrix_"), raises=OSError
    ),
    ("addStructureStudy", "main"): Case(lambda w: [w.project, fresh("Extra"), *screen()], then=remove_study(1)),
    ("addStructureStudy", "edition-guard"): Case(
        lambda w: [w.project, fresh("Extra"), *screen()], tweak=guarded("_validFramrix_"), raises=OSError
    ),
    ("removeStudy", "main"): Case(
        lambda w: [w.project, fresh("Extra")],
        before=lambda w, args: core.addPipingStudy(*args, 1920.0, 1080.0),
    ),
    ("removeStudy", "host-failure"): Case(
        lambda w: [w.project, fresh("Lines")],
        tweak=throw_in("ProjectViewModel.DeleteCurrentStudy"),
        raises=InvalidOperationException,
    ),
    ("duplicateStudy", "main"): Case(lambda w: [w.project, fresh("Lines"), fresh("Copy")], then=remove_study(2)),
    ("duplicateStudy", "host-failure"): Case(
        lambda w: [w.project, fresh("Lines"), fresh("Copy")],
        tweak=throw_in("ProjectViewModel.DuplicateCurrentStudy"),
        raises=InvalidOperationException,
    ),
}


def action_of(case, world, function, args):
    def action():
        if case.before:
            case.before(world, args)
        result = None
        try:
            result = function(*args)
        except Exception as error:
            if case.raises is None or not isinstance(error, case.raises):
                raise
        else:
            assert case.raises is None, f"{function.__name__} did not raise {case.raises.__name__}"
        if case.then:
            case.then(world, args, result)

    return action


def within(objects):
    """The objects and, recursively, what their lists, tuples and dicts hold: a reference
    the module keeps to a setting inside the settings it reads raises no count of the
    settings themselves."""
    found, seen = [], set()

    def visit(obj):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        found.append(obj)
        if isinstance(obj, dict):
            for key, value in obj.items():
                visit(key)
                visit(value)
        elif isinstance(obj, (list, tuple)):
            for item in obj:
                visit(item)

    for obj in objects:
        visit(obj)
    return found


@pytest.fixture
def world(setup_all, host, com, system_temp, tmp_path):
    return World(setup_all, host, tmp_path)


def between_rounds(world, com):
    # Both records grow with every call by design; what they hold is not the module's.
    def clear():
        world.host.clear()
        com.reset()

    return clear


def test_every_function_has_a_main_and_an_error_scenario():
    covered = {}
    for function, path in SCENARIOS:
        covered.setdefault(function, set()).add("main" if path == "main" else "error")
    assert covered == {function: {"main", "error"} for function in NAMES}


@pytest.mark.parametrize("function, path", list(SCENARIOS), ids=[f"{f}-{p}" for f, p in SCENARIOS])
def test_no_steady_growth(world, com, function, path):
    case = SCENARIOS[function, path]
    args = case.args(world)
    watched = [obj for obj in within(args + case.watch(world)) if obj is not None and not isinstance(obj, bool)]
    if case.tweak:
        case.tweak(world)
    action = action_of(case, world, getattr(core, function), args)

    series = leak_rounds(action, watched, case.calls, between_rounds(world, com))

    grown = steady_growth(series)
    named = {i: repr(obj)[:120] for i, obj in enumerate(watched) if f"refcount of watched[{i}]" in grown}
    assert grown == {}, f"{function} ({path}) keeps something on every call; watched: {named}"


# ---- the rounds themselves catch what they are meant to ----------------------------------------


class Kept:
    pass


def leaky_action(figure, watched):
    kept = []
    leaks = {
        # A reference taken and never released, as a missing decref in C would.
        "refcount of watched[0]": lambda: ctypes.pythonapi.Py_IncRef(ctypes.py_object(watched)),
        "gc objects": lambda: kept.append(Kept()),
        # Strings are not tracked by the collector and own nothing watched.
        "traced bytes": lambda: kept.append(fresh("x" * 40)),
    }
    return leaks[figure]


@pytest.mark.parametrize("figure", ["refcount of watched[0]", "gc objects", "traced bytes"])
def test_rounds_catch_a_leak_of_one_object_per_call(figure):
    # At the scenarios' own rate: with a single call a round, an object freed by another
    # thread in the same round could hide the leaked one.
    watched = fresh("argument")
    series = leak_rounds(leaky_action(figure, watched), [watched], calls=CALLS_PER_ROUND, between=lambda: None)
    assert figure in steady_growth(series)


def test_rounds_let_a_cache_fill_during_warm_up():
    cache = {}
    watched = fresh("argument")

    def action():
        if len(cache) < WARMUP_ROUNDS:
            cache[len(cache)] = [watched, fresh("value")]
        return [watched] * 10

    series = leak_rounds(action, [watched], calls=1, between=lambda: None)
    assert steady_growth(series) == {}
