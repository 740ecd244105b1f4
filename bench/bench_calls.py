"""Cost per call of the native module, against the same steps as plain Python and against
the calls that no rendering of them can avoid.

    .venv/bin/python bench/bench_calls.py [--rounds N] [--batch MS] [--imports N] [--tmp DIR]

Each case has up to three variants, timed as statements inlined in a timeit loop:

    this build     the module's function (valtren_core.X)
    plain Python   the same steps written below as ordinary Python functions over module
                   globals, with the same host objects through the same bridge
    unavoidable    only the calls any rendering must make: the directory listing, the
                   imports and host calls, raising and catching the error, ...

A round runs every variant of a case once for the same number of calls, in an order that
rotates from round to round, so that all variants meet the same machine state. Times are
medians over the rounds in ns per call; ratios are medians of the per-round ratios.

The files (a model, a directory of 20,000 names, a 60,000-family settings file) go to a
temporary directory on /dev/shm by default: on a disk, writeback after overwriting a file
in place costs far more than writing a fresh one, and would swamp the calls measured here.

Two rows compare the package with the core instead: there the unavoidable column holds the
core-level call. The import row times fresh interpreters (wall time minus that of an
interpreter that imports nothing) and holds `import clr` alone in that column.

Nothing here asserts a time.
"""

import argparse
import contextlib
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import timeit
import uuid
import warnings
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
STANDIN = Path(os.environ.get("VALTREN_STANDIN", REPO / "build" / "standin"))
INSTALLATION = STANDIN / "Tubrix"
EXTENSIONS = INSTALLATION / "Extensions"
SETTINGS = STANDIN / "Settings" / "Tubrix.settings"
DATA_SOURCES = STANDIN / "Settings" / "DataSources.settings"

# The COM stand-in goes last on the path, so a real one always wins.
sys.path.append(str(REPO / "tests" / "standin" / "python"))

SETUP_ERROR = (
    "Invalid setup! Please call 'import valtren_computer as cc' and set up with Tubrix installation directory."
)

# ---- The same steps as plain Python ------------------------------------------------------------
# Written as the module would be in Python: functions reading the module's state from their
# globals. main() copies the state of the set-up core into these names. The module's check
# for lone surrogates before text reaches the host has no counterpart here, which can only
# make this rendering faster.

_validSetup_ = False
_dllPath_ = None
_exePath_ = None
_dlls_ = []
_Application_ = None


def load_dll(dllname):
    if not _validSetup_:
        raise EnvironmentError(SETUP_ERROR)
    if dllname in _dlls_:
        return
    path = os.path.join(_dllPath_, dllname)
    if not os.path.exists(path):
        path = os.path.join(_exePath_, dllname)
        if not os.path.exists(path):
            raise FileNotFoundError("DLL '" + dllname + "' not found.")
    import clr

    clr.AddReference(path)
    _dlls_.append(dllname)
    print(f"{dllname} loaded")


def _find_solver_path(settings, familyName, settingName):
    path = None
    for family in settings["Families"]:
        if family["Name"] == familyName:
            for subFamily in family["SubFamilies"]:
                if subFamily["Name"] == "PATH":
                    for setting in subFamily["Settings"]:
                        if setting["Name"] == settingName:
                            path = setting["Value"]
    return path


def FindSolverPaths(settings):
    roruz = _find_solver_path(settings, "RORUZ", "WINDOWS SOLVER PATH 2025")
    durvan = _find_solver_path(settings, "DURVAN", "SOLVER PATH")
    if roruz == "":
        roruz = None
    if durvan == "":
        durvan = None
    return roruz, durvan


def FindDataProjectPaths(dataSources):
    return dataSources["CurrentDatasDirectory"], dataSources["CurrentProjectsDirectory"]


def find_first_file(directory, ext):
    for name in os.listdir(directory):
        if name.lower().endswith(ext):
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                return path
    return ""


def getKelm(directory):
    if not _validSetup_:
        raise EnvironmentError(SETUP_ERROR)
    return find_first_file(directory, ".kelm")


def createKelm(module):
    load_dll("Valtren.Helper.dll")
    load_dll("Valtren.Tubrix.Core.dll")
    from Valtren.Tubrix.Core import Layer, Model

    kelm = Model(module)
    layer = Layer("0")
    kelm.Layers.Add(layer)
    return kelm


def createPipingKelm():
    if not _validSetup_:
        raise EnvironmentError(SETUP_ERROR)
    load_dll("Valtren.SDK.dll")
    from Valtren.SDK import ValtrenModule

    return createKelm(ValtrenModule.Tubrix)


def loadKelm(kelmFilename):
    if not _validSetup_:
        raise EnvironmentError(SETUP_ERROR)
    if not os.path.exists(kelmFilename):
        return None
    load_dll("Valtren.SDK.dll")
    load_dll("Valtren.Helper.dll")
    load_dll("Valtren.Tubrix.Core.dll")
    from Valtren.Tubrix.Core import Model

    kelm = Model()
    try:
        kelm.LoadFromFile(kelmFilename)
    except Exception:
        return None
    return kelm


def _solver_input_file(directory, studyname):
    frefile = os.path.join(directory, studyname + ".fre")
    if os.path.exists(frefile):
        return frefile
    return os.path.join(directory, "conception.fre")


def writeFreFile(kelm, kelmFilename):
    if not _validSetup_:
        raise EnvironmentError(SETUP_ERROR)
    load_dll("Valtren.Tubrix.Core.dll")
    from Valtren.Tubrix.Core import DVLibrary

    library = os.path.join(_dllPath_, "Valtren.Durvan.lib")
    if not os.path.exists(library):
        raise EnvironmentError("Invalid setup! Valtren.Durvan.lib not found!")
    DVLibrary.Initialize(library)
    studyname = os.path.splitext(os.path.basename(kelmFilename))[0]
    frefile = _solver_input_file(os.path.dirname(kelmFilename), studyname)
    settings = _Application_.GetSettingsController()
    if settings == None:
        return
    maxLength = int(settings.GetSettingValue("DURVAN", "MAX FIELD LENGTH"))
    rotationUnits = settings.GetSettingValue("DURVAN", "ROTATION UNITS")
    rotationOption = 0
    if rotationUnits == "Degrees":
        rotationOption = 1
    elif rotationUnits == "Milliradians":
        rotationOption = 2
    inlineRestraints = int(settings.GetSettingValue("DURVAN", "GENERATE RESTRAINTS INLINE")) == 1
    inlineDLCS = int(settings.GetSettingValue("DURVAN", "GENERATE DLCS INLINE")) == 1
    inlineINDI = int(settings.GetSettingValue("DURVAN", "GENERATE INDI INLINE")) == 1
    writeImperial = int(settings.GetSettingValue("TUBRIX", "USE IMPERIAL NOTATION")) == 1
    # The previous file is kept aside until the new one is written.
    aside = None
    if os.path.exists(frefile) and (not os.path.isdir(frefile) or os.path.islink(frefile)):
        try:
            name = f"{frefile}.{uuid.uuid4().hex}.previous"
            os.replace(frefile, name)
            aside = name
        except Exception:
            pass
    try:
        kelm.WriteFreFile(
            frefile,
            None,
            maxLength,
            rotationOption,
            False,
            writeImperial,
            inlineRestraints,
            inlineDLCS,
            inlineINDI,
            False,
            None,
            None,
        )
    except BaseException:
        if aside is not None:
            os.replace(aside, frefile)
        raise
    if aside is not None:
        try:
            os.remove(aside)
        except Exception:
            pass


# ---- Cases ---------------------------------------------------------------------------------------

BUILD, PLAIN, UNAVOIDABLE = "build", "plain", "unavoidable"


class Case:
    """One row: statements per variant, the names they use, and what brackets its rounds."""

    def __init__(self, name, statements, names, enter=None, leave=None, after_batch=None):
        self.name = name
        self.statements = statements  # variant -> statement, or None when the row has none
        self.names = names
        self.enter = enter
        self.leave = leave
        self.after_batch = after_batch


def write_settings_tree(path, families):
    """Writes a settings file of `families` families, all but the last two neither RORUZ nor
    DURVAN, then one of each carrying its PATH entry, and reads it back as setup does. The
    text is built directly, so that the tree json.load gives lies in memory as it would
    after reading a real file, not among the remains of a Python-built copy."""
    other = '{"Name": "F%d", "SubFamilies": [{"Name": "OPTIONS", "Settings": [{"Name": "ENABLED", "Value": "1"}]}]}'
    families_text = [other % i for i in range(families - 2)] + [
        '{"Name": "RORUZ", "SubFamilies": [{"Name": "PATH", "Settings": '
        '[{"Name": "WINDOWS SOLVER PATH 2025", "Value": "/opt/roruz/roruz-solver"}]}]}',
        '{"Name": "DURVAN", "SubFamilies": [{"Name": "PATH", "Settings": '
        '[{"Name": "SOLVER PATH", "Value": "/opt/durvan/durvan-solver"}]}]}',
    ]
    path.write_text('{"Families": [' + ",\n".join(families_text) + "]}\n", encoding="utf-8")
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def check_renderings(core, names, refuse, accept):
    """Exits unless the plain rendering gives what the module gives: otherwise the two
    columns would not time the same work."""

    def model(kelm):
        return kelm.EditionName, [layer.Name for layer in kelm.Layers]

    def fre_text(write):
        write(names["kelm"], names["kelm_path"])
        return Path(names["frefile"]).read_text(encoding="utf-8")

    def refusal(function):
        refuse()
        try:
            function(names["small"])
        except OSError as error:
            return type(error), str(error)
        finally:
            accept()

    checks = {
        "FindSolverPaths, 60,000 families": lambda f: f.FindSolverPaths(names["large_tree"]),
        "FindSolverPaths, stand-in file": lambda f: f.FindSolverPaths(names["small_tree"]),
        "FindDataProjectPaths": lambda f: f.FindDataProjectPaths(names["data_sources"]),
        "find_first_file": lambda f: f.find_first_file(names["many"], ".kelm"),
        "getKelm": lambda f: f.getKelm(names["small"]),
        "guard refused": lambda f: refusal(f.getKelm),
        "createPipingKelm": lambda f: model(f.createPipingKelm()),
        "loadKelm": lambda f: model(f.loadKelm(names["kelm_path"])),
        "writeFreFile": lambda f: fre_text(f.writeFreFile),
    }
    for what, run in checks.items():
        built, plain = run(core), run(names["plain"])
        if built != plain:
            sys.exit(f"the plain rendering of {what} differs from the module: {plain!r} != {built!r}")


def time_case(case, rounds, batch_seconds):
    """Medians in ns per call for each variant, the per-round ratios of this build to the
    other two, and the number of calls per batch."""
    variants = [v for v in (BUILD, PLAIN, UNAVOIDABLE) if case.statements.get(v)]
    timers = {v: timeit.Timer(case.statements[v], globals=case.names) for v in variants}
    if case.enter:
        case.enter()
    try:
        # Warm-up and calibration: one batch size for all variants, set by the slowest.
        slowest = 0.0
        for v in variants:
            number = 1
            while True:
                elapsed = timers[v].timeit(number)
                if case.after_batch:
                    case.after_batch()
                if elapsed >= 0.005 or number >= 10**7:
                    break
                number *= 10 if elapsed < 0.0005 else 2
            slowest = max(slowest, elapsed / number)
        number = max(1, round(batch_seconds / slowest))
        per_call = {v: [] for v in variants}
        for r in range(rounds):
            order = variants[r % len(variants) :] + variants[: r % len(variants)]
            for v in order:
                per_call[v].append(timers[v].timeit(number) / number * 1e9)
                if case.after_batch:
                    case.after_batch()
    finally:
        if case.leave:
            case.leave()
    medians = {v: statistics.median(per_call[v]) for v in variants}
    ratios = {v: [b / o for b, o in zip(per_call[BUILD], per_call[v], strict=True)] for v in variants if v != BUILD}
    return medians, ratios, number


def time_imports(runs):
    """Wall times of fresh interpreters importing the package, `clr` alone and nothing, each
    minus the empty one of the same round; returns the medians (ns), the per-round ratios
    and the runtime both loaded."""
    commands = {
        "empty": [sys.executable, "-c", "pass"],
        "package": [sys.executable, "-c", "import valtren_computer"],
        "clr": [sys.executable, "-c", "import clr"],
    }
    probe = "import pythonnet; r = pythonnet._RUNTIME; print(type(r).__name__, getattr(r, 'version', ''))"
    runtimes = {
        name: subprocess.run(
            [sys.executable, "-c", f"{statement}\n{probe}"], capture_output=True, text=True, check=True
        ).stdout.strip()
        for name, statement in (("package", "import valtren_computer"), ("clr", "import clr"))
    }
    if runtimes["package"] != runtimes["clr"]:
        print(f"warning: the two imports load different runtimes: {runtimes}", file=sys.stderr)
    names = list(commands)
    for name in names:  # first runs fill the page cache
        subprocess.run(commands[name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    walls = {name: [] for name in names}
    for r in range(runs):
        for name in names[r % 3 :] + names[: r % 3]:
            start = timeit.default_timer()
            subprocess.run(commands[name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            walls[name].append(timeit.default_timer() - start)
    package = [p - e for p, e in zip(walls["package"], walls["empty"], strict=True)]
    clr_alone = [c - e for c, e in zip(walls["clr"], walls["empty"], strict=True)]
    ratios = [p / c for p, c in zip(package, clr_alone, strict=True)]
    return statistics.median(package) * 1e9, statistics.median(clr_alone) * 1e9, ratios, runtimes["clr"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=31, help="rounds per case (default 31)")
    parser.add_argument(
        "--batch",
        type=float,
        default=20.0,
        help="milliseconds the slowest variant of a case takes per round (default 20)",
    )
    parser.add_argument("--imports", type=int, default=10, help="fresh interpreters of each kind (default 10)")
    parser.add_argument(
        "--tmp",
        default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None,
        help="where the temporary files go (default /dev/shm when writable, else the system's)",
    )
    options = parser.parse_args()
    if not (EXTENSIONS / "Valtren.SDK.dll").exists():
        sys.exit(f"the stand-in installation is missing at {STANDIN}: run scripts/run-tests.sh first")

    import valtren_computer as cc
    import valtren_computer.valtren_core as core

    core._settingsPath_ = str(SETTINGS)
    core._dataSourcesPath_ = str(DATA_SOURCES)
    with contextlib.redirect_stdout(io.StringIO()):  # the "<name> loaded" lines
        if not cc.setup_valtren_computer(str(INSTALLATION), cc.ValtrenModule.All):
            sys.exit("setup on the stand-in installation failed")

    import clr

    clr.AddReference(str(EXTENSIONS / "StandIn.Control.dll"))
    from StandIn.Control import HostLog, Knobs

    Knobs.Reset()
    work = Path(tempfile.mkdtemp(prefix="bench-calls-", dir=options.tmp))
    try:
        # Loads every assembly the cases use, so that no timed call loads one.
        kelm_path = work / "model" / "pipe.kelm"
        kelm_path.parent.mkdir()
        with contextlib.redirect_stdout(io.StringIO()):
            core.saveKelm(core.createPipingKelm(), str(kelm_path))
            kelm = core.loadKelm(str(kelm_path))
        frefile = _solver_input_file(str(kelm_path.parent), kelm_path.stem)

        state = globals()
        state.update(
            _validSetup_=core._validSetup_,
            _dllPath_=core._dllPath_,
            _exePath_=core._exePath_,
            _dlls_=list(core._dlls_),
            _Application_=core._Application_,
        )

        small = work / "small"
        small.mkdir()
        for name in ("notes.txt", "pipe.fre", "conception.fre", "data.thf", "pipe.kelm", "readme.md"):
            (small / name).write_text("x\n")
        small_match = next(name for name in os.listdir(small) if name.endswith(".kelm"))
        many = work / "many"
        many.mkdir()
        for i in range(20_000):
            (many / f"drawing-{i:05d}.txt").touch()

        large_tree = write_settings_tree(work / "large.settings", 60_000)
        small_tree = json.loads(SETTINGS.read_text(encoding="utf-8"))
        data_sources = json.loads(DATA_SOURCES.read_text(encoding="utf-8"))

        def refuse():
            core._validSetup_ = False
            state["_validSetup_"] = False

        def accept():
            core._validSetup_ = True
            state["_validSetup_"] = True

        names = dict(
            core=core,
            cc=cc,
            plain=sys.modules[__name__],
            kelm=kelm,
            kelm_path=str(kelm_path),
            frefile=frefile,
            library=os.path.join(core._dllPath_, "Valtren.Durvan.lib"),
            application=core._Application_,
            small=str(small),
            small_match=small_match,
            many=str(many),
            large_tree=large_tree,
            small_tree=small_tree,
            data_sources=data_sources,
            dlls=state["_dlls_"],
            os=os,
            SETUP_ERROR=SETUP_ERROR,
            loaded="Valtren.SDK.dll",
        )
        check_renderings(core, names, refuse, accept)

        cases = [
            Case(
                "guard refused (getKelm)",
                {
                    BUILD: "try:\n    core.getKelm(small)\nexcept OSError:\n    pass",
                    PLAIN: "try:\n    plain.getKelm(small)\nexcept OSError:\n    pass",
                    UNAVOIDABLE: "try:\n    raise OSError(SETUP_ERROR)\nexcept OSError:\n    pass",
                },
                names,
                enter=refuse,
                leave=accept,
            ),
            Case(
                "load_dll, loaded name",
                {
                    BUILD: "core.load_dll(loaded)",
                    PLAIN: "plain.load_dll(loaded)",
                    UNAVOIDABLE: "loaded in dlls",
                },
                names,
            ),
            Case(
                "FindSolverPaths, 60,000 families",
                {
                    BUILD: "core.FindSolverPaths(large_tree)",
                    PLAIN: "plain.FindSolverPaths(large_tree)",
                },
                names,
            ),
            Case(
                "FindSolverPaths, stand-in file",
                {
                    BUILD: "core.FindSolverPaths(small_tree)",
                    PLAIN: "plain.FindSolverPaths(small_tree)",
                },
                names,
            ),
            Case(
                "FindDataProjectPaths",
                {
                    BUILD: "core.FindDataProjectPaths(data_sources)",
                    PLAIN: "plain.FindDataProjectPaths(data_sources)",
                    UNAVOIDABLE: "(data_sources['CurrentDatasDirectory'], data_sources['CurrentProjectsDirectory'])",
                },
                names,
            ),
            Case(
                "find_first_file, 20,000 names",
                {
                    BUILD: "core.find_first_file(many, '.kelm')",
                    PLAIN: "plain.find_first_file(many, '.kelm')",
                    UNAVOIDABLE: "os.listdir(many)",
                },
                names,
            ),
            Case(
                "getKelm, 6 names",
                {
                    BUILD: "core.getKelm(small)",
                    PLAIN: "plain.getKelm(small)",
                    UNAVOIDABLE: "os.listdir(small)\nos.path.isfile(os.path.join(small, small_match))",
                },
                names,
            ),
            Case(
                "createPipingKelm",
                {
                    BUILD: "core.createPipingKelm()",
                    PLAIN: "plain.createPipingKelm()",
                    UNAVOIDABLE: (
                        "from Valtren.SDK import ValtrenModule\n"
                        "from Valtren.Tubrix.Core import Model, Layer\n"
                        "Model(ValtrenModule.Tubrix).Layers.Add(Layer('0'))"
                    ),
                },
                names,
                after_batch=HostLog.Clear,
            ),
            Case(
                "loadKelm, saved model",
                {
                    BUILD: "core.loadKelm(kelm_path)",
                    PLAIN: "plain.loadKelm(kelm_path)",
                    UNAVOIDABLE: "from Valtren.Tubrix.Core import Model\nModel().LoadFromFile(kelm_path)",
                },
                names,
                after_batch=HostLog.Clear,
            ),
            Case(
                "writeFreFile",
                {
                    BUILD: "core.writeFreFile(kelm, kelm_path)",
                    PLAIN: "plain.writeFreFile(kelm, kelm_path)",
                    UNAVOIDABLE: (
                        "from Valtren.Tubrix.Core import DVLibrary\n"
                        "DVLibrary.Initialize(library)\n"
                        "s = application.GetSettingsController()\n"
                        "n = int(s.GetSettingValue('DURVAN', 'MAX FIELD LENGTH'))\n"
                        "u = s.GetSettingValue('DURVAN', 'ROTATION UNITS')\n"
                        "r = int(s.GetSettingValue('DURVAN', 'GENERATE RESTRAINTS INLINE')) == 1\n"
                        "d = int(s.GetSettingValue('DURVAN', 'GENERATE DLCS INLINE')) == 1\n"
                        "i = int(s.GetSettingValue('DURVAN', 'GENERATE INDI INLINE')) == 1\n"
                        "w = int(s.GetSettingValue('TUBRIX', 'USE IMPERIAL NOTATION')) == 1\n"
                        "kelm.WriteFreFile(frefile, None, n, 1 if u == 'Degrees' else 2 if u == 'Milliradians' else 0,"
                        " False, w, r, d, i, False, None, None)"
                    ),
                },
                names,
                after_batch=HostLog.Clear,
            ),
            # The package rows: the core-level call stands in the unavoidable column.
            Case(
                "package load_dll (vs core)",
                {
                    BUILD: "cc.load_dll(loaded)",
                    UNAVOIDABLE: "core.load_dll(loaded)",
                },
                names,
            ),
            Case(
                "package _validSetup_ (vs core)",
                {
                    BUILD: "cc._validSetup_",
                    UNAVOIDABLE: "core._validSetup_",
                },
                names,
            ),
        ]

        print(
            f"stand-in at {STANDIN}; {options.rounds} rounds per case, {options.imports} fresh interpreters per import",
            flush=True,
        )
        results = []
        for case in cases:
            medians, ratios, number = time_case(case, options.rounds, options.batch / 1e3)
            results.append((case.name, medians, ratios))
            print(f"  {case.name}: {number} calls per batch", flush=True)
        package_import, clr_import, import_ratios, runtime = time_imports(options.imports)
        print(f"  imports: {runtime} for both", flush=True)
        results.append(
            (
                "import valtren_computer (vs clr)",
                {BUILD: package_import, UNAVOIDABLE: clr_import},
                {UNAVOIDABLE: import_ratios},
            )
        )
    finally:
        Knobs.Reset()
        HostLog.Clear()
        shutil.rmtree(work, ignore_errors=True)

    def ns(value):
        return "-" if value is None else f"{value:,.0f}"

    def ratio(values):
        return "-" if values is None else f"{statistics.median(values):.3f}"

    print()
    print(f"{'case':<34} {'build ns':>13} {'plain ns':>13} {'unavoid. ns':>13} {'b/plain':>8} {'b/unavoid.':>10}")
    for name, medians, ratios in results:
        print(
            f"{name:<34} {ns(medians.get(BUILD)):>13} {ns(medians.get(PLAIN)):>13}"
            f" {ns(medians.get(UNAVOIDABLE)):>13} {ratio(ratios.get(PLAIN)):>8} {ratio(ratios.get(UNAVOIDABLE)):>10}"
        )

    by_name = {name: ratios for name, _, ratios in results}
    targets = [("no case slower than plain Python", name, PLAIN, 1.0) for name, _, ratios in results if PLAIN in ratios]
    targets.append(("settings lookup at least 3x faster", "FindSolverPaths, 60,000 families", PLAIN, 1 / 3))
    targets += [
        ("within 1.05x of the unavoidable calls", name, UNAVOIDABLE, 1.05)
        for name in ("find_first_file, 20,000 names", "getKelm, 6 names")
    ]
    targets += [
        ("within 1.10x of the unavoidable calls", name, UNAVOIDABLE, 1.10)
        for name in ("createPipingKelm", "loadKelm, saved model", "writeFreFile")
    ]
    targets += [
        ("package within 1.05x of core", name, UNAVOIDABLE, 1.05)
        for name in ("package load_dll (vs core)", "package _validSetup_ (vs core)")
    ]
    targets.append(("import within 1.05x of clr alone", "import valtren_computer (vs clr)", UNAVOIDABLE, 1.05))
    print()
    print("targets: median ratio of this build to the reference (met when at most the limit), and the")
    print("quartiles of the per-round ratios, which show how far apart the variants really are")
    for target, name, against, limit in targets:
        values = by_name[name][against]
        value = statistics.median(values)
        low, _, high = statistics.quantiles(values, n=4) if len(values) > 1 else (value, value, value)
        print(
            f"  {'met    ' if value <= limit else 'NOT MET'}  {value:6.3f} <= {limit:.3f}"
            f"  ({low:.3f}-{high:.3f})  {target}: {name}"
        )


if __name__ == "__main__":
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        main()
