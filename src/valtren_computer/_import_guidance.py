"""What to tell the user when the core cannot be imported: shared by the package, which
raises it, and the `check` command, which reports it."""


def import_error(error: BaseException) -> ImportError | None:
    """What to do about a missing dependency or a runtime that does not start, or None
    when the error is something else."""
    if isinstance(error, ModuleNotFoundError) and error.name == "pythoncom":
        return ImportError(
            "valtren_computer needs the pythoncom module for COM: on Windows install pywin32 "
            "(pip install pywin32); elsewhere put a stand-in pythoncom on sys.path"
        )
    if isinstance(error, ModuleNotFoundError) and error.name == "clr":
        return ImportError("valtren_computer needs pythonnet for the .NET bridge: pip install 'pythonnet>=3.2,<3.3'")
    if _raised_by_the_bridge(error):
        return _runtime_did_not_start(error)
    return None


def _raised_by_the_bridge(error: BaseException) -> bool:
    """Whether pythonnet (or the clr-loader under it) raised `error` while starting the
    runtime. Told by where it was raised, as its wording differs by runtime and version."""
    if not isinstance(error, RuntimeError) or error.__traceback__ is None:
        return False
    innermost = error.__traceback__
    while innermost.tb_next is not None:
        innermost = innermost.tb_next
    module = str(innermost.tb_frame.f_globals.get("__name__", ""))
    return module.partition(".")[0] in ("pythonnet", "clr_loader")


def _runtime_did_not_start(error: BaseException) -> ImportError:
    import os
    import sys

    root = error
    while root.__cause__ is not None:
        root = root.__cause__
    reason = " ".join(f"{type(root).__name__}: {root}".split()).rstrip(".")
    if _in_a_subinterpreter():
        return ImportError(
            "valtren_computer can only be imported in the main interpreter: the .NET bridge (pythonnet) "
            f"does not start in a subinterpreter ({reason})"
        )
    chosen = os.environ.get("PYTHONNET_RUNTIME", "default")
    if chosen == "default":
        which = f"the default .NET runtime ({'netfx' if sys.platform == 'win32' else 'mono'})"
    else:
        which = f"the .NET runtime it was given (PYTHONNET_RUNTIME={chosen})"
    return ImportError(
        f"pythonnet could not start {which}: {reason}. Install that runtime or choose another with "
        "PYTHONNET_RUNTIME=mono, netfx or coreclr before importing; Mono needs Debian's mono-devel "
        "(mono-runtime alone lacks the netstandard facade)."
    )


def _in_a_subinterpreter() -> bool:
    try:
        import _interpreters
    except ImportError:
        return False
    return bool(_interpreters.get_current()[0] != _interpreters.get_main()[0])
