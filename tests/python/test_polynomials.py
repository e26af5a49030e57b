"""Bases, weighted sums, polynomial evaluation, sums along the axes and stacking through Engine."""
import os

import numpy as np
import pytest

from ckks_setup import MODE_LAYOUTS, PRODUCT_BOUND, SUM_BOUND, assert_close, setup_for
from ostrelfhe import Ciphertext, Engine

RNG = np.random.default_rng(106)
C = np.polynomial.chebyshev


# Every case here is a main case: each runs on both layouts and once more in "parallel" mode.
@pytest.fixture(scope="module", params=list(MODE_LAYOUTS))
def s(request):
    return setup_for(request.param)


@pytest.fixture
def x(s):
    return RNG.uniform(-1, 1, s.n)


@pytest.fixture
def a(s, x):
    return s.encrypt(x)


def test_sum_axes(s, x):
    e = s.engine
    rows = RNG.uniform(-1, 1, (3, s.n))
    c = s.encrypt(rows.ravel())
    along_0 = e.sum(c, 0)
    assert isinstance(along_0, Ciphertext) and len(along_0) == 1
    assert_close(s.decrypt(along_0), rows.sum(axis=0), SUM_BOUND)
    assert_close(s.decrypt(e.sum(c, s.rotation_key, 0)), rows.sum(axis=0), SUM_BOUND)
    along_1 = e.sum(c, s.rotation_key, axis=1)
    assert len(along_1) == 3
    assert_close(s.decrypt(along_1), np.repeat(rows.sum(axis=1), s.n), SUM_BOUND)
    for everything in (e.sum(c, s.rotation_key), e.sum(c, s.rotation_key, None)):
        assert len(everything) == 1
        assert_close(s.decrypt(everything), np.full(s.n, rows.sum()), SUM_BOUND)
    with pytest.raises(RuntimeError, match=r"^The axis must be 0 when called without the rotation key\.$"):
        e.sum(c, 1)
    for axis in (2, -1):
        with pytest.raises(RuntimeError, match=r"^The axis must be either 0 or 1\.$"):
            e.sum(c, s.rotation_key, axis)
    with pytest.raises(TypeError):
        e.sum(c)
    assert_close(s.decrypt(c), rows.ravel(), SUM_BOUND)


def test_vstack(s, x):
    e = s.engine
    rows = RNG.uniform(-1, 1, (5, s.n))
    stacked = e.vstack([s.encrypt(rows[:2].ravel()), s.encrypt(rows[2:].ravel())])
    assert len(stacked) == 5
    assert_close(s.decrypt(stacked), rows.ravel(), SUM_BOUND)
    with pytest.raises(RuntimeError, match=r"^Stack Ciphertexts Vertically: the input ciphertext vector is empty\.$"):
        e.vstack([])
    lower = e.level_down(s.encrypt(x), 2)
    with pytest.raises(RuntimeError, match="^Stack Ciphertexts Vertically: the level of the input ciphertexts does"):
        e.vstack([s.encrypt(x), lower])
    with pytest.raises(TypeError):
        e.vstack([s.encrypt(x), None])


def test_bases(s, x, a):
    e = s.engine
    powers = e.make_power_basis(a, 4, s.relinearization_key)
    assert isinstance(powers, list) and len(powers) == 4
    for k, power in enumerate(powers, 1):
        assert power.level == a.level - int(np.ceil(np.log2(k)))
        assert_close(s.decrypt(power), x**k, PRODUCT_BOUND)
    terms = e.make_chebyshev_basis(ciphertext=a, max_power=5, relinearization_key=s.relinearization_key)
    assert len(terms) == 5
    for k, term in enumerate(terms, 1):
        assert_close(s.decrypt(term), np.cos(k * np.arccos(x)), PRODUCT_BOUND)
    with pytest.raises(RuntimeError, match="^Make Power Basis With Ciphertext: the target level cannot be reached"):
        e.make_power_basis(a, 0, s.relinearization_key)
    with pytest.raises(TypeError):
        e.make_power_basis(a, 2.0, s.relinearization_key)


def test_weighted_sum(s, x):
    e = s.engine
    y = RNG.uniform(-1, 1, s.n)
    cs = [s.encrypt(x), s.encrypt(y)]
    integer = e.weighted_sum(cs, [1, 2])
    assert integer.level == cs[0].level
    assert_close(s.decrypt(integer), 1 + 2 * x, SUM_BOUND)
    real = e.weighted_sum(cs, [1, 2.5])
    assert real.level == cs[0].level - 1
    assert_close(s.decrypt(real), 1 + 2.5 * x, PRODUCT_BOUND)
    assert_close(s.decrypt(e.weighted_sum(cs, (0.5, -1, 2))), 0.5 - x + 2 * y, PRODUCT_BOUND)
    name = "^Weighted Sum Ciphertexts"
    for weights, sentence in (([1], "the input weight is too short"), ([1, 0, 0], "the input weights have only"),
                              ([1, 2, 3, 4], "the size of basis is smaller"), ([1, float("nan")], "the input weights must be finite"),
                              ([1, float("inf")], "the input weights must be finite")):
        with pytest.raises(RuntimeError, match=f"{name}: {sentence}"):
            e.weighted_sum(cs, weights)
    with pytest.raises(TypeError):
        e.weighted_sum([cs[0], None], [1, 2, 3])


def test_evaluate_polynomial(s, x, a):
    e = s.engine
    key = s.relinearization_key
    assert_close(s.decrypt(e.evaluate_polynomial(a, [1, -2, 0, 1], key)), 1 - 2 * x + x**3, PRODUCT_BOUND)
    real = e.evaluate_polynomial(a, [0.5, 0.25, -1.0], key)
    assert real.level == a.level - 2
    assert_close(s.decrypt(real), 0.5 + 0.25 * x - x**2, PRODUCT_BOUND)
    t2 = e.evaluate_chebyshev_polynomial(a, [0, 0, 1], key)
    assert t2.level == a.level - 1
    assert_close(s.decrypt(t2), 2 * x**2 - 1, PRODUCT_BOUND)
    with pytest.raises(RuntimeError, match=r"^Evaluate Polynomial With Ciphertext: the input coefficient is too short\.$"):
        e.evaluate_polynomial(a, [5], key)
    with pytest.raises(RuntimeError, match="^Evaluate Chebyshev Polynomial With Ciphertext: the input coefficients must"):
        e.evaluate_chebyshev_polynomial(a, [0.0, float("nan")], key)


# Degree 63 in Chebyshev form with double coefficients uses all seven levels of these engines.
def test_chebyshev_interpolation_of_exp(s, x, a):
    coefficients = C.chebinterpolate(np.exp, 63)
    result = s.engine.evaluate_chebyshev_polynomial(a, list(coefficients), s.relinearization_key)
    assert result.level == a.level - 7
    assert_close(s.decrypt(result), C.chebval(x, coefficients), PRODUCT_BOUND)


# Degree 255 from level 9 on a full ciphertext of a log N 16 engine: about 1.5 GiB and half a minute.
@pytest.mark.skipif(os.environ.get("OSTREL_HEAVY_TESTS") != "1", reason="heavy: set OSTREL_HEAVY_TESTS=1")
def test_degree_255_on_log_n_16():
    e = Engine(log_coeff_count=16, special_prime_count=4)
    secret_key = e.create_secret_key()
    x = RNG.uniform(-1, 1, e.slot_count)
    c = e.encrypt(x, e.create_public_key(secret_key), 9)
    coefficients = C.chebinterpolate(np.exp, 255)
    result = e.evaluate_chebyshev_polynomial(c, list(coefficients), e.create_relinearization_key(secret_key))
    assert result.level == 0
    assert_close(e.decrypt(result, secret_key), C.chebval(x, coefficients), PRODUCT_BOUND)
