"""Every example in examples/ runs to the end with the module under test."""
import os
import pathlib
import subprocess
import sys

import pytest

import ostrelfhe

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples").glob("*.py"))


def test_the_examples_are_found():
    assert {path.name for path in EXAMPLES} >= {"quickstart.py", "levels_and_rescaling.py", "rotations.py",
                                               "multiparty.py", "gl_matrix_product.py", "small_model.py"}


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.stem)
def test_example_runs(example):
    module_dir = str(pathlib.Path(ostrelfhe.__file__).parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))
    run = subprocess.run([sys.executable, str(example)], env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
