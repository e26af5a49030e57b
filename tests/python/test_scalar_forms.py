"""Which scalar form of add, subtract and multiply a Python value reaches: a float constant takes
only floats in the first pass, so ints, bools and index objects reach the integer forms; and the
integer products keep the level, so they work on a level-0 ciphertext."""
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from ckks_setup import PRODUCT_BOUND, SUM_BOUND, assert_close


class Real(float):
    pass


class Whole(int):
    pass


class Index:
    def __index__(self):
        return 3


# (id, scalar, the form the overload passes give it, its value)
SCALARS = [
    ("3", 3, "integer", 3),
    ("-7", -7, "integer", -7),
    ("True", True, "integer", 1),
    ("np.int64", np.int64(3), "integer", 3),
    ("3.0", 3.0, "double", 3.0),
    ("np.float64", np.float64(3.0), "double", 3.0),
    ("2**63", 2**63, "double", 2.0**63),
    ("float subclass", Real(3.0), "double", 3.0),
    ("int subclass", Whole(3), "integer", 3),
    ("__index__", Index(), "integer", 3),
]

NAMES = {
    ("double", "first"): "Multiply Ciphertext And Double Scalar",
    ("double", "second"): "Multiply Double Scalar And Ciphertext",
}


@pytest.fixture(scope="module")
def texts(s):
    x = np.linspace(-1, 1, s.n)
    top = s.encrypt(x)
    return x, top, s.engine.level_down(top, 0)


def product(e, ciphertext, scalar, order):
    return e.multiply(ciphertext, scalar) if order == "first" else e.multiply(scalar, ciphertext)


@pytest.mark.parametrize("order", ["first", "second"])
@pytest.mark.parametrize("scalar, form, value", [case[1:] for case in SCALARS], ids=[case[0] for case in SCALARS])
def test_multiply_reaches_the_form_of_the_scalar(s, texts, scalar, form, value, order):
    x, top, bottom = texts
    e = s.engine
    if form == "integer":
        # The integer products consume no level, so a level-0 ciphertext takes them.
        for text in (top, bottom):
            result = product(e, text, scalar, order)
            assert result.level == text.level
            assert_close(s.decrypt(result), value * x, SUM_BOUND)
        return
    with pytest.raises(RuntimeError, match=f"^{NAMES[form, order]}: the input ciphertext should have a positive "
                                           r"level\.$"):
        product(e, bottom, scalar, order)
    if abs(value) < 2**10:
        result = product(e, top, scalar, order)
        assert result.level == top.level - 1
        assert_close(s.decrypt(e.rescale(result)), value * x, PRODUCT_BOUND)


# add and subtract turn an integer into the nearest double: every scalar adds its value, and the
# sums keep the level, at level 0 too.
@pytest.mark.parametrize("scalar, value", [(case[1], case[3]) for case in SCALARS if case[0] != "2**63"],
                         ids=[case[0] for case in SCALARS if case[0] != "2**63"])
def test_sums_take_every_scalar_as_its_double(s, texts, scalar, value):
    x, top, bottom = texts
    e = s.engine
    for text in (top, bottom):
        for result, expected in [(e.add(text, scalar), x + value), (e.add(scalar, text), x + value),
                                 (e.subtract(text, scalar), x - value), (e.subtract(scalar, text), value - x)]:
            assert result.level == text.level
            assert_close(s.decrypt(result), expected, SUM_BOUND)


@pytest.mark.parametrize("k", [-7, -1, 0, 3])
def test_integer_products_at_level_zero(s, texts, k):
    x, _, bottom = texts
    for result in (s.engine.multiply(bottom, k), s.engine.multiply(k, bottom)):
        assert result.level == 0
        assert_close(s.decrypt(result), k * x, 2.0**-20)


# The integer constants also take, in the converting pass, what int() converts without losing a
# part: Decimal(2) and Fraction(4, 2) are 2; a value that is not whole stays refused, like a float.
def test_imaginary_integer_takes_whole_numbers_of_other_types(s, texts):
    x, top, bottom = texts
    e = s.engine
    for two in (Decimal(2), Fraction(4, 2), np.array(2)):
        for text in (top, bottom):
            for result in (e.multiply_imaginary_integer(text, two), e.multiply_imaginary_integer(two, text)):
                assert result.level == text.level
                assert_close(s.engine.decrypt(result, s.secret_key), 2j * x, SUM_BOUND)
    for not_whole in (Decimal("2.5"), Fraction(5, 2), np.float32(2.0), np.array(2.0)):
        with pytest.raises(TypeError):
            e.multiply_imaginary_integer(top, not_whole)


def test_imaginary_integer_refuses_floats(s, texts):
    _, top, _ = texts
    for scalar in (1.0, np.float64(1.0), Real(1.0)):
        with pytest.raises(TypeError):
            s.engine.multiply_imaginary_integer(top, scalar)
    assert s.engine.multiply_imaginary_integer(top, Index()).level == top.level


def torch_scalar(value):
    torch = pytest.importorskip("torch")
    return torch.tensor(value)


# A 0-d operand is a scalar whatever wraps it, as in numpy: it reaches every slot of every unit.
# (id, make the operand from its value)
ZERO_DIMENSIONAL = [
    ("np.array(float)", lambda v: np.array(v)),
    ("np.array(int)", lambda v: np.array(int(v))),
    ("np.array(float32)", lambda v: np.array(v, dtype=np.float32)),
    ("np.array(bool)", lambda v: np.array(bool(v))),
    ("np.float32", lambda v: np.float32(v)),
    ("torch", torch_scalar),
]


@pytest.mark.parametrize("make", [case[1] for case in ZERO_DIMENSIONAL], ids=[case[0] for case in ZERO_DIMENSIONAL])
def test_a_zero_dimensional_operand_is_a_scalar(s, texts, make):
    x, top, _ = texts
    e = s.engine
    two = make(1.0) if "bool" in repr(make(1.0).dtype) else make(2.0)
    value = float(two)
    assert_close(s.decrypt(e.add(top, two)), x + value, SUM_BOUND)
    assert_close(s.decrypt(e.add(two, top)), x + value, SUM_BOUND)
    assert_close(s.decrypt(e.subtract(top, two)), x - value, SUM_BOUND)
    assert_close(s.decrypt(e.subtract(two, top)), value - x, SUM_BOUND)
    for result in (e.multiply(top, two), e.multiply(two, top)):
        # An integer scalar takes the integer product, which keeps the level; a real one takes one.
        done = result if result.level == top.level else e.rescale(result)
        assert_close(s.decrypt(done), value * x, PRODUCT_BOUND)


def test_zero_dimensional_complex_and_tensor_operands_are_scalars(s, texts):
    x, top, _ = texts
    e = s.engine
    for scalar in (np.array(0.5j), np.complex128(0.5j), 0.5j):
        got = s.engine.decrypt(e.rescale(e.multiply(top, scalar)), s.secret_key)
        assert_close(got, 0.5j * x, PRODUCT_BOUND)
    torch = pytest.importorskip("torch")
    two = torch.tensor(2.0)
    assert_close(s.decrypt(e.add_pytorch_tensor(top, two)), x + 2, SUM_BOUND)
    assert_close(s.decrypt(e.subtract_pytorch_tensor(two, top)), 2 - x, SUM_BOUND)
    assert_close(s.decrypt(e.rescale(e.multiply_pytorch_tensor(top, two))), 2 * x, PRODUCT_BOUND)


SINGLE = "^The input must be a vector of values, not a single number"


# Where a method takes a vector of values from an array, a single number is the vector of that one
# value (numpy makes a one-element array of it): encode(1.5) is encode([1.5]).
@pytest.mark.parametrize("single, value", [(1.5, 1.5), (2, 2.0), (np.float64(1.5), 1.5), (np.array(1.5), 1.5),
                                           (np.array(2), 2.0), (np.array(1j), 1j), (1j, 1j)],
                         ids=["float", "int", "np.float64", "0-d float", "0-d int", "0-d complex", "complex"])
def test_a_single_number_is_a_vector_of_one_value(s, single, value):
    e = s.engine
    expected = np.zeros(s.n, dtype=complex if isinstance(value, complex) else float)
    expected[0] = value
    for plaintext, level in ((e.encode(single), e.max_level), (e.encode(single, 1), 1)):
        assert (len(plaintext), plaintext.level) == (1, level)
        assert_close(e.decode(plaintext), expected, SUM_BOUND)
    if not isinstance(value, complex):
        light = e.encode_to_light_plaintext(single)
        assert_close(s.decrypt(e.add(s.encrypt(np.zeros(s.n)), light)), expected, SUM_BOUND)


@pytest.mark.parametrize("single", [1.5, np.float64(1.5), np.array(1.5), np.array(1j)],
                         ids=["float", "np.float64", "0-d float", "0-d complex"])
def test_encrypts_sequence_forms_refuse_a_single_number(s, single):
    for call in (lambda: s.engine.encrypt(single, s.public_key), lambda: s.engine.encrypt(single, s.secret_key, 1)):
        with pytest.raises(TypeError, match=SINGLE):
            call()


def test_a_zero_dimensional_tensor_is_a_vector_of_one_value(s):
    torch = pytest.importorskip("torch")
    e = s.engine
    expected = np.zeros(s.n)
    expected[0] = 1.5
    one = torch.tensor(1.5)
    for plaintext in (e.encode_pytorch_tensor(one), e.encode_pytorch_tensor(one, 1)):
        assert len(plaintext) == 1
        assert_close(e.decode(plaintext), expected, SUM_BOUND)
    light = e.encode_pytorch_tensor_to_light_plaintext(one)
    assert_close(s.decrypt(e.add(s.encrypt(np.zeros(s.n)), light)), expected, SUM_BOUND)
    for ciphertext in (e.encrypt_pytorch_tensor(one, s.public_key), e.encrypt_pytorch_tensor(one, s.secret_key, 1)):
        assert_close(s.decrypt(ciphertext), expected, SUM_BOUND)


# A sequence of weights, coefficients or amounts is no single number: TypeError with the module's
# own message, not numpy's "len() of unsized object".
def test_sequences_of_numbers_refuse_a_single_number(s, texts):
    _, top, _ = texts
    e = s.engine
    k = s.relinearization_key
    cases = [("The weights", lambda v: e.weighted_sum([top], v)),
             ("The coefficients", lambda v: e.evaluate_polynomial(top, v, k)),
             ("The coefficients", lambda v: e.evaluate_chebyshev_polynomial(top, v, k)),
             ("The rotation amounts", lambda v: e.rotate_batch(top, s.rotation_key, v)),
             ("The rotation amounts", lambda v: e.roll_many(top, s.rotation_key, v))]
    for what, call in cases:
        for single in (np.array(2.0), np.array(2), np.float64(2.0)):
            with pytest.raises(TypeError, match=f"^{what} must be a sequence, not a single number"):
                call(single)
    # A 0-d float where a plain matrix's level goes is no level (no float is) and no indices.
    matrix = np.eye(s.n)
    for call in (lambda v: e.encode_to_plain_matrix(matrix, v), lambda v: e.encode_to_light_plain_matrix(matrix, v)):
        with pytest.raises(TypeError, match="^The level must be an integer and the diagonal indices must be a "
                                            "sequence, not a single number"):
            call(np.array(2.0))
        assert call(np.array(1)).level == 1
