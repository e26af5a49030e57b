#!/usr/bin/env bash
# Sets up, builds and runs every test: the Python suites, the log N 16 C++ suites and the mode table on an
# optimised build, the parallel suites under ThreadSanitizer, the real CUDA build check, the wheel check,
# and every other C++ suite under AddressSanitizer and UBSan (with a part of the mode table's rows).
# It plans by cores and by memory: the builds run as many jobs as the cores allow and the memory holds,
# the sanitizer suites as many as the memory holds, up to two a core (at most 12 GB in all, less where
# less is available), and the suites that take more than 3 GB (the log N 16 suites, the Python suites,
# the ThreadSanitizer table) run one at a time, in the background on one core each while the builds take
# the others; their logs come at the end.
# Each step prints the minutes since the start, and the run ends with its peak memory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# ccache keys on paths relative to the clone, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
started=$(date +%s)
minutes() { echo $(( ($(date +%s) - started) / 60 )); }
step_done() { echo "== $1: done at $(minutes) min =="; }

# The plan. Memory in MB: at most 12 GB for the whole run, and 1 GB left to the rest of the machine. One
# suite above 3 GB (6 GB at most) and the lighter background suites (3 GB: a shard of the mode table takes
# 2.2, the ThreadSanitizer suites one at a time the rest) run beside the jobs, which take up to 768 MB
# each (a sanitized compile or suite).
cores=$(nproc)
mem_total=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo)
mem_available=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
budget=$((mem_available - 1024))
[ "$budget" -le 12288 ] || budget=12288
heavy_mb=6144 background_mb=3072 job_mb=768
memory_jobs=$(((budget - heavy_mb - background_mb) / job_mb))
[ "$memory_jobs" -ge 1 ] || memory_jobs=1
jobs=$memory_jobs
[ "$jobs" -le "$cores" ] || jobs=$cores
# The sanitized suites run as many at once as the memory holds, up to two a core: CTest counts a shard of
# the mode table as two jobs (for its memory), and with jobs capped at two cores each shard ran alone,
# mostly on one thread, while the other core waited (8 of their 15 minutes on two cores).
suite_jobs=$memory_jobs
[ "$suite_jobs" -le $((2 * cores)) ] || suite_jobs=$((2 * cores))
if [ -n "${OSTREL_JOBS:-}" ]; then jobs=$OSTREL_JOBS suite_jobs=$OSTREL_JOBS; fi
export OSTREL_JOBS=$jobs
echo "== plan: $cores cores, $mem_available of $mem_total MB available: $jobs jobs ($suite_jobs for the sanitized suites), one suite above 3 GB at a time =="
if [ "$budget" -lt $((heavy_mb + background_mb + job_mb)) ]; then
  echo "test.sh: only $mem_available MB available; the log N 16 suites alone take up to 6 GB" >&2
fi

# The memory sampler: every 15 s the sum of the resident sizes of this run's processes, into a file that
# the end of the run summarises (its peak, and the peak of every 5 minutes).
samples=$(mktemp)
sample_memory() {
  while sleep 15; do
    ps -e -o pid=,ppid=,rss= | awk -v top="$$" -v minute="$(minutes)" '
      { parent[$1] = $2; rss[$1] = $3 }
      END {
        mine[top] = 1
        do {
          grew = 0
          for (p in parent) if (!(p in mine) && (parent[p] in mine)) { mine[p] = 1; grew = 1 }
        } while (grew)
        for (p in mine) total += rss[p]
        print minute, int(total / 1024)
      }' >>"$samples"
  done
}
memory_summary() {
  awk '
    { slot = int($1 / 5) * 5; last = slot; if ($2 > most[slot]) most[slot] = $2; if ($2 > peak) { peak = $2; at = $1 } }
    END {
      if (!NR) exit
      line = ""
      for (s = 0; s <= last; s += 5) if (s in most) line = line sprintf("%s %d-%d: %.1f", line ? "," : "", s, s + 5, most[s] / 1024)
      printf "== memory (sum over the run'\''s processes, every 15 s): peak %.1f GB at %d min; GB by 5 minutes:%s ==\n", peak / 1024, at, line
    }' "$samples"
}

# Work run in the background, in process groups of their own; each log is printed when the job is waited
# for.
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
  echo "== ${bg_names[$1]} (run in the background): exit code $bg_rc, done at $(minutes) min =="
  cat "${bg_logs[$1]}"
  [ "$bg_rc" -eq 0 ] || rc=$bg_rc
}
sampler_pid=
cleanup() {
  for pid in "${bg_pids[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
  [ -z "$sampler_pid" ] || kill "$sampler_pid" 2>/dev/null || true
  rm -rf "${bg_logs[@]}" "$samples" "$samples.lock" "$samples.bin"
}
trap cleanup EXIT
sample_memory &
sampler_pid=$!

bash "$root/scripts/setup.sh" --test
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"
step_done "setup"

# The suites above 3 GB hold this lock while they run, so that only one of them runs at a time. Where
# other processes on the machine take log N 16 key sets too, $OSTREL_RING16_LOCK names a lock file they
# share.
export OSTREL_HEAVY_LOCK=${OSTREL_RING16_LOCK:-$samples.lock}
heavy() { (exec 9>"$OSTREL_HEAVY_LOCK" && flock 9 && "$@"); }

# The optimised build makes the Python module (and the tests' probe module) into <build>/python, with the
# interpreter that runs pytest (the project's environment, scripts/venv.sh); pytest imports them from
# there, not from an install. Of the C++ suites it builds the log N 16 ones, too slow sanitized, the
# mode table and the worker pool's. Of the mode table it runs the rows the sanitizer build leaves out.
# Link-time optimisation only slows the test build's links; installed wheels keep it.
# It configures with the cmake the wheel check builds with (the machine's own, scripts/machine_cmake.sh):
# CMake versions order the compiler's flags differently, and the compiler cache keys on that order, so
# the wheel check's compiles hit the cache this build fills.
build=${OSTREL_BUILD_DIR:-$root/build}
# shellcheck source=scripts/machine_cmake.sh
source "$root/scripts/machine_cmake.sh"
build_path=$PATH
if [ -n "$machine_cmake" ]; then
  mkdir -p "$samples.bin"
  ln -sf "$machine_cmake" "$samples.bin/cmake"
  build_path=$samples.bin:$PATH
fi
PATH=$build_path OSTREL_BUILD_TARGETS="ostrelfhe ostrel_conversion_probe ostrel_ring16_suites ostrel_planted_bypass test_ckks_mode_differential_test test_exec_worker_pool_test" \
  bash "$root/scripts/build.sh" -DOSTREL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$py" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DOSTREL_TABLE_LEAVES_SANITIZED_ROWS=ON
# The worker pool's fork test runs here too: the sanitizers' runtimes are not fork-safe and skip it.
(cd "$build" && ctest --output-on-failure -L layering && ctest --output-on-failure -R '^test_exec_worker_pool_test$')
step_done "the optimised build"
pytest_run() { PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" "$py" -m pytest -q -p no:cacheprovider "$root/tests/python" "$@"; }

# The suites of the optimised build, the longest chain of the run, start first: the log N 16 suites (C++
# then Python, one key set at a time) and the Python suites, each above 3 GB, and the mode table.
big_suites() {
  heavy ctest --test-dir "$build" --output-on-failure -L ring16
  heavy pytest_run -m "not ring16"
  heavy pytest_run -m ring16
}
background big_suites
mode_table() { ctest --test-dir "$build" --output-on-failure -R '^test_ckks_mode_differential_test_shard[0-9]+$'; }
background mode_table
# Those suites are the longest serial chains of the run: the builds and checks below yield the cores to
# them (nice), so that they never stretch out to run alone on one core at the end while the others idle
# (on 2 cores the log N 16 Python suites ran on alone for 9 minutes and more after the sanitized suites had
# ended). The builds fill whatever those chains leave; on many cores nothing waits at all.
yielding() { nice -n 10 "$@"; }

# ThreadSanitizer on the parallel suites (jobs, tasks, worker pool, the "parallel" engine), in a build
# directory of its own; its suites, the next longest chain, run in the background (their table's shards
# under the lock above) while the other builds compile, one process at a time.
yielding bash "$root/scripts/tsan_check.sh" build
step_done "the ThreadSanitizer build"
tsan_run() { OSTREL_JOBS=1 bash "$root/scripts/tsan_check.sh" run; }
background tsan_run

# The real CUDA build must keep compiling and linking with nvcc, GPU or not.
yielding bash "$root/scripts/check_cuda_build.sh"
step_done "the CUDA build check"

# The route a user takes: the wheel pip builds from the tree with build isolation, installed into a fresh
# environment.
yielding bash "$root/scripts/check_wheel.sh"
step_done "the wheel check"

# The C++ suites with AddressSanitizer (leaks included) and UBSan, every error fatal, and OSTREL_DCHECK on:
# a build of their own, without the Python module or link-time optimisation. The log N 16 suites (label
# ring16) stay out: they run above, and their steps run sanitized on small rings. The library compiles in
# batches (OSTREL_UNITY_BUILD), in a third of the time; the optimised build above compiles each source
# alone, so a source that leans on another's includes still fails there.
asan_build=${OSTREL_ASAN_BUILD_DIR:-$root/build-asan}
OSTREL_BUILD_DIR="$asan_build" yielding bash "$root/scripts/build.sh" -DOSTREL_SANITIZE=ON -DOSTREL_BUILD_PYTHON=OFF \
  -DOSTREL_UNITY_BUILD=ON -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF
step_done "the AddressSanitizer build"
(cd "$asan_build" &&
  ASAN_OPTIONS=detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS} \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS} \
  yielding ctest --output-on-failure -L cpp -LE ring16 -j "$suite_jobs") || rc=$?
step_done "the AddressSanitizer suites"

for i in "${!bg_pids[@]}"; do
  [ -n "${bg_done[$i]:-}" ] || finish_background "$i"
done
step_done "every test"
memory_summary
exit "$rc"
