"""Methods whose output size the caller chooses (batches of rotations, stacks, bases of many terms) refuse
results that could never fit in the machine's memory with MemoryError, after their own checks and before
any work: the refusal comes at once, in every mode, with "cpu"'s text, and nothing is reserved."""
import functools

import numpy as np
import pytest

from ostrelfhe import Engine

MODES = ["cpu", "parallel", "gpu", "async gpu"]
# The figures of a refusal, as "... need at least 3355.4 GB; this machine has 25.3 GB of memory."
NEEDS = r", which need at least [0-9]+\.[0-9] GB; this machine has [0-9]+\.[0-9] GB of memory\.$"
# A 64-unit ciphertext at log N 13 holds 32 MiB of polynomials: 10^5 copies of it need 3.4 TB, beyond any
# test machine.
UNITS = 64
COPIES = 10**5


@functools.cache
def setup(mode):
    e = Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3, mode=mode)
    key = e.create_secret_key()
    big = e.encrypt(np.full(8 * UNITS, 0.25), key)
    return e, key, big, e.create_rotation_key(key), e.create_fixed_rotation_key(key, 1)


# (id, call(engine, big ciphertext, rotation key, fixed rotation key), expected text)
BEYOND_MEMORY = [
    ("rotate_batch", lambda e, c, rk, fk: e.rotate_batch(c, rk, [1] * COPIES),
     "Batch Rotate Ciphertext With Rotation Key: 100000 rotations of 33554432 bytes each"),
    ("roll_many", lambda e, c, rk, fk: e.roll_many(c, rk, range(COPIES)),
     "Batch Rotate Ciphertext With Rotation Key: 100000 rotations of 33554432 bytes each"),
    ("rotate_batch fixed", lambda e, c, rk, fk: e.rotate_batch(c, [fk] * COPIES),
     "Batch Rotate Ciphertext With Fixed Rotation Keys: 100000 rotations of 33554432 bytes each"),
    ("vstack", lambda e, c, rk, fk: e.vstack([c] * COPIES),
     "Stack Ciphertexts Vertically: 6400000 units of 524288 bytes each"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("call, text", [case[1:] for case in BEYOND_MEMORY], ids=[case[0] for case in BEYOND_MEMORY])
def test_batches_beyond_memory_are_refused_before_any_work(mode, call, text):
    e, key, big, rotation_key, fixed_key = setup(mode)
    with pytest.raises(MemoryError, match="^" + text + NEEDS):
        call(e, big, rotation_key, fixed_key)
    # Nothing was changed, and a batch of ordinary size still works.
    values = e.decrypt(big, key)
    assert np.array_equal(np.round(values, 6), np.full(8 * UNITS, 0.25))
    small = e.encrypt(np.arange(8.0), key)
    rotated = e.roll_many(small, rotation_key, [1, 2])
    assert np.allclose(e.decrypt(rotated[1], key), np.roll(np.arange(8.0), 2), atol=2.0**-20)
    assert len(e.vstack([small] * 3)) == 3


@pytest.mark.parametrize("mode", MODES)
def test_the_methods_own_checks_come_first(mode):
    e, key, big, rotation_key, fixed_key = setup(mode)
    lower = e.level_down(big, 1)
    mixed = "^Stack Ciphertexts Vertically: the level of the input ciphertexts does not match\\.$"
    with pytest.raises(RuntimeError, match=mixed):
        e.vstack([big, lower] * (COPIES // 2))
    product = "^Batch Rotate Ciphertext With Rotation Key: the input ciphertext should have 2 polynomials\\.$"
    with pytest.raises(RuntimeError, match=product):
        e.rotate_batch(e.multiply(big, big), rotation_key, [1] * COPIES)


@functools.cache
def deep_setup(mode):
    """17 levels (log N 15): a power basis of up to 2^17 terms. The GPU modes take half a minute to make
    this engine's keys on the emulated device, so only the host modes run it."""
    e = Engine(slot_count=8, max_level=17, mode=mode)
    key = e.create_secret_key()
    return e, key, e.encrypt(np.full(8 * 16, 0.5), key), e.create_relinearization_key(key)


@pytest.mark.parametrize("mode", ["cpu", "parallel"])
def test_bases_beyond_memory_are_refused_before_any_work(mode):
    e, key, c, rk = deep_setup(mode)
    # 2^17 terms of 16 units, each term at least one prime row: 1.1 TB.
    terms = "131072 terms of 8388608 bytes each"
    with pytest.raises(MemoryError, match="^Make Power Basis With Ciphertext: " + terms + NEEDS):
        e.make_power_basis(c, 2**17, rk)
    with pytest.raises(MemoryError, match="^Make Chebyshev Basis With Ciphertext: " + terms + NEEDS):
        e.make_chebyshev_basis(c, 2**17, rk)
    # The level check comes first: 2^18 terms need a level the ciphertext does not have.
    with pytest.raises(RuntimeError, match="target level cannot be reached"):
        e.make_power_basis(c, 2**18, rk)
    basis = e.make_power_basis(e.encrypt(np.full(8, 0.5), key), 3, rk)
    assert np.allclose(e.decrypt(basis[2], key), 0.125, atol=2.0**-18)


@functools.cache
def small(mode):
    e = Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3, mode=mode)
    key = e.create_secret_key()
    return e, key, e.create_public_key(key)


def tensor(values):
    return pytest.importorskip("torch").tensor(values)


# 10^7 values make 1,250,000 units of 8 slots, each at least one 64 KiB row at log N 13: 80 GB or more.
VALUES = 10**7

# (id, call(engine, secret key, public key, values), operation name)
ENCODINGS = [
    ("encode", lambda e, sk, pk, v: e.encode(v), "Encode Double Vector"),
    ("encode complex at level 1", lambda e, sk, pk, v: e.encode(v.astype(complex), 1), "Encode Complex Double Vector"),
    ("encode light", lambda e, sk, pk, v: e.encode_to_light_plaintext(v), "Encode Double Vector To Light Plaintext"),
    ("encrypt", lambda e, sk, pk, v: e.encrypt(v, pk), "Encrypt Double Vector"),
    ("encode tensor", lambda e, sk, pk, v: e.encode_pytorch_tensor(tensor(v)), "Encode Double Buffer"),
    ("encrypt tensor", lambda e, sk, pk, v: e.encrypt_pytorch_tensor(tensor(v), sk, 2),
     "Encrypt Double Buffer With Secret Key"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("call, name", [case[1:] for case in ENCODINGS], ids=[case[0] for case in ENCODINGS])
def test_encodings_beyond_memory_check_their_values_first(mode, call, name):
    """The engine refuses values beyond memory itself, after its checks of the values: one value too large
    for the level among ten million gives the level's error, as it does alone; values that are fine give the
    engine's MemoryError. Every mode says what "cpu" says."""
    e, secret_key, public_key = small(mode)
    values = np.full(VALUES, 0.1)
    values[-1] = 1e300
    with pytest.raises(RuntimeError, match=f"^{name}: the input values are too large to be encoded at this level\\.$"):
        call(e, secret_key, public_key, values)
    values[-1] = 0.1
    with pytest.raises(MemoryError, match=f"^{name}: 1250000 units of [0-9]+ bytes each" + NEEDS):
        call(e, secret_key, public_key, values)
    assert np.allclose(e.decrypt(e.encrypt(values[:16], public_key), secret_key), 0.1, atol=2.0**-20)
