"""Stored bootstrap keys through Engine on preset 7 at 8 slots, one stage: each key made, used and freed
in turn (about 4 GB each, never two at once): rotate and roll through it, mod_raise with it, the
bootstrap with a BootstrapKey, the merge bootstrap with a MergeBootstrapKey, the lossy and sign
bootstraps with a LossyBootstrapKey; and the refusals of the key creators."""
import gc

import numpy as np
import pytest

from ostrelfhe import BootstrapKey, Ciphertext, Engine, LossyBootstrapKey, MergeBootstrapKey

pytestmark = pytest.mark.ring16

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
        check_merge_lossy_and_sign(base, key, cls)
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


def check_merge_lossy_and_sign(base, key, cls):
    """The merge, lossy and sign bootstraps with the stored key of their kind (a merge with a
    BootstrapKey is for the deferred presets only, and sign takes no BootstrapKey)."""
    e, keys = base.engine, (base.relinearization_key, base.conjugation_key, key)
    a, b = RNG.uniform(-1, 1, 8), RNG.uniform(-1, 1, 8)
    if cls is BootstrapKey:
        x = base.at_level_zero(a)
        with pytest.raises(RuntimeError, match="^Merge Bootstrap Ciphertexts With Bootstrap Key: this engine does not "
                                              "support this operation\\.$"):
            e.merge_bootstrap(x, x, *keys)
        with pytest.raises(TypeError):
            e.sign_bootstrap(x, *keys)
    elif cls is MergeBootstrapKey:
        pair = e.merge_bootstrap(base.at_level_zero(a), base.at_level_zero(b), *keys)
        assert isinstance(pair, tuple) and len(pair) == 2
        for ciphertext, values in zip(pair, (a, b)):
            decrypted = e.decrypt(ciphertext, base.secret_key)
            assert decrypted.dtype == np.float64 and ciphertext.level == 14
            assert np.max(np.abs(decrypted - values)) < BOUND
    else:
        # Lossy: w sin(2 pi m / w) / (2 pi) with w = 64; sign: sin(pi m / 2); inputs at level s = 1.
        a[:2] = (-1.0, 1.0)
        xa = e.level_down(e.encrypt(a, base.public_key), 1)
        xb = e.level_down(e.encrypt(b, base.public_key), 1)
        lossy = e.lossy_bootstrap(xa, *keys)
        assert np.max(np.abs(e.decrypt(lossy, base.secret_key) - 32 / np.pi * np.sin(np.pi * a / 32))) < 2.0**-16
        pair = e.sign_merge_bootstrap(xa, xb, *keys)
        assert len(pair) == 2
        for ciphertext, values in zip(pair, (a, b)):
            assert np.max(np.abs(e.decrypt(ciphertext, base.secret_key) - np.sin(np.pi * values / 2))) < 2.0**-18
