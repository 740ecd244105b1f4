"""Every Python example of the README and of the documentation pages, as a reader would
paste it into a script, is checked by mypy and basedpyright against the shipped stubs.

The examples are read at test time, so one added later is checked too. Each is checked as a
module of its own after PREAMBLE, which gives the names an example uses without defining
them: the reader's own paths (as `pathlib.Path` objects, which every path argument takes)
and `cc`. An example that needs another such name adds it to PREAMBLE.
"""

import re
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest
from helpers import REPO
from test_stubs import checker_errors

PREAMBLE = """\
import os
from pathlib import Path

import valtren_computer as cc

installation = Path("C:/Program Files/Valtren/Tubrix 2025.1")
path = Path("C:/work/pipe.kelm")
model_paths: list[str | os.PathLike[str]] = [path, "C:/work/frame.kelm"]
piping_models = [Path("C:/work/pipe.kelm")]
structure_models = [Path("C:/work/frame.kelm")]
"""

DOCS = REPO / "docs"
# The pages' own files that hold examples; a listed file without any fails the test, so
# that a change of markup cannot leave the check with nothing to check.
SOURCES = [REPO / "README.md", DOCS / "quickstart.rst", DOCS / "batch.rst"]


@dataclass
class Example:
    source: Path
    line: int  # of the example's first line in `source`
    code: str

    def place(self, line: int) -> str:
        """Where the example's `line` (counted from 1) is in its page."""
        return f"{self.source.relative_to(REPO)}:{self.line + line - 1}"


_FENCE = re.compile(r"^(?P<indent>[ \t]*)```[ \t]*(?P<info>[^\n`]*)$")
_DIRECTIVE = re.compile(
    r"^(?P<indent>[ \t]*)\.\. (?P<name>code-block|code|sourcecode|literalinclude)::[ \t]*(?P<arg>.*)$"
)


def markdown_examples(source: Path) -> list[Example]:
    lines = source.read_text(encoding="utf-8").splitlines()
    examples = []
    index = 0
    while index < len(lines):
        opening = _FENCE.match(lines[index])
        index += 1
        if not opening:
            continue
        indent = opening["indent"]
        start = index
        while index < len(lines) and lines[index].strip() != "```":
            index += 1
        if opening["info"].split()[:1] in (["python"], ["python3"], ["py"]):
            body = [line.removeprefix(indent) for line in lines[start:index]]
            examples.append(Example(source, start + 1, "\n".join(body) + "\n"))
        index += 1
    return examples


def rst_examples(source: Path) -> list[Example]:
    lines = source.read_text(encoding="utf-8").splitlines()
    examples = []
    for index, line in enumerate(lines):
        directive = _DIRECTIVE.match(line)
        if not directive:
            continue
        depth = len(directive["indent"])
        block = index + 1
        options = {}
        while block < len(lines) and re.match(r"^\s+:[\w-]+:", lines[block]):
            name, _, value = lines[block].strip()[1:].partition(":")
            options[name] = value.strip()
            block += 1
        if directive["name"] == "literalinclude":
            included = (source.parent / directive["arg"].strip()).resolve()
            if options.get("language", included.suffix.lstrip(".")) in ("python", "py"):
                examples.append(Example(included, 1, included.read_text(encoding="utf-8")))
            continue
        if directive["arg"].strip() not in ("python", "python3", "py"):
            continue
        while block < len(lines) and not lines[block].strip():
            block += 1
        end = block
        while end < len(lines) and (not lines[end].strip() or len(lines[end]) - len(lines[end].lstrip()) > depth):
            end += 1
        examples.append(Example(source, block + 1, textwrap.dedent("\n".join(lines[block:end])).rstrip() + "\n"))
    return examples


def examples_of(source: Path) -> list[Example]:
    return markdown_examples(source) if source.suffix == ".md" else rst_examples(source)


def all_examples() -> list[Example]:
    return [example for page in [REPO / "README.md", *sorted(DOCS.rglob("*.rst"))] for example in examples_of(page)]


@pytest.mark.parametrize("source", SOURCES, ids=lambda source: source.name)
def test_the_pages_examples_are_found(source):
    assert examples_of(source)


@pytest.mark.parametrize("checker", ["mypy", "basedpyright"])
def test_examples_type_check(tmp_path, checker):
    examples = {f"example_{number}.py": example for number, example in enumerate(all_examples())}
    for name, example in examples.items():
        (tmp_path / name).write_text(PREAMBLE + example.code, encoding="utf-8")
    done, errors = checker_errors(checker, tmp_path, *examples)
    offset = PREAMBLE.count("\n")

    def place(match: re.Match[str]) -> str:
        example, line = examples[match["name"]], int(match["line"]) - offset
        return example.place(line) if line > 0 else f"the preamble:{match['line']}"

    report = re.sub(r"\S*?(?P<name>example_\d+\.py):(?P<line>\d+)", place, done.stdout)
    # A checker that fails without naming an error (a crash, a missing stub) fails too.
    assert not errors and done.returncode == 0, f"{checker} rejects an example of the pages:\n{report}{done.stderr}"
