"""Rotation, conjugation, transform forms and levels through Engine."""
import numpy as np
import pytest

from ckks_setup import SUM_BOUND, assert_close
from ostrelfhe import Ciphertext, LightPlainMatrix, LightPlaintext, PlainMatrix, Plaintext

RNG = np.random.default_rng(104)


@pytest.fixture
def x(s):
    return RNG.uniform(-1, 1, s.n)


@pytest.fixture
def a(s, x):
    return s.encrypt(x)


def test_rotations_follow_np_roll(s, x, a):
    e = s.engine
    p = e.encode(x)
    for delta in (-1, 1, 3, s.n - 1, s.n, 0):
        for call in (lambda: e.rotate(a, s.rotation_key, delta), lambda: e.roll(a, s.rotation_key, shift=delta)):
            rotated = call()
            assert isinstance(rotated, Ciphertext)
            assert_close(s.decrypt(rotated), np.roll(x, delta), SUM_BOUND)
        for call in (lambda: e.rotate(p, delta), lambda: e.roll(plaintext=p, shift=delta)):
            rotated = call()
            assert isinstance(rotated, Plaintext)
            assert_close(e.decode(rotated), np.roll(x, delta), SUM_BOUND)
    assert_close(s.decrypt(a), x, SUM_BOUND)
    assert_close(e.decode(p), x, SUM_BOUND)


def test_fixed_rotation_keys(s, x, a):
    e = s.engine
    keys = s.fixed_rotation_keys
    assert_close(s.decrypt(e.rotate(a, keys[3])), np.roll(x, 3), SUM_BOUND)
    for sequence in ([keys[3], keys[1], keys[3]], (keys[1],)):
        rotated = e.rotate_batch(a, sequence)
        assert isinstance(rotated, list) and len(rotated) == len(sequence)
        for ciphertext, key in zip(rotated, sequence):
            assert_close(s.decrypt(ciphertext), np.roll(x, key.delta), SUM_BOUND)
    assert_close(s.decrypt(a), x, SUM_BOUND)


def test_batches_with_a_rotation_key(s, x, a):
    e = s.engine
    deltas = [2, 0, -1, 5, 2]
    for rotated in (e.rotate_batch(a, s.rotation_key, deltas), e.rotate_batch(a, s.rotation_key, tuple(deltas)),
                    e.roll_many(a, s.rotation_key, shifts=deltas)):
        assert len(rotated) == len(deltas)
        for ciphertext, delta in zip(rotated, deltas):
            assert_close(s.decrypt(ciphertext), np.roll(x, delta), SUM_BOUND)


def test_rotation_errors(s, a):
    e = s.engine
    with pytest.raises(RuntimeError, match=r"^Batch Rotate Ciphertext With Fixed Rotation Keys: the input fixed "
                                           r"rotation key vector is empty\.$"):
        e.rotate_batch(a, [])
    with pytest.raises(RuntimeError, match=r"^Batch Rotate Ciphertext With Rotation Key: the input delta vector is "
                                           r"empty\.$"):
        e.rotate_batch(a, s.rotation_key, [])
    fixed = s.fixed_rotation_keys[1]
    refused = [
        lambda: e.rotate(a, fixed, 1),
        lambda: e.roll(a, fixed),
        lambda: e.roll_many(a, [fixed]),
        lambda: e.rotate(a, s.rotation_key, 2.0),
        lambda: e.rotate(None, 1),
        lambda: e.rotate_batch(a, [fixed, None]),
        lambda: e.rotate_batch(a, s.rotation_key, "12"),
        lambda: e.level_down(a, 2**31),
    ]
    for call in refused:
        with pytest.raises(TypeError):
            call()


def test_conjugation(s, x):
    e = s.engine
    z = x + 1j * RNG.uniform(-1, 1, s.n)
    c = s.encrypt(z)
    conjugated = e.conjugate(c, conjugation_key=s.conjugation_key)
    assert isinstance(conjugated, Ciphertext)
    assert_close(s.decrypt(conjugated), np.conj(z), SUM_BOUND)
    assert_close(s.decrypt(c), z, SUM_BOUND)
    assert_close(e.decode(e.conjugate(e.encode(z))), np.conj(z), SUM_BOUND)


def test_forms_and_levels(s, x, a):
    e = s.engine
    p = e.encode(x)
    # (call, the level of the result or None for the input's); every result keeps the values
    for call, level in [
        (lambda t: e.ntt(t), None),
        (lambda t: e.intt(e.ntt(t)), None),
        (lambda t: e.rescale(t), None),
        (lambda t: e.rescale(e.rescale(t)), None),
        (lambda t: e.level_down(t, 2), 2),
        (lambda t: e.level_down(t, 0), 0),
        (lambda t: e.clone(t), None),
    ]:
        for text, read in ((a, s.decrypt), (p, e.decode)):
            result = call(text)
            assert type(result) is type(text) and result is not text
            assert result.level == (text.level if level is None else level)
            assert_close(read(result), x, SUM_BOUND)
    assert_close(s.decrypt(e.negate(a)), -x, SUM_BOUND)
    assert_close(s.decrypt(a), x, SUM_BOUND)
    assert_close(e.decode(p), x, SUM_BOUND)

    light = e.encode_to_light_plaintext(x)
    lower = e.change_level(light, 1)
    assert isinstance(lower, LightPlaintext) and lower.level == 1
    assert_close(s.decrypt(e.add(e.level_down(a, 1), lower)), 2 * x, SUM_BOUND)

    with pytest.raises(RuntimeError, match=r"^Level Down Ciphertext: "):
        e.level_down(e.level_down(a, 1), 2)
    with pytest.raises(RuntimeError, match=r"^Level Down Plaintext: "):
        e.level_down(p, -1)


def test_matrix_level_methods(s, probe):
    # Matrices cannot be encoded from Python yet: the probe's matrices carry headers of no engine,
    # and one without diagonals passes every check.
    e = s.engine
    empty = e.level_down(probe.make_plain_matrix(level=3, places=[]), 1)
    assert isinstance(empty, PlainMatrix) and empty.level == 1
    light = e.change_level(light_plain_matrix=probe.make_light_plain_matrix(level=1, places=[]), level=2)
    assert isinstance(light, LightPlainMatrix) and light.level == 2
    with pytest.raises(RuntimeError, match=r"^Level Down Plain Matrix: the input plain matrix is not compatible "
                                           r"with this engine\.$"):
        e.level_down(probe.make_plain_matrix(level=3, places=[(0, 0)]), 1)
    with pytest.raises(RuntimeError, match=r"^Change Level Of Light Plain Matrix: the input light plain matrix is "
                                           r"not compatible with this engine\.$"):
        e.change_level(probe.make_light_plain_matrix(level=3, places=[(0, 0)]), 1)
    with pytest.raises(RuntimeError, match=r"^Level Down Plain Matrix: the level of the input plain matrix is "
                                           r"less than the target level\.$"):
        e.level_down(plain_matrix=probe.make_plain_matrix(level=1, places=[]), level=2)
    for call in (lambda: e.level_down(None, 1), lambda: e.change_level(light_plain_matrix=None, level=1)):
        with pytest.raises(TypeError):
            call()


def test_clone_is_independent(s, x, a):
    e = s.engine
    copy = e.clone(a)
    e.add(copy, copy, out=copy)
    assert_close(s.decrypt(copy), 2 * x, SUM_BOUND)
    assert_close(s.decrypt(a), x, SUM_BOUND)
