"""What the reference needs from the package itself, so that it cannot drift from it.

- The native functions' docstrings are plain text, not reStructuredText: a state name
  such as ``_Solution_`` would read as a hyperlink reference and a Windows path loses its
  backslashes. They are turned into reStructuredText as autodoc reads them.
- The native functions' signatures carry no types at run time: each is shown with the
  parameter and result types of the stub that the package ships (valtren_core.pyi), and a
  function the stub lacks fails the build.
- ``.. valtren-state:: NAME`` documents one of the module's state names; its type comes
  from the stub and its default from the module as imported, the text from the page.
- ``.. valtren-command-help:: check`` shows the command line's own ``--help`` text.
- After reading, every build warns (and so fails under -W) when a function of
  ``valtren_computer.valtren_core`` is not documented exactly once, or a name of
  ``valtren_computer._STATE`` is missing.
"""

from __future__ import annotations

import ast
import contextlib
import enum
import functools
import importlib
import io
import os
import re
from collections import defaultdict
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.addnodes import pending_xref
from sphinx.application import Sphinx
from sphinx.environment import BuildEnvironment
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.parsing import nested_parse_to_nodes

import valtren_computer as cc
from valtren_computer import valtren_core as core

# The module's functions are instances of a callable type of its own (they carry both
# their documentation and an introspectable signature); any one of them names the type.
FUNCTION_TYPE = type(core.setup_valtren_computer)
STUB = Path(core.__file__).with_name("valtren_core.pyi")

# Read now, as the package was imported, before anything could have changed them.
STATE_DEFAULTS = {name: repr(getattr(core, name)) for name in cc._STATE}

logger = logging.getLogger(__name__)


def core_functions() -> dict[str, object]:
    return {name: value for name, value in vars(core).items() if type(value) is FUNCTION_TYPE}


# --- plain-text docstrings of the native functions --------------------------------------

_STATE_NAME = re.compile(r"(?<!\w)(" + "|".join(map(re.escape, cc._STATE)) + r")(?!\w)")
# Characters that start inline markup, and the underscore that ends a hyperlink reference.
_MARKUP = re.compile(r"[\\*`|]|(?<=\w)_(?!\w)")
# Lines whose indented continuation is markup, not an example: directives, lists.
_MARKUP_START = re.compile(r"\.\. |[-*+] |\d+\. |#\. ")


def _prose(line: str) -> str:
    pieces = _STATE_NAME.split(line)
    # split() puts the captured state names at the odd positions.
    return "".join(
        f":data:`~valtren_computer.{piece}`" if index % 2 else _MARKUP.sub(lambda m: "\\" + m.group(0), piece)
        for index, piece in enumerate(pieces)
    )


def _introduce_literal_block(line: str) -> str:
    # "Example :" becomes "Example::", which shows as "Example:" above the block.
    if line.endswith(":"):
        return line[:-1].rstrip() + "::"
    return line + " ::"


def plain_to_rst(lines: list[str]) -> list[str]:
    """A native docstring as reStructuredText: prose escaped with state names linked,
    indented lines (the examples) kept verbatim as literal blocks, and a list that
    follows its introducing line directly set apart so that it is a list."""
    out: list[str] = []
    in_block = False
    for raw in lines:
        line = raw.rstrip()
        if not line:
            out.append("")
            continue
        if line[0].isspace():
            if not in_block:
                intro = next((i for i in range(len(out) - 1, -1, -1) if out[i]), None)
                if intro is None:
                    out.append("::")
                else:
                    out[intro] = _introduce_literal_block(out[intro])
                out.append("")
                in_block = True
            out.append(line)
            continue
        if in_block:
            out.append("")
            in_block = False
        if line.startswith("- ") and out and out[-1] and not out[-1].startswith("- "):
            out.append("")
        out.append(_prose(line))
    return out


def mark_examples(lines: list[str]) -> list[str]:
    """The package's Python docstrings set their examples apart by indenting them, which
    makes a block quote (with its backslashes taken as escapes) rather than code: the
    paragraph before such a block introduces it as a literal block instead."""
    out = list(lines)
    for index in range(2, len(out)):
        line = out[index]
        if not line or not line[0].isspace() or out[index - 1].strip():
            continue
        intro = index - 1
        while intro > 0 and not out[intro].strip():
            intro -= 1
        previous = out[intro].rstrip()
        if previous and not previous[0].isspace() and not previous.endswith("::") and not _MARKUP_START.match(previous):
            out[intro] = _introduce_literal_block(previous)
    return out


def convert_docstring(
    app: Sphinx, what: str, name: str, obj: object, options: dict[str, Any], lines: list[str]
) -> None:
    lines[:] = plain_to_rst(lines) if type(obj) is FUNCTION_TYPE else mark_examples(lines)


def _annotation(node: ast.expr | None) -> str:
    # _HostObject exists only for type checkers: it stands for any .NET object.
    return "" if node is None else ast.unparse(node).replace("_HostObject", "Any")


@functools.cache
def stub_signatures() -> dict[str, tuple[str, str]]:
    """(parameters, result) of each function of the stub, as autodoc shows a signature."""
    signatures = {}
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.FunctionDef):
            parameters = ", ".join(f"{arg.arg}: {_annotation(arg.annotation)}" for arg in node.args.args)
            signatures[node.name] = (f"({parameters})", _annotation(node.returns))
    return signatures


def typed_signature(
    app: Sphinx, what: str, name: str, obj: object, options: dict[str, Any], signature: str, return_annotation: str
) -> tuple[str, str] | None:
    # An edition is named, never constructed: Enum's "(*values)" would only mislead.
    if isinstance(obj, type) and issubclass(obj, enum.Enum):
        return "", return_annotation
    if type(obj) is not FUNCTION_TYPE:
        return None
    function = str(getattr(obj, "__name__", name))
    typed = stub_signatures().get(function)
    if typed is None:
        logger.warning("the function %s has no signature in %s", function, STUB.name, **WHAT)
        return None
    return typed


# --- state names --------------------------------------------------------------------------


def stub_types() -> dict[str, str]:
    types = {}
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            types[node.target.id] = _annotation(node.annotation)
    return types


class StateDirective(SphinxDirective):
    """``.. valtren-state:: NAME`` with what the name means as its content."""

    required_arguments = 1
    has_content = True

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        if name not in STATE_DEFAULTS:
            raise self.error(f"{name!r} is not a state name of the module (valtren_computer._STATE)")
        self.env.note_dependency(core.__file__)
        self.env.note_dependency(str(STUB))
        source, line = self.get_source_info()
        text = StringList()
        header = [f".. py:data:: {name}", "   :module: valtren_computer"]
        kind = stub_types().get(name)
        if kind:
            header.append(f"   :type: {kind}")
        header += [f"   :value: {STATE_DEFAULTS[name]}", ""]
        for item in header:
            text.append(item, source, line)
        for index, item in enumerate(self.content):
            text.append("   " + item, *self.content.info(index))
        return nested_parse_to_nodes(self.state, text)


# --- the command line's help ----------------------------------------------------------------


class CommandHelpDirective(SphinxDirective):
    """``.. valtren-command-help:: [SUBCOMMAND]``: what ``python -m valtren_computer
    [SUBCOMMAND] --help`` prints, at a fixed width."""

    optional_arguments = 1

    def run(self) -> list[nodes.Node]:
        from valtren_computer import __main__ as command_line

        self.env.note_dependency(command_line.__file__)
        printed = io.StringIO()
        saved = os.environ.get("COLUMNS")
        os.environ["COLUMNS"] = "88"
        try:
            with contextlib.redirect_stdout(printed), contextlib.suppress(SystemExit):
                command_line.main([*self.arguments, "--help"])
        finally:
            if saved is None:
                del os.environ["COLUMNS"]
            else:
                os.environ["COLUMNS"] = saved
        text = printed.getvalue().rstrip()
        if not text:
            raise self.error(f"python -m valtren_computer {' '.join(self.arguments)} --help printed nothing")
        block = nodes.literal_block(text, text)
        block["language"] = "text"
        return [block]


# --- completeness ---------------------------------------------------------------------------


def _resolve(fullname: str) -> object:
    parts = fullname.split(".")
    for split in range(len(parts) - 1, 0, -1):
        try:
            value: object = importlib.import_module(".".join(parts[:split]))
        except ImportError:
            continue
        try:
            for part in parts[split:]:
                value = getattr(value, part)
        except AttributeError:
            return None
        return value
    return None


WHAT = {"type": "valtren", "subtype": "reference"}


def check_complete(app: Sphinx, env: BuildEnvironment) -> None:
    objects = env.domains["py"].objects
    places: dict[int, list[str]] = defaultdict(list)
    for fullname, entry in objects.items():
        if entry.objtype == "function" and not entry.aliased:
            value = _resolve(fullname)
            if type(value) is FUNCTION_TYPE:
                places[id(value)].append(f"{fullname} in {entry.docname}")
    # Warnings, which -W turns into a failure: with --keep-going, every gap is listed.
    for name, function in core_functions().items():
        found = places.get(id(function), [])
        if not found:
            logger.warning("the function %s of valtren_computer.valtren_core is not documented", name, **WHAT)
        elif len(found) > 1:
            logger.warning("the function %s is documented %d times: %s", name, len(found), "; ".join(found), **WHAT)
    for name in cc._STATE:
        state = objects.get(f"valtren_computer.{name}")
        if state is None or state.objtype != "data":
            logger.warning("the state name %s is not documented (.. valtren-state:: %s)", name, name, **WHAT)


# --- the package's conventional alias -------------------------------------------------------


def resolve_package_alias(
    app: Sphinx, env: BuildEnvironment, node: pending_xref, contnode: nodes.TextElement
) -> nodes.Element | None:
    """The package's own annotations write `cc.ValtrenModule` (it imports itself as `cc`,
    as its users do): such a target is looked up under `valtren_computer`."""
    target = node.get("reftarget", "")
    if node.get("refdomain") != "py" or not target.startswith("cc."):
        return None
    node["reftarget"] = "valtren_computer." + target.removeprefix("cc.")
    return env.domains["py"].resolve_xref(
        env, node.get("refdoc", env.docname), app.builder, node["reftype"], node["reftarget"], node, contnode
    )


def setup(app: Sphinx) -> dict[str, Any]:
    app.connect("autodoc-process-docstring", convert_docstring)
    app.connect("autodoc-process-signature", typed_signature)
    app.connect("missing-reference", resolve_package_alias)
    app.connect("env-updated", check_complete)
    app.add_directive("valtren-state", StateDirective)
    app.add_directive("valtren-command-help", CommandHelpDirective)
    return {"version": cc.__version__, "parallel_read_safe": True, "parallel_write_safe": True}
