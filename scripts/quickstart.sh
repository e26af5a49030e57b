#!/usr/bin/env bash
# Installs what the module needs, pip-installs the ostrelfhe module into the project's Python environment
# (an active virtual environment, else .venv/), and runs the quickstart example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"
# The build tools are already installed by setup.sh, so the build needs no isolated environment.
"$py" -m pip install -q --root-user-action=ignore --no-build-isolation "$root"
"$py" "$root/examples/quickstart.py"
