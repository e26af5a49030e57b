"""GLEngine computations against numpy on the decrypted inputs, on the light shape (256, 16, 16) with
every key (top level 1). Sums and permutations keep about 30 bits there, products about 23; the
suites check 26 and 18 (matrix products 15)."""
import re

import numpy as np
import pytest

from gl_setup import assert_bits, light

SUM_BITS = 26
PRODUCT_BITS = 18
MATRIX_BITS = 15


@pytest.fixture(scope="module")
def s():
    return light()


@pytest.fixture(scope="module")
def texts(s):
    """x and y with their ciphertexts, and a plaintext of y."""
    x, y = s.reals(11), s.reals(12)
    return x, y, s.encrypt(x), s.encrypt(y), s.engine.encode(y)


def error(operation, sentence):
    return "^" + re.escape(f"{operation}: {sentence}") + "$"


def test_sums_and_differences_in_every_order(s, texts):
    e = s.engine
    x, y, cx, cy, py = texts
    cases = [
        (e.add(cx, cy), x + y), (e.add(cx, py), x + y), (e.add(py, cx), x + y),
        (e.add(cx, y), x + y), (e.add(y, cx), x + y), (e.add(cx, list(y.ravel())), x + y),
        (e.subtract(cx, cy), x - y), (e.subtract(cx, py), x - y), (e.subtract(py, cx), y - x),
        (e.subtract(cx, y), x - y), (e.subtract(y, cx), y - x),
    ]
    for result, expected in cases:
        assert result.level == e.max_level
        assert_bits(s.decrypt(result), expected, SUM_BITS)
    # a short array is padded with zeros
    short = np.arange(5.0) / 8
    expected = x.copy()
    expected.ravel()[:5] -= short
    assert_bits(s.decrypt(e.subtract(cx, short)), expected, SUM_BITS)


def test_an_oversized_array_names_the_operation_it_reaches(s, texts):
    e = s.engine
    cx = texts[2]
    big, big_complex = np.zeros(e.slot_count + 1), np.zeros(e.slot_count + 1, complex)
    too_long = "the given input is too long to be processed."
    cases = [
        (lambda: e.add(cx, big), "Add Ciphertext And Double Vector"),
        (lambda: e.add(big, cx), "Add Ciphertext And Double Vector"),
        (lambda: e.add(big_complex, cx), "Add Ciphertext And Complex Double Vector"),
        (lambda: e.subtract(cx, big), "Subtract Ciphertext By Double Vector"),
        (lambda: e.subtract(big, cx), "Subtract Double Vector By Ciphertext"),
        (lambda: e.subtract(big_complex, cx), "Subtract Complex Double Vector By Ciphertext"),
        (lambda: e.hadamard_multiply(big, cx), "Hadamard Multiply Ciphertext And Double Vector"),
        (lambda: e.matrix_multiply(big, cx, s.matrix_key), "Matrix Multiply Double Vector And Ciphertext"),
        (lambda: e.matrix_multiply(cx, big_complex, s.matrix_key),
         "Matrix Multiply Ciphertext And Complex Double Vector"),
    ]
    for call, operation in cases:
        with pytest.raises(RuntimeError, match=error(operation, too_long)):
            call()


# Values whose encoding would wrap modulo the basis of the level they go to (1e300 came back as about
# 10^78): (id, call(engine, setup, ciphertext, value), operation name).
TOO_LARGE = [
    ("encode", lambda e, s, c, v: e.encode(np.full(e.shape, v)), "Encode Double Vector To Plaintext"),
    ("encode at level 0", lambda e, s, c, v: e.encode([v / 1e293], 0), "Encode Double Vector To Plaintext"),
    ("encode complex", lambda e, s, c, v: e.encode([0, 1j * v]), "Encode Complex Double Vector To Plaintext"),
    ("encrypt", lambda e, s, c, v: e.encrypt([1, v], s.secret_key),
     "Encode Double Vector To Ciphertext With Secret Key"),
    ("ct+array", lambda e, s, c, v: e.add(c, [v]), "Add Ciphertext And Double Vector"),
    ("array+ct", lambda e, s, c, v: e.add([-v], c), "Add Ciphertext And Double Vector"),
    ("array-ct", lambda e, s, c, v: e.subtract([v + 0j], c), "Subtract Complex Double Vector By Ciphertext"),
    ("ct-array", lambda e, s, c, v: e.subtract(c, [v]), "Subtract Ciphertext By Double Vector"),
    ("hadamard", lambda e, s, c, v: e.hadamard_multiply(c, [v]), "Hadamard Multiply Ciphertext And Double Vector"),
    ("hadamard complex", lambda e, s, c, v: e.hadamard_multiply([v * 1j], c),
     "Hadamard Multiply Ciphertext And Complex Double Vector"),
    ("matrix product", lambda e, s, c, v: e.matrix_multiply([v], c, s.matrix_key),
     "Matrix Multiply Double Vector And Ciphertext"),
    ("ct*scalar", lambda e, s, c, v: e.multiply(c, v), "Multiply Ciphertext And Double Scalar"),
    ("scalar*ct", lambda e, s, c, v: e.multiply(-v, c), "Multiply Double Scalar And Ciphertext"),
]


@pytest.mark.parametrize("call, operation", [case[1:] for case in TOO_LARGE], ids=[case[0] for case in TOO_LARGE])
def test_values_too_large_for_their_level(s, texts, call, operation):
    x, cx = texts[0], texts[2]
    with pytest.raises(RuntimeError, match=error(operation, "the given input contains a value that is too large to "
                                                            "be encoded at this level.")):
        call(s.engine, s, cx, 1e300)
    assert_bits(s.decrypt(cx), x, SUM_BITS)


def test_the_largest_values_a_level_takes_come_back(s):
    """Just below the refusal values return: the scale of level 0 leaves room for about 2^19, of level 1 for 2^59."""
    e = s.engine
    for level in range(e.max_level + 1):
        top = next(2.0**b for b in range(100) if not accepts(lambda: e.encode([2.0**(b + 1)], level)))
        assert 2**18 <= top
        x = np.random.default_rng(level).uniform(-top, top, e.shape)
        assert_bits(e.decode(e.encode(x, level)) / top, x / top, SUM_BITS)
        assert_bits(s.decrypt(s.encrypt(x, level)) / top, x / top, SUM_BITS)


def accepts(call):
    try:
        call()
        return True
    except RuntimeError:
        return False


def test_scalar_products(s, texts):
    e = s.engine
    x, cx = texts[0], texts[2]
    for result in (e.multiply(cx, 2), e.multiply(2, cx), e.multiply(cx, np.int64(2))):
        assert result.level == e.max_level  # the integer form keeps the level
        assert_bits(s.decrypt(result), 2 * x, SUM_BITS - 1)
    assert_bits(s.decrypt(e.multiply(-3, cx)), -3 * x, SUM_BITS - 2)
    for result in (e.multiply(cx, 2.0), e.multiply(0.5, cx), e.multiply(cx, np.float64(0.5))):
        assert result.level == e.max_level - 1  # the double form drops one
    half = e.multiply(cx, 0.5)
    assert_bits(s.decrypt(half), 0.5 * x, PRODUCT_BITS)
    assert_bits(s.decrypt(e.multiply(cx, np.float32(0.25))), 0.25 * x, PRODUCT_BITS)
    with pytest.raises(RuntimeError, match=error("Multiply Ciphertext And Double Scalar",
                                                 "the input ciphertext should have a positive level.")):
        e.multiply(half, 2.0)
    with pytest.raises(RuntimeError, match=error("Multiply Double Scalar And Ciphertext",
                                                 "the input ciphertext should have a positive level.")):
        e.multiply(2.0, half)
    assert e.multiply(half, 3).level == 0
    with pytest.raises(TypeError):
        e.multiply(cx, None)
    with pytest.raises(TypeError):
        e.multiply(cx, 1j)


def test_hadamard_products(s, texts):
    e = s.engine
    x, y, cx, cy, py = texts
    results = [e.hadamard_multiply(cx, cy, s.hadamard_key), e.hadamard_multiply(cx, py),
               e.hadamard_multiply(py, cx), e.hadamard_multiply(cx, y), e.hadamard_multiply(y, cx)]
    for result in results:
        assert result.level == e.max_level - 1
        assert_bits(s.decrypt(result), x * y, PRODUCT_BITS)
    # the two array orders are the same operation on the same operands: the same words
    assert np.array_equal(s.decrypt(results[3]), s.decrypt(results[4]))
    with pytest.raises(RuntimeError, match=r"^Hadamard Multiply Ciphertexts Then Relinearize: .*positive level"):
        e.hadamard_multiply(results[0], results[0], s.hadamard_key)


def test_matrix_products_follow_numpy_matmul(s, texts):
    e = s.engine
    x, y, cx, cy, py = texts
    k = s.matrix_key
    for result, expected in [
        (e.matrix_multiply(cx, cy, k), np.matmul(x, y)), (e.matrix_multiply(cx, py, k), np.matmul(x, y)),
        (e.matrix_multiply(py, cx, k), np.matmul(y, x)), (e.matrix_multiply(cx, y, k), np.matmul(x, y)),
        (e.matrix_multiply(y, cx, k), np.matmul(y, x)),
    ]:
        assert result.level == e.max_level - 1
        assert_bits(s.decrypt(result), expected, MATRIX_BITS)
    assert not np.allclose(x @ y, y @ x, atol=0.1)  # so the orders above are told apart


def test_rolls_follow_numpy_roll(s, texts):
    e = s.engine
    x, cx = texts[0], texts[2]
    # One shift an axis at the key's level, the others on a level-0 text (the key brought down to it), at half
    # the cost a roll.
    low = s.encrypt(x, 0)
    for axis in (0, 1, 2):
        for shift in (1, -3, 17, 300):
            text = cx if shift == 1 else low
            assert_bits(s.decrypt(e.roll(text, s.rotation_key, shift, axis)), np.roll(x, shift, axis), SUM_BITS)
    assert_bits(e.decode(e.roll(e.encode(x), 5, 0)), np.roll(x, 5, 0), SUM_BITS)
    assert_bits(e.decode(e.roll(e.encode(x), -2, 1)), np.roll(x, -2, 1), SUM_BITS)
    assert_bits(e.decode(e.roll(e.encode(x), 3, 2)), np.roll(x, 3, 2), SUM_BITS)


def test_a_height_roll_uses_no_key(s, texts):
    e = s.engine
    x, cx = texts[0], texts[2]
    other_key = e.create_rotation_key(e.create_secret_key(), 0)  # another secret, another level
    with_key = s.decrypt(e.roll(cx, s.rotation_key, 3, 2))
    assert np.array_equal(s.decrypt(e.roll(cx, other_key, 3, 2)), with_key)
    assert_bits(with_key, np.roll(x, 3, 2), SUM_BITS)


@pytest.mark.parametrize("axis", [3, -1, 2**31 - 1])
def test_unsupported_axes(s, texts, axis):
    e = s.engine
    with pytest.raises(RuntimeError, match=r"^Not supported axis\.$"):
        e.roll(texts[2], s.rotation_key, 1, axis)
    with pytest.raises(RuntimeError, match=r"^Not supported axis\.$"):
        e.roll(texts[4], 1, axis)


def test_conjugation_and_transposition(s):
    e = s.engine
    z = s.complexes(13)
    c, p = s.encrypt(z), e.encode(z)
    cases = [
        (e.conjugate(c, s.conjugation_key), e.conjugate(p), np.conj(z)),
        (e.transpose(c, s.transposition_key), e.transpose(p), np.swapaxes(z, 1, 2)),
        (e.conjugate_transpose(c, s.conjugate_transposition_key), e.conjugate_transpose(p),
         np.conj(np.swapaxes(z, 1, 2))),
    ]
    for ciphertext, plaintext, expected in cases:
        assert_bits(s.decrypt(ciphertext), expected, SUM_BITS)
        assert_bits(e.decode(plaintext), expected, SUM_BITS)


def test_levels_and_copies(s, texts):
    e = s.engine
    x, cx, py = texts[0], texts[2], texts[4]
    down = e.level_down(cx, 0)
    assert down.level == 0 and cx.level == e.max_level
    assert_bits(s.decrypt(down), x, PRODUCT_BITS)  # the level down rounds once, as a product's rescale
    assert e.level_down(py, 0).level == 0
    copy = e.clone(cx)
    assert copy is not cx and np.array_equal(s.decrypt(copy), s.decrypt(cx))
    assert np.array_equal(e.decode(e.clone(py)), e.decode(py))
    with pytest.raises(RuntimeError, match=r"^Level Down Ciphertext: "):
        e.level_down(down, 1)
    for call in (lambda: e.level_down(None, 1), lambda: e.clone(None), lambda: e.add(cx, None),
                 lambda: e.roll(cx, None, 1, 0), lambda: e.matrix_multiply(cx, cx, None),
                 lambda: e.hadamard_multiply(cx, cx, s.matrix_key), lambda: e.roll(cx, s.rotation_key, 1.0, 0)):
        with pytest.raises(TypeError):
            call()


COMPLEX_LAYOUTS = {
    "complex64": lambda z: z.astype(np.complex64),
    "strided": lambda z: np.stack([z, z], axis=-1)[..., 1],
    "list": lambda z: z.tolist(),
}


@pytest.fixture(scope="module")
def complex_text(s):
    w = s.complexes(15)
    return w, s.encrypt(w)


@pytest.mark.parametrize("layout", COMPLEX_LAYOUTS)
def test_complex_operands_keep_their_imaginary_parts(s, complex_text, layout):
    e = s.engine
    w, cw = complex_text
    z = s.complexes(14)
    given = COMPLEX_LAYOUTS[layout](z)
    z = np.asarray(given, dtype=np.complex128)  # what was given, complex64 rounding included
    k = s.matrix_key
    sums = [(e.add(cw, given), w + z), (e.add(given, cw), w + z), (e.subtract(cw, given), w - z),
            (e.subtract(given, cw), z - w)]
    products = [(e.hadamard_multiply(cw, given), w * z), (e.hadamard_multiply(given, cw), w * z)]
    matrices = [(e.matrix_multiply(cw, given, k), np.matmul(w, z)), (e.matrix_multiply(given, cw, k), np.matmul(z, w))]
    for cases, bits in ((sums, SUM_BITS), (products, PRODUCT_BITS), (matrices, MATRIX_BITS)):
        for result, expected in cases:
            decrypted = s.decrypt(result)
            assert decrypted.dtype == np.complex128
            assert_bits(decrypted, expected, bits)


def test_complex_values_added_to_a_real_ciphertext_stay_complex(s, texts):
    e = s.engine
    x, cx = texts[0], texts[2]
    z = s.complexes(16)
    pz = e.encode(z)
    cases = [(e.add(cx, z), x + z, SUM_BITS), (e.subtract(z, cx), z - x, SUM_BITS),
             (e.add(cx, pz), x + z, SUM_BITS), (e.subtract(cx, pz), x - z, SUM_BITS),
             (e.hadamard_multiply(cx, z), x * z, PRODUCT_BITS),
             (e.matrix_multiply(cx, pz, s.matrix_key), np.matmul(x, z), MATRIX_BITS)]
    for result, expected, bits in cases:
        decrypted = s.decrypt(result)
        assert decrypted.dtype == np.complex128
        assert_bits(decrypted, expected, bits)


def test_a_zero_dimensional_operand_is_a_scalar_and_a_vector_of_one_value(s, texts):
    e = s.engine
    x, cx = texts[0], texts[2]
    for two in (np.array(2.0), np.array(2.0, dtype=np.float32)):
        assert_bits(s.decrypt(e.add(cx, two)), x + 2, SUM_BITS)
        assert_bits(s.decrypt(e.subtract(two, cx)), 2 - x, SUM_BITS)
        assert_bits(s.decrypt(e.hadamard_multiply(cx, two)), 2 * x, PRODUCT_BITS)
    assert_bits(s.decrypt(e.add(cx, 0.5)), x + 0.5, SUM_BITS)
    # Encoding and encryption take a single number as the block of that one value (numpy flattens
    # it into one element), zeros after it.
    for single, value in ((1.5, 1.5), (np.array(1.5), 1.5), (np.float64(1.5), 1.5), (np.array(1j), 1j)):
        expected = np.zeros(s.shape, dtype=complex if isinstance(value, complex) else float)
        expected.flat[0] = value
        for got in (e.decode(e.encode(single)), e.decode(e.encode(single, 1)), s.decrypt(s.encrypt(single)),
                    s.decrypt(s.encrypt(single, 1))):
            assert got.dtype == expected.dtype
            assert_bits(got, expected, SUM_BITS)
    block = np.zeros(s.shape)
    block.flat[0] = 2.0
    assert_bits(s.decrypt(e.matrix_multiply(cx, np.array(2.0), s.matrix_key)), np.matmul(x, block), MATRIX_BITS)
