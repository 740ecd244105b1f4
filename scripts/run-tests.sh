#!/usr/bin/env bash
# Prepares the machine if needed, then runs the test suite through the real .NET bridge.
# Extra arguments go to pytest.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$repo/scripts/prepare.sh"
cd "$repo"
exec "$repo/.venv/bin/python" -m pytest "$@"
