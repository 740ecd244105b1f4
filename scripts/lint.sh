#!/usr/bin/env bash
# Runs every linter and formatter check of the repository and fails on any finding:
# ruff (lint and format) and mypy --strict on the Python, clang-format and clang-tidy on
# the C++. `scripts/lint.sh --fix` applies ruff's and clang-format's fixes instead of
# reporting them. Prepares the machine first, like the test command.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo/.venv"
fix=0
[ "${1:-}" = "--fix" ] && fix=1

bash "$repo/scripts/prepare.sh"
cd "$repo"

say() { printf '[lint] %s\n' "$*"; }

# The tools come from the "lint" dependency group; installing a group needs pip 25.1.
lint_stamp="$venv/.valtren-lint-stamp"
lint_digest=$(sha256sum pyproject.toml | cut -d' ' -f1)
if [ "$(cat "$lint_stamp" 2>/dev/null)" != "$lint_digest" ]; then
    say "installing the lint tools into $venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check 'pip>=25.1'
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --group lint
    echo "$lint_digest" > "$lint_stamp"
fi
bin="$venv/bin"

cxx_sources=(src/valtren_computer/*.cpp src/valtren_computer/*.hpp tests/standin/native/*.c)

if [ "$fix" = 1 ]; then
    "$bin/ruff" check --fix .
    "$bin/ruff" format .
    "$bin/clang-format" -i "${cxx_sources[@]}"
    exit 0
fi

failed=()
run() {
    local name=$1
    shift
    say "$name"
    "$@" || failed+=("$name")
}

run "ruff check" "$bin/ruff" check --no-fix .
run "ruff format" "$bin/ruff" format --check .
run "mypy --strict" "$bin/mypy" src/valtren_computer/*.py src/valtren_computer/batch/*.py
run "clang-format" "$bin/clang-format" --dry-run -Werror "${cxx_sources[@]}"

# clang-tidy reads the compile commands of a configured (not built) tree.
tidy_build="$repo/build/lint"
pybind11_dir=$("$bin/python" -m pybind11 --cmakedir)
"$bin/cmake" -S . -B "$tidy_build" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$bin/python" \
    -Dpybind11_DIR="$pybind11_dir" >/dev/null
tidy() {
    printf '%s\n' src/valtren_computer/*.cpp |
        xargs -P "$(nproc)" -n 1 "$bin/clang-tidy" -p "$tidy_build" --quiet 2>/dev/null
}
run "clang-tidy" tidy

if [ ${#failed[@]} -gt 0 ]; then
    say "findings from: ${failed[*]}" >&2
    exit 1
fi
say "clean"
