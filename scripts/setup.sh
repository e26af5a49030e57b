#!/usr/bin/env bash
# Installs every build and test dependency. Safe to run again: it installs only what is missing.
set -euo pipefail

apt_pkgs=(g++ cmake ninja-build ccache libgtest-dev libbenchmark-dev libboost-context-dev)
missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY=${PYTHON:-python3}
py_reqs=("pybind11>=3" "numpy>=2" "pytest" "scikit-build-core>=0.10" "torch==2.13.0")
need=()
for r in "${py_reqs[@]}"; do
  "$PY" - "$r" <<'PYEOF' || need+=("$r")
import sys
from importlib.metadata import version, PackageNotFoundError
req = sys.argv[1]
for op in ("==", ">="):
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
if op == ">=":
    h = tuple(int(x) for x in have.split("+")[0].split(".")[:2] if x.isdigit())
    w = tuple(int(x) for x in want.split("."))
    if h < w:
        sys.exit(1)
PYEOF
done
if [ ${#need[@]} -gt 0 ]; then
  "$PY" -m pip install -q "${need[@]}"
fi
