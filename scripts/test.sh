#!/usr/bin/env bash
# Sets up, builds and runs every test: the real CUDA build check, the C++ suites through CTest,
# then the Python suites.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
# The real CUDA build must keep compiling and linking with nvcc, GPU or not.
bash "$root/scripts/check_cuda_build.sh"
# ThreadSanitizer on the exec suites (jobs, tasks, worker pool), in a build directory of its own.
bash "$root/scripts/tsan_check.sh"
# The same build makes the Python module (and the tests' probe module) into <build>/python,
# with the interpreter that runs pytest; pytest imports them from there, not from an install.
py=$(command -v "${PYTHON:-python3}")
# Link-time optimisation only slows the test build's links; installed wheels keep it.
bash "$root/scripts/build.sh" -DOSTREL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$py" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
build=${OSTREL_BUILD_DIR:-$root/build}
(cd "$build" && ctest --output-on-failure -j "${OSTREL_JOBS:-$(nproc)}")
if compgen -G "$root/tests/python/test_*.py" >/dev/null; then
  PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" "$py" -m pytest -q "$root/tests/python"
fi
