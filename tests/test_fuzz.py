"""Hostile input, generated: every module function and every state name gets values drawn
by Hypothesis (odd scalars, lone surrogates, path-likes that lie, objects that fail at
every turn, containers shaped like the settings the module reads, real host objects and
objects that call back into the module), and each call must either return or raise an
ordinary exception. A crash of the interpreter, a hang, a SystemError (also what an
exception left pending becomes) are failures, reported with the example that caused them.

The examples run in a worker interpreter (tests/fuzz_runner.py) confined to a temporary
tree; a failure restarts the worker and the exploration goes on, so that one run reports
every kind of failure it meets. The default profile is quick and reproducible; set
VALTREN_FUZZ=deep for a long random run, and VALTREN_FUZZ_STATS=FILE to have the figures
of the run (examples, outcomes, failures per test) written to FILE as JSON.
"""

import json
import math
import os
import tempfile
import zlib
from dataclasses import asdict

import pytest

pytest.importorskip("hypothesis", reason="the fuzz probe needs Hypothesis (the package's test extra)")
import fuzz_runner
from contract import BY_NAME, NAMES, STATE
from helpers import STANDIN, STANDIN_COM
from hypothesis import HealthCheck, Phase, example, given, seed, settings
from hypothesis import strategies as st
from hypothesis.configuration import set_hypothesis_home_dir

DEEP = os.environ.get("VALTREN_FUZZ", "").lower() == "deep"
# Hypothesis keeps caches under its home directory (examples too, but database=None), by
# default .hypothesis in the working directory: the repository.
if not os.environ.get("HYPOTHESIS_STORAGE_DIRECTORY"):
    set_hypothesis_home_dir(os.path.join(tempfile.gettempdir(), "valtren-hypothesis"))
FUNCTIONS = sorted(NAMES)
PARAMETERS = {name: list(BY_NAME[name].parameters) for name in FUNCTIONS}

PROFILE = settings(
    max_examples=10_000 if DEEP else 30,
    database=None,
    deadline=None,
    phases=(Phase.explicit, Phase.generate),
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.filter_too_much,
        HealthCheck.data_too_large,
        HealthCheck.large_base_example,
    ],
)
STATE_EXAMPLES = 10_000 if DEEP else 20
# Past this many failures a test stops running examples: each failure costs a new worker,
# and a fault that shows everywhere (lone surrogates before the fix) would otherwise take
# the whole run.
MAX_FAILURES = 25 if DEEP else 3
TIMEOUT = 20.0


# ======================================================================================
# Values
# ======================================================================================


def lit(strategy):
    return strategy.map(lambda value: ("lit", value))


ODD_TEXT = [
    "", " ", ".", "..", "...", "\x00", "a\x00b", "r\udce9seau.kelm", "\udce9", "\ud800", "\udfff", "é", "Ω",
    "\u202e", "\ufeff", "\U0001f600", "Roruz", "Durvan", "CON", "%s%n", "{}", "{0}", "\n", "\r\n", "\t",
]  # fmt: skip
# Paths relative to the working directory, all existing in its tree unless named missing/new.
TREE_PATHS = [
    "", ".", "..", "../..", "../../..", "model", "model/", "model/pipe.kelm", "./model//pipe.kelm", "model/pipe",
    "model/conception.fre", "model/loads.thf", "structure", "structure/frame.kelm", "generic/odd.kelm",
    "generic/none.kelm", "broken/bad.kelm", "broken/dir.kelm", "latin", "latin/r\udce9seau.kelm", "projects",
    "projects/proj", "projects/proj/proj.project", "projects/new", "empty", "missing", "missing/none.kelm",
    "../up.kelm", "settings", "settings/Tubrix.settings", "dlls/garbage.dll", "standin", "standin/Tubrix",
    "standin/Tubrix/Extensions", "new.kelm", "new/dir", "r\udce9seau.kelm", "a\x00b.kelm", "link", "link/",
    "link/..", "link/pipe.kelm", "filelink.kelm", "dangling",
]  # fmt: skip
KELM_PATHS = [p for p in TREE_PATHS if p.endswith(".kelm")] + ["model/pipe", "empty", "model/conception.fre"]
DIRECTORIES = [
    ".", "", "..", "model", "structure", "projects", "projects/proj", "projects/missing", "empty", "latin",
    "broken", "new", "standin/Tubrix", "model/pipe.kelm", "link", "link/", "link/..", "dangling",
]  # fmt: skip
NAMES = ["proj", "new", "Study 1", "Frame", "Study 1 - Copy", "", "..", "a/b", "r\udce9seau", "x" * 300, "a\x00"]
DLL_NAMES = [
    "Valtren.SDK.dll", "Valtren.Helper.dll", "Valtren.Tubrix.Core.dll", "Valtren.Tubrix.Project.dll",
    "Valtren.Roruz.Core.dll", "Valtren.Durvan.Core.dll", "StandIn.Control.dll", "Valtren.Durvan.lib",
    "../../native/libvaltren_probe.so", "../../probe/not-an-assembly.dll", "../../probe/root/Valtren.Probe.dll",
    "missing.dll", "", ".", "Extensions", "valtren.sdk.dll", "Valtren.SDK", "r\udce9seau.dll",
]  # fmt: skip
# Host commands are built by the probe itself, through the bridge: their names stay valid text.
HOST_COMMAND_NAMES = ["AddLayer", "Tag", "Tag:note", "Fail", "Unknown", "", "Tag:" + "x" * 5000]
COMMAND_NAMES = HOST_COMMAND_NAMES + ["Tag:\udce9", "\x00"]
CLASS_NAMES = [
    "Model", "Layer", "ValtrenApplication", "CustomCommand", "ValtrenModule", "Solution", "DurvanSolver",
    "Nope", "", "System.String", "Model\x00", "\udce9", "HostLog",
]  # fmt: skip
HOST_OBJECTS = [
    "Model", "application", "controller", "culture:fr-FR", "culture:", "culture:ar-SA", "layer", "solver",
    "solution", "disposed-solution", "point", "dbnull", "string-array",
]  # fmt: skip
SETTINGS_FILES = [
    "settings/Tubrix.settings", "settings/DataSources.settings", "settings/broken.settings",
    "settings/empty.settings", "settings/list.settings", "settings/latin1.settings", "settings/hang.fifo",
    "settings", "missing.settings", "latin/r\udce9seau.kelm",
]  # fmt: skip
# Host models: from createPipingKelm/createStructureKelm, made directly for an edition or
# none, loaded from the tree (it has a file path), or of an edition the module does not know.
MODEL_KINDS = ["piping", "structure", "Tubrix", "Framrix", "none", "saved", "generic"]
# A call back into the module from inside a hostile object; ("self",) is that object.
REENTRY = [
    ("disposeSolution", ()),
    ("getKelm", (("lit", "model"),)),
    ("getKelm", (("self",),)),
    ("loadKelm", (("lit", "model/pipe.kelm"),)),
    ("loadKelm", (("self",),)),
    ("solve", (("lit", "model/pipe.kelm"), ("lit", "Durvan"), ("lit", False))),
    ("solve", (("self",), ("lit", "Roruz"), ("lit", True))),
    ("solvePipingModel", (("model", "saved"), ("abs", "model/pipe.kelm"), ("lit", "Durvan"), ("lit", "model"))),
    ("createPipingKelm", ()),
    ("setup_valtren_computer", (("abs", "standin/Tubrix"), ("enum", "All"))),
    ("find_first_file", (("self",), ("lit", ".kelm"))),
    ("copyDirectoryToTemp", (("lit", "model"),)),
    ("removeProjectFolder", (("lit", "empty"),)),
]

chars = st.characters(exclude_categories=())  # lone surrogates included
texts = st.one_of(
    st.sampled_from(ODD_TEXT),
    st.text(chars, max_size=16),
    st.text(st.sampled_from("ab./\x00\udce9é~ "), max_size=12),
)
long_texts = st.builds(
    lambda c, n: c * n, st.sampled_from(["a", "é", "\udce9", "\x00", "😀"]), st.sampled_from([256, 4097, 100_000])
)
deep_paths = st.builds(
    lambda name, n: "/".join([name] * n),
    st.sampled_from(["d", "model", ".", "..", "é"]),
    st.sampled_from([40, 600, 2100]),
)
ints = st.one_of(st.integers(), st.sampled_from([0, 1, -1, 2, 300, 1920, 2**31, 2**63, -(2**63) - 1, 10**100]))
floats = st.one_of(st.floats(), st.sampled_from([math.nan, math.inf, -math.inf, -0.0, 1e308, 5e-324]))
raw_bytes = st.one_of(
    st.binary(max_size=12), st.sampled_from([b"model", b"model/pipe.kelm", b"latin/r\xe9seau.kelm", b"\xff", b"a\x00"])
)
scalars = st.one_of(st.none(), st.booleans(), ints, floats, texts, raw_bytes, long_texts, deep_paths)

components = st.one_of(st.sampled_from(["model", "..", ".", "pipe.kelm", "projects", "proj", "x", ""]), texts)
joined_paths = st.lists(components, min_size=1, max_size=5).map("/".join)


def tree(choices):
    """A path of the tree as text, absolute text, bytes or a pathlib path."""
    choices = st.sampled_from(choices)
    return st.one_of(
        lit(choices),
        choices.map(lambda p: ("abs", p)),
        choices.map(lambda p: ("path", ("lit", p))),
        choices.map(lambda p: ("lit", os.fsencode(p))),
    )


def first_of_each(dunders):
    chosen = {}
    for name, behaviour in dunders:
        chosen.setdefault(name, behaviour)
    return tuple(chosen.items())


def obj(base_content, dunders=None, value=None, min_dunders=1):
    """Objects of a base type (with content) whose listed dunders (and `value`) misbehave."""
    dunder_lists = st.just(()) if dunders is None else st.lists(dunders, min_size=min_dunders, max_size=4)
    values = st.none() if value is None else value
    return st.builds(lambda bc, ds, v: ("obj", bc[0], bc[1], first_of_each(ds), v), base_content, dunder_lists, values)


def behaviours(children):
    raises = st.sampled_from(list(fuzz_runner.RAISES)).map(lambda kind: ("raise", kind))
    returns = children.map(lambda value: ("return", value))
    then = st.one_of(raises, returns)
    reenters = st.builds(lambda call, t: ("reenter", call[0], call[1], t), st.sampled_from(REENTRY), then)
    return st.one_of(raises, returns, reenters)


def path_likes(children):
    """os.PathLike objects: __fspath__ gives text, bytes, the wrong type, or raises."""
    choices = st.sampled_from(TREE_PATHS)
    fspath = st.one_of(
        lit(choices).map(lambda node: ("return", node)),
        choices.map(lambda p: ("return", ("abs", p))),
        choices.map(lambda p: ("return", ("lit", os.fsencode(p)))),
        behaviours(children),
    )
    return fspath.map(lambda b: ("obj", "object", None, (("__fspath__", b),), None))


paths = st.one_of(tree(TREE_PATHS), lit(joined_paths), path_likes(lit(scalars)))
models = st.sampled_from(MODEL_KINDS).map(lambda kind: ("model", kind))
commands = st.tuples(st.sampled_from(HOST_COMMAND_NAMES), st.sampled_from(["Tubrix", "saved", "none"])).map(
    lambda t: ("command", *t)
)

leaves = st.one_of(
    lit(scalars),
    paths,
    models,
    commands,
    st.sampled_from(["All", "Tubrix", "Framrix"]).map(lambda name: ("enum", name)),
    st.sampled_from(["Tubrix", "Framrix"]).map(lambda name: ("hostenum", name)),
    st.sampled_from(HOST_OBJECTS).map(lambda kind: ("host", kind)),
    st.sampled_from(FUNCTIONS).map(lambda name: ("function", name)),
    st.sampled_from([("coremodule",), ("enumclass",), ("selfref", "list"), ("selfref", "dict")]),
    st.tuples(st.just("deep"), st.sampled_from(["list", "dict"]), st.sampled_from([50, 2000, 100_000])),
)

KEYS = ["Families", "SubFamilies", "Settings", "Name", "Value", "CurrentDatasDirectory", "CurrentProjectsDirectory"]


def containers(children):
    items = st.lists(children, max_size=4).map(tuple)
    keys = st.one_of(lit(st.sampled_from(KEYS)), lit(texts), lit(st.integers(-2, 2)))
    return st.one_of(
        items.map(lambda xs: ("list", xs)),
        items.map(lambda xs: ("tuple", xs)),
        items.map(lambda xs: ("iter", xs)),
        st.lists(st.tuples(keys, children), max_size=4).map(lambda kv: ("dict", tuple(kv))),
    )


def hostile_objects(children):
    contents = st.one_of(
        st.just(("object", None)),
        st.tuples(st.just("str"), lit(st.one_of(texts, st.sampled_from(TREE_PATHS + ["Roruz", "Durvan"])))),
        st.tuples(st.just("int"), lit(ints)),
        st.tuples(st.just("float"), lit(floats)),
        st.tuples(st.just("bytes"), lit(raw_bytes)),
        st.tuples(st.just("list"), st.lists(children, max_size=3).map(lambda xs: ("list", tuple(xs)))),
        st.tuples(st.just("dict"), st.lists(st.tuples(lit(st.sampled_from(KEYS)), children), max_size=3).map(
            lambda kv: ("dict", tuple(kv))
        )),
    )  # fmt: skip
    dunders = st.tuples(st.sampled_from(fuzz_runner.DUNDERS), behaviours(children))
    return st.one_of(obj(contents, dunders), obj(contents, dunders, behaviours(children), min_dunders=0))


values = st.recursive(leaves, lambda children: st.one_of(containers(children), hostile_objects(children)), max_leaves=6)


def shaped_dict(fields, anything=values):
    """A dict with these keys (each may be missing or hold anything), maybe one more."""

    def entry(key, strategy):
        # The field's own values three times in five, else anything, else no such key.
        return st.one_of(strategy, strategy, strategy, anything, st.none()).map(
            lambda v: None if v is None else (("lit", key), v)
        )

    extra = st.one_of(st.none(), st.tuples(lit(texts), anything))
    return st.tuples(*[entry(k, s) for k, s in fields], extra).map(
        lambda entries: ("dict", tuple(e for e in entries if e is not None))
    )


def listed(strategy, anything=values):
    return st.one_of(st.lists(strategy, max_size=3).map(lambda xs: ("list", tuple(xs))), anything)


def named(*names):
    return st.one_of(lit(st.sampled_from(names)), values)


solver_setting = shaped_dict(
    [("Name", named("WINDOWS SOLVER PATH 2025", "SOLVER PATH")), ("Value", st.one_of(paths, values))]
)
sub_family = shaped_dict([("Name", named("PATH", "OUTPUT")), ("Settings", listed(solver_setting))])
family = shaped_dict([("Name", named("RORUZ", "DURVAN", "TUBRIX")), ("SubFamilies", listed(sub_family))])
solver_settings = shaped_dict([("Families", listed(family))])
data_sources = shaped_dict([("CurrentDatasDirectory", paths), ("CurrentProjectsDirectory", paths)])

editions = st.one_of(
    st.sampled_from(["All", "Tubrix", "Framrix"]).map(lambda name: ("enum", name)),
    st.sampled_from(["Tubrix", "Framrix"]).map(lambda name: ("hostenum", name)),
    lit(st.sampled_from([0, 1, -1, 2, "Tubrix", None, True])),
    obj(st.just(("object", None)), value=behaviours(values)),
)
numbers = st.one_of(
    lit(st.sampled_from([1920, 1080, 300, 299.5, 0, -1, 2**64, math.nan, math.inf])), lit(ints), lit(floats)
)
arithmetic = obj(
    st.one_of(
        st.just(("object", None)), st.tuples(st.just("int"), lit(ints)), st.tuples(st.just("float"), lit(floats))
    ),
    st.tuples(
        st.sampled_from(["__sub__", "__rsub__", "__truediv__", "__float__", "__index__", "__int__"]), behaviours(values)
    ),
)

# What each parameter usually gets, so that calls get past their first checks.
PLAUSIBLE = {
    "tubrix_installation_directory": st.one_of(tree(["standin/Tubrix", "standin", "empty", ".", "missing"]), paths),
    "valtrenModule": editions,
    "module": editions,
    "dllname": st.one_of(lit(st.sampled_from(DLL_NAMES)), tree(["dlls/garbage.dll", "dlls/garbage.so"])),
    "settings": solver_settings,
    "dataSources": data_sources,
    "kelm": models,
    "kelmFilename": tree(KELM_PATHS),
    "filename": tree(KELM_PATHS),
    "directory": tree(DIRECTORIES),
    "projectDirectory": tree(["projects/proj", "projects", "projects/missing", ".", "model"]),
    "folderDirectory": tree(DIRECTORIES),
    "solvername": st.one_of(
        lit(st.sampled_from(["Roruz", "Durvan", "roruz", "DURVAN", "", "Roruz\x00"])),
        obj(
            st.sampled_from([("str", ("lit", "Roruz")), ("str", ("lit", "Durvan"))]),
            st.tuples(st.sampled_from(["__eq__", "__ne__", "__hash__", "__str__"]), behaviours(values)),
        ),
    ),
    "sandbox": lit(st.sampled_from([True, False, 0, 1, None, "", "no"])),
    "indent": lit(st.sampled_from([True, False, 0, 1, None])),
    "ext": lit(st.sampled_from([".kelm", ".thf", ".KELM", "kelm", "", ".fre", "\udce9", "\x00"])),
    "className": lit(st.sampled_from(CLASS_NAMES)),
    "instance": st.one_of(models, st.sampled_from(HOST_OBJECTS).map(lambda kind: ("host", kind)), values),
    "commandName": lit(st.sampled_from(COMMAND_NAMES)),
    "command": commands,
    "projectName": lit(st.sampled_from(NAMES)),
    "studyName": lit(st.sampled_from(NAMES)),
    "copyStudyName": lit(st.sampled_from(NAMES)),
    "folderName": lit(st.sampled_from(NAMES)),
    "screenWidth": st.one_of(numbers, arithmetic),
    "screenheight": st.one_of(numbers, arithmetic),
}

bools = lit(st.sampled_from([True, False, 0, 1, None, "", "yes"]))
truthiness = obj(
    st.just(("object", None)), st.tuples(st.sampled_from(["__bool__", "__len__", "__eq__"]), behaviours(values))
)
settings_paths = st.one_of(tree(SETTINGS_FILES), paths)
install_paths = st.one_of(
    tree(["standin/Tubrix", "standin/Tubrix/Extensions", "dlls", "empty", ".", "missing"]), lit(st.none())
)
solver_paths = st.one_of(
    tree(["standin/Tubrix/Solvers/roruz-solver", "standin/Tubrix/Solvers/durvan-solver", "missing", "", "r\udce9seau"]),
    lit(st.none()),
)
STATE_PLAUSIBLE = {
    "_validSetup_": st.one_of(bools, truthiness),
    "_validTubrix_": st.one_of(bools, truthiness),
    "_validFramrix_": st.one_of(bools, truthiness),
    "_settingsPath_": settings_paths,
    "_dataSourcesPath_": settings_paths,
    "_CultureInfo_": st.one_of(
        st.sampled_from(["culture:fr-FR", "culture:", "culture:ar-SA"]).map(lambda k: ("host", k)),
        lit(st.sampled_from([None, "en-US"])),
    ),
    "_exePath_": install_paths,
    "_dllPath_": install_paths,
    "_Roruz_": solver_paths,
    "_Durvan_": solver_paths,
    "_dlls_": st.one_of(
        st.lists(lit(st.sampled_from(DLL_NAMES)), max_size=3).map(lambda xs: ("list", tuple(xs))),
        st.lists(lit(st.sampled_from(DLL_NAMES)), max_size=3).map(lambda xs: ("tuple", tuple(xs))),
        obj(
            st.just(("list", ("list", ()))),
            st.tuples(st.sampled_from(["__contains__", "__iter__", "__eq__", "__getattr__"]), behaviours(values)),
        ),
    ),
    "_Solution_": st.one_of(
        st.sampled_from(["solution", "disposed-solution", "solver", "application"]).map(lambda k: ("host", k)),
        models,
        lit(st.none()),
    ),
    "_dataPath_": paths,
    "_projectPath_": paths,
    "_Application_": st.one_of(
        st.sampled_from(["application", "controller"]).map(lambda k: ("host", k)),
        lit(st.none()),
        obj(st.just(("object", None)), st.tuples(st.just("__getattr__"), behaviours(values))),
    ),
    "_commandController_": st.one_of(
        st.sampled_from(["controller", "application"]).map(lambda k: ("host", k)),
        lit(st.none()),
        obj(st.just(("object", None)), st.tuples(st.just("__getattr__"), behaviours(values))),
    ),
    "_tempDirectory_": st.one_of(tree(["empty", "model", "projects", "..", "missing", "", "."]), lit(ints)),
}


def mostly(plausible):
    """The plausible value six times in ten, anything else otherwise."""
    return st.integers(0, 9).flatmap(lambda i: plausible if i < 6 else values)


def arguments(function, plausible_only=False):
    strategies = []
    for parameter in PARAMETERS[function]:
        plausible = PLAUSIBLE.get(parameter, values)
        strategies.append(plausible if plausible_only else mostly(plausible))
    return st.tuples(*strategies)


def shapes(function):
    """How the call passes its arguments: positionally mostly, else in odd ways."""
    odd = [st.tuples(st.just("extra"), values), st.tuples(st.just("unknown"), values)]
    if PARAMETERS[function]:
        odd += [st.just(("keywords",)), st.just(("mixed",)), st.just(("missing",))]
        odd.append(st.tuples(st.just("duplicate"), values))
    return st.integers(0, 9).flatmap(lambda i: st.just(("positional",)) if i < 7 else st.one_of(odd))


def state_values(name):
    return mostly(STATE_PLAUSIBLE.get(name, values))


any_state = st.sampled_from(list(STATE)).flatmap(lambda name: st.tuples(st.just(name), state_values(name)))


def function_examples(function):
    state = st.integers(0, 9).flatmap(lambda i: st.none() if i < 7 else any_state)
    return st.tuples(st.just(function), arguments(function), shapes(function), state).map(fuzz_runner.confine)


def state_examples(name):
    return (
        st.sampled_from(FUNCTIONS)
        .flatmap(lambda f: st.tuples(st.just(f), arguments(f, plausible_only=True), st.just(("positional",))))
        .flatmap(lambda call: st.tuples(*map(st.just, call), st.tuples(st.just(name), state_values(name))))
        .map(fuzz_runner.confine)
    )


def reentering(function, args):
    return ("obj", "object", None, (("__fspath__", ("reenter", function, args, ("return", ("lit", "model")))),), None)


# Faults found before: each must stay an ordinary exception. Run first in every profile.
KNOWN = {
    # A lone surrogate reaching a .NET string parameter aborted the runtime.
    "saveKelm": [("saveKelm", (("model", "Tubrix"), ("lit", "r\udce9seau.kelm")), ("positional",), None)],
    "loadKelm": [("loadKelm", (("lit", "latin/r\udce9seau.kelm"),), ("positional",), None)],
    "createCommand": [("createCommand", (("lit", "Tag:\udce9"), ("model", "Tubrix")), ("positional",), None)],
    # A call back into the module from a solve's worker thread waited forever for the solve.
    "solvePipingModel": [
        (
            "solvePipingModel",
            (("model", "saved"), ("abs", "model/pipe.kelm"), ("lit", "Durvan"), reentering("disposeSolution", ())),
            ("positional",),
            None,
        )
    ],
    # A named pipe as the settings file blocked setup on its read.
    "setup_valtren_computer": [
        (
            "setup_valtren_computer",
            (("abs", "standin/Tubrix"), ("enum", "All")),
            ("positional",),
            ("_settingsPath_", ("lit", "settings/hang.fifo")),
        )
    ],
}


# ======================================================================================
# Runs
# ======================================================================================


@pytest.fixture(scope="module")
def runner(tmp_path_factory):
    runner = fuzz_runner.Runner(tmp_path_factory.mktemp("fuzz"), STANDIN, STANDIN_COM, timeout=TIMEOUT)
    yield runner
    runner.stop()
    stats = os.environ.get("VALTREN_FUZZ_STATS")
    if stats:
        figures = {
            "profile": "deep" if DEEP else "quick",
            "worker restarts": runner.restarts,
            "tests": {
                key: {
                    "examples run": record.run,
                    "examples skipped after failures": record.skipped,
                    "seconds": round(record.seconds, 1),
                    "outcomes": dict(record.outcomes.most_common()),
                    "failures": [asdict(f) | {"detail": f.detail[:3000]} for f in record.failures],
                }
                for key, record in runner.records.items()
            },
        }
        with open(stats, "w", encoding="utf-8") as file:
            json.dump(figures, file, indent=1, ensure_ascii=True)


def explore(runner, key, strategy, explicit=(), max_examples=None):
    @settings(PROFILE, max_examples=max_examples or PROFILE.max_examples)
    @given(strategy)
    def probe(example_):
        runner.run(key, example_, MAX_FAILURES)

    for case in explicit:
        probe = example(fuzz_runner.confine(case))(probe)
    if not DEEP:  # reproducible, and each test with its own draws
        probe = seed(zlib.crc32(key.encode()))(probe)
    probe()
    failures = runner.record(key).failures
    assert not failures, fuzz_runner.report(failures)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_function_takes_hostile_arguments(runner, function):
    explore(runner, function, function_examples(function), KNOWN.get(function, ()))


@pytest.mark.parametrize("name", list(STATE))
def test_state_takes_hostile_value(runner, name):
    explore(runner, f"state {name}", state_examples(name), max_examples=STATE_EXAMPLES)


@pytest.mark.parametrize(
    "target, kind",
    [("!abort", "crash"), ("!hang", "hang"), ("!fatal", "fatal line"), ("!systemerror", "SystemError")],
)
def test_probe_reports_what_kills_or_stalls_the_worker(runner, target, kind):
    """The probe itself: a worker that dies, stops answering, prints the runtime's fatal
    line or returns a SystemError is reported with the example, and the next example still
    runs."""
    key = f"probe {target}"
    failure = runner.run(key, (target, (), ("positional",), None), max_failures=1, timeout=3)
    assert failure is not None and failure.kind == kind and failure.example.startswith(target)
    assert runner.run(key + " after", ("createPipingKelm", (), ("positional",), None), max_failures=1) is None
    assert runner.record(key + " after").outcomes == {"returned": 1}
