#!/usr/bin/env bash
# Compiles and links the real CUDA build with nvcc (sm_75 machine code + compute_75 PTX, static
# cudart) into its own build directory with the Python module, then runs the device layer's check
# program (on a machine without a GPU it reports the runtime's error and succeeds; on one with a GPU it
# checks a kernel) and an import check of the module.
# Fails if anything does not compile or link. Build dir: $OSTREL_CUDA_BUILD_DIR (default build-cuda).
# nvcc: $CUDACXX, else /usr/local/cuda, else the PATH, else PyPI's CUDA wheels in .cuda-tools/ (installed
# there by scripts/setup.sh --test). With --find-nvcc it only prints that path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# ccache keys on paths relative to the clone, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
build=${OSTREL_CUDA_BUILD_DIR:-$root/build-cuda}
jobs=${OSTREL_JOBS:-$(nproc)}

find_nvcc() {
  if [ -n "${CUDACXX:-}" ]; then
    [ -x "$CUDACXX" ] && echo "$CUDACXX"
    return
  fi
  if [ -x /usr/local/cuda/bin/nvcc ]; then
    echo /usr/local/cuda/bin/nvcc
  elif command -v nvcc >/dev/null; then
    command -v nvcc
  else
    for n in "$root"/.cuda-tools/nvidia/cu*/bin/nvcc; do
      [ -x "$n" ] && echo "$n" && return
    done
  fi
}

nvcc=$(find_nvcc || true)
if [ "${1:-}" = "--find-nvcc" ]; then
  [ -n "$nvcc" ] && echo "$nvcc"
  [ -n "$nvcc" ]
  exit
fi
if [ -z "$nvcc" ]; then
  # Said on the output the test command logs, never silently; a machine without nvcc can run every
  # other test.
  echo "check_cuda_build: SKIPPED, no nvcc found (set CUDACXX, or run scripts/setup.sh --test to install PyPI's)"
  exit 0
fi
export CUDACXX=$nvcc
# The toolkit's root (bin/, include/, lib/) for CMake's CUDAToolkit search: a wheel's tree has no lib64.
cuda_root=$(cd "$(dirname "$(readlink -f "$nvcc")")/.." && pwd)
toolkit=(-DCUDAToolkit_ROOT="$cuda_root")
# The wheels ship only the versioned shared runtime; CMake's search wants it although the build links the
# static one.
if [ ! -e "$cuda_root/lib/libcudart.so" ] && [ ! -e "$cuda_root/lib64/libcudart.so" ]; then
  for so in "$cuda_root"/lib/libcudart.so.*; do
    [ -e "$so" ] && toolkit+=(-DCUDA_CUDART="$so")
  done
fi
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"
# The project's cmake (PyPI's, which nvcc 13 needs) is a Python script: where no locale variable is set,
# Python would set LC_CTYPE for the compiles (PEP 538), and ccache keys on it, so every host source would
# miss what the optimised build compiled (as check_wheel.sh says too).
export PYTHONCOERCECLOCALE=0
# Only the device layer (src/ostrel/cuda: the .cu files with nvcc, the runtime calls against the real
# runtime) differs from the emulated build: every host source above it compiles as in the optimised build,
# with the same flags, so after that build (scripts/test.sh runs it first) the compiler cache has them
# and this build compiles little more than what only nvcc can check. The host side of the .cu files
# compiles unoptimised (nvcc's -O is the host compiler's; the device code keeps its optimisation).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSTREL_CUDA=ON -DOSTREL_BUILD_TESTS=OFF \
  -DOSTREL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$py" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DCMAKE_CUDA_FLAGS_RELEASE="-O0 -DNDEBUG" "${toolkit[@]}" >/dev/null
# Every .cu file of the library is in ostrel_cuda (cuda/ and cuda/kernels/); the check program links it.
cmake --build "$build" -j "$jobs" --target ostrel_cuda ostrel_cuda_check ostrelfhe
"$build/src/ostrel/ostrel_cuda_check"
# The real build's module imports without a GPU; there a Stream or a GPU engine fails with the runtime's
# own text, and the other modes work.
PYTHONPATH="$build/python" "$py" - <<'EOF'
import ostrelfhe

sizes = dict(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
for make in (ostrelfhe.Stream, lambda: ostrelfhe.Engine(mode="gpu", **sizes),
             lambda: ostrelfhe.Engine(mode="async gpu", **sizes)):
    try:
        make()
    except RuntimeError as error:
        assert str(error).startswith("CUDA Error: "), error
engine = ostrelfhe.Engine(**sizes)
secret_key = engine.create_secret_key()
ciphertext = engine.encrypt([0.5] * engine.slot_count, engine.create_public_key(secret_key))
assert abs(engine.decrypt(ciphertext, secret_key)[0] - 0.5) < 2.0**-20
print("check_cuda_build: the module imports; without a GPU, Stream and GPU engines report the CUDA error")
EOF
