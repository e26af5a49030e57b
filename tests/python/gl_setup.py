"""GL engines with their keys, shared by the tests of a GL suite: built once per test module and
dropped when it ends (conftest.py), except the light engine of the run in "gpu" mode (release below).

The light engine has shape (256, 16, 16) (top level 1) and carries every key, the full-height ones
(matrix multiplication, transposition, conjugate transposition) included. The default-shape engine
(256, 32, 32), top level 6, carries only its light keys: its full-height keys take 0.6 to 1.2 GB and
are made by the suites that run with OSTREL_HEAVY_TESTS=1.
"""
import functools
import os

import numpy as np
import pytest

from ostrelfhe import GLEngine

LIGHT_SHAPE = (256, 16, 16)

heavy = pytest.mark.skipif(os.environ.get("OSTREL_HEAVY_TESTS") != "1", reason="needs OSTREL_HEAVY_TESTS=1")

# The mode of the light engine: "cpu", or "gpu" for the run of the light suites on the (emulated) device.
LIGHT_MODE = os.environ.get("OSTREL_GL_LIGHT_MODE", "cpu")


class GLSetup:
    def __init__(self, shape=None, mode="cpu"):
        self.engine = GLEngine(mode=mode) if shape is None else GLEngine(shape, mode)
        self.shape = self.engine.shape
        self.secret_key = self.engine.create_secret_key()

    @functools.cached_property
    def hadamard_key(self):
        return self.engine.create_hadamard_multiplication_key(self.secret_key)

    @functools.cached_property
    def matrix_key(self):
        return self.engine.create_matrix_multiplication_key(self.secret_key)

    @functools.cached_property
    def rotation_key(self):
        return self.engine.create_rotation_key(self.secret_key)

    @functools.cached_property
    def conjugation_key(self):
        return self.engine.create_conjugation_key(self.secret_key)

    @functools.cached_property
    def transposition_key(self):
        return self.engine.create_transposition_key(self.secret_key)

    @functools.cached_property
    def conjugate_transposition_key(self):
        return self.engine.create_conjugate_transposition_key(self.secret_key)

    def reals(self, seed, bound=1.0):
        return np.random.default_rng(seed).uniform(-bound, bound, self.shape)

    def complexes(self, seed, bound=0.7):
        rng = np.random.default_rng(seed)
        return rng.uniform(-bound, bound, self.shape) + 1j * rng.uniform(-bound, bound, self.shape)

    def encrypt(self, values, *level):
        return self.engine.encrypt(values, self.secret_key, *level)

    def decrypt(self, ciphertext):
        return self.engine.decrypt(ciphertext, self.secret_key)


@functools.lru_cache(maxsize=None)
def light():
    return GLSetup(LIGHT_SHAPE, LIGHT_MODE)


@functools.lru_cache(maxsize=None)
def default():
    return GLSetup()


def release():
    """Drops the engines and keys made so far; conftest.py calls it as each test module ends. The run of the
    light suites in "gpu" mode keeps its light engine from one suite to the next: there each of its keys
    takes seconds to make, and it is the only key set that run holds."""
    if LIGHT_MODE == "cpu":
        light.cache_clear()
    default.cache_clear()


def assert_bits(actual, expected, bits):
    """actual has expected's shape and lies within 2^-bits of it everywhere."""
    expected = np.asarray(expected)
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    error = np.max(np.abs(actual - expected), initial=0.0)
    assert error <= 2.0**-bits, f"{-np.log2(error):.1f} bits, {bits} wanted"
