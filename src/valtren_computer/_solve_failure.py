"""Why the most recent solve gave no solution: the core records it here, the package
hands it out as `valtren_computer.last_solve_failure()`."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class SolveFailure:
    """The most recent solve that returned no solution.

    `solver` is "Roruz" or "Durvan" once the solve got that far (None before, for example
    when the model file is missing); `model` is the model file's path as the solve saw it;
    `status` is what the solver's run (or Roruz's model build) returned, when it returned;
    `exception` and `traceback` are set when the solve ended with an exception, which
    Python's thread hook also reports when it happened on the solver's worker thread."""

    reason: str
    solver: str | None = None
    model: object = None
    status: int | None = None
    exception: BaseException | None = None
    traceback: str | None = None

    def __str__(self) -> str:
        parts = [self.reason]
        if self.solver is not None:
            parts.append(f"solver {self.solver}")
        if self.model is not None:
            parts.append(f"model {self.model!s}")
        return "; ".join(parts)


# Written by the core: the latest failure, or None after a solve that gave a solution.
last: SolveFailure | None = None
