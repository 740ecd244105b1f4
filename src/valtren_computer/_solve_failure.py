"""The solving core's Python side: why the most recent solve gave no solution (the core
records it here, the package hands it out as `valtren_computer.last_solve_failure()`),
what diagnostics show of a value, and the exit handler that removes the last sandbox.

The core imports nothing of the package: the package hands it this module right after
importing it (see `__init__`), and the core calls `record`, `shown` and `message` and writes
the names below through what it was handed."""

from __future__ import annotations

import atexit
import os
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Callable


class SolveFailure:
    """The most recent solve that returned no solution.

    `solver` is the solver's name once the solve got that far (None before, for example
    when the model file is missing); `model` is the model file's path as the caller gave
    it; `sandbox` is the sandbox the solve worked in (None for a solve in place); `status`
    is what the solver's run (or Roruz's model build) returned, when it returned;
    `exception` is set when the solve ended with an exception, which Python's thread hook
    also reports when it happened on the solver's worker thread, or when the model did not
    load; `traceback` is the exception's full text, .NET stack trace included."""

    # A plain class rather than a dataclass: importing dataclasses (and with it inspect)
    # would add a measurable share to the package's import time.
    __slots__ = ("reason", "solver", "model", "status", "exception", "traceback", "sandbox")

    reason: str
    solver: str | None
    model: object
    status: int | None
    exception: BaseException | None
    traceback: str | None
    sandbox: str | None

    def __init__(
        self,
        reason: str,
        solver: str | None = None,
        model: object = None,
        status: int | None = None,
        exception: BaseException | None = None,
        traceback: str | None = None,
        sandbox: str | None = None,
    ) -> None:
        values = (reason, solver, model, status, exception, traceback, sandbox)
        for name, value in zip(self.__slots__, values, strict=True):
            object.__setattr__(self, name, value)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is read-only")

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, SolveFailure):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={shown(getattr(self, name), quoted=True)}" for name in self.__slots__)
        return f"{type(self).__name__}({fields})"

    def __str__(self) -> str:
        """The reason, then the cause (an exception's type and message, when the reason
        does not give it), the solver, the model and the sandbox."""
        parts = [shown(self.reason)]
        if self.exception is not None:
            cause = message(self.exception)
            if cause not in parts[0]:
                parts.append(f"cause {cause}")
        if self.solver is not None:
            parts.append(f"solver {shown(self.solver)}")
        if self.model is not None:
            parts.append(f"model {shown(self.model)}")
        if self.sandbox is not None:
            parts.append(f"sandbox {shown(self.sandbox)}")
        return "; ".join(parts)


def shown(value: object, quoted: bool = False) -> str:
    """What a diagnostic shows of a value: its str() (its repr() when `quoted`), else its
    repr(), else its type's name. Diagnostics never fail because of what they were given."""
    if type(value) is str and not quoted:
        return value
    for render in (repr,) if quoted else (str, repr):
        try:
            text = render(value)
        except Exception:
            continue
        if isinstance(text, str):
            return str.__str__(text)  # a plain str: a subclass could misbehave in turn
    try:
        return f"<{type(value).__qualname__} object>"
    except Exception:
        return "<object>"


def message(error: BaseException) -> str:
    """An exception's type and message; for a .NET exception its Message alone, without
    the stack trace that its str() carries."""
    try:
        text = getattr(error, "Message", None)
    except Exception:
        text = None
    if not isinstance(text, str):
        text = shown(error)
    return f"{shown(type(error).__name__)}: {text}"


def record(
    reason: str,
    solver: object,
    model: object,
    status: int | None,
    exception: BaseException | None,
    traceback: str | None,
) -> str:
    """Keeps the failure as `last` and returns the text to log. A model path inside the
    sandbox made last is the copy of the caller's model: the record names the caller's."""
    global last
    sandbox = None
    if made_sandbox is not None and isinstance(model, str) and os.path.dirname(model) == made_sandbox:
        model, sandbox = sandbox_model, made_sandbox
    if isinstance(model, os.PathLike):
        try:
            model = os.fspath(model)
        except Exception:
            model = shown(model)
    elif model is not None and not isinstance(model, (str, bytes)):
        model = shown(model)
    if exception is not None and not reason:
        reason = message(exception)
    solver_name = None if solver is None else shown(solver)
    last = SolveFailure(reason, solver_name, model, status, exception, traceback, sandbox)
    return str(last)


# Written by the core: the latest failure, or None after a solve that gave a solution.
last: SolveFailure | None = None

# Written by the core with each sandbox it makes: that sandbox, and (from the first one on)
# its hook that disposes the solution and removes that sandbox when the interpreter exits.
made_sandbox: str | None = None
sandbox_model: object = None
exit_hook: Callable[[], None] | None = None


# Written by the model loader when the host refuses a model file, for the solve that asked.
load_error: BaseException | None = None


def _remove_sandbox_at_exit() -> None:
    if exit_hook is not None:
        exit_hook()


# Registered when the package is imported, before any exit handler a script registers
# after importing it: handlers run last-registered first, so this one comes after them and
# also removes a sandbox that a solve in such a handler made.
atexit.register(_remove_sandbox_at_exit)
