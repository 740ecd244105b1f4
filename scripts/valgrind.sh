#!/usr/bin/env bash
# Runs scripts/valgrind/workload.py (every module function, solves with both solvers, the
# error paths) under valgrind's memcheck with the module as installed in .venv, and reports
# the error records whose stack has a frame in the module (valtren_core*.so): the target is
# none. Suppressions for what CPython and Mono leave behind at exit are in
# scripts/valgrind/*.supp, each group with the reason at the top of its file.
#
#     bash scripts/valgrind.sh
#
# Installs valgrind if it is missing. Needs the project's .venv and the stand-in
# installation (scripts/prepare.sh); VALTREN_PYTHON names another environment's interpreter
# to check the module installed there instead. Memcheck's own output is kept in
# build/valgrind/.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python="${VALTREN_PYTHON:-$repo/.venv/bin/python}"
standin="${VALTREN_STANDIN:-$repo/build/standin}"
out="$repo/build/valgrind"
started=$SECONDS

say() { printf '[valgrind] %s\n' "$*"; }
die() { printf '[valgrind] %s\n' "$*" >&2; exit 1; }

if ! command -v valgrind >/dev/null 2>&1; then
    command -v apt-get >/dev/null 2>&1 || die "valgrind is missing and there is no apt-get to install it"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    say "installing valgrind"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq valgrind >/dev/null
fi
[ -x "$python" ] || die "no $python: run scripts/prepare.sh first"
"$python" -c "import sys; sys.path.append('$repo/tests/standin/python'); import valtren_computer" >/dev/null 2>&1 ||
    die "$python cannot import valtren_computer"
if [ ! -f "$standin/Tubrix/Extensions/Valtren.SDK.dll" ]; then
    say "building the stand-in installation in $standin"
    bash "$repo/tests/standin/build.sh" "$standin" >/dev/null
fi

suppressions=()
for file in "$repo"/scripts/valgrind/*.supp; do
    suppressions+=("--suppressions=$file")
done

rm -rf "$out"
mkdir -p "$out"

# Mono compiles methods into anonymous memory and patches that code afterwards, so memcheck
# has to watch that memory for changes: all-non-file does, and costs less than all, which
# works too; with --smc-check=stack valgrind kills the process ("return signal frame
# corrupted"). Leaks count as errors so that they reach the report; the interpreter's and
# the runtime's own are suppressed. Python objects come from malloc, so that each is a
# block of its own.
say "running the workload under memcheck (a minute or two)"
status=0
PYTHONMALLOC=malloc valgrind \
    --tool=memcheck \
    --smc-check=all-non-file \
    --error-limit=no \
    --num-callers=50 \
    --leak-check=full \
    --show-leak-kinds=definite,possible \
    --errors-for-leak-kinds=definite,possible \
    "${suppressions[@]}" \
    --xml=yes --xml-file="$out/memcheck.xml" \
    --log-file="$out/memcheck.log" \
    "$python" "$repo/scripts/valgrind/workload.py" "$standin" >"$out/workload.out" 2>&1 || status=$?

if [ "$status" -ne 0 ]; then
    tail -n 20 "$out/workload.out" >&2
    grep -m 5 -E "VALGRIND INTERNAL ERROR|impossible happened|Killing process" "$out/memcheck.log" >&2 || true
    die "the workload failed under valgrind (exit status $status) after $((SECONDS - started))s; see $out"
fi

report=0
"$python" "$repo/scripts/valgrind/report.py" "$out/memcheck.xml" || report=$?
say "$((SECONDS - started))s; memcheck output in $out"
exit "$report"
