"""The package's names as type checkers see them: the core module's, re-exported, and the
package's own additions."""

from . import valtren_core as valtren_core
from ._session import Session as Session
from ._session import SolveError as SolveError
from ._solve_failure import SolveFailure as SolveFailure

# The names the core's stub lists in its __all__: the enumeration, the functions and the state.
# No __all__ here: one would have to list them all again (a checker reads only a literal
# list), and without it a star import of the package gives a checker the public ones.
from .valtren_core import *  # noqa: F403

__version__: str
_STATE: tuple[str, ...]

def last_solve_failure() -> SolveFailure | None: ...
