"""Keys, encoding, encryption and decryption through Engine, on small engines.

Engine operations that the engine does not provide yet raise "... is not implemented yet."; the
tests that reach one are skipped until it exists.
"""
import functools
import warnings

import numpy as np
import pytest

from ostrelfhe import Ciphertext, Engine, Plaintext, SecretKey

# Fresh encodings and encryptions of values of magnitude <= 4 at the default scales stay many bits
# more precise than this.
PRECISION = 2.0**-16


def unless_unbuilt(function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except (RuntimeError, AssertionError) as error:
            if "is not implemented yet." in str(error):
                pytest.skip(f"engine operation missing: {error}")
            raise
    return wrapper


@pytest.fixture(scope="module")
def engine():
    return Engine(16, 2)


@pytest.fixture(scope="module")
@unless_unbuilt
def keys(engine):
    secret_key = engine.create_secret_key()
    return secret_key, engine.create_public_key(secret_key)


def close(actual, expected):
    expected = np.asarray(expected)
    return actual.shape == expected.shape and np.max(np.abs(actual - expected), initial=0.0) < PRECISION


def padded(values, length):
    values = np.asarray(values)
    return np.concatenate([values, np.zeros(length - len(values), dtype=values.dtype)])


@unless_unbuilt
def test_encode_pads_to_whole_units(engine):
    n = engine.slot_count
    empty = engine.encode(np.zeros(0))
    assert isinstance(empty, Plaintext) and len(empty) == 1
    decoded = engine.decode(empty)
    assert decoded.dtype == np.float64 and close(decoded, np.zeros(n))

    values = np.linspace(-1.0, 1.0, n + 1)
    two_units = engine.encode(values)
    assert len(two_units) == 2
    assert close(engine.decode(two_units), padded(values, 2 * n))
    assert engine.encode(values, level=0).level == 0


@unless_unbuilt
def test_complex_values_stay_complex(engine):
    n = engine.slot_count
    for values in (np.array([1 + 2j, -0.5j]), np.array([1 + 2j, -0.5j], dtype=np.complex64),
                   np.array([1 + 2j, 7, -0.5j])[::2]):
        decoded = engine.decode(engine.encode(values))
        assert decoded.dtype == np.complex128
        assert close(decoded, padded(values.astype(np.complex128), n))


@unless_unbuilt
def test_encoding_levels(engine):
    values = np.ones(3)
    for level in (-1, engine.max_level + 1):
        with pytest.raises(RuntimeError, match=r"^Encode Double Vector: the target level cannot be reached with "
                                               r"the current engine parameters\.$"):
            engine.encode(values, level)
    with pytest.raises(RuntimeError, match=r"^Encode Double Vector To Light Plaintext: the target level"):
        engine.encode_to_light_plaintext(values, 0)
    with pytest.raises(TypeError):
        engine.decode(engine.encode_to_light_plaintext(values))
    with pytest.raises(TypeError):
        engine.decode(None)


@unless_unbuilt
def test_tensors(engine):
    torch = pytest.importorskip("torch")
    n = engine.slot_count
    for dtype in (torch.int32, torch.bool, torch.bfloat16):
        plaintext = engine.encode_pytorch_tensor(torch.tensor([1, 0, 1], dtype=dtype))
        assert close(engine.decode(plaintext), padded([1.0, 0.0, 1.0], n))
    complex_plaintext = engine.encode_pytorch_tensor(torch.tensor([1 + 1j], dtype=torch.complex64), 1)
    decoded = engine.decode_to_pytorch_tensor(complex_plaintext)
    assert decoded.dtype == torch.complex128 and decoded.shape == (n,)
    assert abs(decoded[0].item() - (1 + 1j)) < PRECISION
    real = engine.decode_to_pytorch_tensor(engine.encode(np.ones(n + 1)))
    assert real.dtype == torch.float64 and real.shape == (2 * n,)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # torch: ComplexHalf support is experimental
        half_complex = torch.zeros(2, dtype=torch.complex32)
    with pytest.raises(RuntimeError, match=r"^Unsupported tensor dtype: torch\.complex32$"):
        engine.encode_pytorch_tensor(half_complex)
    with pytest.raises(RuntimeError, match=r"^The input must be a PyTorch tensor\.$"):
        engine.encode_pytorch_tensor(np.zeros(3))


@unless_unbuilt
def test_secret_keys():
    engine = Engine(log_coeff_count=13, special_prime_count=1)  # ring degree 8192
    assert isinstance(engine.create_secret_key([1, 0, -1]), SecretKey)
    assert isinstance(engine.create_secret_key(np.array([0, 0, 1], dtype=np.int64)), SecretKey)
    assert engine.create_secret_key(level=1).level == 1
    with pytest.raises(RuntimeError, match=r"^Create Custom Secret Key: the given input is too long to be "
                                           r"processed\.$"):
        engine.create_secret_key(np.ones(8192 + 1, dtype=np.int64))
    with pytest.raises(RuntimeError, match=r"^Create Secret Key: the target level cannot be reached with the "
                                           r"current engine parameters\.$"):
        engine.create_secret_key(level=-1)
    with pytest.raises(TypeError):
        engine.create_secret_key(level=2**31)


@unless_unbuilt
def test_switching_keys(engine, keys):
    secret_key, _ = keys
    assert engine.create_fixed_rotation_key(secret_key, -1).delta == engine.slot_count - 1
    for call in (lambda: engine.create_public_key(None), lambda: engine.create_public_key(secret_key=None),
                 lambda: engine.create_relinearization_key(secret_key, 1.0)):
        with pytest.raises(TypeError):
            call()


@unless_unbuilt
def test_encrypt_and_decrypt(engine, keys):
    secret_key, public_key = keys
    n = engine.slot_count
    ciphertext = engine.encrypt([1 + 2j], public_key)
    assert isinstance(ciphertext, Ciphertext)
    decrypted = engine.decrypt(ciphertext, secret_key)
    assert decrypted.dtype == np.complex128 and close(decrypted, padded([1 + 2j], n))

    values = np.linspace(-2.0, 2.0, 2 * n + 1)
    three_units = engine.encrypt(values, public_key)
    assert len(three_units) == 3
    decrypted = engine.decrypt(three_units, secret_key)
    assert decrypted.dtype == np.float64 and close(decrypted, padded(values, 3 * n))

    single = np.array([0.25 - 1j], dtype=np.complex64)
    assert engine.decrypt(engine.encrypt(single, secret_key), secret_key).dtype == np.complex128
    assert len(engine.encrypt([], public_key)) == 1

    plaintext = engine.encode(np.array([0.5, -0.5]))
    with pytest.raises(TypeError):
        engine.encrypt(plaintext, public_key, 1)
    from_plaintext = engine.encrypt(plaintext, secret_key)
    assert close(engine.decode(engine.decrypt_to_plaintext(from_plaintext, secret_key)), padded([0.5, -0.5], n))


@unless_unbuilt
def test_tensor_encryption(engine, keys):
    torch = pytest.importorskip("torch")
    secret_key, public_key = keys
    ciphertext = engine.encrypt_pytorch_tensor(torch.tensor([[1.0, 2.0], [3.0, 4.0]]).T, public_key)
    decrypted = engine.decrypt_to_pytorch_tensor(ciphertext, secret_key)
    assert decrypted.dtype == torch.float64 and decrypted.shape == (engine.slot_count,)
    assert np.max(np.abs(decrypted[:4].numpy() - [1.0, 3.0, 2.0, 4.0])) < PRECISION


@pytest.mark.parametrize("mode", ["cpu", "parallel", "gpu", "async gpu"])
def test_a_tensor_given_to_encrypt_is_pointed_to_the_tensor_form(mode):
    torch = pytest.importorskip("torch")
    engine = Engine(slot_count=8, max_level=2, mode=mode)
    secret_key = engine.create_secret_key()
    public_key = engine.create_public_key(secret_key)
    hint = r"^encrypt takes numpy arrays and sequences of numbers; for a PyTorch tensor, use encrypt_pytorch_tensor\.$"
    for tensor in (torch.ones(3), torch.ones(3, dtype=torch.complex128), torch.ones(2, 2)):
        for key in (secret_key, public_key):
            with pytest.raises(TypeError, match=hint):
                engine.encrypt(tensor, key)
            with pytest.raises(TypeError, match=hint):
                engine.encrypt(tensor, key, 1)
    # A 0-d tensor is a single number, refused as such; a wrong key still gets the list of forms.
    with pytest.raises(TypeError, match="not a single number"):
        engine.encrypt(torch.tensor(1.0), secret_key)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        engine.encrypt(torch.ones(3), None)


@unless_unbuilt
def test_multiparty_protocol():
    engine = Engine(16, 2, use_multiparty=True)
    n = engine.slot_count
    public_key_a = engine.create_public_key_a()
    secret_keys = [engine.create_secret_key() for _ in range(3)]
    public_key_bs = [engine.create_public_key_b(key, public_key_a) for key in secret_keys]
    with pytest.raises(TypeError):
        engine.create_multiparty_public_key([public_key_bs[0], None], public_key_a)
    public_key = engine.create_multiparty_public_key(tuple(public_key_bs), public_key_a)

    values = np.array([0.5, -1.0, 2.0])
    ciphertext = engine.encrypt(values, public_key)
    shares = [engine.individual_decrypt(ciphertext, key) for key in secret_keys]
    assert close(engine.multiparty_decrypt(ciphertext, shares), padded(values, n))
    plaintext = engine.multiparty_decrypt_to_plaintext(ciphertext, shares)
    assert close(engine.decode(plaintext), padded(values, n))
    with pytest.raises(TypeError):
        engine.multiparty_decrypt(ciphertext, [shares[0], None])
    with pytest.raises(RuntimeError, match=r"^Multiparty Decrypt To Double Vector: the input decrypted share "
                                           r"vector is empty\.$"):
        engine.multiparty_decrypt(ciphertext, [])


@unless_unbuilt
def test_key_creation_lets_other_threads_run_and_encryption_does_not(engine, keys, ticks_during):
    secret_key, public_key = keys
    values = np.ones(engine.slot_count)

    def encryptions():
        for _ in range(20):
            engine.encrypt(values, public_key)

    assert ticks_during(encryptions) == 0

    def key_creations():
        # The ticker needs the lock for microseconds inside any one of them.
        for _ in range(20):
            engine.create_relinearization_key(secret_key)

    assert ticks_during(key_creations) > 0
