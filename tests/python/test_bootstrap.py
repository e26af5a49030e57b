"""Bootstrapping through Engine on preset 7 at 8 slots (one log N 16 key set for the module, about
4 GB): the refreshed level and values for real and complex messages, mod_raise, and the messages."""
import numpy as np
import pytest

from ostrelfhe import Ciphertext, Engine, SmallBootstrapKey

RNG = np.random.default_rng(24)
# At 8 slots the sine's cubic term dominates the error: a double model of the pipeline gives up to
# 2^-11 for values in [-1, 1].
BOUND = 2.0**-10


class Keys:
    def __init__(self):
        self.engine = Engine(slot_count=8, use_bootstrap=True)
        e = self.engine
        self.secret_key = e.create_secret_key()
        self.public_key = e.create_public_key(self.secret_key)
        self.relinearization_key = e.create_relinearization_key(self.secret_key)
        self.conjugation_key = e.create_conjugation_key(self.secret_key)
        self.rotation_key = e.create_rotation_key(self.secret_key)
        self.small_bootstrap_key = e.create_small_bootstrap_key(self.secret_key)

    def at_level_zero(self, values):
        return self.engine.level_down(self.engine.encrypt(values, self.public_key), 0)

    def bootstrap(self, ciphertext, **kwargs):
        return self.engine.bootstrap(ciphertext, self.relinearization_key, self.conjugation_key, self.rotation_key,
                                     self.small_bootstrap_key, **kwargs)


@pytest.fixture(scope="module")
def keys():
    return Keys()


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_refreshes_real_and_complex_messages(keys, dtype):
    values = RNG.uniform(-1, 1, 8)
    if dtype is np.complex128:
        values = values + 1j * RNG.uniform(-1, 1, 8)
    refreshed = keys.bootstrap(keys.at_level_zero(values), stage_count=1)
    assert isinstance(refreshed, Ciphertext) and refreshed.level == 14
    decrypted = keys.engine.decrypt(refreshed, keys.secret_key)
    assert decrypted.dtype == dtype
    assert np.max(np.abs(decrypted - values)) < BOUND


def test_mod_raise_of_two_units(keys):
    raised = keys.engine.mod_raise(keys.at_level_zero(RNG.uniform(-1, 1, 16)), keys.small_bootstrap_key)
    assert len(raised) == 2 and raised.level == 25
    assert isinstance(keys.small_bootstrap_key, SmallBootstrapKey)


def test_messages(keys):
    e = keys.engine
    x = keys.at_level_zero(RNG.uniform(-1, 1, 8))
    name = "Bootstrap Ciphertext With Rotation Key"
    # The default stage count, 3, is more than 8 slots allow.
    with pytest.raises(RuntimeError, match=f"^{name}: invalid stage count\\.$"):
        keys.bootstrap(x)
    with pytest.raises(RuntimeError, match=f"^{name}: the input ciphertext should not be in NTT form\\.$"):
        keys.bootstrap(e.ntt(x), stage_count=1)
    low = e.create_rotation_key(keys.secret_key, 0)
    with pytest.raises(RuntimeError, match=f"^{name}: the level of the input rotation key is too low\\.$"):
        e.bootstrap(x, keys.relinearization_key, keys.conjugation_key, low, keys.small_bootstrap_key, 1)
    with pytest.raises(TypeError):
        e.mod_raise(x, None)


def test_preset_without_bootstrap():
    e = Engine(log_coeff_count=13, special_prime_count=1)
    with pytest.raises(RuntimeError,
                       match="^Create Small Bootstrap Key: this engine does not support the bootstrap operation\\.$"):
        e.create_small_bootstrap_key(e.create_secret_key())
