#!/usr/bin/env bash
# Brings this machine to where the main job and the tests can run, installing only what
# is missing: the system packages (Mono with its compiler and facades, a C/C++ toolchain),
# a CPython 3.13 virtual environment in .venv with the package and the test tools, and
# the stand-in Tubrix installation in build/standin. Safe to run again.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$repo/.venv"
standin="$repo/build/standin"

say() { printf '[prepare] %s\n' "$*"; }

# A digest of the files a step depends on: the step is skipped while its stamp matches,
# and runs again on any change to them.
digest() {
    (cd "$repo" && find "$@" -type f ! -path '*/__pycache__/*' -print0 | sort -z | xargs -0 sha256sum) | sha256sum | cut -d' ' -f1
}

# --- system packages ---------------------------------------------------------------
# Without mono-devel's netstandard facade, `import clr` aborts the interpreter.
need_apt=()
command -v mcs >/dev/null 2>&1 || need_apt+=(mono-devel)
[ -f /usr/lib/mono/4.5/Facades/netstandard.dll ] || need_apt+=(mono-devel)
command -v cc >/dev/null 2>&1 || need_apt+=(gcc)
command -v c++ >/dev/null 2>&1 || need_apt+=(g++)
if [ ${#need_apt[@]} -gt 0 ]; then
    if ! command -v apt-get >/dev/null 2>&1; then
        say "missing system packages (${need_apt[*]}) and no apt-get to install them" >&2
        exit 1
    fi
    say "installing ${need_apt[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

# --- CPython 3.13 --------------------------------------------------------------------
source "$repo/scripts/lib/python313.sh"

if ! is_313 "$venv/bin/python"; then
    python313=$(find_python313) || {
        echo "No CPython 3.13 found. Install one (for example 'pyenv install 3.13') or point PYTHON at it." >&2
        exit 1
    }
    say "creating $venv from $python313"
    rm -rf "$venv"
    "$python313" -m venv "$venv"
fi

package_stamp="$venv/.valtren-package-stamp"
# VALTREN_WERROR=1 (as CI sets it) builds with compiler warnings as errors.
werror="${VALTREN_WERROR:-0}"
package_digest="$(digest pyproject.toml CMakeLists.txt src)-werror=$werror"
if [ "$(cat "$package_stamp" 2>/dev/null)" != "$package_digest" ]; then
    say "installing the package and the test tools into $venv"
    rm -f "$package_stamp"
    build_options=()
    [ "$werror" = 1 ] && build_options+=(-Ccmake.define.VALTREN_WERROR=ON)
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "${build_options[@]}" "$repo[test]"
    echo "$package_digest" > "$package_stamp"
fi

# Outside Windows, COM comes from our stand-in. A .pth line is appended to the END of
# sys.path, so a real pywin32 installed in the environment always wins.
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
case "$(uname -s)" in
    MINGW* | MSYS* | CYGWIN*) ;;
    *) echo "$repo/tests/standin/python" > "$site/valtren_standin_com.pth" ;;
esac

# --- the stand-in Tubrix installation --------------------------------------------------
standin_stamp="$standin/.valtren-standin-stamp"
standin_digest=$(digest tests/standin)
if [ "$(cat "$standin_stamp" 2>/dev/null)" != "$standin_digest" ]; then
    say "building the stand-in installation in $standin"
    bash "$repo/tests/standin/build.sh" "$standin" >/dev/null
    echo "$standin_digest" > "$standin_stamp"
fi
