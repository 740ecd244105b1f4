"""Stand-in for the Windows COM module on platforms that do not have it.

The tests append this directory to the END of sys.path, so a real COM module
installed on the machine always wins and this file is only found where none
exists. It does no COM work; it records which thread initialised or released
its apartment, so tests can check that every CoInitialize made by the
extension is matched by a CoUninitialize on the same thread.
"""

import threading

_lock = threading.Lock()

#: Every call, in order, as (thread ident, "CoInitialize" | "CoUninitialize").
calls = []

#: Threads that called CoUninitialize with no CoInitialize outstanding.
#: Always a bug in the caller; tests assert this stays empty.
unbalanced = []

#: When true, CoInitialize raises RuntimeError (recorded first, apartment
#: left uninitialised).
fail_initialize = False

_depth = {}


def CoInitialize():
    ident = threading.get_ident()
    with _lock:
        calls.append((ident, "CoInitialize"))
        if fail_initialize:
            raise RuntimeError("CoInitialize failed (pythoncom.fail_initialize is set)")
        _depth[ident] = _depth.get(ident, 0) + 1


def CoUninitialize():
    ident = threading.get_ident()
    with _lock:
        calls.append((ident, "CoUninitialize"))
        if _depth.get(ident, 0) <= 0:
            unbalanced.append(ident)
            return
        _depth[ident] -= 1
        if _depth[ident] == 0:
            del _depth[ident]


def initialized_count(ident=None):
    """Outstanding CoInitialize calls on a thread (the calling one by default)."""
    if ident is None:
        ident = threading.get_ident()
    with _lock:
        return _depth.get(ident, 0)


def apartment_state():
    """Copy of {thread ident: outstanding CoInitialize count} for threads with any."""
    with _lock:
        return dict(_depth)


def reset():
    """Forget all calls and apartments and clear fail_initialize."""
    global fail_initialize
    with _lock:
        del calls[:]
        del unbalanced[:]
        _depth.clear()
        fail_initialize = False
