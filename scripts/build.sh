#!/usr/bin/env bash
# Configures and builds the project into build/ (or $OSTREL_BUILD_DIR). Extra arguments go to CMake.
# $OSTREL_BUILD_TARGETS (space-separated) builds only those targets instead of everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OSTREL_BUILD_DIR:-$root/build}
jobs=${OSTREL_JOBS:-$(nproc)}
# ccache keys on paths relative to the clone, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
targets=()
if [ -n "${OSTREL_BUILD_TARGETS:-}" ]; then
  read -ra targets <<<"$OSTREL_BUILD_TARGETS"
  targets=(--target "${targets[@]}")
fi
cmake --build "$build" -j "$jobs" "${targets[@]}"
