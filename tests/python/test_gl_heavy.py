"""GLEngine's full-height keys on the default shape (256, 32, 32): matrix products, transpositions
and their keys at 0.6 to 1.2 GB each. Run with OSTREL_HEAVY_TESTS=1."""
import numpy as np
import pytest

from gl_setup import assert_bits, default, heavy

pytestmark = heavy


@pytest.fixture(scope="module")
def s():
    return default()


def test_matrix_products_on_the_default_shape(s):
    e = s.engine
    x, y = s.reals(41), s.reals(42)
    cx, cy = s.encrypt(x), s.encrypt(y)
    k = s.matrix_key
    assert k.level == e.max_level
    for result, expected in [(e.matrix_multiply(cx, cy, k), np.matmul(x, y)),
                             (e.matrix_multiply(cx, y, k), np.matmul(x, y)),
                             (e.matrix_multiply(y, cx, k), np.matmul(y, x))]:
        assert result.level == e.max_level - 1
        assert_bits(s.decrypt(result), expected, 15)
    z = s.complexes(43)
    assert_bits(s.decrypt(e.matrix_multiply(cx, z.astype(np.complex64), k)), np.matmul(x, z.astype(np.complex64)), 15)


def test_transpositions_on_the_default_shape(s):
    e = s.engine
    z = s.complexes(44)
    c = s.encrypt(z)
    assert_bits(s.decrypt(e.transpose(c, s.transposition_key)), np.swapaxes(z, 1, 2), 26)
    assert_bits(s.decrypt(e.conjugate_transpose(c, s.conjugate_transposition_key)), np.conj(np.swapaxes(z, 1, 2)), 26)


def test_rolls_on_the_default_shape(s):
    e = s.engine
    x = s.reals(45)
    c = s.encrypt(x)
    for axis, shift in ((0, 100), (1, -7), (2, 31)):
        assert_bits(s.decrypt(e.roll(c, s.rotation_key, shift, axis)), np.roll(x, shift, axis), 26)
