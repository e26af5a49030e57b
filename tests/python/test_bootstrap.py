"""Bootstrapping through Engine on preset 7 at 8 slots (one log N 16 key set for the module, about
4 GB): the refreshed level and values for real and complex messages, mod_raise, the merge, lossy and
sign bootstraps with the same rotation key, the messages, and the words of "cpu" from a "parallel" engine.
A refresh whose values one test checks is made once, and the "parallel" test compares its words with it."""
import functools
import hashlib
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
        self._slot_function_merges = {}

    def at_level_zero(self, values):
        return self.engine.level_down(self.engine.encrypt(values, self.public_key), 0)

    def bootstrap(self, ciphertext, **kwargs):
        return self.engine.bootstrap(ciphertext, self.relinearization_key, self.conjugation_key, self.rotation_key,
                                     self.small_bootstrap_key, **kwargs)

    def keys(self):
        return self.relinearization_key, self.conjugation_key, self.rotation_key, self.small_bootstrap_key

    def at_level_one(self, values):
        return self.engine.level_down(self.engine.encrypt(values, self.public_key), 1)

    # The refreshes that two tests check, each made on first use (a log N 16 bootstrap takes about 15 CPU
    # seconds a unit): their values in one test, the words of "parallel" mode in the other.

    @functools.cached_property
    def complex_refresh(self):
        """A complex message, its encryption at level 0 and its refresh."""
        values = RNG.uniform(-1, 1, 8) + 1j * RNG.uniform(-1, 1, 8)
        ciphertext = self.at_level_zero(values)
        return values, ciphertext, self.bootstrap(ciphertext, stage_count=1)

    @functools.cached_property
    def merge_in_order(self):
        """Two real messages, their encryptions at level 0 and their merge bootstrap in this order."""
        a, b = RNG.uniform(-1, 1, 8), RNG.uniform(-1, 1, 8)
        xa, xb = self.at_level_zero(a), self.at_level_zero(b)
        return (a, b), (xa, xb), self.engine.merge_bootstrap(xa, xb, *self.keys(), stage_count=1)

    def slot_function_merge(self, variant):
        """Two real messages (the first with -1 and 1), their encryptions at level s = 1 and their lossy or
        sign merge bootstrap."""
        if variant not in self._slot_function_merges:
            m, other = np.concatenate(([-1.0, 1.0], RNG.uniform(-1, 1, 6))), RNG.uniform(-1, 1, 8)
            x, y = self.at_level_one(m), self.at_level_one(other)
            pair = getattr(self.engine, f"{variant}_merge_bootstrap")(x, y, *self.keys(), stage_count=1)
            self._slot_function_merges[variant] = (m, other), (x, y), pair
        return self._slot_function_merges[variant]

    def drop_shared_refreshes(self):
        for name in ("complex_refresh", "merge_in_order"):
            self.__dict__.pop(name, None)
        self._slot_function_merges.clear()


@pytest.fixture(scope="module")
def keys():
    return Keys()


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_refreshes_real_and_complex_messages(keys, dtype):
    if dtype is np.complex128:
        values, _, refreshed = keys.complex_refresh
    else:
        values = RNG.uniform(-1, 1, 8)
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
    (a, b), (xa, xb), in_order = keys.merge_in_order
    swapped = e.merge_bootstrap(xb, xa, *keys.keys(), stage_count=1)
    for refreshed, want in ((in_order, (a, b)), (swapped, (b, a))):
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
    # At level s = 1 the input is used as it is.
    (m, other), (x, _), pair = keys.slot_function_merge(variant)
    refreshed = getattr(e, f"{variant}_bootstrap")(x, *keys.keys(), stage_count=1)
    assert isinstance(refreshed, Ciphertext) and refreshed.level == 15
    decrypted = e.decrypt(refreshed, keys.secret_key)
    assert decrypted.dtype == np.float64
    assert np.max(np.abs(decrypted - function(m))) < bound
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


def words(engine, result):
    """A digest of the words of a ciphertext or a pair of them."""
    texts = result if isinstance(result, tuple) else (result,)
    return [hashlib.sha256(engine.serialize_ciphertext(c)).hexdigest() for c in texts]


def test_parallel_mode_gives_the_words_of_cpu(keys, parallel_engine):
    e, p = keys.engine, parallel_engine
    _, complex_, refreshed = keys.complex_refresh
    _, (xa, xb), merged = keys.merge_in_order
    refreshed, merged = words(e, refreshed), words(e, merged)
    real = keys.at_level_zero(RNG.uniform(-1, 1, 8))
    at_one = keys.at_level_one(RNG.uniform(-1, 1, 8))
    # Each call, with the result of "cpu" where another test checks its values (else "cpu" runs it here).
    calls = {
        "bootstrap real": (lambda engine: engine.bootstrap(real, *keys.keys(), stage_count=1), None),
        "bootstrap complex": (lambda engine: engine.bootstrap(complex_, *keys.keys(), stage_count=1), refreshed),
        "mod_raise": (lambda engine: engine.mod_raise(real, keys.small_bootstrap_key), None),
        "merge_bootstrap": (lambda engine: engine.merge_bootstrap(xa, xb, *keys.keys(), stage_count=1), merged),
        "lossy_bootstrap": (lambda engine: engine.lossy_bootstrap(at_one, *keys.keys(), stage_count=1), None),
        "sign_bootstrap": (lambda engine: engine.sign_bootstrap(at_one, *keys.keys(), stage_count=1), None),
    }
    for variant in ("lossy", "sign"):
        _, inputs, pair = keys.slot_function_merge(variant)
        calls[f"{variant}_merge_bootstrap"] = (
            lambda engine, variant=variant, inputs=inputs:
            getattr(engine, f"{variant}_merge_bootstrap")(*inputs, *keys.keys(), stage_count=1), words(e, pair))
    # The shared results of "cpu" are held as digests from here on (a later user makes them again), so that
    # the module's peak of memory stays where it was.
    del pair
    keys.drop_shared_refreshes()
    # By default the forms that take every path between them: the complex message (the conjugation), the
    # modulus raise and the three merges (the lossy and sign functions on texts at level one).
    # OSTREL_HEAVY_TESTS=1 adds the single forms the merges are built of.
    main = {"bootstrap complex", "mod_raise", "merge_bootstrap", "lossy_merge_bootstrap", "sign_merge_bootstrap"}
    for name, (call, want) in calls.items():
        if not HEAVY and name not in main:
            continue
        got = words(p, call(p))
        if want is None:
            want = words(e, call(e))
        assert got == want, name
