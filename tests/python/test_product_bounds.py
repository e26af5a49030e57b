"""How large values and products may grow at each level, and where a constant alone is refused.

A text of level l holds values below Q_l / (2 scale_l), Q_l the product of the level's primes; a product made
at level l lands at level l - 1. The engine cannot see encrypted values, so only a constant that cannot be
encoded on its own (|c| times the rescaled scale of the level not below Q_l / 2) is refused."""
import math
from fractions import Fraction

import numpy as np
import pytest

from ostrelfhe import Engine

MODES = ["cpu", "parallel", "gpu", "async gpu"]
TOO_LARGE = ": the input scalar is too large to be encoded at this level."


def exact(pair):
    mantissa, exponent = pair
    return Fraction(mantissa) * Fraction(2) ** exponent


def value_bound(level):
    """Q_l / (2 scale_l): the magnitude a text of `level` holds below, on preset 6."""
    return Fraction(math.prod(level["primes"]), 2) / exact(level["scale"])


# The engine rounds a constant times its scale in long double: 64 significant bits on x86-64.
LONG_DOUBLE_BITS = np.finfo(np.longdouble).nmant + 1


def long_double(x):
    """x rounded to the nearest long double (ties to even)."""
    if x == 0:
        return x
    ulp = Fraction(2) ** (math.floor(math.log2(abs(x))) - LONG_DOUBLE_BITS + 1)
    while abs(x) >= ulp * 2**LONG_DOUBLE_BITS:  # math.log2 may round up across a power of two
        ulp *= 2
    while abs(x) < ulp * 2 ** (LONG_DOUBLE_BITS - 1):
        ulp /= 2
    return Fraction(round(x / ulp)) * ulp  # round() takes ties to even


def fits(c, level):
    """Whether the integer the engine encodes c as (|c| x rescaled scale + 1/2 in long double, truncated) lies
    inside the centred range of Q_l."""
    scale = exact(level["rescaled_scale"])
    encoded = math.floor(long_double(long_double(abs(Fraction(c)) * scale) + Fraction(1, 2)))
    return 2 * encoded < math.prod(level["primes"])


def largest_constant(level):
    """The largest double c that fits: the edge of the constant's refusal."""
    c = float(Fraction(math.prod(level["primes"]), 2) / exact(level["rescaled_scale"]))
    while not fits(c, level):
        c = math.nextafter(c, 0)
    while fits(math.nextafter(c, math.inf), level):
        c = math.nextafter(c, math.inf)
    return c


def test_the_default_preset_holds_values_below_2_to_19_plus_40_per_level(probe):
    # The figure of the docstrings and the README, for Engine() and the preset-6 engines up to max_level=36.
    # The parameters alone: no engine is made, so the log N 16 row costs nothing.
    for arguments in ({}, {"max_level": 2, "slot_count": 8}, {"max_level": 10}, {"max_level": 36}):
        for number, level in enumerate(probe.level_facts(**arguments)):
            bound = value_bound(level)
            bits = math.log2(bound.numerator) - math.log2(bound.denominator)
            assert abs(bits - (19 + 40 * number)) < 1e-3, (arguments, number)


@pytest.mark.parametrize("mode", MODES)
def test_a_constant_is_refused_exactly_where_it_alone_cannot_be_encoded(mode, probe):
    facts = probe.level_facts(max_level=2, slot_count=8)
    e = Engine(slot_count=8, max_level=2, mode=mode)
    key = e.create_secret_key()
    top = e.encrypt(np.full(8, 0.5), key)
    for level, ciphertext in ((2, top), (1, e.level_down(top, 1))):
        largest = largest_constant(facts[level])
        # Q_l / 2^41: about 2^99 at level 1 and 2^159 at level 2 (the top level's first prime has 60 bits).
        assert abs(math.log2(largest) - (math.log2(math.prod(facts[level]["primes"])) - 41)) < 1e-4
        smallest_refused = math.nextafter(largest, math.inf)
        for accepted in (largest, -largest):
            assert e.multiply(ciphertext, accepted).level == level - 1
            assert e.multiply(accepted, ciphertext).level == level - 1
        for refused in (smallest_refused, -smallest_refused):
            with pytest.raises(RuntimeError, match="^Multiply Ciphertext And Double Scalar" + TOO_LARGE + "$"):
                e.multiply(ciphertext, refused)
            with pytest.raises(RuntimeError, match="^Multiply Double Scalar And Ciphertext" + TOO_LARGE + "$"):
                e.multiply(refused, ciphertext)
    # 2^62 fits on its own at level 2 (up to about 2^159); the product 0.5 x 2^62 passes the bound 2^59 of
    # level 1, where it lands, and wraps around: the caller's bound, which the engine cannot see.
    assert e.multiply(top, 2.0**62).level == 1


def test_a_product_is_right_below_the_bound_of_the_level_it_lands_on():
    e = Engine(slot_count=8, max_level=2)
    key = e.create_secret_key()
    top = e.encrypt(np.full(8, 0.5), key)
    # At level 2 a product lands on level 1, whose values stay below 2^59.
    for constant, right in ((2.0**58, True), (2.0**62, False)):
        relative = abs(e.decrypt(e.multiply(top, constant), key)[0] / (0.5 * constant) - 1)
        assert (relative < 2.0**-20) == right, constant
