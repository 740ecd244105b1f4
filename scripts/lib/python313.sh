# Sourced by the scripts that make a virtual environment: finds a CPython 3.13, trying the
# interpreters given as arguments first, then $PYTHON, python3.13 on the PATH, pyenv's
# versions, /usr/local/bin and /usr/bin.

is_313() { [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }

find_python313() {
    local candidate
    for candidate in "$@" "${PYTHON:-}" "$(command -v python3.13 2>/dev/null || true)"; do
        if is_313 "$candidate"; then echo "$candidate"; return 0; fi
    done
    if command -v pyenv >/dev/null 2>&1; then
        local root version
        root=$(pyenv root)
        for version in $(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -V -r); do
            candidate="$root/versions/$version/bin/python3.13"
            if is_313 "$candidate"; then echo "$candidate"; return 0; fi
        done
    fi
    for candidate in /usr/local/bin/python3.13 /usr/bin/python3.13; do
        if is_313 "$candidate"; then echo "$candidate"; return 0; fi
    done
    return 1
}
