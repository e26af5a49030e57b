#!/usr/bin/env bash
# Builds the libFuzzer target of the container readers with clang (Debian's clang and
# libclang-rt-*-dev), AddressSanitizer and UBSan, into $OSTREL_FUZZ_DIR (default build-fuzz/), with
# at most $OSTREL_JOBS (default 4) compilers at once. Not part of the normal build; run.sh builds
# and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${OSTREL_FUZZ_DIR:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++}
[ -n "${CXX_FUZZ:-}" ] || bash "$root/scripts/setup.sh" --fuzz
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$root/src")
mkdir -p "$out/obj"
jobs=${OSTREL_JOBS:-4}
launcher=$(command -v ccache || true)  # rebuilds after a fix compile only what changed
# The engine (a loaded object goes through one operation) and every layer below it; the emulated
# device compiles its kernel sources as C++.
sources=()
for dir in kernels params cuda cuda/kernels cuda/emulated data data/serialization exec ckks/core ckks/engine; do
  for f in "$root/src/ostrel/$dir"/*.cpp "$root/src/ostrel/$dir"/*.cu; do
    [ -e "$f" ] && sources+=("$f")
  done
done
objects=()
running=0
for f in "${sources[@]}"; do
  rel=${f#"$root/src/ostrel/"}
  o="$out/obj/${rel//\//_}.o"
  objects+=("$o")
  # clang ignores GCC's target pragmas: the SIMD kernel files (chosen at run time) get their ISA here.
  isa=()
  case "$f" in
    *_avx2.cpp) isa=(-mavx2) ;;
    *_avx512.cpp) isa=(-mavx512f -mavx512dq) ;;
    *_ifma.cpp) isa=(-mavx512f -mavx512dq -mavx512ifma) ;;
  esac
  if [ "$running" -ge "$jobs" ]; then
    wait -n  # set -e stops at the first failed compile
    running=$((running - 1))
  fi
  $launcher "$cxx" "${flags[@]}" "${isa[@]}" -fsanitize=fuzzer-no-link -x c++ -c "$f" -o "$o" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n
  running=$((running - 1))
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/tests/fuzz/container_fuzz.cpp" "${objects[@]}" -lpthread \
  -o "$out/container_fuzz"
echo "$out/container_fuzz"
