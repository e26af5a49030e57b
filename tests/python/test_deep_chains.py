"""The deep log N 17 chains: every level of every engine holds values up to its nominal bound, 2^(19 + 40 l)
for the 40-bit presets and 2^(59 + 100 l) for multiparty, down to level 0.

The engines here make no relinearization key: a secret key, texts and constant products, under 1 GB."""
import math
from fractions import Fraction

import numpy as np
import pytest

from ostrelfhe import Engine


def exact(pair):
    mantissa, exponent = pair
    return Fraction(mantissa) * Fraction(2) ** exponent


def test_every_max_level_holds_2_to_19_plus_40_per_level(probe):
    # Every max_level from 37 to 77 is the same log N 17 chain of 77 levels; the parameters alone.
    for max_level in (37, 77):
        facts = probe.level_facts(max_level=max_level)
        assert len(facts) == 78
        for number, level in enumerate(facts):
            bound = Fraction(math.prod(level["primes"]), 2) / exact(level["scale"])
            bits = math.log2(bound.numerator) - math.log2(bound.denominator)
            assert abs(bits - (19 + 40 * number)) < 0.02, (max_level, number)


def test_every_level_of_the_deepest_engine_decrypts_right():
    e = Engine(max_level=77)
    key = e.create_secret_key()
    values = np.linspace(-1.0, 1.0, 16)
    ciphertext = e.encrypt(values, key)
    expected = values
    levels = []
    while True:
        levels.append(ciphertext.level)
        got = e.decrypt(ciphertext, key)[:16]
        np.testing.assert_allclose(got, expected, rtol=0, atol=2.0**-20, err_msg=f"level {ciphertext.level}")
        if ciphertext.level == 0:
            break
        # Down by turns with a level change and with a constant product, which lands one level lower.
        if ciphertext.level % 2:
            ciphertext = e.level_down(ciphertext, ciphertext.level - 1)
        else:
            factor = 1.5 if ciphertext.level % 4 else 1 / 1.5
            ciphertext = e.multiply(ciphertext, factor)
            expected = expected * factor
    assert levels == list(range(levels[0], -1, -1)) and levels[0] >= 76


# Every row of the deep sets: the level-77 engine, special prime counts from 1 to 14, multiparty up to 11.
LEVEL_ZERO = [
    pytest.param({"max_level": 40}, 19, id="max_level40"),
    *(pytest.param({"log_coeff_count": 17, "special_prime_count": k}, 19, id=f"special{k}") for k in (1, 5, 7, 12, 14)),
    pytest.param({"max_level": 29, "use_multiparty": True}, 59, id="multiparty_max_level29"),
    *(
        pytest.param({"log_coeff_count": 17, "special_prime_count": k, "use_multiparty": True}, 59, id=f"multiparty{k}")
        for k in (0, 2)
    ),
]


@pytest.mark.parametrize(("arguments", "bound_bits"), LEVEL_ZERO)
def test_a_constant_near_the_bound_comes_back_right_at_level_0(arguments, bound_bits):
    e = Engine(**arguments)
    key = e.create_secret_key()
    near = 0.75 * 2.0**bound_bits
    for value in (near, -near):
        got = e.decrypt(e.encrypt(np.full(16, value), key, 0), key)[:16]
        assert np.max(np.abs(got / value - 1)) < 2.0**-20, value
    # A value above the bound is refused where it is encrypted, not decrypted wrong later.
    with pytest.raises(RuntimeError, match="too large to be encoded at this level"):
        e.encrypt(np.full(16, 1.01 * 2.0**bound_bits), key, 0)


def test_texts_and_keys_of_a_deep_chain_are_version_7_and_earlier_ones_are_refused():
    e = Engine(log_coeff_count=17, special_prime_count=14)
    key = e.create_secret_key()
    ciphertext = e.encrypt(np.full(16, 0.5), key, 0)
    for serialize, deserialize, obj in (
        (e.serialize_ciphertext, e.deserialize_ciphertext, ciphertext),
        (e.serialize_secret_key, e.deserialize_secret_key, key),
    ):
        data = serialize(obj)
        assert data[:2] == b"\x07\x00"
        assert serialize(deserialize(data)) == data
        # The same words under version 6 are residues of the earlier primes of these parameters.
        data[:2] = b"\x06\x00"
        with pytest.raises(RuntimeError, match="^Not supported data version: written under the earlier prime chain"):
            deserialize(data)
    np.testing.assert_allclose(e.decrypt(e.deserialize_ciphertext(e.serialize_ciphertext(ciphertext)), key)[:16], 0.5,
                               rtol=0, atol=2.0**-20)
    # Parameters that kept their primes write version 6 as before.
    f = Engine(log_coeff_count=17, special_prime_count=15)
    assert f.serialize_ciphertext(f.encrypt(np.full(16, 0.5), f.create_secret_key(), 0))[:2] == b"\x06\x00"
