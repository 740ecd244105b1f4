#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into its own
# environment, .venv-asan, and runs the fuzz probe's quick profile (tests/test_fuzz.py, when
# present) and tests/test_module_frame.py under it. Extra arguments go to pytest.
#
#     bash scripts/sanitize.sh [PYTEST ARGS...]
#
# Fails when pytest fails or when any process of the run (the test process, the fuzz
# workers, the fresh interpreters some tests start) reported an error. The reports are kept
# in .venv-asan/reports and printed at the end.
#
# Needs what scripts/prepare.sh installs (Mono with mono-devel, a C/C++ toolchain, a
# CPython 3.13); this script leaves .venv alone.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo/.venv-asan"
reports="$venv/reports"
standin="${VALTREN_STANDIN:-$repo/build/standin}"
started=$SECONDS

say() { printf '[sanitize] %s\n' "$*"; }
die() { printf '[sanitize] %s\n' "$*" >&2; exit 1; }

# --- the sanitizer runtimes ----------------------------------------------------------------
# Neither CPython nor Mono is instrumented, so the runtimes must be loaded before either: an
# instrumented library loaded later finds no runtime to report to.
command -v cc >/dev/null 2>&1 || die "no C compiler (cc): run scripts/prepare.sh first"
runtime() {
    local path
    path=$(cc -print-file-name="$1")
    [ "${path#/}" != "$path" ] && [ -e "$path" ] || die "$1 not found by cc: install gcc's sanitizer runtimes (libasan8, libubsan1)"
    echo "$path"
}
libasan=$(runtime libasan.so)
libubsan=$(runtime libubsan.so)

# --- CPython 3.13 and the environment ------------------------------------------------------
source "$repo/scripts/lib/python313.sh"

# The interpreter of the project's own environment first, so both builds match.
base=""
[ -x "$repo/.venv/bin/python" ] && base=$("$repo/.venv/bin/python" -c 'import sys; print(sys._base_executable)' 2>/dev/null || true)

if ! is_313 "$venv/bin/python"; then
    python313=$(find_python313 "$base") || die "no CPython 3.13 found: point PYTHON at one"
    say "creating $venv from $python313"
    rm -rf "$venv"
    "$python313" -m venv "$venv"
fi

# A build tree of its own, kept between runs so that a rebuild only compiles what changed;
# debug information stays in the installed module so that reports name files and lines.
say "building the instrumented extension into $venv"
"$venv/bin/python" -m pip install -qq --disable-pip-version-check "$repo[test]" \
    -Ccmake.define.VALTREN_SANITIZE=ON \
    -Ccmake.build-type=RelWithDebInfo \
    -Cinstall.strip=false \
    -Cbuild-dir="$venv/build"
if [ -f "$repo/tests/test_fuzz.py" ] && ! "$venv/bin/python" -c 'import hypothesis' >/dev/null 2>&1; then
    "$venv/bin/python" -m pip install -qq --disable-pip-version-check hypothesis
fi
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
echo "$repo/tests/standin/python" > "$site/valtren_standin_com.pth"

if [ ! -f "$standin/Tubrix/Extensions/Valtren.SDK.dll" ]; then
    say "building the stand-in installation in $standin"
    bash "$repo/tests/standin/build.sh" "$standin" >/dev/null
fi

# --- the run -------------------------------------------------------------------------------
rm -rf "$reports"
mkdir -p "$reports"

# Mono handles SIGSEGV itself (null references, its stack overflow checks) and SIGFPE
# (integer division by zero), so the sanitizer must neither take those signals nor stop Mono
# from installing its handlers. Leak detection is off: CPython and Mono keep their own
# allocations until exit by design, and at exit the report would be theirs; the module's
# own leaks are what tests/test_leaks.py and scripts/valgrind.sh look for. Stack
# use-after-return stays off (GCC's default too): it moves instrumented frames onto fake
# stacks in the heap, where Mono's conservative scan of thread stacks would not look.
# Every report stops its process, and goes to a file per process so that none is lost in
# a subprocess's captured output.
export LD_PRELOAD="$libasan $libubsan${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS="handle_segv=0:allow_user_segv_handler=1:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:detect_leaks=0:detect_stack_use_after_return=0:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:report_error_type=1:log_path=$reports/ubsan"
# Mono's crash reporting deadlocks under the sanitizer runtime (its thread summarizer waits
# forever), which would turn a crashing fuzz worker into a hung one; without it a crash
# still prints Mono's native and managed stacks and ends the process.
export MONO_DEBUG="no-gdb-backtrace${MONO_DEBUG:+,$MONO_DEBUG}"
# Python objects come from malloc, so that the sanitizer sees each one as its own block and
# catches a use after free or an overrun of them in the module.
export PYTHONMALLOC=malloc

targets=()
[ -f "$repo/tests/test_fuzz.py" ] && targets+=(tests/test_fuzz.py)
targets+=(tests/test_module_frame.py)

say "running ${targets[*]} under the sanitizers"
status=0
(cd "$repo" && "$venv/bin/python" -m pytest -q "${targets[@]}" "$@") || status=$?
unset LD_PRELOAD

# --- the reports ---------------------------------------------------------------------------
errors=0
shopt -s nullglob
for report in "$reports"/*; do
    if grep -qE 'ERROR: AddressSanitizer|runtime error:|ERROR: UndefinedBehaviorSanitizer' "$report"; then
        errors=$((errors + 1))
        say "error report $report:"
    else
        say "note from the sanitizer runtime, $report:"
    fi
    cat "$report"
done

elapsed=$((SECONDS - started))
if [ "$errors" -gt 0 ]; then
    die "$errors error report(s) (pytest exit status $status) after ${elapsed}s"
fi
[ "$status" -eq 0 ] || die "pytest failed with exit status $status after ${elapsed}s"
say "no sanitizer error, pytest passed, ${elapsed}s"
