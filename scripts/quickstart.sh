#!/usr/bin/env bash
# Sets everything up, builds, and runs the quickstart: the configuration examples for now.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build=${OSTREL_BUILD_DIR:-$root/build}
"$build/tests/cpp/test_params_ckks_config_test"
