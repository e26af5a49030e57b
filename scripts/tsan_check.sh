#!/usr/bin/env bash
# ThreadSanitizer build of the exec suites (jobs, tasks, worker pool, sampling): a build directory of its
# own (build-tsan, or $OSTREL_TSAN_BUILD_DIR), only the exec test binaries, run through CTest. Their rows
# are small, so this stays quick on two cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# ccache keys on paths relative to the clone, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
build=${OSTREL_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${OSTREL_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_PYTHON=OFF \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
targets=()
for src in "$root"/tests/cpp/exec/*_test.cpp; do
  name=$(basename "$src" .cpp)
  targets+=("test_exec_$name")
done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
# Some kernels map memory where ThreadSanitizer's shadow expects none unless address randomisation is off.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "${run[@]}" ctest --test-dir "$build" -R '^test_exec_' \
  --output-on-failure -j "$jobs"
