#!/usr/bin/env bash
# Runs every linter and formatter check of the repository and fails on any finding:
# ruff (lint and format) and mypy --strict on the Python, clang-format and clang-tidy on
# the C++, and a MinGW-w64 syntax check of the Windows branches. `scripts/lint.sh --fix` applies ruff's and clang-format's fixes instead of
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

# The `#if defined(_WIN32)` branches are compiled nowhere else on these machines: a MinGW-w64
# syntax pass over every unit at least compiles them, with the warnings that fail CI.
mingw=x86_64-w64-mingw32-g++-posix
if ! command -v "$mingw" >/dev/null 2>&1; then
    say "installing the MinGW-w64 cross compiler"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq g++-mingw-w64-x86-64-posix >/dev/null
fi
read -r -a pybind11_includes <<<"$("$bin/python" -m pybind11 --includes)"
windows_syntax() {
    local unit status=0
    for unit in src/valtren_computer/*.cpp; do
        "$mingw" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror "${pybind11_includes[@]}" "$unit" || status=1
    done
    return $status
}
run "windows branches (MinGW-w64)" windows_syntax

if [ ${#failed[@]} -gt 0 ]; then
    say "findings from: ${failed[*]}" >&2
    exit 1
fi
say "clean"
