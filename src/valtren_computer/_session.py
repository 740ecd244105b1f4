"""`Session`: setup, solves and clean-up in one `with` block, as a thin layer over the
module's functions (it calls them and changes none of them)."""

from __future__ import annotations

import logging
import os
import sys
import threading
import warnings
from typing import TYPE_CHECKING, Any, Literal

if TYPE_CHECKING:
    from types import TracebackType

    from ._solve_failure import SolveFailure
    from .valtren_core import ValtrenModule

_log = logging.getLogger("valtren_computer.session")

# The structure dispatcher marks its worker thread with the deprecated `setDaemon`, and
# Python warns about it on every structure solve; the session keeps that one warning from
# its callers and lets every other warning through.
_SET_DAEMON_WARNING = r"setDaemon\(\) is deprecated"

_EDITIONS = ("All", "Tubrix", "Framrix")

# The module holds one setup per process, so one session at a time may own it.
_active_lock = threading.Lock()
_active: Session | None = None


class SolveError(Exception):
    """A solve of a `Session` that gave no solution. `failure` is the record that
    `valtren_computer.last_solve_failure()` held right after it (a `SolveFailure`; None
    only when a replaced solver run left no record)."""

    failure: SolveFailure | None

    def __init__(self, message: str, failure: SolveFailure | None) -> None:
        super().__init__(message)
        self.failure = failure


class _WarningRecords(logging.Handler):
    """Keeps the setup's WARNING records, which say why a setup is not valid."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


def _print_to_log(
    *values: object, sep: str | None = " ", end: str | None = "\n", file: Any = None, flush: bool = False
) -> None:
    """`print` as the core sees it in a quiet session: lines meant for standard output go
    to the log at DEBUG, anything else is printed as asked."""
    if file is not None and file is not sys.stdout:
        print(*values, sep=sep, end=end, file=file, flush=flush)
        return
    _log.debug("%s", (" " if sep is None else sep).join(str(value) for value in values))


class Session:
    """One setup of the module on a Tubrix installation, for the duration of a `with`
    block::

        import valtren_computer as cc

        with cc.Session(installation, settings=settings_file, data_sources=data_sources_file,
                        edition="Tubrix") as tubrix:
            solution = tubrix.solve(model_file, "Durvan", sandbox=True)

    Entering the block sets up with `setup_valtren_computer`. Where that returns False,
    it raises `FileNotFoundError` saying why; where setup raises, its exception passes
    unchanged, with a note naming the check command. `settings` and `data_sources` name
    Tubrix's two settings files (by default the module's `_settingsPath_` and
    `_dataSourcesPath_`, Tubrix's own files on Windows); both names get their earlier
    values back when the block ends. `edition` is a `ValtrenModule` member or its name
    ("All", "Tubrix", "Framrix"). With `quiet=True`, the lines the module prints
    ("Valtren.SDK.dll loaded", "Invalid kelm"...) go to the `valtren_computer.session` log
    at DEBUG instead of standard output while the block runs, from any function and any
    thread.

    Leaving the block, on success or failure, disposes of the module's current solution
    and removes its sandbox. The setup itself stays: assemblies cannot be unloaded, and
    plain functions called after the block still see it.

    A session is used once: entering it again raises `RuntimeError`. The module holds one
    setup per process, so only one session may be open at a time in a process; entering a
    second one, nested or from another thread, raises `RuntimeError` (to solve in
    parallel, use `valtren_computer.batch`)."""

    def __init__(
        self,
        installation: str | os.PathLike[str],
        *,
        settings: str | os.PathLike[str] | None = None,
        data_sources: str | os.PathLike[str] | None = None,
        edition: ValtrenModule | Literal["All", "Tubrix", "Framrix"] = "All",
        quiet: bool = False,
    ) -> None:
        self._installation = _text_path(installation, "installation")
        self._settings = None if settings is None else _text_path(settings, "settings")
        self._data_sources = None if data_sources is None else _text_path(data_sources, "data_sources")
        self._edition = edition
        self._quiet = quiet
        self._state: Literal["new", "open", "closed"] = "new"
        self._saved_settings: tuple[str | os.PathLike[str], str | os.PathLike[str]] | None = None
        self._saved_print: tuple[bool, object] | None = None

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self._installation!r} {self._state}>"

    # ---- The block --------------------------------------------------------------------------
    # The core is imported by each method rather than with the package, whose command line
    # must still report a core that cannot load.

    def __enter__(self) -> Session:
        global _active
        with _active_lock:
            if self._state != "new":
                raise RuntimeError("this Session has already been used: a Session is entered once, make a new one")
            if _active is not None:
                raise RuntimeError(
                    f"another Session is open in this process ({_active!r}): the module holds one setup per "
                    "process, so end that block first"
                )
            _active = self
            self._state = "open"
        try:
            edition = _edition_member(self._edition)
            self._bind()
            self._setup(edition)
        except BaseException:
            self._unbind()
            self._close()
            raise
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        from . import valtren_core as core

        try:
            core.disposeSolution()
        except Exception:
            if exc is None:
                raise
            # The block's own exception says more than a failed clean-up after it.
            _log.warning("could not dispose of the solution when the session ended", exc_info=True)
        finally:
            self._unbind()
            self._close()

    def _bind(self) -> None:
        from . import valtren_core as core

        self._saved_settings = (core._settingsPath_, core._dataSourcesPath_)
        if self._settings is not None:
            core._settingsPath_ = self._settings
        if self._data_sources is not None:
            core._dataSourcesPath_ = self._data_sources
        if self._quiet:
            # The core looks `print` up in its own globals before the built-ins.
            names = vars(core)
            self._saved_print = ("print" in names, names.get("print"))
            names["print"] = _print_to_log

    def _unbind(self) -> None:
        from . import valtren_core as core

        if self._saved_print is not None:
            names = vars(core)
            had_print, earlier = self._saved_print
            if had_print:
                names["print"] = earlier
            else:
                names.pop("print", None)
            self._saved_print = None
        if self._saved_settings is not None:
            core._settingsPath_, core._dataSourcesPath_ = self._saved_settings
            self._saved_settings = None

    def _close(self) -> None:
        global _active
        with _active_lock:
            self._state = "closed"
            if _active is self:
                _active = None

    def _setup(self, edition: ValtrenModule) -> None:
        from . import valtren_core as core

        records = _WarningRecords()
        setup_log = logging.getLogger("valtren_computer.setup")
        setup_log.addHandler(records)
        try:
            valid = core.setup_valtren_computer(self._installation, edition)
        except (OSError, ValueError, KeyError) as error:
            error.add_note(self._check_hint())
            raise
        finally:
            setup_log.removeHandler(records)
        if not valid:
            reasons = records.messages or self._check_problems()
            raise FileNotFoundError(
                f"setup on '{self._installation}' failed: {'; '.join(reasons)}. {self._check_hint()}"
            )

    def _check_hint(self) -> str:
        return f'`python -m valtren_computer check "{self._installation}"` lists what setup meets there.'

    def _check_problems(self) -> list[str]:
        """The check command's problems, for when logging was turned off and the setup's
        own record of why never came to be."""
        from . import _check
        from . import valtren_core as core

        settings_files = _check.settings_files(os.fspath(core._settingsPath_), os.fspath(core._dataSourcesPath_))
        found = _check.findings(self._installation, *settings_files)
        return [finding.text for finding in found if finding.kind == _check.PROBLEM] or ["setup returned False"]

    def _require_open(self) -> None:
        if self._state != "open":
            raise RuntimeError(f"this Session is {self._state}: use it inside its with block")

    # ---- What a session user calls ----------------------------------------------------------

    def solve(self, model: str | os.PathLike[str], solver: str = "Durvan", *, sandbox: bool = True) -> Any:
        """Solves the model file `model` as `valtren_computer.solve(model, solver, sandbox)`
        does (a structure model always with Roruz) and returns the solution, valid until
        the next solve or the end of the block. Raises `SolveError`, carrying the failure
        record, when the solve gives no solution; the sandbox of that solve is kept until
        then too, for a look at what the solver left."""
        self._require_open()
        from . import _solve_failure
        from . import valtren_core as core

        with warnings.catch_warnings():
            # Filters are process-wide: while this runs, the same warning from another
            # thread is ignored too, and another thread's catch_warnings may interleave.
            warnings.filterwarnings("ignore", _SET_DAEMON_WARNING, DeprecationWarning)
            solution = core.solve(model, solver, sandbox)
        if solution is None:
            failure = _solve_failure.last
            reason = str(failure) if failure is not None else f"model {os.fspath(model)}"
            raise SolveError(f"the solve gave no solution: {reason}", failure)
        return solution

    def load_model(self, path: str | os.PathLike[str]) -> Any:
        """The Kelm model stored at `path`. Raises `FileNotFoundError` for a missing file and
        `ValueError` for one that Tubrix cannot load (the `valtren_computer.models` log
        says why)."""
        self._require_open()
        from . import valtren_core as core

        if not os.path.exists(path):
            raise FileNotFoundError(f"no model file '{os.fspath(path)}'")
        model = core.loadKelm(path)
        if model is None:
            raise ValueError(f"'{os.fspath(path)}' could not be loaded as a Kelm model")
        return model

    def create_model(self, kind: Literal["piping", "structure"] = "piping") -> Any:
        """A new, empty piping or structure model with layer 0; the session's edition must
        include its kind."""
        self._require_open()
        from . import valtren_core as core

        if kind == "piping":
            return core.createPipingKelm()
        if kind == "structure":
            return core.createStructureKelm()
        raise ValueError(f"kind must be 'piping' or 'structure', not {kind!r}")

    def save_model(self, model: object, path: str | os.PathLike[str]) -> None:
        """Saves `model` at `path`, and its solver input file (`.fre`) beside it."""
        self._require_open()
        from . import valtren_core as core

        core.saveKelm(model, path)

    @property
    def data_directory(self) -> str | os.PathLike[str] | None:
        """Tubrix's current data directory, as the data-sources file names it."""
        self._require_open()
        from . import valtren_core as core

        return core._dataPath_

    @property
    def projects_directory(self) -> str | os.PathLike[str] | None:
        """Tubrix's current projects directory, as the data-sources file names it."""
        self._require_open()
        from . import valtren_core as core

        return core._projectPath_


def _text_path(value: str | os.PathLike[str], argument: str) -> str:
    path = os.fspath(value)
    if not isinstance(path, str):
        raise TypeError(f"{argument} must be a str or a path-like object giving str, not {type(path).__name__}")
    return path


def _edition_member(edition: object) -> ValtrenModule:
    from .valtren_core import ValtrenModule

    if isinstance(edition, ValtrenModule):
        return edition
    if isinstance(edition, str):
        if edition in _EDITIONS:
            return ValtrenModule[edition]
        raise ValueError(f"edition must be one of {', '.join(map(repr, _EDITIONS))}, not {edition!r}")
    raise TypeError(f"edition must be a ValtrenModule member or its name, not {type(edition).__name__}")
