#!/usr/bin/env bash
# Builds the stand-in host installation used by the tests on machines without
# the real application. Usage: tests/standin/build.sh [OUTDIR]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
repo="$(cd "$here/../.." && pwd -P)"
out="${1:-$repo/build/standin}"

for tool in mcs cc python3; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "tests/standin/build.sh: '$tool' not found (mcs comes with mono-devel, cc with gcc)" >&2
        exit 1
    fi
done

mkdir -p "$out"
out="$(cd "$out" && pwd -P)"

# Only the directories this script creates are wiped, so a mistyped OUTDIR
# cannot take anything else with it.
for d in Tubrix Settings Data Projects probe native; do
    rm -rf "${out:?}/$d"
done

ext="$out/Tubrix/Extensions"
mkdir -p "$ext" "$out/Tubrix/Solvers" "$out/Settings" "$out/Data" "$out/Projects" \
         "$out/probe/extensions" "$out/probe/root" "$out/native"

src="$here/src"
csc() {   # csc OUTPUT.dll SOURCE_DIR [mcs args...]
    local dll="$1" dir="$2"
    shift 2
    mcs -target:library -nologo -warnaserror -debug- -optimize+ -out:"$dll" "$@" "$dir"/*.cs
}

csc "$ext/StandIn.Control.dll"          "$src/Control"
csc "$ext/Valtren.SDK.dll"              "$src/SDK"            -r:"$ext/StandIn.Control.dll"
csc "$ext/Valtren.Tubrix.Core.dll"      "$src/Tubrix.Core"    -r:"$ext/StandIn.Control.dll" -r:"$ext/Valtren.SDK.dll"
csc "$ext/Valtren.Tubrix.Project.dll"   "$src/Tubrix.Project" -r:WindowsBase -r:"$ext/StandIn.Control.dll" -r:"$ext/Valtren.SDK.dll"
csc "$ext/Valtren.Helper.dll"           "$src/Helper"
csc "$ext/Valtren.Roruz.Core.dll"       "$src/Roruz.Core"     -r:"$ext/StandIn.Control.dll" -r:"$ext/Valtren.Tubrix.Core.dll"
csc "$ext/Valtren.Durvan.Core.dll"      "$src/Durvan.Core"    -r:"$ext/StandIn.Control.dll" -r:"$ext/Valtren.Tubrix.Core.dll"
csc "$out/probe/extensions/Valtren.Probe.dll" "$src/Probe"
csc "$out/probe/root/Valtren.Probe.dll"       "$src/Probe" -define:PROBE_ROOT

printf 'stand-in solver library; never executed\n' > "$ext/Valtren.Durvan.lib"
printf 'stand-in roruz solver; never executed\n'   > "$out/Tubrix/Solvers/roruz-solver"
printf 'stand-in durvan solver; never executed\n'  > "$out/Tubrix/Solvers/durvan-solver"
printf 'this is text, not an assembly\n'           > "$out/probe/not-an-assembly.dll"

cc -shared -fPIC -O2 -o "$out/native/libvaltren_probe.so" "$here/native/valtren_probe.c"

# json.dumps escapes whatever the output path contains.
python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]

def setting(name, value):
    return {"Name": name, "Value": value}

settings = {"Families": [
    {"Name": "RORUZ", "SubFamilies": [
        {"Name": "PATH", "Settings": [
            setting("WINDOWS SOLVER PATH 2025", os.path.join(out, "Tubrix", "Solvers", "roruz-solver"))]}]},
    {"Name": "DURVAN", "SubFamilies": [
        {"Name": "PATH", "Settings": [
            setting("SOLVER PATH", os.path.join(out, "Tubrix", "Solvers", "durvan-solver"))]},
        {"Name": "OUTPUT", "Settings": [
            setting("MAX FIELD LENGTH", "80"),
            setting("ROTATION UNITS", "Degrees"),
            setting("GENERATE RESTRAINTS INLINE", "1"),
            setting("GENERATE DLCS INLINE", "0"),
            setting("GENERATE INDI INLINE", "1")]}]},
    {"Name": "TUBRIX", "SubFamilies": [
        {"Name": "UNITS", "Settings": [setting("USE IMPERIAL NOTATION", "0")]}]},
]}
sources = {"CurrentDatasDirectory": os.path.join(out, "Data"),
           "CurrentProjectsDirectory": os.path.join(out, "Projects")}

for name, doc in (("Tubrix.settings", settings), ("DataSources.settings", sources)):
    with open(os.path.join(out, "Settings", name), "w", encoding="utf-8", newline="\n") as f:
        json.dump(doc, f, indent=2, ensure_ascii=False)
        f.write("\n")
PY

echo "stand-in built in $out"
