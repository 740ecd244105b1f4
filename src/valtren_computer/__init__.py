"""Drive a Tubrix installation from Python.

    import valtren_computer as cc
    cc.setup_valtren_computer(installation_directory, cc.ValtrenModule.Tubrix)

The functions live in the native module ``valtren_computer.valtren_core``. When it loads,
it gives this package its module-level names (the functions, ``ValtrenModule``, the
state such as ``_settingsPath_`` and ``_Solution_``, its imports; not ``__all__``, ``_STATE``) and
keeps the two in step both ways, so ``cc._settingsPath_ = path`` or ``cc._DurvanSolve = f``
reaches the module, and reading ``cc._Solution_`` sees what the module holds. A package
made again after its entries were purged from ``sys.modules`` is kept in step as well.
``dir()`` lists the functions, ``ValtrenModule`` and the state; the module's imports
(``os``, ``clr``...) stay reachable as attributes without being listed.
"""

import logging as _logging
import typing as _typing
import warnings as _warnings

__version__ = "0.2.0"

# Silent unless the application configures logging: see the README's "Logging".
_logging.getLogger(__name__).addHandler(_logging.NullHandler())


def _refuse_a_first_import_off_the_main_thread() -> None:
    """Mono's runtime must first load on the main thread: one first loaded on another
    thread is torn down with that thread and aborts the process at exit. Other runtimes
    (the .NET Framework, CoreCLR) have no such rule, and once the bridge is up any thread
    may import."""
    import os
    import sys
    import threading

    if "clr" in sys.modules or threading.current_thread() is threading.main_thread():
        return
    runtime = getattr(sys.modules.get("pythonnet"), "_RUNTIME", None)
    if runtime is not None:
        is_mono = type(runtime).__name__ == "Mono"
    else:
        chosen = os.environ.get("PYTHONNET_RUNTIME", "default")
        is_mono = chosen == "mono" or (chosen == "default" and sys.platform != "win32")
    if is_mono:
        raise ImportError(
            "import valtren_computer on the main thread first: the Mono runtime it starts cannot be "
            "started from another thread. After that first import, any thread may use it."
        )


_refuse_a_first_import_off_the_main_thread()


def _started_as_command_line() -> bool:
    """Whether this import is `python -m valtren_computer ...`, whose `check` must report
    a module that cannot start rather than fail with a traceback."""
    import itertools
    import sys

    argv: list[str] = getattr(sys, "orig_argv", [])
    return any(a == "-m" and b == __name__ for a, b in itertools.pairwise(argv))


def _exit_without_waiting_for_daemon_threads() -> None:
    """At exit, pythonnet shuts the bridge down and clr-loader then cleans Mono up, which
    waits for the threads that Mono knows of. Python's daemon threads, a Dask client's
    event loop for one, still run at that point and never stop, so the interpreter hung
    there for ever. Mono is cleaned up when no
    other thread is left; otherwise it ends with the process, as the daemon threads do.
    The order of the exit handlers is left as it is."""
    import sys

    mono = sys.modules.get("clr_loader.mono")
    runtime = getattr(mono, "_MONO", None)
    # By name: a package imported again after a purge of sys.modules has a class of its own.
    if runtime is not None and type(runtime).__name__ != _MonoCleanedUpAlone.__name__:
        mono._MONO = _MonoCleanedUpAlone(runtime)  # type: ignore[union-attr]


class _MonoCleanedUpAlone:
    """clr-loader's handle on the Mono library, whose cleanup waits for no daemon thread."""

    def __init__(self, library: _typing.Any) -> None:
        self._library = library

    def __getattr__(self, name: str) -> object:
        return getattr(self._library, name)

    def mono_jit_cleanup(self, domain: object) -> _typing.Any:
        import threading

        current = threading.current_thread()
        if any(thread is not current and thread.is_alive() for thread in threading.enumerate()):
            return None
        return self._library.mono_jit_cleanup(domain)


# Importing the core imports the bridge, which loads the .NET runtime on this thread and
# warns on every start that Mono before 6.12 is problematic: that warning must neither
# show on every import nor turn an import under "-W error" into a failure. The core goes
# first so that its own checks (one interpreter per process) run before the bridge starts.
try:
    with _warnings.catch_warnings():
        _warnings.filterwarnings("ignore", message="Hosting Mono versions before", category=UserWarning)
        from . import valtren_core as valtren_core
except Exception as _error:
    from ._import_guidance import import_error as _import_error

    _guidance = _import_error(_error)
    if not _started_as_command_line():
        if _guidance is None:
            raise
        raise _guidance from _error
else:
    # The core keeps solve failures, and shows values in diagnostics, through the module
    # handed to it here: it imports nothing of the package. A package made again after a
    # purge of sys.modules takes back the one the core holds, so all read the same failure.
    if "__solve_failures__" in vars(valtren_core):
        import sys as _sys

        _sys.modules[f"{__name__}._solve_failure"] = vars(valtren_core)["__solve_failures__"]
    else:
        from . import _solve_failure

        vars(valtren_core)["__solve_failures__"] = _solve_failure
    _exit_without_waiting_for_daemon_threads()
    # The core has given the package its names already: this binds them again to the same
    # objects, so that type checkers see them, and takes the list from the core's __all__.
    from .valtren_core import *  # noqa: F403

from ._session import Session, SolveError  # noqa: E402
from ._solve_failure import SolveFailure  # noqa: E402


def last_solve_failure() -> SolveFailure | None:
    """Why the most recent solve gave no solution (`solve`, `solvePipingModel`,
    `solveStructureModel` or a solver run): the solver, the model, the run's status or the
    exception with its traceback. None when the most recent solve gave a solution, or
    before any solve failed."""
    from . import _solve_failure

    return _solve_failure.last


# The core lists its names once: its __all__ (the enumeration, the functions in the order
# of its function table, the solver runs and the state) and _STATE (the state, in the order
# it defines it). The package exports its own names and the core's public ones; dir() lists
# what the core lists, but not the rest of its namespace (os, clr, json..., a helper such as
# _solve_inputs), which stays reachable as before. When the core cannot be imported (the
# `check` command), the package has only its own names.
_CORE_LISTED: tuple[str, ...] = ()
_CORE_UNLISTED = frozenset[str]()
_STATE: tuple[str, ...] = ()
if "valtren_core" in globals():
    _CORE_LISTED = tuple(valtren_core.__all__)
    _CORE_UNLISTED = frozenset(vars(valtren_core)).difference(_CORE_LISTED)
    _STATE = valtren_core._STATE

__all__ = ["Session", "SolveError", "SolveFailure", "last_solve_failure"]
__all__ += [name for name in _CORE_LISTED if not name.startswith("_")]


def __dir__() -> list[str]:
    """The public functions, `ValtrenModule`, the state and the solver runs, without the
    core's imports and the package's helpers, which stay reachable as attributes."""
    # Not itself: help() lists what dir() gives, and this is plumbing.
    return sorted(
        name
        for name in globals()
        if (name.startswith("__") and name != "__dir__")
        or name in _CORE_LISTED
        or not (name.startswith("_") or name in _CORE_UNLISTED)
    )
