#!/usr/bin/env bash
# Compiles and links the real CUDA build with nvcc (sm_75 machine code + compute_75 PTX, static
# cudart) into its own build directory, then runs the device layer's check program: on a machine
# without a GPU it reports the runtime's error and succeeds; on one with a GPU it checks a kernel.
# Fails if anything does not compile or link. Build dir: $OSTREL_CUDA_BUILD_DIR (default build-cuda).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OSTREL_CUDA_BUILD_DIR:-$root/build-cuda}
jobs=${OSTREL_JOBS:-$(nproc)}
nvcc=${CUDACXX:-/usr/local/cuda/bin/nvcc}
if [ ! -x "$nvcc" ] && ! command -v nvcc >/dev/null; then
  echo "check_cuda_build: nvcc not found (set CUDACXX)" >&2
  exit 1
fi
[ -x "$nvcc" ] && export CUDACXX="$nvcc"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_CUDA=ON -DOSTREL_BUILD_TESTS=OFF >/dev/null
# Every .cu file of the library is in ostrel_cuda (cuda/ and cuda/kernels/); the check program links it.
cmake --build "$build" -j "$jobs" --target ostrel_cuda ostrel_cuda_check
"$build/src/ostrel/ostrel_cuda_check"
