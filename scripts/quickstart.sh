#!/usr/bin/env bash
# Sets everything up, installs the ostrelfhe module with pip, and runs the quickstart example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
py=${PYTHON:-python3}
# The build tools are already installed by setup.sh, so the build needs no isolated environment.
"$py" -m pip install -q --root-user-action=ignore --no-build-isolation "$root"
"$py" "$root/examples/quickstart.py"
