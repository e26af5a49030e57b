"""Bootstrapping through Engine on preset 7 at 8 slots (one log N 16 key set for the module, about
4 GB): the refreshed level and values for real and complex messages, mod_raise, the merge, lossy and
sign bootstraps with the same rotation key, the messages, and the words of "cpu" from a "parallel" engine."""
import os

import numpy as np
import pytest

from ostrelfhe import Ciphertext, Engine, SmallBootstrapKey

pytestmark = pytest.mark.ring16

RNG = np.random.default_rng(24)
HEAVY = os.environ.get("OSTREL_HEAVY_TESTS") == "1"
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

    def keys(self):
        return self.relinearization_key, self.conjugation_key, self.rotation_key, self.small_bootstrap_key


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


def test_merge_bootstrap_returns_each_input_refreshed_in_its_place(keys):
    e = keys.engine
    a, b = RNG.uniform(-1, 1, 8), RNG.uniform(-1, 1, 8)
    xa, xb = keys.at_level_zero(a), keys.at_level_zero(b)
    for first, second, want in ((xa, xb, (a, b)), (xb, xa, (b, a))):
        refreshed = e.merge_bootstrap(first, second, *keys.keys(), stage_count=1)
        assert isinstance(refreshed, tuple) and len(refreshed) == 2
        for ciphertext, values in zip(refreshed, want):
            assert isinstance(ciphertext, Ciphertext) and ciphertext.level == 14
            decrypted = e.decrypt(ciphertext, keys.secret_key)
            assert decrypted.dtype == np.float64
            assert np.max(np.abs(decrypted - values)) < BOUND


# For m in [-1, 1]: lossy gives w sin(2 pi m / w) / (2 pi) with w = 64 (up to 1.6e-3 from m at |m| = 1,
# by design), sign gives sin(pi m / 2), with -1 and 1 kept.
SLOT_FUNCTIONS = [
    ("lossy", lambda m: 32 / np.pi * np.sin(np.pi * m / 32), 2.0**-16),
    ("sign", lambda m: np.sin(np.pi * m / 2), 2.0**-18),
]


@pytest.mark.parametrize("variant,function,bound", SLOT_FUNCTIONS, ids=[c[0] for c in SLOT_FUNCTIONS])
def test_lossy_and_sign_bootstraps(keys, variant, function, bound):
    e = keys.engine
    m = np.concatenate(([-1.0, 1.0], RNG.uniform(-1, 1, 6)))
    # At level s = 1 the input is used as it is.
    x = e.level_down(e.encrypt(m, keys.public_key), 1)
    refreshed = getattr(e, f"{variant}_bootstrap")(x, *keys.keys(), stage_count=1)
    assert isinstance(refreshed, Ciphertext) and refreshed.level == 15
    decrypted = e.decrypt(refreshed, keys.secret_key)
    assert decrypted.dtype == np.float64
    assert np.max(np.abs(decrypted - function(m))) < bound
    other = RNG.uniform(-1, 1, 8)
    pair = getattr(e, f"{variant}_merge_bootstrap")(x, e.level_down(e.encrypt(other, keys.public_key), 1),
                                                    *keys.keys(), stage_count=1)
    assert len(pair) == 2
    for ciphertext, values in zip(pair, (m, other)):
        decrypted = e.decrypt(ciphertext, keys.secret_key)
        assert decrypted.dtype == np.float64
        assert np.max(np.abs(decrypted - function(values))) < bound


def test_merge_lossy_and_sign_messages(keys):
    e = keys.engine
    two, three = keys.at_level_zero(RNG.uniform(-1, 1, 16)), keys.at_level_zero(RNG.uniform(-1, 1, 24))
    real, complex_ = keys.at_level_zero(RNG.uniform(-1, 1, 8)), keys.at_level_zero(np.full(8, 0.5 + 0.25j))
    name = "Merge Bootstrap Ciphertexts With Rotation Key"
    with pytest.raises(RuntimeError, match=f"^{name}: the size of the input ciphertexts does not match\\.$"):
        e.merge_bootstrap(two, three, *keys.keys(), stage_count=1)
    with pytest.raises(RuntimeError, match=f"^{name}: the second input ciphertext contains a complex message\\.$"):
        e.merge_bootstrap(real, complex_, *keys.keys(), stage_count=1)
    with pytest.raises(RuntimeError, match="^Lossy Bootstrap Ciphertext With Rotation Key: the level of the input "
                                          "ciphertext is less than the target level\\.$"):
        e.lossy_bootstrap(real, *keys.keys(), stage_count=1)
    with pytest.raises(TypeError):
        e.merge_bootstrap(real, None, *keys.keys())
    with pytest.raises(TypeError):
        e.sign_bootstrap(real, keys.relinearization_key, keys.conjugation_key, keys.small_bootstrap_key)


def test_preset_without_bootstrap():
    e = Engine(log_coeff_count=13, special_prime_count=1)
    with pytest.raises(RuntimeError,
                       match="^Create Small Bootstrap Key: this engine does not support the bootstrap operation\\.$"):
        e.create_small_bootstrap_key(e.create_secret_key())


@pytest.fixture(scope="module")
def parallel_engine(keys):
    """A "parallel" engine of the same preset; it uses the module's key set."""
    return Engine(slot_count=8, use_bootstrap=True, mode="parallel", thread_count=3)


def test_parallel_mode_gives_the_words_of_cpu(keys, parallel_engine):
    e, p = keys.engine, parallel_engine
    real, complex_ = keys.at_level_zero(RNG.uniform(-1, 1, 8)), keys.at_level_zero(np.full(8, 0.5 - 0.25j))
    other = keys.at_level_zero(RNG.uniform(-1, 1, 8))
    at_one = e.level_down(e.encrypt(RNG.uniform(-1, 1, 8), keys.public_key), 1)
    calls = {
        "bootstrap real": lambda engine: engine.bootstrap(real, *keys.keys(), stage_count=1),
        "bootstrap complex": lambda engine: engine.bootstrap(complex_, *keys.keys(), stage_count=1),
        "mod_raise": lambda engine: engine.mod_raise(real, keys.small_bootstrap_key),
        "merge_bootstrap": lambda engine: engine.merge_bootstrap(real, other, *keys.keys(), stage_count=1),
        "lossy_bootstrap": lambda engine: engine.lossy_bootstrap(at_one, *keys.keys(), stage_count=1),
        "sign_bootstrap": lambda engine: engine.sign_bootstrap(at_one, *keys.keys(), stage_count=1),
        "lossy_merge_bootstrap": lambda engine: engine.lossy_merge_bootstrap(at_one, at_one, *keys.keys(),
                                                                             stage_count=1),
        "sign_merge_bootstrap": lambda engine: engine.sign_merge_bootstrap(at_one, at_one, *keys.keys(),
                                                                           stage_count=1),
    }
    # By default the forms that take every path between them: the complex message (the conjugation), the
    # modulus raise and the three merges (the lossy and sign functions on texts at level one).
    # OSTREL_HEAVY_TESTS=1 adds the single forms the merges are built of.
    main = {"bootstrap complex", "mod_raise", "merge_bootstrap", "lossy_merge_bootstrap", "sign_merge_bootstrap"}
    for name, call in calls.items():
        if not HEAVY and name not in main:
            continue
        want, got = call(e), call(p)
        if isinstance(want, tuple):
            assert [e.serialize_ciphertext(c) for c in want] == [p.serialize_ciphertext(c) for c in got], name
        else:
            assert e.serialize_ciphertext(want) == p.serialize_ciphertext(got), name
