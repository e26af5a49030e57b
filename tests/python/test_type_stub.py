"""The type stub written beside the module: complete, current, and usable by a type checker."""
import ast
import os
import pathlib
import shutil
import subprocess
import sys

import ostrelfhe

MODULE = pathlib.Path(ostrelfhe.__file__)
STUB = MODULE.with_name("ostrelfhe.pyi")
MAKE_STUB = pathlib.Path(__file__).resolve().parents[2] / "cmake" / "make_stub.py"


def stub_members():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return {node.name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
            for node in tree.body if isinstance(node, ast.ClassDef)}


def test_stub_lists_every_class_and_public_method():
    members = stub_members()
    classes = [name for name in vars(ostrelfhe) if isinstance(getattr(ostrelfhe, name), type)]
    assert sorted(members) == sorted(classes)
    for name in classes:
        cls = getattr(ostrelfhe, name)
        public = {attr for attr in vars(cls) if not attr.startswith("_")}
        public |= {"__len__"} & set(vars(cls))
        if name in ("Stream", "Engine", "GLEngine"):  # the only classes Python constructs
            public.add("__init__")
        assert public <= members[name], (name, public - members[name])


def test_stub_is_the_one_the_built_module_gives(tmp_path):
    # Generated again from the same module file, the stub must come out identical: the build
    # rewrote it when the module last changed.
    os.symlink(MODULE, tmp_path / MODULE.name)
    subprocess.run([sys.executable, str(MAKE_STUB), str(tmp_path)], check=True)
    assert (tmp_path / "ostrelfhe.pyi").read_text(encoding="utf-8") == STUB.read_text(encoding="utf-8")


GOOD_SCRIPT = '''
import numpy as np
import numpy.typing as npt
import ostrelfhe

engine = ostrelfhe.Engine()
secret_key = engine.create_secret_key()
public_key = engine.create_public_key(secret_key)
rotation_key = engine.create_rotation_key(secret_key)
ciphertext: ostrelfhe.Ciphertext = engine.encrypt(np.zeros(4), public_key)
engine.add(ciphertext, engine.encode([1.0, 2.0]), out=None)
rolled = engine.roll(ciphertext, rotation_key, 1)
values: npt.NDArray[np.float64] | npt.NDArray[np.complex128] = engine.decrypt(rolled, secret_key)
count: int = len(rolled) + rolled.level + engine.slot_count

gl = ostrelfhe.GLEngine((256, 16, 16))
gl_key = gl.create_secret_key()
block: ostrelfhe.GLCiphertext = gl.encrypt(np.ones(gl.shape), gl_key)
product = gl.matrix_multiply(block, block, gl.create_matrix_multiplication_key(gl_key))
shape: tuple[int, int, int] = gl.shape
block_values: npt.NDArray[np.float64] | npt.NDArray[np.complex128] = gl.decrypt(
    gl.roll(gl.multiply(product, 2), gl.create_rotation_key(gl_key), 1, 2), gl_key)
'''

BAD_SCRIPT = '''
import ostrelfhe

engine = ostrelfhe.Engine()
secret_key = engine.create_secret_key()
engine.rotate(secret_key, 1)
name: str = engine.slot_count
'''


def test_mypy_checks_a_user_script_against_the_stub(tmp_path):
    (tmp_path / "good.py").write_text(GOOD_SCRIPT)
    (tmp_path / "bad.py").write_text(BAD_SCRIPT)
    env = dict(os.environ, MYPYPATH=str(STUB.parent))
    run = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", os.devnull,
                          "--no-error-summary", "good.py", "bad.py"],
                         cwd=tmp_path, env=env, capture_output=True, text=True)
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[0:2] for line in errors] == [["bad.py", "6"], ["bad.py", "7"]], run.stdout + run.stderr
    assert '"rotate" of "Engine"' in errors[0] and "[call-overload]" in errors[0]
    assert "[assignment]" in errors[1]
