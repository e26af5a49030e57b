#!/usr/bin/env bash
# Sets up, builds and runs every test: the real CUDA build check, the C++ suites through CTest,
# the Python suites, then the C++ suites again under AddressSanitizer and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# ccache keys on paths relative to the clone, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
bash "$root/scripts/setup.sh" --test
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"
# The real CUDA build must keep compiling and linking with nvcc, GPU or not.
bash "$root/scripts/check_cuda_build.sh"
# ThreadSanitizer on the parallel suites (jobs, tasks, worker pool, the "parallel" engine), in a build
# directory of its own.
bash "$root/scripts/tsan_check.sh"
# The same build makes the Python module (and the tests' probe module) into <build>/python,
# with the interpreter that runs pytest (the project's environment, scripts/venv.sh); pytest imports them
# from there, not from an install.
# Link-time optimisation only slows the test build's links; installed wheels keep it.
bash "$root/scripts/build.sh" -DOSTREL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$py" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
build=${OSTREL_BUILD_DIR:-$root/build}
(cd "$build" && ctest --output-on-failure -j "${OSTREL_JOBS:-$(nproc)}")
if compgen -G "$root/tests/python/test_*.py" >/dev/null; then
  PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" "$py" -m pytest -q "$root/tests/python"
fi
# The C++ suites once more with AddressSanitizer (leaks included) and UBSan, every error fatal, and
# OSTREL_DCHECK on: a build of their own, without the Python module or link-time optimisation.
asan_build=${OSTREL_ASAN_BUILD_DIR:-$root/build-asan}
OSTREL_BUILD_DIR="$asan_build" bash "$root/scripts/build.sh" -DOSTREL_SANITIZE=ON -DOSTREL_BUILD_PYTHON=OFF \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
(cd "$asan_build" &&
  ASAN_OPTIONS=detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS} \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS} \
  ctest --output-on-failure -L cpp -j "${OSTREL_JOBS:-$(nproc)}")
