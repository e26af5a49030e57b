#!/usr/bin/env bash
# Builds the wheel as pip builds it for a user, in an isolated environment that holds only the build
# requirements of pyproject.toml, then checks that the wheel carries the module, its stub and nothing
# else, and that the module, installed with its dependencies into a fresh virtual environment, imports,
# encrypts and decrypts, and comes with a complete stub.
# Build dir: $OSTREL_WHEEL_BUILD_DIR (default build-wheel), beside build/ so that ccache serves the layers
# the test build compiled; link-time optimisation is off, as in the test build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# ccache keys on paths relative to the clone, so a fresh clone in another folder still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
build=${OSTREL_WHEEL_BUILD_DIR:-$root/build-wheel}
jobs=${OSTREL_JOBS:-$(nproc)}
# shellcheck source=scripts/venv.sh
source "$root/scripts/venv.sh"
# scikit-build-core would take the interpreter's own compiler name (g++, x86_64-linux-gnu-g++), and ccache
# keys on that name: the one CMake chose for the test build hits the cache.
export CXX=${CXX:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The machine's own cmake goes first on the PATH, so that this check fails where a user's build would.
# shellcheck source=scripts/machine_cmake.sh
source "$root/scripts/machine_cmake.sh"
if [ -n "$machine_cmake" ]; then
  mkdir "$work/bin"
  ln -s "$machine_cmake" "$work/bin/cmake"
  export PATH="$work/bin:$PATH"
  echo "check_wheel: building with $machine_cmake (CMake $machine_version; the minimum is $minimum)"
else
  echo "check_wheel: no CMake $minimum or newer outside $ostrel_venv; pip's build takes what it finds"
fi

# ccache keys on the locale variables too. Where none is set, Python sets LC_CTYPE for its children (PEP
# 538), so the compiles under pip would all miss what the test build compiled; without that coercion
# Python still reads and writes UTF-8 (its UTF-8 mode).
PYTHONCOERCECLOCALE=0 CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$py" -m pip wheel -q --no-deps -w "$work/dist" --config-settings=build-dir="$build" \
  --config-settings=cmake.define.CMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF "$root"
wheel=$(echo "$work"/dist/ostrelfhe-*.whl)
"$py" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --root-user-action=ignore "$wheel"
# From outside the tree, so that only the installed module can be imported.
cd "$work"
env -u PYTHONPATH "$work/venv/bin/python" - "$wheel" <<'EOF'
import ast
import pathlib
import sys
import zipfile

import numpy as np

import ostrelfhe

module = pathlib.Path(ostrelfhe.__file__)
assert module.parent.name == "site-packages", module
files = {name for name in zipfile.ZipFile(sys.argv[1]).namelist() if ".dist-info/" not in name}
expected = {module.name, "ostrelfhe.pyi", "ostrelfhe-stubs/__init__.pyi", "ostrelfhe-stubs/py.typed"}
assert files == expected, sorted(files ^ expected)

stub = module.with_name("ostrelfhe.pyi").read_text(encoding="utf-8")
assert stub == module.parent.joinpath("ostrelfhe-stubs", "__init__.pyi").read_text(encoding="utf-8")
declared = {node.name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
            for node in ast.parse(stub).body if isinstance(node, ast.ClassDef)}
classes = {name: cls for name, cls in vars(ostrelfhe).items() if isinstance(cls, type)}
assert declared.keys() == classes.keys(), sorted(declared.keys() ^ classes.keys())
for name, cls in classes.items():
    missing = {attr for attr in vars(cls) if not attr.startswith("_")} - declared[name]
    assert not missing, (name, missing)
# The array types resolved: without numpy in the build environment the stub step fails or drops them.
assert "numpy.typing.NDArray[numpy.float64]" in stub

engine = ostrelfhe.Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
secret_key = engine.create_secret_key()
values = np.linspace(-1.0, 1.0, engine.slot_count)
ciphertext = engine.encrypt(values, engine.create_public_key(secret_key))
assert np.max(np.abs(engine.decrypt(ciphertext, secret_key) - values)) < 2.0**-20
print(f"check_wheel: {pathlib.Path(sys.argv[1]).name} installs into a fresh environment, imports and computes")
EOF
