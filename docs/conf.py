"""Sphinx configuration of the valtren_computer reference, built by scripts/build-docs.sh.

autodoc imports the installed package, so the pages show each native function's
docstring as the interpreter sees it, and its signature with the types of the stub that
the package ships (valtren_core.pyi).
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
# A signature longer than this shows one parameter a line (the stub's types make them long).
python_maximum_signature_line_length = 64
# ValtrenModule has no docstring of its own: without this, Enum's would stand in for it.
autodoc_inherit_docstrings = False

html_theme = "alabaster"
html_theme_options = {
    "description": "Drive a Tubrix installation from Python",
    "fixed_sidebar": True,
    # The text takes the page's width (custom.css widens the page on wide windows).
    "body_max_width": "none",
    # Room for the longest entry of a page's contents, setup_valtren_computer().
    "sidebar_width": "250px",
    "show_relbars": True,
}
# custom.css: wider pages, code that scrolls rather than being cut, a name that fits.
html_static_path = ["_static"]
html_show_sourcelink = False
html_show_copyright = False
