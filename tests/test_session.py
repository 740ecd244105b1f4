"""The session: a `with` block that sets up, solves through the module's functions and
cleans up after itself, one at a time per process; and the README's first examples, run
as written against the stand-in installation."""

import contextlib
import logging
import os
import re
import threading
import warnings

import pytest
from helpers import DATA_SOURCES, INSTALLATION, REPO, SETTINGS, STANDIN, write

import valtren_computer as cc
import valtren_computer.valtren_core as core

# Sandboxes go under the system temporary directory: the test's own.
pytestmark = pytest.mark.usefixtures("system_temp", "host")

EARLIER_SETTINGS = ("earlier/Tubrix.settings", "earlier/DataSources.settings")


def session(installation=INSTALLATION, **options):
    options.setdefault("settings", SETTINGS)
    options.setdefault("data_sources", DATA_SOURCES)
    return cc.Session(installation, **options)


@pytest.fixture
def earlier_settings():
    """Settings names that were there before the session, to find again after it."""
    core._settingsPath_, core._dataSourcesPath_ = EARLIER_SETTINGS


def settings_names():
    return core._settingsPath_, core._dataSourcesPath_


class Boom(Exception):
    pass


# ---- The block: setup, solve, clean-up ---------------------------------------------------------


@pytest.mark.parametrize("block_raises", [False, True], ids=["block-returns", "block-raises"])
def test_block_sets_up_solves_and_cleans_up(earlier_settings, tmp_path, system_temp, block_raises):
    model = tmp_path / "pipe.kelm"
    with pytest.raises(Boom) if block_raises else contextlib.nullcontext():
        with session(edition="Tubrix") as tubrix:
            assert settings_names() == (str(SETTINGS), str(DATA_SOURCES))
            assert (core._validSetup_, core._validTubrix_, core._validFramrix_) == (True, True, False)
            tubrix.save_model(tubrix.create_model("piping"), model)
            solution = tubrix.solve(model, "Durvan", sandbox=True)
            sandbox = core._tempDirectory_
            assert os.path.dirname(sandbox) == str(system_temp) and os.path.isdir(sandbox)
            if block_raises:
                raise Boom

    assert solution.DisposeCount == 1 and core._Solution_ is None
    assert os.listdir(system_temp) == []
    assert settings_names() == EARLIER_SETTINGS
    # The setup outlives the block: assemblies stay loaded, plain calls still work.
    assert core._validSetup_ is True


@pytest.mark.parametrize(
    "edition, flags",
    [
        ("All", (True, True)),
        ("Tubrix", (True, False)),
        ("Framrix", (False, True)),
        (cc.ValtrenModule.Framrix, (False, True)),
    ],
)
def test_edition_by_member_or_name(edition, flags):
    with session(edition=edition):
        assert (core._validTubrix_, core._validFramrix_) == flags


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"edition": "tubrix"}, ValueError, "edition must be one of 'All', 'Tubrix', 'Framrix', not 'tubrix'"),
        ({"edition": ""}, ValueError, "edition must be one of"),
        ({"edition": 0}, TypeError, "edition must be a ValtrenModule member or its name, not int"),
        ({"edition": None}, TypeError, "edition must be a ValtrenModule member"),
        ({"installation": os.fsencode(INSTALLATION)}, TypeError, "installation must be a str"),
        ({"settings": os.fsencode(SETTINGS)}, TypeError, "settings must be a str"),
    ],
    ids=["wrong-case", "empty-name", "number", "none", "bytes-installation", "bytes-settings"],
)
def test_bad_arguments_are_refused_before_setup(earlier_settings, options, error, message):
    core._validSetup_ = False
    with pytest.raises(error, match=re.escape(message)):
        with session(**options):
            pass
    assert core._validSetup_ is False
    assert settings_names() == EARLIER_SETTINGS
    with session():  # the refused one holds nothing
        pass


@pytest.mark.parametrize("logged", [True, False], ids=["setup-log", "logging-off"])
def test_setup_that_returns_false_says_why(earlier_settings, tmp_path, caplog, logged):
    installation = tmp_path / "NotTubrix"
    installation.mkdir()
    if not logged:
        # The setup then makes no record of why: the check command's logic tells instead.
        caplog.set_level(logging.ERROR, logger="valtren_computer")
    with pytest.raises(FileNotFoundError) as raised:
        with session(installation):
            pytest.fail("the block ran without a valid setup")

    message = str(raised.value)
    extensions = installation / "Extensions"
    why = f"no assembly directory '{extensions}'" if logged else f"assembly directory '{extensions}' does not exist"
    assert why in message
    assert f'python -m valtren_computer check "{installation}"' in message
    assert core._validSetup_ is False
    assert settings_names() == EARLIER_SETTINGS
    with session():
        assert core._validSetup_ is True


def test_setup_that_raises_keeps_its_error_and_points_at_the_check(earlier_settings, tmp_path):
    missing = tmp_path / "Tubrix.settings"
    with pytest.raises(FileNotFoundError, match=re.escape(f"The directory '{missing}' does not exist.")) as raised:
        with session(settings=missing):
            pass
    assert raised.value.__notes__ == [
        f'`python -m valtren_computer check "{INSTALLATION}"` lists what setup meets there.'
    ]
    assert settings_names() == EARLIER_SETTINGS


@pytest.mark.parametrize(
    "case, reason",
    [
        ("missing file", "the model file does not exist"),
        ("run status", "the Durvan run returned status 3"),
        ("solver name", "unknown solver name 'durvan'"),
    ],
)
def test_failed_solve_raises_with_the_failure_record(tmp_path, system_temp, host, case, reason):
    model = tmp_path / "pipe.kelm"
    solver = "durvan" if case == "solver name" else "Durvan"
    host.knobs.RunStatus = 3 if case == "run status" else 0
    with session() as tubrix:
        if case != "missing file":
            tubrix.save_model(tubrix.create_model(), model)
        with pytest.raises(cc.SolveError) as raised:
            tubrix.solve(model, solver)
        assert raised.value.failure is cc.last_solve_failure()
        assert raised.value.failure.reason.startswith(reason)
        assert str(raised.value) == f"the solve gave no solution: {raised.value.failure}"
    assert os.listdir(system_temp) == []  # the failed run's sandbox too


def test_solve_keeps_the_set_daemon_warning_and_only_it_from_the_caller(tmp_path):
    # pytest turns every warning into an error: a structure solve that let the
    # dispatcher's setDaemon warning out would fail here.
    filters = list(warnings.filters)

    class WarningPath:
        def __fspath__(self):
            warnings.warn("a warning of the caller's own", DeprecationWarning, stacklevel=2)
            return str(tmp_path / "frame.kelm")

    with session(edition="All") as tubrix:
        tubrix.save_model(tubrix.create_model("structure"), tmp_path / "frame.kelm")
        assert tubrix.solve(tmp_path / "frame.kelm", "Roruz", sandbox=False) is not None
        with pytest.warns(DeprecationWarning, match="a warning of the caller's own"):
            tubrix.solve(WarningPath(), "Roruz")
    assert warnings.filters == filters


NO_PRINT = object()


def custom_print(*values):
    raise AssertionError("the session's own print should stand in for this one during the block")


@pytest.mark.parametrize(
    "quiet, earlier",
    [(False, NO_PRINT), (True, NO_PRINT), (True, custom_print)],
    ids=["loud", "quiet", "quiet-over-a-bound-print"],
)
def test_quiet_sends_printed_lines_to_the_log(tmp_path, capsys, caplog, quiet, earlier):
    if earlier is not NO_PRINT:
        core.print = earlier
    caplog.set_level(logging.DEBUG, logger="valtren_computer.session")
    try:
        with session(quiet=quiet) as tubrix:
            with pytest.raises(cc.SolveError):
                tubrix.solve(tmp_path / "missing.kelm", "Durvan")
        logged = [r.getMessage() for r in caplog.records if r.name == "valtren_computer.session"]
        assert (capsys.readouterr().out, logged) == (
            ("", ["Invalid filename"]) if quiet else ("Invalid filename\n", [])
        )
        assert vars(core).get("print", NO_PRINT) is earlier
    finally:
        vars(core).pop("print", None)


# ---- One session at a time, each used once -------------------------------------------------------


def test_a_session_is_entered_once_and_alone():
    first, second = session(), session()
    with pytest.raises(RuntimeError, match="this Session is new: use it inside its with block"):
        first.create_model()
    with first:
        with pytest.raises(RuntimeError, match="already been used"):
            with first:
                pass
        with pytest.raises(RuntimeError, match="another Session is open in this process"):
            with second:
                pass
        refused = []

        def enter_from_another_thread():
            try:
                with second:
                    pass
            except RuntimeError as error:
                refused.append(error)

        thread = threading.Thread(target=enter_from_another_thread)
        thread.start()
        thread.join()
        assert len(refused) == 1 and "another Session is open" in str(refused[0])
        assert first.data_directory == core._dataPath_  # the refusals left the open one alone

    with pytest.raises(RuntimeError, match="this Session is closed"):
        first.solve("pipe.kelm")
    with pytest.raises(RuntimeError, match="already been used"):
        with first:
            pass
    with second:  # refused while the other was open, it is still new
        pass


class FailingSolution:
    def __eq__(self, other):
        return other is self

    def Dispose(self):
        raise Boom("dispose failed")


@pytest.mark.parametrize("block_raises", [False, True], ids=["block-returns", "block-raises"])
def test_a_failed_clean_up_never_hides_the_blocks_own_error(earlier_settings, caplog, block_raises):
    expected = "in the block" if block_raises else "dispose failed"
    with pytest.raises(Boom, match=expected):
        with session(quiet=True):
            core._Solution_ = FailingSolution()
            if block_raises:
                raise Boom("in the block")
    warned = [r for r in caplog.records if r.levelno == logging.WARNING and r.name == "valtren_computer.session"]
    assert len(warned) == block_raises
    assert settings_names() == EARLIER_SETTINGS
    assert "print" not in vars(core)
    core._Solution_ = None
    with session():
        pass


# ---- Models ------------------------------------------------------------------------------------------


def test_models_round_trip(tmp_path):
    with session() as tubrix:
        tubrix.save_model(tubrix.create_model("structure"), tmp_path / "frame.kelm")
        loaded = tubrix.load_model(tmp_path / "frame.kelm")
        assert type(loaded.CalculationCode).__name__ == "StructureCode"
        assert (tubrix.data_directory, tubrix.projects_directory) == (str(STANDIN / "Data"), str(STANDIN / "Projects"))


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s, d: s.load_model(d / "missing.kelm"), FileNotFoundError, "no model file"),
        (lambda s, d: s.load_model(write(d / "junk.kelm", "not a model")), ValueError, "could not be loaded"),
        (lambda s, d: s.create_model("pipe"), ValueError, "kind must be 'piping' or 'structure'"),
    ],
    ids=["missing", "not-a-model", "unknown-kind"],
)
def test_model_refusals(tmp_path, call, error, message):
    with session() as tubrix:
        with pytest.raises(error, match=message):
            call(tubrix, tmp_path)


# ---- The first examples a newcomer meets ----------------------------------------------------------


def readme_example(index):
    text = (REPO / "README.md").read_text(encoding="utf-8")
    return re.findall(r"```python\n(.*?)```", text, re.S)[index]


EXAMPLES = {
    "readme-session": lambda: readme_example(0),
    "readme-plain-functions": lambda: readme_example(1),
    "quickstart-session": lambda: (REPO / "docs" / "quickstart_session.py").read_text(encoding="utf-8"),
    "quickstart-plain-functions": lambda: (REPO / "docs" / "quickstart_example.py").read_text(encoding="utf-8"),
}


@pytest.mark.parametrize("example", EXAMPLES)
@pytest.mark.parametrize("installed", [True, False], ids=["installation", "not-an-installation"])
def test_first_examples_run_as_written(python, tmp_path, system_temp, example, installed):
    installation = INSTALLATION if installed else tmp_path / "NotTubrix"
    installation.mkdir(exist_ok=True)
    code = (
        EXAMPLES[example]()
        .replace(r"C:\Program Files\Valtren\Tubrix 2025.1", str(installation))
        .replace(r"C:\ProgramData\Valtren\Tubrix\Settings", str(SETTINGS.parent))
        .replace(r"C:\work", str(tmp_path))
    )
    done = python(code, cwd=tmp_path, env={"TMPDIR": str(system_temp)})
    if installed:
        assert done.returncode == 0, done.stderr
        assert done.stdout.endswith(f"solved {tmp_path / 'pipe.kelm'}\n")
    else:
        assert done.returncode == 1
        assert f'python -m valtren_computer check "{installation}"' in done.stderr
    assert sorted(os.listdir(tmp_path)) == (
        ["conception.fre", "pipe.kelm", "systemp"] if installed else ["NotTubrix", "systemp"]
    )
    assert os.listdir(system_temp) == []


STRUCTURE_SOLVE = f"""
import valtren_computer as cc

cc._settingsPath_, cc._dataSourcesPath_ = {str(SETTINGS)!r}, {str(DATA_SOURCES)!r}
assert cc.setup_valtren_computer({str(INSTALLATION)!r}, cc.ValtrenModule.Framrix)
cc.saveKelm(cc.createStructureKelm(), "frame.kelm")
assert cc.solve("frame.kelm", "Roruz", False) is not None
cc.disposeSolution()
"""


def readme_warning_filters():
    """The two lines of the README that let a structure solve pass where warnings are errors."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    (toml_line,) = re.findall(r"^filterwarnings = .*setDaemon.*$", text, re.M)
    (command_line,) = re.findall(r'^python -W error -W "(.*setDaemon.*)" script\.py$', text, re.M)
    return toml_line, command_line


@pytest.mark.parametrize("where", ["pyproject.toml", "command line"])
@pytest.mark.parametrize("documented", [True, False], ids=["with-the-filter", "without"])
def test_readme_warning_filter_lets_a_structure_solve_pass(python, tmp_path, where, documented):
    toml_line, option = readme_warning_filters()
    if where == "command line":
        args = ("-W", "error", "-W", option) if documented else ("-W", "error")
        done = python(STRUCTURE_SOLVE, cwd=tmp_path, args=args)
    else:
        write(
            tmp_path / "pyproject.toml",
            "[tool.pytest.ini_options]\n" + (toml_line if documented else 'filterwarnings = ["error"]') + "\n",
        )
        write(
            tmp_path / "test_frame.py",
            "def test_frame():\n" + "".join(f"    {line}\n" for line in STRUCTURE_SOLVE.splitlines()),
        )
        done = python("import sys, pytest; sys.exit(pytest.main(['-q', '-p', 'no:cacheprovider']))", cwd=tmp_path)
    assert (done.returncode == 0) == documented, done.stdout + done.stderr
    if not documented:
        assert "setDaemon() is deprecated" in done.stdout + done.stderr
