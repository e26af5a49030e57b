"""GLEngine in "gpu" mode on the emulated device: construction, objects shared with "cpu" engines and other
devices, and the light GL suites run once more with the light engine in "gpu" mode."""
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import ostrelfhe
from ostrelfhe import GLEngine

from gl_setup import LIGHT_MODE, LIGHT_SHAPE, assert_bits, light

HERE = pathlib.Path(__file__).parent
LIGHT_SUITES = ["test_gl_codec.py", "test_gl_computation.py", "test_gl_engine.py", "test_gl_threads.py"]


@pytest.mark.parametrize("arguments", [dict(), dict(thread_count=64, device_id=1),
                                       dict(thread_count=128, cuda_grid_size_multiplier=4)])
def test_gpu_engines_compute_the_words_of_cpu(arguments):
    s = light()
    e = GLEngine(LIGHT_SHAPE, mode="gpu", **arguments)
    x = s.reals(31)
    c = s.encrypt(x)
    # Keys and texts of the light engine (host or device 0) move to this engine's device and back.
    product = e.hadamard_multiply(c, c, s.hadamard_key)
    want = s.engine.hadamard_multiply(c, c, s.hadamard_key)
    np.testing.assert_array_equal(s.decrypt(product), s.decrypt(want))
    assert_bits(e.decrypt(product, s.secret_key), x * x, 20)
    assert_bits(e.decode(s.engine.encode(x)), x, 30)


def test_keys_and_texts_made_on_the_device_decrypt_in_a_cpu_engine():
    gpu = GLEngine(LIGHT_SHAPE, mode="gpu", device_id=1)
    cpu = GLEngine(LIGHT_SHAPE)
    key = gpu.create_secret_key()
    x = np.random.default_rng(5).uniform(-1, 1, gpu.shape)
    c = gpu.encrypt(x, key)
    assert_bits(cpu.decrypt(c, key), x, 25)
    np.testing.assert_array_equal(cpu.decrypt(c, key), gpu.decrypt(c, key))


def test_a_device_id_without_a_device_is_refused_cleanly():
    with pytest.raises(RuntimeError, match="^CUDA Error: "):
        GLEngine(LIGHT_SHAPE, mode="gpu", device_id=7)


@pytest.mark.skipif(LIGHT_MODE != "cpu", reason="runs the light suites in gpu mode from the cpu run")
def test_light_suites_in_gpu_mode():
    # The child imports the module this run imported, wherever the path that found it pointed. It skips the
    # tests whose engines are "cpu" engines in either run (gl_setup.LIGHT_MODE).
    path = os.pathsep.join([str(pathlib.Path(ostrelfhe.__file__).parent), os.environ.get("PYTHONPATH", "")])
    env = dict(os.environ, OSTREL_GL_LIGHT_MODE="gpu", PYTHONPATH=path)
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          *[str(HERE / f) for f in LIGHT_SUITES]],
                         cwd=HERE, env=env, capture_output=True, text=True, timeout=1200)
    assert run.returncode == 0, run.stdout[-6000:] + run.stderr[-2000:]
