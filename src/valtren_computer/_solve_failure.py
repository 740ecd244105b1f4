"""The solving core's Python side: why the most recent solve gave no solution (the core
records it here, the package hands it out as `valtren_computer.last_solve_failure()`),
and the exit handler that removes the last sandbox."""

from __future__ import annotations

import atexit
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Callable


class SolveFailure:
    """The most recent solve that returned no solution.

    `solver` is "Roruz" or "Durvan" once the solve got that far (None before, for example
    when the model file is missing); `model` is the model file's path as the solve saw it;
    `status` is what the solver's run (or Roruz's model build) returned, when it returned;
    `exception` and `traceback` are set when the solve ended with an exception, which
    Python's thread hook also reports when it happened on the solver's worker thread."""

    # A plain class rather than a dataclass: importing dataclasses (and with it inspect)
    # would add a measurable share to the package's import time.
    __slots__ = ("reason", "solver", "model", "status", "exception", "traceback")

    reason: str
    solver: str | None
    model: object
    status: int | None
    exception: BaseException | None
    traceback: str | None

    def __init__(
        self,
        reason: str,
        solver: str | None = None,
        model: object = None,
        status: int | None = None,
        exception: BaseException | None = None,
        traceback: str | None = None,
    ) -> None:
        for name, value in zip(self.__slots__, (reason, solver, model, status, exception, traceback), strict=True):
            object.__setattr__(self, name, value)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is read-only")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, SolveFailure):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"{type(self).__name__}({fields})"

    def __str__(self) -> str:
        parts = [self.reason]
        if self.solver is not None:
            parts.append(f"solver {self.solver}")
        if self.model is not None:
            parts.append(f"model {self.model!s}")
        return "; ".join(parts)


# Written by the core: the latest failure, or None after a solve that gave a solution.
last: SolveFailure | None = None

# Written by the core with each sandbox it makes: that sandbox, and (from the first one on)
# its hook that disposes the solution and removes that sandbox when the interpreter exits.
made_sandbox: str | None = None
exit_hook: Callable[[], None] | None = None


def _remove_sandbox_at_exit() -> None:
    if exit_hook is not None:
        exit_hook()


# Registered when the package is imported, before any exit handler a script registers
# after importing it: handlers run last-registered first, so this one comes after them and
# also removes a sandbox that a solve in such a handler made.
atexit.register(_remove_sandbox_at_exit)
