"""GLEngine keys, encoding, decoding, encryption and decryption, on the default shape (256, 32, 32)
with its light keys. Fresh encodings and encryptions of values in [-1, 1] keep about 29 bits there;
the suites check 26."""
import re

import numpy as np
import pytest

from gl_setup import LIGHT_MODE, default, light
from ostrelfhe import GLCiphertext, GLPlaintext

FRESH_BITS = 26
SLOTS = 262144


@pytest.fixture(scope="module")
def s():
    # The default-shape engine is a "cpu" engine in the run of the light suites in "gpu" mode too: that run
    # skips what it would only repeat.
    if LIGHT_MODE != "cpu":
        pytest.skip("the default-shape engine computes in \"cpu\" mode in either run")
    return default()


def error(operation, sentence):
    return "^" + re.escape(f"{operation}: {sentence}") + "$"


TOO_LONG = "the given input is too long to be processed."
ENGINE_LEVEL = "the target level cannot be reached with the current engine parameters."
KEY_LEVEL = "the target level cannot be reached with the provided keys."


def test_decoded_blocks_have_the_engine_shape_and_the_texts_kind(s):
    e = s.engine
    x = s.reals(1)
    p = e.encode(x)
    assert isinstance(p, GLPlaintext) and (len(p), p.level) == (1, 6)
    decoded = e.decode(p)
    assert decoded.dtype == np.float64 and decoded.flags.c_contiguous
    np.testing.assert_allclose(decoded, x, rtol=0, atol=2.0**-FRESH_BITS)
    # complex128 input decodes complex even when every imaginary part is zero
    real_complex = e.decode(e.encode(x.astype(np.complex128)))
    assert real_complex.dtype == np.complex128 and real_complex.shape == (256, 32, 32)
    assert np.max(np.abs(real_complex.imag)) < 2.0**-FRESH_BITS


def test_values_are_read_in_c_order_and_padded_with_zeros(s):
    e = s.engine
    hundred = np.linspace(-1, 1, 100)
    expected = np.concatenate([hundred, np.zeros(SLOTS - 100)]).reshape(e.shape)
    # At level 0: the values are read before any level plays a part, and a block there is a seventh of the top's.
    for values in (hundred, hundred.reshape(4, 25), hundred.reshape(2, 5, 10), list(hundred)):
        np.testing.assert_allclose(e.decode(e.encode(values, 0)), expected, rtol=0, atol=2.0**-FRESH_BITS)
    # an int64 array and a list of ints take the float64 form
    np.testing.assert_allclose(e.decode(e.encode(np.arange(3), 0)).ravel()[:4], [0, 1, 2, 0], atol=2.0**-FRESH_BITS)
    assert e.decode(e.encode([1, 2], 0)).dtype == np.float64
    assert np.max(np.abs(e.decode(e.encode(np.array([]), 0)))) < 2.0**-FRESH_BITS


@pytest.mark.parametrize("make", [
    lambda z: z.astype(np.complex64),
    lambda z: np.asfortranarray(z),
    lambda z: z.ravel()[::-1].reshape(z.shape),
    lambda z: np.stack([z, z], axis=-1)[..., 0],
    lambda z: list(z.ravel()),
    lambda z: [complex(v) if i else float(v.real) for i, v in enumerate(z.ravel()[:8])],
], ids=["complex64", "fortran", "reversed view", "strided view", "complex list", "mixed list"])
def test_complex_values_of_any_layout_keep_their_imaginary_parts(s, make):
    e = s.engine
    z = s.complexes(2)
    given = make(z)
    expected = np.zeros(SLOTS, complex)
    flat = np.asarray(given, dtype=np.complex128).ravel()
    expected[:flat.size] = flat
    expected = expected.reshape(e.shape)
    bits = 20 if np.asarray(given).dtype == np.complex64 else FRESH_BITS  # complex64 keeps 24 bits
    # At level 0, as in the test above: the layout is read before any level plays a part.
    for result in (e.decode(e.encode(given, 0)), s.decrypt(e.encrypt(given, s.secret_key, 0))):
        assert result.dtype == np.complex128
        np.testing.assert_allclose(result, expected, rtol=0, atol=2.0**-bits)
    assert np.max(np.abs(expected.imag)) > 0.1


@pytest.mark.parametrize("length", [SLOTS + 1, 3 * SLOTS])
def test_too_many_values(s, length):
    e = s.engine
    real, complex_ = np.zeros(length), np.zeros(length, np.complex128)
    with pytest.raises(RuntimeError, match=error("Encode Double Vector To Plaintext", TOO_LONG)):
        e.encode(real)
    with pytest.raises(RuntimeError, match=error("Encode Complex Double Vector To Plaintext", TOO_LONG)):
        e.encode(complex_, 3)
    with pytest.raises(RuntimeError, match=error("Encode Double Vector To Ciphertext With Secret Key", TOO_LONG)):
        e.encrypt(real, s.secret_key)
    with pytest.raises(RuntimeError,
                       match=error("Encode Complex Double Vector To Ciphertext With Secret Key", TOO_LONG)):
        e.encrypt(complex_, s.secret_key)


def test_a_count_beyond_32_bits_is_refused_by_its_length(s, tmp_path):
    # 2^31 values, and 2^32 + 1, in sparse files: never read, so they cost neither memory nor time.
    e = s.engine
    c = s.encrypt([1.0])
    for count, dtype in ((2**31, np.float64), (2**32 + 1, np.complex128)):
        path = tmp_path / f"{count}.bin"
        with open(path, "wb") as f:
            f.truncate(count * np.dtype(dtype).itemsize)
        values = np.memmap(path, dtype=dtype, mode="r", shape=(count,))
        kind = "Complex Double" if dtype == np.complex128 else "Double"
        with pytest.raises(RuntimeError, match=error(f"Encode {kind} Vector To Plaintext", TOO_LONG)):
            e.encode(values)
        with pytest.raises(RuntimeError, match=error(f"Add Ciphertext And {kind} Vector", TOO_LONG)):
            e.add(values, c)
        del values


def test_levels(s):
    e = s.engine
    x = np.ones(10)
    assert e.encode(x, 0).level == 0 and e.encode(x, 6).level == 6
    for level in (7, -1, 2**31 - 1):
        with pytest.raises(RuntimeError, match=error("Encode Double Vector To Plaintext", ENGINE_LEVEL)):
            e.encode(x, level)
    with pytest.raises(RuntimeError, match=error("Encode Complex Double Vector To Plaintext", ENGINE_LEVEL)):
        e.encode(x.astype(complex), 7)
    with pytest.raises(RuntimeError, match=error("Create Secret Key", ENGINE_LEVEL)):
        e.create_secret_key(7)
    with pytest.raises(TypeError):
        e.encode(x, 2**31)  # no 32-bit level
    with pytest.raises(TypeError):
        e.encode(x, 1.0)


def test_encrypt_and_decrypt(s):
    e = s.engine
    x = s.reals(3)
    c = e.encrypt(x, s.secret_key)
    assert isinstance(c, GLCiphertext) and (len(c), c.level, c.polynomial_count) == (1, 6, 2)
    decrypted = s.decrypt(c)
    assert decrypted.dtype == np.float64
    np.testing.assert_allclose(decrypted, x, rtol=0, atol=2.0**-FRESH_BITS)
    assert np.array_equal(e.decode(e.decrypt_to_plaintext(c, s.secret_key)), decrypted)
    from_plaintext = e.encrypt(e.encode(x, 2), s.secret_key)
    assert from_plaintext.level == 2
    np.testing.assert_allclose(s.decrypt(from_plaintext), x, rtol=0, atol=2.0**-FRESH_BITS)
    assert e.encrypt(x, s.secret_key, 4).level == 4
    z = s.complexes(4)
    cz = e.encrypt(z, s.secret_key, 5)
    assert e.decrypt_to_plaintext(cz, s.secret_key).level == 5
    np.testing.assert_allclose(e.decode(e.decrypt_to_plaintext(cz, s.secret_key)), z, rtol=0, atol=2.0**-FRESH_BITS)


def test_a_secret_key_below_the_top_level(s):
    e = s.engine
    sk3 = e.create_secret_key(3)
    assert sk3.level == 3
    with pytest.raises(RuntimeError, match=error("Create Conjugation Key", KEY_LEVEL)):
        e.create_conjugation_key(sk3)
    with pytest.raises(RuntimeError, match=error("Encode Double Vector To Ciphertext With Secret Key", KEY_LEVEL)):
        e.encrypt(np.zeros(10), sk3)
    with pytest.raises(RuntimeError,
                       match=error("Encode Complex Double Vector To Ciphertext With Secret Key", KEY_LEVEL)):
        e.encrypt(np.zeros(10, complex), sk3)
    assert e.create_rotation_key(sk3, 3).level == 3
    assert e.create_conjugation_key(sk3, 2).level == 2
    x = np.linspace(-1, 1, 10)
    c = e.encrypt(x, sk3, 3)
    np.testing.assert_allclose(e.decrypt(c, sk3).ravel()[:10], x, rtol=0, atol=2.0**-FRESH_BITS)


def test_keys_of_the_default_level(s):
    e = s.engine
    assert s.hadamard_key.level == s.conjugation_key.level == e.max_level
    assert e.create_hadamard_multiplication_key(s.secret_key, 1).level == 1


@pytest.mark.parametrize("call", [
    lambda e, s, x: e.create_conjugation_key(None),
    lambda e, s, x: e.create_rotation_key(None, 1),
    lambda e, s, x: e.encrypt(x, None),
    lambda e, s, x: e.encrypt(None, s.secret_key),
    lambda e, s, x: e.encode(None),
    lambda e, s, x: e.decode(None),
    lambda e, s, x: e.decrypt(None, s.secret_key),
    lambda e, s, x: e.decrypt(e.encrypt(x, s.secret_key), None),
    lambda e, s, x: e.decrypt_to_plaintext(None, s.secret_key),
    lambda e, s, x: e.encrypt(e.encrypt(x, s.secret_key), s.secret_key),
    lambda e, s, x: e.decode(e.encrypt(x, s.secret_key)),
    lambda e, s, x: e.create_conjugation_key(s.hadamard_key),
    lambda e, s, x: e.encode("text"),
])
def test_arguments_of_the_wrong_kind(s, call):
    with pytest.raises(TypeError):
        call(s.engine, s, np.ones(4))


def test_values_that_are_not_finite(s):
    with pytest.raises(RuntimeError, match=error("Encode Double Vector To Plaintext",
                                                 "the given input contains a value that is not finite.")):
        s.engine.encode([1.0, np.nan])


def test_keys_and_texts_of_another_engine():
    s, other = default(), light()
    with pytest.raises(RuntimeError, match=r"^Decode Plaintext To Double Vector: the input .* is not compatible"):
        s.engine.decode(other.engine.encode([1.0]))
    with pytest.raises(RuntimeError, match=r"^Encode Double Vector To Ciphertext With Secret Key: .*not compatible"):
        s.engine.encrypt([1.0], other.secret_key)


def test_polynomial_evaluation(s):
    e = s.engine
    x = s.reals(5)
    # Level 3 leaves the cubic exactly the levels it takes, at half the cost of the top level's products.
    c = s.encrypt(x, 3)
    for coefficients in (np.array([0.5, 1.0, 0.25]), [0, -1.0, 0.0, 0.5], (0.25, 2)):
        expected = np.polynomial.polynomial.polyval(x, coefficients)
        result = e.evaluate_polynomial(c, coefficients, s.hadamard_key)
        np.testing.assert_allclose(s.decrypt(result), expected, rtol=0, atol=2.0**-18)
    # Too few coefficients are the engine's to refuse; a 0-d array is one coefficient.
    for short in (np.array([]), np.array(0.5), 0.5):
        with pytest.raises(RuntimeError, match=error("Evaluate Polynomial With Ciphertext",
                                                     "the input coefficient is too short.")):
            e.evaluate_polynomial(c, short, s.hadamard_key)
    with pytest.raises(TypeError):  # complex coefficients: no form takes them
        e.evaluate_polynomial(c, np.array([0.5, 1j]), s.hadamard_key)
    with pytest.raises(TypeError):
        e.evaluate_polynomial(c, [0.5, 1.0], None)
