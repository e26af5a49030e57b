#!/usr/bin/env bash
# Installs what building the module needs (pip fetches its Python build requirements itself); with --test
# also what the tests and benchmarks need. Safe to run again: it installs only what is missing. Debian
# packages through apt (waiting for another apt to let go of its lock); Python packages with pip into the
# project's environment (scripts/venv.sh). With --test, and no CUDA toolkit on the machine, the CUDA
# compiler, headers and static runtime come from PyPI's wheels into a folder of their own, .cuda-tools/
# (scripts/check_cuda_build.sh finds them there), so that their pins never meet PyTorch's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
for_tests=0
for_fuzz=0
[ "${1:-}" = "--test" ] && for_tests=1
# --fuzz: only the Debian packages of the container fuzz build (tests/fuzz/build.sh): clang and libFuzzer.
[ "${1:-}" = "--fuzz" ] && for_fuzz=1

base_py=${PYTHON:-python3}
apt_pkgs=(g++ cmake ninja-build)
[ $for_tests = 1 ] && apt_pkgs+=(ccache libgtest-dev libbenchmark-dev)
# Debian's own interpreter needs its venv and header packages; other interpreters bring their own.
if [ -z "${VIRTUAL_ENV:-}" ] && [ ! -x "$root/.venv/bin/python" ] &&
  [ "$("$base_py" -c 'import sys; print(sys.prefix)' 2>/dev/null || echo /usr)" = /usr ]; then
  apt_pkgs+=(python3-venv python3-dev)
fi
[ $for_fuzz = 1 ] && apt_pkgs=(clang libclang-rt-dev)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  # Wait for another apt or dpkg (say an unattended upgrade) instead of failing at once.
  lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${lock[@]}" update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq "${missing[@]}" >/dev/null
fi
[ $for_fuzz = 1 ] && exit 0

# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"

# `pip install .` builds the module in an isolated environment of pip's own, from the build requirements
# in pyproject.toml, and brings numpy with it. The test command builds the module with CMake instead, so
# the project's environment needs pybind11 and pybind11-stubgen (whose stub step imports numpy) as well as
# the tests' own tools.
[ $for_tests = 1 ] || exit 0
py_reqs=("pybind11>=3" "numpy>=2" "pybind11-stubgen>=2.5" "pytest" "mypy" "torch==2.13.0")
need=()
for r in "${py_reqs[@]}"; do
  "$py" - "$r" <<'PYEOF' || need+=("$r")
import sys
from importlib.metadata import version, PackageNotFoundError
req = sys.argv[1]
for op in ("==", ">=", "~="):
    if op in req:
        name, want = req.split(op)
        break
else:
    name, want, op = req, None, None
try:
    have = version(name)
except PackageNotFoundError:
    sys.exit(1)
if op == "==" and have.split("+")[0] != want:
    sys.exit(1)
if op in (">=", "~="):
    h = tuple(int(x) for x in have.split("+")[0].split(".")[:2] if x.isdigit())
    w = tuple(int(x) for x in want.split(".")[:2])
    if h < w or (op == "~=" and h != w):
        sys.exit(1)
PYEOF
done

# CMake before 4 (Debian 12 has 3.25) does not know how to ask nvcc 13 for C++20; PyPI's cmake does.
cmake_major=$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9]*\).*/\1/p')
[ "${cmake_major:-0}" -ge 4 ] || need+=("cmake>=4,<5")
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing into $ostrel_venv: ${need[*]}"
  "$py" -m pip install -q "${need[@]}"
fi

# The CUDA build check needs nvcc: the machine's toolkit when there is one, PyPI's wheels otherwise. The
# wheels go into a folder of their own (pip's --target resolves them apart from what is installed), as
# PyTorch's CUDA build pins other releases of the same wheels.
cuda_tools=$root/.cuda-tools
nvcc=$(bash "$root/scripts/check_cuda_build.sh" --find-nvcc 2>/dev/null || true)
if [ -z "$nvcc" ] || [ "${nvcc#"$cuda_tools"/}" != "$nvcc" ]; then
  # One CUDA release for every part (nvcc's own dependency on nvvm would otherwise float to the newest,
  # whose PTX an older ptxas refuses); the 13.0 wheels' nvcc looks for its libraries where those wheels
  # do not put them.
  cuda_reqs=("nvidia-cuda-nvcc~=13.5.0" "nvidia-nvvm~=13.5.0" "nvidia-cuda-runtime~=13.5.0" "nvidia-cuda-crt~=13.5.0"
    "nvidia-cuda-cccl>=13.3")
  # The folder records the requirements it was installed from; other ones install it afresh.
  if [ "$(cat "$cuda_tools/requirements.txt" 2>/dev/null)" != "$(printf '%s\n' "${cuda_reqs[@]}")" ]; then
    echo "Installing into $cuda_tools: ${cuda_reqs[*]}"
    rm -rf "$cuda_tools"
    # Without them the CUDA build check says it is skipped; the rest of the tests need no nvcc.
    if "$py" -m pip install -q --target "$cuda_tools" "${cuda_reqs[@]}"; then
      printf '%s\n' "${cuda_reqs[@]}" >"$cuda_tools/requirements.txt"
    else
      rm -rf "$cuda_tools"
      echo "setup: PyPI's CUDA compiler could not be installed; the CUDA build check will be skipped" >&2
    fi
  fi
fi
