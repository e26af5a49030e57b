"""Values that cannot be encoded are refused before any work: a NaN or an infinity as a scalar, a
list element, a numpy element or a tensor element, and a value too large for the level (or, in a
light plaintext, for its signed 64-bit row). The message names the operation."""
import math
import os
import struct
from decimal import Decimal

import numpy as np
import pytest

from ckks_setup import LAYOUTS, SUM_BOUND, assert_close
from ostrelfhe import Engine


def tensor(values):
    torch = pytest.importorskip("torch")
    return torch.tensor(values)


def with_bad(bad, n, dtype=float):
    values = np.linspace(-1, 1, n).astype(dtype)
    values[n // 2] = bad
    return values


# (id, call(engine, setup, ciphertext, bad value), operation name, "scalar" or "values")
NON_FINITE = [
    ("ct+scalar", lambda e, s, c, v: e.add(c, v), "Add Ciphertext And Double Scalar", "scalar"),
    ("scalar+ct", lambda e, s, c, v: e.add(v, c), "Add Double Scalar And Ciphertext", "scalar"),
    ("ct-scalar", lambda e, s, c, v: e.subtract(c, v), "Subtract Ciphertext By Double Scalar", "scalar"),
    ("scalar-ct", lambda e, s, c, v: e.subtract(v, c), "Subtract Double Scalar By Ciphertext", "scalar"),
    ("ct*scalar", lambda e, s, c, v: e.multiply(c, v), "Multiply Ciphertext And Double Scalar", "scalar"),
    ("scalar*ct", lambda e, s, c, v: e.multiply(v, c), "Multiply Double Scalar And Ciphertext", "scalar"),
    ("ct*np.float64", lambda e, s, c, v: e.multiply(c, np.float64(v)), "Multiply Ciphertext And Double Scalar",
     "scalar"),
    ("ct+list", lambda e, s, c, v: e.add(c, [1.0, v]), "Add Ciphertext And Double Vector", "values"),
    ("list-ct", lambda e, s, c, v: e.subtract([v], c), "Subtract Double Vector By Ciphertext", "values"),
    ("list*ct", lambda e, s, c, v: e.multiply([0.5, v], c), "Multiply Ciphertext And Double Vector", "values"),
    ("array+ct", lambda e, s, c, v: e.add(with_bad(v, s.n), c), "Add Ciphertext And Double Vector", "values"),
    ("ct-array", lambda e, s, c, v: e.subtract(c, with_bad(v, s.n)), "Subtract Ciphertext By Double Vector",
     "values"),
    ("ct*complex array", lambda e, s, c, v: e.multiply(c, with_bad(complex(0, v), s.n, complex)),
     "Multiply Ciphertext And Complex Double Vector", "values"),
    ("ct+tensor", lambda e, s, c, v: e.add_pytorch_tensor(c, tensor(with_bad(v, s.n))),
     "Add Ciphertext And Double Buffer", "values"),
    ("tensor-ct", lambda e, s, c, v: e.subtract_pytorch_tensor(tensor(with_bad(v, s.n)), c),
     "Subtract Double Buffer By Ciphertext", "values"),
    ("complex tensor*ct", lambda e, s, c, v: e.multiply_pytorch_tensor(tensor(with_bad(complex(v, 1), s.n, complex)), c),
     "Multiply Complex Double Buffer And Ciphertext", "values"),
    ("encode", lambda e, s, c, v: e.encode(with_bad(v, s.n)), "Encode Double Vector", "values"),
    ("encode light", lambda e, s, c, v: e.encode_to_light_plaintext(with_bad(v, s.n, complex)),
     "Encode Complex Double Vector To Light Plaintext", "values"),
    ("encode tensor", lambda e, s, c, v: e.encode_pytorch_tensor(tensor(with_bad(v, s.n))), "Encode Double Buffer",
     "values"),
    ("encrypt", lambda e, s, c, v: e.encrypt(with_bad(v, s.n), s.public_key), "Encrypt Double Vector", "values"),
]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("call, name, what", [case[1:] for case in NON_FINITE], ids=[case[0] for case in NON_FINITE])
def test_non_finite_values_are_refused(s, call, name, what, bad):
    x = np.linspace(-1, 1, s.n)
    c = s.encrypt(x)
    with pytest.raises(RuntimeError, match=f"^{name}: the input {what} must be finite\\.$"):
        call(s.engine, s, c, bad)
    assert_close(s.decrypt(c), x, SUM_BOUND)


def test_values_too_large_for_the_level_are_refused(s):
    e = s.engine
    bottom = e.level_down(s.encrypt(np.zeros(s.n)), 0)
    sentence = "too large to be encoded at this level\\.$"
    for call, name, what in [
        (lambda: e.encode(np.full(s.n, 1e30), 0), "Encode Double Vector", "values are"),
        (lambda: e.encode(np.full(s.n, 1e300)), "Encode Double Vector", "values are"),
        (lambda: e.add(bottom, 1e30), "Add Ciphertext And Double Scalar", "scalar is"),
        (lambda: e.add(bottom, 2**63), "Add Ciphertext And Double Scalar", "scalar is"),
        (lambda: e.subtract(np.full(s.n, -1e300), bottom), "Subtract Double Vector By Ciphertext", "values are"),
        (lambda: e.encrypt(np.full(s.n, 1e300), s.public_key), "Encrypt Double Vector", "values are"),
    ]:
        with pytest.raises(RuntimeError, match=f"^{name}: the input {what} {sentence}"):
            call()
    # Values well inside the range of level 0 still come back.
    assert_close(e.decode(e.encode(np.full(s.n, 1000.0), 0)), np.full(s.n, 1000.0), 2.0**-20)


def test_light_plaintexts_carry_their_range_or_refuse(s):
    """A light plaintext holds coefficients times its scale (about 2^40 here) in a signed 64-bit row, within 2^62 so that
    a change of level (a factor a little above 1) cannot wrap them: 2^22 comes back at its level and at every level it
    is brought to, 2^23 - 2 (which wrapped to about -2^23 on some changes) and beyond are refused."""
    e = s.engine
    zero = s.encrypt(np.zeros(s.n))
    x = np.linspace(-1, 1, s.n)
    for value in (2.0**22, -(2.0**22), 12345.678):
        light = e.encode_to_light_plaintext(np.full(s.n, value))
        assert_close(s.decrypt(e.add(zero, light)) / value, np.ones(s.n), 2.0**-30)
        for level in range(2, e.max_level + 1):
            rescaled = e.rescale(e.multiply(e.encrypt(x, s.public_key, level), 1.0))
            assert_close(s.decrypt(e.add(rescaled, light)) / value, x / value + 1, 2.0**-30)
            if rescaled.level > 1:  # at level 1 the product itself outgrows the basis
                assert_close(s.decrypt(e.multiply(rescaled, light)) / value, x, 2.0**-20)
    for value in (2.0**23 - 2, -(2.0**23 - 2), 2.0**23, 1e30):
        with pytest.raises(RuntimeError, match=r"^Encode Double Vector To Light Plaintext: the input values are too "
                                               r"large to be encoded at this level\.$"):
            e.encode_to_light_plaintext(np.full(s.n, value))


@pytest.mark.parametrize("mode", ["cpu", "parallel", "gpu"])
def test_light_plaintexts_of_large_values_compute_alike_in_every_mode(mode):
    """Light words reach far beyond the primes (2^62 for values of 2^22): every product and sum brings them into range
    before its transform, where "cpu" and "parallel" once multiplied most of these into garbage."""
    e = Engine(**LAYOUTS["flat"], mode=mode)
    key = e.create_secret_key()
    x = np.linspace(-1, 1, 8)
    c = e.encrypt(x, e.create_public_key(key))
    rescaled = e.rescale(e.multiply(c, 1.0))
    top = 2.0**22
    for seed in range(2):
        values = np.random.default_rng(seed).uniform(-top, top, 8)
        light = e.encode_to_light_plaintext(values)
        for text in (c, e.ntt(rescaled)):
            assert_close(e.decrypt(e.multiply(text, light), key) / top, x * values / top, 2.0**-30)
            assert_close(e.decrypt(e.add(text, light), key) / top, (x + values) / top, 2.0**-30)
            assert_close(e.decrypt(e.subtract(light, text), key) / top, (values - x) / top, 2.0**-30)


def matrix(n, bad, dtype=float):
    values = np.random.default_rng(3).uniform(-1, 1, (n, n)).astype(dtype)
    values[n // 2, n // 3] = bad
    return values


# (id, call(engine, setup, ciphertext, bad matrix), operation name); the matrix is (n, n) float64
# unless the id says complex.
MATRICES = [
    ("plain", lambda e, s, c, m: e.encode_to_plain_matrix(m), "Encode Double Matrix Vector"),
    ("plain at a level", lambda e, s, c, m: e.encode_to_plain_matrix(m, 2), "Encode Double Matrix Vector"),
    ("plain, complex", lambda e, s, c, m: e.encode_to_plain_matrix(m.astype(complex)),
     "Encode Complex Double Matrix Vector"),
    ("plain, diagonals", lambda e, s, c, m: e.encode_to_plain_matrix(m, [0, 1]),
     "Encode Double Matrix Vector With Given Diagonal Indices"),
    ("light", lambda e, s, c, m: e.encode_to_light_plain_matrix(m), "Encode Double Matrix Vector To Light Plain Matrix"),
    ("light, complex, diagonals", lambda e, s, c, m: e.encode_to_light_plain_matrix(m.astype(complex), 2, [3]),
     "Encode Complex Double Matrix Vector To Light Plain Matrix With Given Diagonal Indices"),
    ("plain tensor", lambda e, s, c, m: e.encode_pytorch_tensor_to_plain_matrix(tensor(m)),
     "Encode Double Matrix Buffer"),
    ("light tensor, diagonals", lambda e, s, c, m: e.encode_pytorch_tensor_to_light_plain_matrix(tensor(m), [0]),
     "Encode Double Matrix Buffer To Light Plain Matrix With Given Diagonal Indices"),
    ("product", lambda e, s, c, m: e.multiply_matrix(m, c, s.rotation_key), "Multiply Double Matrix Vector And Ciphertext"),
    ("product, complex", lambda e, s, c, m: e.multiply_matrix(m.astype(complex), c, s.rotation_key),
     "Multiply Complex Double Matrix Vector And Ciphertext"),
    ("tensor product", lambda e, s, c, m: e.multiply_pytorch_tensor_matrix(tensor(m), c, s.rotation_key),
     "Multiply Double Matrix And Ciphertext"),
]


@pytest.mark.parametrize("bad, sentence", [
    (math.nan, "must be finite"), (-math.inf, "must be finite"), (1e300, "are too large to be encoded at this level"),
], ids=["nan", "-inf", "1e300"])
@pytest.mark.parametrize("call, name", [case[1:] for case in MATRICES], ids=[case[0] for case in MATRICES])
def test_matrices_check_their_values_as_vectors_do(s, call, name, bad, sentence):
    x = np.linspace(-1, 1, s.n)
    c = s.encrypt(x)
    with pytest.raises(RuntimeError, match=f"^{name}: the input values {sentence}\\.$"):
        call(s.engine, s, c, matrix(s.n, bad))
    assert_close(s.decrypt(c), x, SUM_BOUND)


def refusals(mode, directory):
    """The errors of one engine of `mode` for a few refused inputs, in order: values, a word out of range, paths
    of no regular file (`directory` holds none but a loop of links), a matrix whose header was edited."""
    e = Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3, mode=mode)
    key = e.create_secret_key()
    c = e.encrypt(np.linspace(-1, 1, 8), e.create_public_key(key))
    rotation_key = e.create_rotation_key(key)
    light = bytearray(e.serialize_light_plaintext(e.encode_to_light_plaintext([0.5])))
    # The first word (at 34) out of range, the item's checksum (at 26) fixed.
    old = struct.unpack_from("<q", light, 34)[0]
    struct.pack_into("<q", light, 34, 2**62 + 1)
    struct.pack_into("<Q", light, 26, (struct.unpack_from("<Q", light, 26)[0] + 2**62 + 1 - old) % 2**64)
    plain = bytearray(e.serialize_plain_matrix(e.encode_to_plain_matrix(matrix(8, 0.5))))
    plain[14 + 8 + 4 * 4] ^= 1  # the second baby step, covered by no checksum
    if not os.path.islink(directory / "loop"):
        os.symlink("loop", directory / "loop")  # a link to itself
    messages = []
    for call in (lambda: e.encode_to_plain_matrix(matrix(8, math.nan)),
                 lambda: e.encode_to_light_plain_matrix(matrix(8, 1e300).astype(complex), 2),
                 lambda: e.multiply_matrix(matrix(8, math.inf), c, rotation_key),
                 lambda: e.multiply_pytorch_tensor_matrix(tensor(matrix(8, 1e300)), c, rotation_key),
                 lambda: e.encode_to_light_plaintext([2.0**23 - 2]),
                 lambda: e.deserialize_light_plaintext(bytes(light)),
                 lambda: e.read_ciphertext(directory / "missing.bin"),
                 lambda: e.read_ciphertext(directory),
                 lambda: e.write_ciphertext(c, directory),
                 lambda: e.write_ciphertext(c, "/dev/null"),
                 lambda: e.read_secret_key(directory / ("x" * 300)),
                 lambda: e.write_ciphertext(c, ""),
                 lambda: e.read_ciphertext(b""),
                 lambda: e.write_secret_key(key, directory / "loop"),
                 lambda: e.read_secret_key(directory / "loop"),
                 lambda: e.deserialize_plain_matrix(bytes(plain)),
                 # The engine's own checks come before the memory refusal.
                 lambda: e.encode(np.zeros(10**7), -1),
                 lambda: e.encrypt(np.zeros(10**7), key, 9),
                 lambda: e.encrypt_pytorch_tensor(tensor(np.zeros(10**7)), key, -1)):
        with pytest.raises(RuntimeError) as failure:
            call()
        messages.append(f"{type(failure.value).__name__}: {failure.value}")
    # The refusals of the bindings: a single number where a sequence is required, a float as a level,
    # an amount beyond 32 bits, a number that is no integer as a flag or an integer constant, values
    # beyond memory; and batches beyond memory (10^5 results of a 64-unit ciphertext: 3.4 TB).
    big = e.encrypt(np.zeros(8 * 64), key)
    for call in (lambda: e.encrypt(np.array(2.0), key),
                 lambda: e.weighted_sum([c], np.array(2.0)),
                 lambda: e.evaluate_polynomial(c, np.array(2.0), e.create_relinearization_key(key)),
                 lambda: e.roll_many(c, rotation_key, np.array(3)),
                 lambda: e.encode_to_plain_matrix(matrix(8, 0.5), np.array(2.0)),
                 lambda: e.level_down(c, np.array(2.7)),
                 lambda: e.rotate(c, rotation_key, 2**31),
                 lambda: e.multiply_imaginary_integer(c, Decimal("2.5")),
                 lambda: Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3, mode=mode,
                                use_multiparty=1.5),
                 lambda: e.encode(np.zeros(10**7)),
                 lambda: e.roll_many(big, rotation_key, [1] * 10**5),
                 lambda: e.rotate_batch(big, [e.create_fixed_rotation_key(key, 1)] * 10**5),
                 lambda: e.vstack([big] * 10**5)):
        with pytest.raises((TypeError, MemoryError)) as failure:
            call()
        # pybind11's overload message ends with the call's arguments (the engine's address among them).
        messages.append(f"{type(failure.value).__name__}: {str(failure.value).split('Invoked with')[0]}")
    # What the restored forms give: a single number encoded and encrypted as a vector of one value, whole
    # numbers of other types as integer constants, 0 and 1 as flags.
    messages.append(bytes(e.serialize_plaintext(e.encode(1.5))))
    messages.append(bytes(e.serialize_plaintext(e.encode_pytorch_tensor(tensor(1.5), 1))))
    messages.append(e.decode(e.encode(np.array(1j))).round(9).tolist())
    messages.append(e.decrypt(e.encrypt_pytorch_tensor(tensor(0.5), key), key).round(6).tolist())
    messages.append(e.decrypt(e.multiply_imaginary_integer(c, Decimal(2)), key).round(6).tolist())
    messages.append(Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3, mode=mode,
                           use_multiparty=0, compact=None).max_level)
    return messages


@pytest.mark.parametrize("mode", ["parallel", "gpu", "async gpu"])
def test_every_mode_refuses_as_cpu_does(mode, tmp_path):
    assert refusals(mode, tmp_path) == refusals("cpu", tmp_path)
