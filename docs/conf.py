"""Sphinx configuration of the valtren_computer reference, built by scripts/build-docs.sh.

autodoc imports the installed package, so the pages show each native function's
docstring and signature as the interpreter sees them.
"""

import sys
from pathlib import Path

import valtren_computer

# The project's own extension (valtren_docs).
sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "valtren_computer"
release = valtren_computer.__version__
version = release

extensions = ["sphinx.ext.autodoc", "valtren_docs"]

exclude_patterns = ["_ext"]
# `name` in the pages and in the package's docstrings is code, not a title reference.
default_role = "literal"
# A broken cross-reference is an error even when the build is run without -n.
nitpicky = True
# What the batch module's annotations name from outside the package: the reference is
# built offline, without other projects' inventories to link them to.
nitpick_ignore = [
    ("py:class", "os.PathLike"),
    ("py:class", "Client"),
]

autodoc_member_order = "bysource"
# ValtrenModule has no docstring of its own: without this, Enum's would stand in for it.
autodoc_inherit_docstrings = False

html_theme = "alabaster"
html_theme_options = {
    "description": "Drive a Tubrix installation from Python",
    "fixed_sidebar": True,
    "show_relbars": True,
}
html_show_sourcelink = False
html_show_copyright = False
