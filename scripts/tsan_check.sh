#!/usr/bin/env bash
# ThreadSanitizer build of the parallel suites: the exec suites (jobs, tasks, worker pool, sampling), the
# engine suites of tests/cpp/ckks (the "parallel" engine against "cpu") and the GL mode 2 suites (its
# scheduler and the GL mode table), in a build directory of its own
# (build-tsan, or $OSTREL_TSAN_BUILD_DIR), only those test binaries, run through CTest. Their rings are
# small, so this stays quick on two cores.
# With "build" it only builds them, with "run" it only runs them (scripts/test.sh runs them in the
# background while the next build compiles); without an argument it does both.
set -euo pipefail
step=${1:-all}
root=$(cd "$(dirname "$0")/.." && pwd)
# ccache keys on paths relative to the clone, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
build=${OSTREL_TSAN_BUILD_DIR:-$root/build-tsan}
jobs=${OSTREL_JOBS:-$(nproc)}
targets=()
for src in "$root"/tests/cpp/exec/*_test.cpp "$root"/tests/cpp/ckks/{mode_differential,parallel_engine}_test.cpp \
  "$root"/tests/cpp/gl/{job_scheduler_4d,gl_mode_differential}_test.cpp; do
  area=$(basename "$(dirname "$src")")
  targets+=("test_${area}_$(basename "$src" .cpp)")
done
if [ "$step" != run ]; then
  # Line tables (-g1) are all that the reports' stack traces need: full debug information costs a
  # quarter of the compile time.
  # The library compiles in batches (OSTREL_UNITY_BUILD): a fifth of the compile time. At -O1 the build
  # takes an eighth less time than at -O2, and the suites run as fast.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_PYTHON=OFF \
    -DOSTREL_UNITY_BUILD=ON -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
fi
[ "$step" != build ] || exit 0
# Some kernels map memory where ThreadSanitizer's shadow expects none unless address randomisation is off.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then run=(setarch "$(uname -m)" -R); fi
# The differential table at 3 threads (stages split unevenly over the workers) meets every staging path
# with several workers, on the single-party presets (few slots and every slot, flat and compact) and the
# multiparty one; each row takes two minutes here, so the presets made of the same primitives (compact
# at every slot, matrices, polynomials, bootstrap steps) and the other rows, the emulated device's among
# them, run in the other builds. The GL table runs its two small shapes here; (256, 16, 16) adds no
# staging path of its own.
export GTEST_FILTER=${GTEST_FILTER:--*_parallel1:*_parallel2:*_parallel8:*gpu*:*Gpu*:*p13_256x16x16*:*/compact13wide_*:*/matrix8_*:*/levels6_*:*/steps15_*}
export TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}"
pattern="^($(IFS='|'; echo "${targets[*]}"))"
"${run[@]}" ctest --test-dir "$build" -R "$pattern\$" --output-on-failure -j "$jobs"
# The shards of the CKKS table one at a time: its multiparty rows take several GB each under ThreadSanitizer.
# scripts/test.sh names in $OSTREL_HEAVY_LOCK the lock its other suites above 3 GB hold.
heavy=()
[ -z "${OSTREL_HEAVY_LOCK:-}" ] || heavy=(flock "$OSTREL_HEAVY_LOCK")
"${heavy[@]}" "${run[@]}" ctest --test-dir "$build" -R "${pattern}_shard[0-9]+\$" --output-on-failure -j 1
