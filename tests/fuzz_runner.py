"""The fuzz probe's two halves: a worker that runs examples in its own interpreter, and the
`Runner` that drives it from the test process.

An example is plain data (nested tuples, see `build`), so it crosses the process boundary
by pickle and reads back as text in a report. The worker imports the package on its main
thread (the .NET runtime has to load there), writes each example to a file before running
it and answers with its outcome. When the worker dies or stops answering, that file names
the example that did it; the runner records the failure and starts a new worker.

Everything the module may touch lives in one tree: a copy of the stand-in installation,
settings files pointing into that copy, models and projects, all restored before every
example under `box/w/a/b/c`, which is the working directory. Generated strings hold at
most `PARENT_BUDGET` ".." components between them and no absolute path except under that
directory, so however the module joins them it stays inside `box/w`.

Run as a script, this file is the worker: `python fuzz_runner.py ROOT STANDIN FD [PATH]`
(PATH goes at the end of sys.path: where the COM stand-in lives).
"""

from __future__ import annotations

import inspect
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from multiprocessing.connection import Connection

PARENT_BUDGET = 3
DEPTH = ("w", "a", "b", "c")  # the working directory sits this deep in box/
SETTINGS_STATES = ("_settingsPath_", "_dataSourcesPath_")
FD_SHIFT = 1 << 20
SURROGATE_NAME = b"r\xe9seau.kelm"  # what os.listdir returns as "r\udce9seau.kelm"
CALLING = "\n(built; calling)\n"  # appended to the example file once its values exist
SEQUENCE_END = 4  # a hostile __getitem__ answers indexes below this, as a short sequence would


def layout(root):
    root = os.path.abspath(root)
    box = os.path.join(root, "box")
    return {
        "root": root,
        "box": box,
        "work": os.path.join(box, DEPTH[0]),
        "cwd": os.path.join(box, *DEPTH),
        "tmp": os.path.join(box, "tmp"),
        "systmp": os.path.join(root, "systmp"),
        "template": os.path.join(root, "template"),
        "log": os.path.join(root, "worker.log"),
        "example": os.path.join(root, "example.txt"),
    }


# ======================================================================================
# Confinement: applied to every example before it runs, checked again by the worker
# ======================================================================================


def _is_leaf(node):
    return type(node) is tuple and len(node) == 2 and node[0] in ("lit", "abs")


def _walk(node, leaf):
    if _is_leaf(node):
        return leaf(node)
    if type(node) is tuple:
        return tuple(_walk(child, leaf) for child in node)
    return node


def _confine_text(value, budget):
    slash, up, tilde, safe = ("/", "..", "~", "__") if isinstance(value, str) else (b"/", b"..", b"~", b"__")
    value = value.lstrip(slash)  # relative, or anchored by ("abs", ...) under the working directory
    if value.startswith(tilde):
        value = safe + value
    parts = value.split(slash)
    for i, part in enumerate(parts):
        if part == up:
            if budget[0] > 0:
                budget[0] -= 1
            else:
                parts[i] = safe
    return slash.join(parts)


def confine(example):
    """The example with every path-like string kept inside the tree.

    ".." components beyond the shared budget become "__", leading separators go (absolute
    paths come only from ("abs", relative)), and a leading "~" gets a prefix. In the value
    of a settings-path state, a small int or bool becomes a large one and a host enum
    member the package's own: open() takes an int (or anything with __index__) as a file
    descriptor, so `open(_settingsPath_)` would close one of the worker's own."""
    budget = [PARENT_BUDGET]

    def leaf(node):
        tag, value = node
        if isinstance(value, (str, bytes)):
            return (tag, _confine_text(value, budget))
        return node

    function, args, shape, state = example
    args = _walk(args, leaf)
    shape = _walk(shape, leaf)
    if state is not None:
        name, value = state
        value = _walk(value, leaf)
        if name in SETTINGS_STATES:

            def shift(node):
                tag, value = node
                if isinstance(value, int) and 0 <= value < FD_SHIFT:
                    return (tag, FD_SHIFT + int(value))
                return node

            value = _walk(_without_host_enums(value), shift)
        state = (name, value)
    return (function, args, shape, state)


def _without_host_enums(node):
    # A host enum member converts to an int (its __index__): Framrix would be stdout.
    if type(node) is tuple and node[:1] == ("hostenum",):
        return ("enum", node[1])
    if type(node) is tuple and not _is_leaf(node):
        return tuple(_without_host_enums(child) for child in node)
    return node


def escapes(example):
    """Why the example could leave the tree, or None."""
    ups = [0]
    reasons = []

    def leaf(node):
        tag, value = node
        if isinstance(value, (str, bytes)):
            slash, up, tilde = ("/", "..", "~") if isinstance(value, str) else (b"/", b"..", b"~")
            if value.startswith(slash) or value.startswith(tilde):
                reasons.append(f"{tag} {value[:80]!r}")
            ups[0] += value.split(slash).count(up)
        return node

    function, args, shape, state = example
    _walk((args, shape, state), leaf)
    if state is not None and state[0] in SETTINGS_STATES:

        def small_int(node):
            if isinstance(node[1], int) and 0 <= node[1] < FD_SHIFT:
                reasons.append(f"file descriptor {node[1]!r} in {state[0]}")
            return node

        _walk(state[1], small_int)
        if _without_host_enums(state[1]) != state[1]:
            reasons.append(f"a host enum member (a file descriptor) in {state[0]}")
    if ups[0] > PARENT_BUDGET:
        reasons.append(f"{ups[0]} '..' components")
    return "; ".join(reasons) or None


# ======================================================================================
# Description: what a report shows of an example
# ======================================================================================


def _text(value):
    if isinstance(value, (str, bytes)) and len(value) > 80:
        head = value[:40]
        if value == value[:1] * len(value):
            return f"{value[:1]!r} * {len(value)}"
        return f"{head!r}... ({len(value)} long)"
    return repr(value)


def describe_behaviour(behaviour):
    kind = behaviour[0]
    if kind == "raise":
        return f"raises {behaviour[1]}"
    if kind == "return":
        return f"-> {describe(behaviour[1])}"
    _, function, args, then = behaviour
    return f"calls {function}({', '.join(describe(a) for a in args)}), then {describe_behaviour(then)}"


def describe(node):
    tag = node[0]
    if tag == "lit":
        return _text(node[1])
    if tag == "abs":
        return f"TREE/{_text(node[1])}"
    if tag == "self":
        return "<itself>"
    if tag == "path":
        return f"Path({describe(node[1])})"
    if tag in ("list", "tuple", "iter"):
        inner = ", ".join(describe(child) for child in node[1])
        return {"list": f"[{inner}]", "tuple": f"({inner},)", "iter": f"iter([{inner}])"}[tag]
    if tag == "dict":
        return "{" + ", ".join(f"{describe(k)}: {describe(v)}" for k, v in node[1]) + "}"
    if tag == "obj":
        _, base, content, dunders, value = node
        parts = [describe(content)] if content is not None else []
        parts += [f"{name} {describe_behaviour(b)}" for name, b in dunders]
        if value is not None:
            parts.append(f".value {describe_behaviour(value)}")
        return f"Hostile<{base}>({', '.join(parts)})"
    if tag == "deep":
        return f"nested {node[1]} x{node[2]}"
    return "<" + " ".join(str(part) for part in node) + ">"


def describe_example(example):
    function, args, shape, state = example
    text = ", ".join(describe(a) for a in args)
    if shape[0] == "keywords":
        text = "by keyword: " + text
    elif shape[0] == "mixed":
        text = "last by keyword: " + text
    elif shape[0] == "missing":
        text = "without the last: " + text
    elif shape[0] in ("extra", "unknown", "duplicate"):
        text += f", {shape[0]} {describe(shape[1])}"
    call = f"{function}({text})"
    if state is not None:
        call = f"{state[0]} = {describe(state[1])}; " + call
    return call


# ======================================================================================
# The worker
# ======================================================================================


class HostileError(Exception):
    pass


class BadMessageError(HostileError):
    def __str__(self):
        raise HostileError("str of the error")


RAISES = {
    "hostile": lambda: HostileError("hostile"),
    "badmessage": BadMessageError,
    "attribute": lambda: AttributeError("hostile"),
    "type": lambda: TypeError("hostile"),
    "stopiteration": StopIteration,
    "memory": MemoryError,
    "keyboard": KeyboardInterrupt,
    "exit": lambda: SystemExit(3),
}

# Objects that fail or lie on these; the rest behave as their base's.
DUNDERS = (
    "__eq__", "__ne__", "__lt__", "__bool__", "__len__", "__fspath__", "__str__", "__repr__", "__format__",
    "__index__", "__int__", "__float__", "__iter__", "__getitem__", "__contains__", "__hash__", "__add__",
    "__radd__", "__sub__", "__rsub__", "__truediv__", "__getattr__", "__call__",
)  # fmt: skip


class Worker:
    def __init__(self, root, standin):
        self.paths = layout(root)
        self.standin = standin
        self.cwd = self.paths["cwd"]
        self.thread_errors = []
        self.unraisable = []
        self.baseline = None  # the tree as reset_tree left it
        self.previous = "the worker's start"

    # ---- the tree ------------------------------------------------------------------

    def reset_tree(self):
        """The working tree as the template has it, and an empty temporary directory.

        Only what the last example changed is restored (removing directories is slow on
        some file systems, and most examples change nothing); the levels above the working
        directory changing means starting over."""
        os.chdir(self.paths["root"])
        units = self.changed_units() if self.baseline is not None else None
        if units is None:
            for path in (self.paths["work"], self.paths["tmp"]):
                self.remove(path)
            shutil.copytree(os.path.join(self.paths["template"], DEPTH[0]), self.paths["work"], symlinks=True)
            os.mkdir(self.paths["tmp"])
            units = {os.path.join(self.cwd, "settings")}
        else:
            for unit in units:
                self.remove(unit)
                source = os.path.join(self.paths["template"], os.path.relpath(unit, self.paths["box"]))
                if os.path.islink(source):
                    os.symlink(os.readlink(source), unit)
                elif os.path.isdir(source):
                    shutil.copytree(source, unit, symlinks=True)
                elif os.path.lexists(source):
                    shutil.copy2(source, unit)
        if os.path.join(self.cwd, "settings") in units:
            os.mkfifo(os.path.join(self.cwd, "settings", "hang.fifo"))
        if units:
            self.baseline = self.snapshot()
        os.chdir(self.cwd)

    @staticmethod
    def remove(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)

    def levels(self):
        """The working directory and the directories above it, up to box/w."""
        return [os.path.join(self.paths["box"], *DEPTH[: i + 1]) for i in range(len(DEPTH))]

    def snapshot(self):
        levels = set(self.levels())
        entries = {}
        for top in (self.paths["work"], self.paths["tmp"]):
            try:
                status = os.lstat(top)
            except OSError:
                continue
            entries[top] = (status.st_mode, status.st_ino)
            for directory, dirnames, filenames in os.walk(top):  # links are listed, not followed
                for name in dirnames + filenames:
                    path = os.path.join(directory, name)
                    try:
                        status = os.lstat(path)
                    except OSError:
                        continue
                    if path in levels:  # their times change with their entries, seen one by one
                        entries[path] = (status.st_mode, status.st_ino)
                    else:
                        entries[path] = (status.st_mode, status.st_ino, status.st_size, status.st_mtime_ns)
        return entries

    def changed_units(self):
        """The entries (directly below one of the levels, or in the temporary directory)
        that differ from the template, or None when a level or the temporary directory
        itself changed."""
        current = self.snapshot()
        if current == self.baseline:
            return set()
        changed = {p for p in current.keys() | self.baseline.keys() if current.get(p) != self.baseline.get(p)}
        anchors = sorted(self.levels() + [self.paths["tmp"]], key=len, reverse=True)
        units = set()
        for path in changed:
            if path in anchors:
                return None
            anchor = next(a for a in anchors if path.startswith(a + os.sep))
            units.add(os.path.join(anchor, path[len(anchor) + 1 :].split(os.sep)[0]))
        return units

    def build_template(self):
        """The tree every example starts from: models, a project, settings and odd files,
        made once with the module itself, then copied before each example."""
        template = self.paths["template"]
        if os.path.exists(os.path.join(template, "complete")):
            return
        shutil.rmtree(template, ignore_errors=True)
        top = os.path.join(template, *DEPTH)
        os.makedirs(top)
        standin = os.path.join(top, "standin")
        for part in ("Tubrix", "Settings", "Data", "Projects", "native", "probe"):
            shutil.copytree(os.path.join(self.standin, part), os.path.join(standin, part))
        for name in ("Tubrix.settings", "DataSources.settings"):
            path = os.path.join(standin, "Settings", name)
            with open(path, encoding="utf-8") as file:
                text = file.read()
            text = text.replace(os.path.abspath(self.standin), os.path.join(self.cwd, "standin"))
            if os.path.abspath(self.standin) in text or self.cwd not in text:
                raise RuntimeError(f"{name}: the stand-in's paths could not be moved into the tree")
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)

        def settings_text(name):
            with open(os.path.join(standin, "Settings", name), encoding="utf-8") as file:
                return file.read()

        files = {
            "settings/Tubrix.settings": settings_text("Tubrix.settings"),
            "settings/DataSources.settings": settings_text("DataSources.settings"),
            "settings/broken.settings": '{"Families": [',
            "settings/empty.settings": "",
            "settings/list.settings": "[1, 2]",
            "settings/latin1.settings": "\udce9",
            "broken/bad.kelm": "NOT A MODEL\n",
            "generic/odd.kelm": "VALTREN-STANDIN-MODEL 1\nedition=Other\nlayer=0\n",
            "generic/none.kelm": "VALTREN-STANDIN-MODEL 1\nedition=\n",
            "model/loads.thf": "thermal\n",
            "dlls/garbage.dll": "not an assembly\n",
            "dlls/garbage.so": "not a library\n",
            "../up.kelm": "VALTREN-STANDIN-MODEL 1\nedition=Tubrix\nlayer=0\n",
            "../../a.txt": "a\n",
        }
        for name, text in files.items():
            path = os.path.normpath(os.path.join(top, name))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8", errors="surrogateescape") as file:
                file.write(text)
        for name in ("empty", "broken/dir.kelm", "latin"):
            os.makedirs(os.path.join(top, name), exist_ok=True)
        with open(os.path.join(os.fsencode(top), b"latin", SURROGATE_NAME), "w") as file:
            file.write("VALTREN-STANDIN-MODEL 1\nedition=Tubrix\nlayer=0\n")
        # Links inside the tree only, and none to an ancestor: a copy would follow it forever.
        for name, target in (("link", "model"), ("filelink.kelm", "model/pipe.kelm"), ("dangling", "missing")):
            os.symlink(target, os.path.join(top, name))
        # The models and the project come from the module, in the working tree, then back.
        self.reset_tree_from(template)
        self.set_up()
        core = self.core
        core.saveKelm(core.createPipingKelm(), "model/pipe.kelm")
        os.makedirs("structure")
        core.saveKelm(core.createStructureKelm(), "structure/frame.kelm")
        os.makedirs("projects")
        core.addPipingProject("projects", "proj", "Study 1", 1920, 1080)
        core.addStructureStudy("projects/proj", "Frame", 1920, 1080)
        os.chdir(self.paths["root"])
        shutil.rmtree(template)
        shutil.copytree(self.paths["work"], os.path.join(template, DEPTH[0]), symlinks=True)
        with open(os.path.join(template, "complete"), "w"):
            pass

    def reset_tree_from(self, template):
        os.chdir(self.paths["root"])
        shutil.rmtree(self.paths["work"], ignore_errors=True)
        shutil.rmtree(self.paths["tmp"], ignore_errors=True)
        shutil.copytree(os.path.join(template, DEPTH[0]), self.paths["work"], symlinks=True)
        os.mkdir(self.paths["tmp"])
        os.chdir(self.cwd)

    # ---- the module ------------------------------------------------------------------

    def load(self):
        import tempfile

        tempfile.tempdir = self.paths["tmp"]
        import valtren_computer as cc
        import valtren_computer.valtren_core as core

        self.cc, self.core = cc, core
        self.state_names = cc._STATE
        self.dlls = core._dlls_
        # A worker thread's error is reported, never fatal: it is recorded with the outcome.
        threading.excepthook = lambda args: self.thread_errors.append(args.exc_type.__name__)
        sys.unraisablehook = lambda args: self.unraisable.append(type(args.exc_value).__name__)

    def set_up(self):
        core = self.core
        for name in self.state_names:
            if name not in ("_dlls_",):
                setattr(core, name, None)
        core._validSetup_ = core._validTubrix_ = core._validFramrix_ = False
        core._dlls_ = self.dlls
        core._settingsPath_ = os.path.join(self.cwd, "standin", "Settings", "Tubrix.settings")
        core._dataSourcesPath_ = os.path.join(self.cwd, "standin", "Settings", "DataSources.settings")
        if not core.setup_valtren_computer(os.path.join(self.cwd, "standin", "Tubrix"), self.cc.ValtrenModule.All):
            raise RuntimeError("the tree's stand-in installation does not set up")
        if not hasattr(self, "host_log"):
            import clr

            clr.AddReference(os.path.join(self.cwd, "standin", "Tubrix", "Extensions", "StandIn.Control.dll"))
            from StandIn.Control import HostLog

            self.host_log = HostLog
        self.host_log.Clear()  # it records every host call: bounded memory over long runs

    # ---- examples ----------------------------------------------------------------------

    def host(self, namespace, name):
        module = __import__(namespace, fromlist=[name])
        return getattr(module, name)

    def build(self, node, itself=None):
        tag = node[0]
        build = lambda child: self.build(child, itself)
        if tag == "lit":
            return node[1]
        if tag == "abs":
            return (
                os.path.join(self.cwd, node[1])
                if isinstance(node[1], str)
                else os.path.join(os.fsencode(self.cwd), node[1])
            )
        if tag == "self":
            return itself
        if tag == "path":
            import pathlib

            return pathlib.Path(build(node[1]))
        if tag == "list":
            return [build(child) for child in node[1]]
        if tag == "tuple":
            return tuple(build(child) for child in node[1])
        if tag == "iter":
            return iter([build(child) for child in node[1]])
        if tag == "dict":
            return {build(k): build(v) for k, v in node[1]}
        if tag == "deep":
            _, kind, depth = node
            value = "leaf"
            for _ in range(depth):  # a chain: a shared child would unfold exponentially
                value = [value] if kind == "list" else {"Families": value, "Name": "leaf"}
            return value
        if tag == "selfref":
            if node[1] == "list":
                value = []
                value.append(value)
            else:
                value = {}
                value["Families"] = value
            return value
        if tag == "obj":
            return self.hostile(node)
        if tag == "enum":
            return self.cc.ValtrenModule[node[1]]
        if tag == "enumclass":
            return self.cc.ValtrenModule
        if tag == "hostenum":
            self.core.load_dll("Valtren.SDK.dll")
            return getattr(self.host("Valtren.SDK", "ValtrenModule"), node[1])
        if tag == "function":
            return getattr(self.core, node[1])
        if tag == "coremodule":
            return self.core
        if tag == "model":
            return self.model(node[1])
        if tag == "command":
            _, name, edition = node
            return self.host("Valtren.Tubrix.Core", "CustomCommand")(self.model(edition), name)
        if tag == "host":
            return self.host_object(node[1])
        raise ValueError(f"unknown recipe {tag!r}")

    def model(self, edition):
        if edition in ("piping", "structure"):
            return getattr(self.core, f"create{edition.title()}Kelm")()
        Model = self.host("Valtren.Tubrix.Core", "Model")
        if edition == "none":
            return Model()
        if edition == "saved":
            model = Model()
            model.LoadFromFile(os.path.join(self.cwd, "model", "pipe.kelm"))
            return model
        if edition == "generic":
            model = Model()
            model.LoadFromFile(os.path.join(self.cwd, "generic", "odd.kelm"))
            return model
        return Model(getattr(self.host("Valtren.SDK", "ValtrenModule"), edition))

    def host_object(self, kind):
        core = self.core
        solvers = os.path.join(self.cwd, "standin", "Tubrix", "Solvers")
        if kind == "Model":
            return self.host("Valtren.Tubrix.Core", "Model")
        if kind == "application":
            return self.host("Valtren.SDK", "ValtrenApplication")()
        if kind == "controller":
            return self.host("Valtren.Tubrix.Core", "CommandController")()
        if kind.startswith("culture:"):
            return self.host("System.Globalization", "CultureInfo")(kind.split(":", 1)[1])
        if kind == "layer":
            return self.host("Valtren.Tubrix.Core", "Layer")("0")
        if kind in ("solver", "solution", "disposed-solution"):
            core.load_dll("Valtren.Durvan.Core.dll")
            solver = self.host("Valtren.Durvan.Core", "DurvanSolver")(
                os.path.join(solvers, "durvan-solver"), self.model("Tubrix"), os.path.join(self.cwd, "x.fre"), ""
            )
            if kind == "solver":
                return solver
            solution = self.host("Valtren.Tubrix.Core", "Solution")(None, solver)
            if kind == "disposed-solution":
                solution.Dispose()
            return solution
        if kind == "point":
            return self.host("System.Windows", "Point")(1.5, -2.0)
        if kind == "dbnull":
            return self.host("System", "DBNull").Value
        if kind == "string-array":
            from System import Array, String

            return Array[String](["a", "b"])
        raise ValueError(f"unknown host object {kind!r}")

    def behave(self, behaviour, itself):
        kind = behaviour[0]
        if kind == "raise":
            raise RAISES[behaviour[1]]()
        if kind == "return":
            return self.build(behaviour[1], itself)
        _, function, args, then = behaviour
        getattr(self.core, function)(*[self.build(arg, itself) for arg in args])
        return self.behave(then, itself)

    def hostile(self, node):
        _, base, content, dunders, value = node
        worker = self
        namespace = {}
        for name, behaviour in dunders:

            def method(self, *args, _behaviour=behaviour, **kwargs):
                return worker.behave(_behaviour, self)

            namespace[name] = method
        if "__getitem__" in namespace:
            any_item = namespace["__getitem__"]

            def getitem(self, key, *args):
                # Answering every index would make an endless sequence (`x in obj` and
                # iteration fall back on indexing): plain Python hangs on that too.
                if isinstance(key, int) and key >= SEQUENCE_END:
                    raise IndexError(key)
                return any_item(self, key, *args)

            namespace["__getitem__"] = getitem
        if value is not None:
            namespace["value"] = property(lambda self, _behaviour=value: worker.behave(_behaviour, self))
        if "__eq__" in namespace and "__hash__" not in namespace:
            namespace["__hash__"] = lambda self: id(self) >> 4  # keeps it usable as a key
        bases = {"object": object, "str": str, "int": int, "float": float, "bytes": bytes, "list": list, "dict": dict}
        cls = type(f"Hostile{base.title()}", (bases[base],), namespace)
        if content is None:
            return cls()
        return cls(self.build(content))

    def prepare(self, example):
        """The call the example makes, with its arguments built and its state set."""
        function_name, args, shape, state = example
        function = getattr(self.core, function_name)
        parameters = list(inspect.signature(function).parameters)
        values = [self.build(arg) for arg in args]
        extra = self.build(shape[1]) if len(shape) > 1 else None
        state_value = self.build(state[1]) if state is not None else None
        if shape[0] == "keywords":
            call = lambda: function(**dict(zip(parameters, values, strict=False)))
        elif shape[0] == "mixed":
            call = lambda: function(*values[:-1], **{parameters[-1]: values[-1]})
        elif shape[0] == "missing":
            call = lambda: function(*values[:-1])
        elif shape[0] == "extra":
            call = lambda: function(*values, extra)
        elif shape[0] == "unknown":
            call = lambda: function(*values, unknown=extra)
        elif shape[0] == "duplicate":
            call = lambda: function(*values, **{parameters[0]: extra})
        else:
            call = lambda: function(*values)
        if state is not None:
            setattr(self.core, state[0], state_value)
        return call

    def run(self, example):
        reason = escapes(example)
        if reason:
            return ("refused", reason)
        with open(self.paths["example"], "w", encoding="utf-8", errors="backslashreplace") as file:
            file.write(describe_example(example) + "\n\n" + repr(example) + "\n")
        sys.stdout.flush()
        sys.stderr.flush()
        try:
            os.ftruncate(1, 0)  # the log holds one example's output: what a crash report shows
        except OSError:
            pass
        self.thread_errors.clear()
        self.unraisable.clear()
        try:
            self.reset_tree()
            self.set_up()
        except Exception as error:
            # What broke it is the example before this one.
            return ("setup-error", f"{type(error).__name__}: {_message(error)}, after {self.previous}")
        self.previous = describe_example(example)
        if example[0].startswith("!"):
            return self.run_probe_check(example[0])
        try:
            call = self.prepare(example)
        except BaseException as error:
            return ("build-error", f"{type(error).__name__}: {_message(error)}")
        with open(self.paths["example"], "a", encoding="utf-8") as file:
            file.write(CALLING)
        started = time.monotonic()
        try:
            result = call()
        except BaseException as error:  # SystemExit and KeyboardInterrupt from hostile objects too
            outcome = ("raised", type(error).__name__, _message(error))
        else:
            outcome = ("returned", type(result).__name__, "")
        finally:
            os.chdir(self.paths["root"])  # the call may have deleted the working directory
        seconds = time.monotonic() - started
        if threading.active_count() > 1:  # a solve's worker that outlived the call
            self.thread_errors.append("left running")
        return ("done", outcome, list(self.thread_errors), list(self.unraisable), seconds)

    def run_probe_check(self, what):
        """What the test of the probe itself runs in place of a module function."""
        if what == "!abort":
            os.abort()
        if what == "!hang":
            time.sleep(3600)
        if what == "!fatal":
            print("[ERROR] FATAL UNHANDLED EXCEPTION: test of the probe", flush=True)
            return ("done", ("returned", "NoneType", ""), [], [], 0.0)
        if what == "!systemerror":
            return ("done", ("raised", "SystemError", "test of the probe"), [], [], 0.0)
        raise ValueError(what)

    def serve(self, connection):
        self.load()
        self.build_template()
        connection.send(("ready", os.getpid()))
        while True:
            message = connection.recv()
            if message[0] == "stop":
                return
            connection.send(self.run(message[1]))


def _message(error):
    try:
        return str(error)[:300]
    except BaseException:
        return "<str() of the error fails>"


def main():
    root, standin, fd = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if len(sys.argv) > 4 and sys.argv[4] not in sys.path:
        sys.path.append(sys.argv[4])
    connection = Connection(fd)
    worker = Worker(root, standin)
    try:
        worker.serve(connection)
    except EOFError:
        pass


# ======================================================================================
# The runner (test process side)
# ======================================================================================


def is_fatal(line):
    """A line the runtime writes as it aborts the process: Mono's, or CPython's own."""
    return "[ERROR] FATAL" in line or line.startswith("Fatal Python error")


@dataclass
class Failure:
    kind: str  # crash, hang, SystemError, fatal-line, thread SystemError...
    function: str
    example: str  # as the worker recorded it before running it
    detail: str

    def signature(self):
        detail = self.detail.splitlines()[0] if self.detail else ""
        detail = re.sub(r"'[^']*'|0x[0-9a-f]+|\d+", "#", detail)
        return (self.kind, self.function, detail[:120])


@dataclass
class Record:
    """What one test ran: examples per outcome, and its failures."""

    run: int = 0
    skipped: int = 0
    outcomes: Counter = field(default_factory=Counter)
    failures: list = field(default_factory=list)
    seconds: float = 0.0


class Runner:
    def __init__(self, root, standin, extra_path, timeout=20.0, python=sys.executable):
        self.paths = layout(root)
        self.standin = str(standin)
        self.extra_path = str(extra_path)
        self.timeout = timeout
        self.python = python
        self.process = None
        self.connection = None
        self.records = {}
        self.restarts = 0
        for key in ("root", "box", "systmp"):
            os.makedirs(self.paths[key], exist_ok=True)

    def start(self):
        parent, child = socket.socketpair()
        env = dict(os.environ, TMPDIR=self.paths["systmp"], PYTHONDONTWRITEBYTECODE="1")
        env.pop("VALTREN_STANDIN_SETTINGS", None)
        with open(self.paths["log"], "ab") as log:
            self.process = subprocess.Popen(
                [
                    self.python,
                    os.path.abspath(__file__),
                    self.paths["root"],
                    self.standin,
                    str(child.fileno()),
                    self.extra_path,
                ],
                pass_fds=[child.fileno()],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=subprocess.STDOUT,
                cwd=self.paths["box"],
                env=env,
                start_new_session=True,
            )
        child.close()
        self.connection = Connection(parent.detach())
        if not self.connection.poll(180):
            self.stop()
            raise RuntimeError(f"the fuzz worker did not start:\n{self.log_tail()}")
        try:
            message = self.connection.recv()
        except (EOFError, OSError):
            self.stop()
            raise RuntimeError(f"the fuzz worker died while starting:\n{self.log_tail()}") from None
        assert message[0] == "ready", message

    def stop(self):
        if self.connection is not None:
            try:
                self.connection.send(("stop",))
            except OSError:
                pass
            self.connection.close()
            self.connection = None
        if self.process is not None:
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()
            self.process = None

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def log_tail(self, limit=4000):
        try:
            with open(self.paths["log"], "rb") as file:
                data = file.read()
        except OSError:
            return ""
        text = data.decode("utf-8", "backslashreplace")
        return text if len(text) <= limit else "..." + text[-limit:]

    def recorded_example(self):
        """The example the worker was on, and whether the call had started."""
        try:
            with open(self.paths["example"], encoding="utf-8") as file:
                text = file.read()
        except OSError:
            return "<no example recorded>", False
        return text.split("\n\n")[0], CALLING in text

    def record(self, key):
        return self.records.setdefault(key, Record())

    def run(self, key, example, max_failures, timeout=None):
        """Runs one example for the test `key`; returns its Failure or None."""
        record = self.record(key)
        if len(record.failures) >= max_failures:
            record.skipped += 1
            return None
        if self.process is None:
            self.start()
        started = time.monotonic()
        self.connection.send(("run", example))
        failure, calling = None, True
        if not self.connection.poll(timeout or self.timeout):
            self.kill()
            recorded, calling = self.recorded_example()
            failure = Failure("hang", example[0], recorded, f"no answer in {timeout or self.timeout} s")
        else:
            try:
                answer = self.connection.recv()
            except (EOFError, OSError):
                answer = None
            if answer is None:
                code = self.process.wait()
                how = f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
                log = self.log_tail()
                fatal = [line for line in log.splitlines() if is_fatal(line)]
                detail = (fatal[0] if fatal else how) + f"\n({how})\n{log}"
                recorded, calling = self.recorded_example()
                failure = Failure("crash", example[0], recorded, detail)
            elif answer[0] == "refused":
                raise AssertionError(f"the probe generated an example that leaves its tree ({answer[1]})")
            elif answer[0] == "build-error":
                record.outcomes["example not built"] += 1
            elif answer[0] == "setup-error":
                # What the last example left behind: the next worker starts clean.
                self.kill()
                failure = Failure("setup broken", example[0], self.recorded_example()[0], answer[1])
            else:
                failure = self._classify(record, example, answer)
        if not calling and not example[0].startswith("!"):
            self.connection.close()
            self.process = self.connection = None
            raise AssertionError(f"the probe's worker died building its example:\n{failure.example}\n{failure.detail}")
        record.seconds += time.monotonic() - started
        record.run += 1
        if failure is not None:
            record.failures.append(failure)
            if failure.kind in ("crash", "hang", "setup broken"):  # the others are outcomes already
                record.outcomes[failure.kind] += 1
                self.restarts += 1
                self.process = None
                self.connection.close()
                self.connection = None
        return failure

    def _classify(self, record, example, answer):
        _, outcome, thread_errors, unraisable, _seconds = answer
        kind, type_name, message = outcome
        record.outcomes["returned" if kind == "returned" else type_name] += 1
        for name in thread_errors:
            record.outcomes[f"thread {name}"] += 1
        if type_name == "SystemError":
            return Failure("SystemError", example[0], describe_example(example), message)
        if "SystemError" in thread_errors:
            return Failure("thread SystemError", example[0], describe_example(example), "on a worker thread")
        if "SystemError" in unraisable:
            return Failure("unraisable SystemError", example[0], describe_example(example), "")
        fatal = [line for line in self.log_tail(100_000).splitlines() if is_fatal(line)]
        if fatal:
            return Failure("fatal line", example[0], describe_example(example), fatal[0])
        return None


def report(failures):
    """One paragraph per kind of failure, with the shortest example that showed it."""
    groups = {}
    for failure in failures:
        groups.setdefault(failure.signature(), []).append(failure)
    lines = []
    for (kind, function, _), group in groups.items():
        shortest = min(group, key=lambda f: len(f.example))
        lines.append(
            f"{kind} in {function}() ({len(group)}x), e.g.\n    {shortest.example}\n    {shortest.detail[:1500]}"
        )
    return "\n".join(lines)


if __name__ == "__main__":
    main()
