"""Stored bootstrap keys through Engine on preset 7 at 8 slots, one stage: each key made, used and freed
in turn (about 4 GB each, never two at once): rotate and roll through it, mod_raise with it, and the
bootstrap with a BootstrapKey; and the refusals of the key creators."""
import gc

import numpy as np
import pytest

from ostrelfhe import BootstrapKey, Ciphertext, Engine, LossyBootstrapKey, MergeBootstrapKey

RNG = np.random.default_rng(25)
# The bounds of the rotation-key bootstrap on this preset (tests/python/test_bootstrap.py).
BOUND = 2.0**-10


class Base:
    def __init__(self):
        self.engine = Engine(slot_count=8, use_bootstrap=True)
        e = self.engine
        self.secret_key = e.create_secret_key()
        self.public_key = e.create_public_key(self.secret_key)
        self.relinearization_key = e.create_relinearization_key(self.secret_key)
        self.conjugation_key = e.create_conjugation_key(self.secret_key)

    def at_level_zero(self, values):
        return self.engine.level_down(self.engine.encrypt(values, self.public_key), 0)


@pytest.fixture(scope="module")
def base():
    return Base()


KINDS = [("create_bootstrap_key", BootstrapKey), ("create_lossy_bootstrap_key", LossyBootstrapKey),
         ("create_merge_bootstrap_key", MergeBootstrapKey)]


@pytest.mark.parametrize("creator, cls", KINDS, ids=[cls.__name__ for _, cls in KINDS])
def test_rotations_and_mod_raise_through_each_stored_key(base, creator, cls):
    e = base.engine
    key = getattr(e, creator)(base.secret_key, stage_count=1)
    try:
        assert isinstance(key, cls)
        values = np.arange(1.0, 9.0)
        # The transforms' rotation keys lie one level below the key level.
        ct = e.encrypt(values, base.public_key, 10)
        for delta in (1, 3, 6, -2):
            for rolled in (e.rotate(ct, key, delta), e.roll(ct, key, shift=delta)):
                assert np.max(np.abs(e.decrypt(rolled, base.secret_key) - np.roll(values, delta))) < 2.0**-16
        raised = e.mod_raise(base.at_level_zero(RNG.uniform(-1, 1, 16)), key)
        assert isinstance(raised, Ciphertext) and len(raised) == 2 and raised.level == 25
        if cls is BootstrapKey:
            check_keyed_bootstrap(base, key)
    finally:
        del key
        gc.collect()


def check_keyed_bootstrap(base, key):
    e = base.engine
    real = RNG.uniform(-1, 1, 16)
    refreshed = e.bootstrap(base.at_level_zero(real), base.relinearization_key, base.conjugation_key, key)
    assert len(refreshed) == 2 and refreshed.level == 14
    decrypted = e.decrypt(refreshed, base.secret_key)
    assert decrypted.dtype == np.float64 and np.max(np.abs(decrypted - real)) < BOUND
    z = RNG.uniform(-1, 1, 8) + 1j * RNG.uniform(-1, 1, 8)
    refreshed = e.bootstrap(base.at_level_zero(z), base.relinearization_key, base.conjugation_key, bootstrap_key=key)
    decrypted = e.decrypt(refreshed, base.secret_key)
    assert decrypted.dtype == np.complex128 and np.max(np.abs(decrypted - z)) < BOUND
    with pytest.raises(TypeError):
        e.bootstrap(refreshed, base.relinearization_key, base.conjugation_key, None)


def test_creator_refusals(base):
    e = base.engine
    with pytest.raises(RuntimeError, match="^Create Bootstrap Key: invalid size\\.$"):
        e.create_bootstrap_key(base.secret_key, 1, "huge")
    # "MEDIUM" passes the size check and meets the stage count check (3 stages exceed 8 slots).
    with pytest.raises(RuntimeError, match="^Create Bootstrap Key: invalid stage count\\.$"):
        e.create_bootstrap_key(base.secret_key, size="MEDIUM")
    with pytest.raises(TypeError):
        e.create_merge_bootstrap_key(None)
    extended = Engine(slot_count=8, use_bootstrap_to_14_levels=True)
    with pytest.raises(RuntimeError,
                       match="^Create Lossy Bootstrap Key: this engine does not support this operation\\.$"):
        extended.create_lossy_bootstrap_key(extended.create_secret_key())
    small = Engine(log_coeff_count=13, special_prime_count=1)
    with pytest.raises(RuntimeError,
                       match="^Create Bootstrap Key: this engine does not support the bootstrap operation\\.$"):
        small.create_bootstrap_key(small.create_secret_key())
