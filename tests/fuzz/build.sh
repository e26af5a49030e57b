#!/usr/bin/env bash
# Builds the libFuzzer target of the container reader with clang (Debian's clang and
# libclang-rt-*-dev), AddressSanitizer and UBSan, into $OSTREL_FUZZ_DIR (default build-fuzz/).
# Not part of the normal build; run.sh builds and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${OSTREL_FUZZ_DIR:-$root/build-fuzz}
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$root/src")
mkdir -p "$out/obj"
# The data layer and what it stands on; the emulated device compiles its kernel sources as C++.
sources=()
for dir in kernels params cuda cuda/kernels cuda/emulated data data/serialization; do
  for f in "$root/src/ostrel/$dir"/*.cpp "$root/src/ostrel/$dir"/*.cu; do
    [ -e "$f" ] && sources+=("$f")
  done
done
objects=()
pids=()
for f in "${sources[@]}"; do
  rel=${f#"$root/src/ostrel/"}
  o="$out/obj/${rel//\//_}.o"
  objects+=("$o")
  # clang ignores GCC's target pragmas: the SIMD kernel files (chosen at run time) get their ISA here.
  isa=()
  case "$f" in
    *kernels_avx2.cpp) isa=(-mavx2) ;;
    *kernels_avx512.cpp) isa=(-mavx512f -mavx512dq) ;;
  esac
  "$cxx" "${flags[@]}" "${isa[@]}" -fsanitize=fuzzer-no-link -x c++ -c "$f" -o "$o" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done  # set -e stops at the first failed compile
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/tests/fuzz/container_fuzz.cpp" "${objects[@]}" -lpthread \
  -o "$out/container_fuzz"
echo "$out/container_fuzz"
