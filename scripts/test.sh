#!/usr/bin/env bash
# Sets up, builds and runs every test: the real CUDA build check, the Python suites, the log N 16 C++
# suites and the whole mode table on an optimised build, the wheel check, the parallel suites under
# ThreadSanitizer, and every other C++ suite under AddressSanitizer and UBSan.
# The Python suites, the mode table and the log N 16 suites (4 to 6 GB each, one at a time) run on one
# core each in the background while the sanitizer builds and suites use the other cores; their logs come
# at the end. Each step prints the minutes since the start, to see where the time goes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# ccache keys on paths relative to the clone, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
jobs=${OSTREL_JOBS:-$(nproc)}
started=$(date +%s)
step_done() { echo "== $1: done at $(( ($(date +%s) - started) / 60 )) min =="; }
bash "$root/scripts/setup.sh" --test
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"
step_done "setup"

# The optimised build makes the Python module (and the tests' probe module) into <build>/python, with the
# interpreter that runs pytest (the project's environment, scripts/venv.sh); pytest imports them from
# there, not from an install. Of the C++ suites it builds the log N 16 ones, too slow sanitized, and the
# mode table, whose rows the sanitizer build runs only in part.
# Link-time optimisation only slows the test build's links; installed wheels keep it.
build=${OSTREL_BUILD_DIR:-$root/build}
OSTREL_BUILD_TARGETS="ostrelfhe ostrel_conversion_probe ostrel_ring16_suites ostrel_planted_bypass test_ckks_mode_differential_test" \
  bash "$root/scripts/build.sh" -DOSTREL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$py" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
(cd "$build" && ctest --output-on-failure -L layering)
step_done "the optimised build"
pytest_run() { PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" "$py" -m pytest -q -p no:cacheprovider "$root/tests/python" "$@"; }

# Work of one core each runs in the background, in process groups of their own, while the sanitizer
# builds and suites take the other cores; each log is printed when the job is waited for.
bg_names=() bg_pids=() bg_logs=()
background() {
  local log
  log=$(mktemp)
  set -m
  "$@" >"$log" 2>&1 &
  bg_pids+=("$!")
  set +m
  bg_names+=("$1") bg_logs+=("$log")
}
# Waits for background job $1 and prints its log; a failure sets the exit code of the whole run.
rc=0 bg_done=()
finish_background() {
  local bg_rc=0
  wait "${bg_pids[$1]}" || bg_rc=$?
  bg_done[$1]=1
  echo "== ${bg_names[$1]} (run in the background): exit code $bg_rc =="
  cat "${bg_logs[$1]}"
  [ "$bg_rc" -eq 0 ] || rc=$bg_rc
}
cleanup() {
  for pid in "${bg_pids[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
  rm -f "${bg_logs[@]}"
}
trap cleanup EXIT
# The log N 16 suites, C++ then Python, one key set at a time. Where other processes on the machine take
# log N 16 key sets too, $OSTREL_RING16_LOCK names a lock file to hold around them.
ring16_suites() {
  if [ -n "${OSTREL_RING16_LOCK:-}" ]; then
    exec 9>"$OSTREL_RING16_LOCK"
    flock 9
  fi
  ctest --test-dir "$build" --output-on-failure -L ring16 && pytest_run -m ring16
}
background ring16_suites
background pytest_run -m "not ring16"
mode_table() { ctest --test-dir "$build" --output-on-failure -R '^test_ckks_mode_differential_test_shard[0-9]+$'; }
background mode_table

# The real CUDA build must keep compiling and linking with nvcc, GPU or not. It comes after the
# optimised build, so that the background suites, the longest chain of the run, start early.
bash "$root/scripts/check_cuda_build.sh"
step_done "the CUDA build check"

# The route a user takes: the wheel pip builds from the tree with build isolation, installed into a fresh
# environment.
bash "$root/scripts/check_wheel.sh"
step_done "the wheel check"

# ThreadSanitizer on the parallel suites (jobs, tasks, worker pool, the "parallel" engine), in a build
# directory of its own. The suites spend much of their time in one process at a time, so they run in
# the background while the AddressSanitizer build below compiles; that build's suites wait for them.
# They do not wait for the log N 16 suites: with their table's lighter rows (scripts/tsan_check.sh) the
# whole run stays below 22 GB.
bash "$root/scripts/tsan_check.sh" build
step_done "the ThreadSanitizer build"
tsan_run() { bash "$root/scripts/tsan_check.sh" run; }
background tsan_run
tsan_index=$((${#bg_pids[@]} - 1))
# The C++ suites with AddressSanitizer (leaks included) and UBSan, every error fatal, and OSTREL_DCHECK on:
# a build of their own, without the Python module or link-time optimisation. The log N 16 suites (label
# ring16) stay out: they run above, and their steps run sanitized on small rings.
asan_build=${OSTREL_ASAN_BUILD_DIR:-$root/build-asan}
OSTREL_BUILD_DIR="$asan_build" bash "$root/scripts/build.sh" -DOSTREL_SANITIZE=ON -DOSTREL_BUILD_PYTHON=OFF \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
step_done "the AddressSanitizer build"
finish_background "$tsan_index"
step_done "the ThreadSanitizer suites"
(cd "$asan_build" &&
  ASAN_OPTIONS=detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS} \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS} \
  ctest --output-on-failure -L cpp -LE ring16 -j "$jobs")
step_done "the AddressSanitizer suites"

for i in "${!bg_pids[@]}"; do
  [ -n "${bg_done[$i]:-}" ] || finish_background "$i"
done
step_done "every test"
exit "$rc"
