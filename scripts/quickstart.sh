#!/usr/bin/env bash
# Installs what building the module needs, pip-installs the ostrelfhe module into the project's Python
# environment (an active virtual environment, else .venv/), and runs the quickstart example.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"
# As a user would: pip builds the module in an isolated environment from pyproject.toml's build
# requirements and installs numpy beside it.
jobs=${OSTREL_JOBS:-$(nproc)}
echo "pip is building the ostrelfhe module from source ($jobs compile jobs): several minutes (about 7 on a stock"
echo "Debian 12 machine), with no output until it ends."
CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$py" -m pip install -q --root-user-action=ignore "$root"
"$py" "$root/examples/quickstart.py"
