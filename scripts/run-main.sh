#!/usr/bin/env bash
# Prepares the machine if needed, then drives the stand-in Tubrix installation end to end.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$repo/scripts/prepare.sh"
cd "$repo"
exec "$repo/.venv/bin/python" "$repo/examples/drive_tubrix.py" "$repo/build/standin/Tubrix" \
    --settings-dir "$repo/build/standin/Settings"
