#!/usr/bin/env bash
# Builds the API reference site into build/docs: prepares the machine if needed (autodoc
# imports the installed package), installs the documentation tools into .venv, then runs
# Sphinx with warnings as errors and every cross-reference checked. Extra arguments go to
# sphinx-build. Then every page is laid out in headless Chromium at 1280 and 800 px: a page
# wider than the window, content cut off or a word broken across lines fails the build, and
# the screenshots are left in build/docs-layout to look at.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo/.venv"

bash "$repo/scripts/prepare.sh"

# Debian's chromium, as prepare.sh installs Mono: the layout check drives it headless.
if ! command -v chromium >/dev/null 2>&1; then
    printf '[docs] installing chromium for the layout check\n'
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq chromium >/dev/null
fi

# Skipped while the requirements are those of the last install into this environment.
docs_stamp="$venv/.valtren-docs-stamp"
docs_digest=$(sha256sum "$repo/docs/requirements.txt" | cut -d' ' -f1)
if [ ! -x "$venv/bin/sphinx-build" ] || [ "$(cat "$docs_stamp" 2>/dev/null)" != "$docs_digest" ]; then
    printf '[docs] installing the documentation tools into %s\n' "$venv"
    rm -f "$docs_stamp"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$repo/docs/requirements.txt"
    echo "$docs_digest" > "$docs_stamp"
fi

cd "$repo"
# -E reads every page again: an incremental build reports only the warnings of the pages
# it re-reads, so a rerun after a failed build would pass, and autodoc would keep the
# docstrings of a package that has since been reinstalled.
"$venv/bin/sphinx-build" -E -W --keep-going -n -q -b html docs build/docs "$@"
printf '[docs] %s\n' "$repo/build/docs/index.html"
"$venv/bin/python" scripts/check-docs-layout.py build/docs build/docs-layout
