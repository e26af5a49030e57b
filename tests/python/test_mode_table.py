"""Every public operation of Engine and GLEngine run in "cpu" and in every other mode on the same inputs.

The operations are read from the classes: each has a row below or a listed exclusion, and a new one
without either fails the suite. Inputs are made once on a "cpu" engine and moved into the other
engine as bytes (GL objects, which have no byte form, are handed over as they are). What a row makes
is compared by the words of its serialized form; what the device encodes itself (it rounds the level
scale in double) by value, within 2^-40 of the largest; what draws randomness by its use on "cpu".

The emulated device is slow: by default each row runs in "parallel" with 1, 3 and 8 threads and once
in a device mode ("gpu" on device 0 or "async gpu" on device 1, alternately); OSTREL_HEAVY_TESTS=1
runs every row in both device modes on both devices, and the round trips of the stored bootstrap keys
(a log N 16 preset, marked ring16).
"""
import functools
import gc
import hashlib
import os
import re

import numpy as np
import pytest

import ostrelfhe
from ostrelfhe import Engine, GLEngine

HEAVY = os.environ.get("OSTREL_HEAVY_TESTS") == "1"
heavy = pytest.mark.skipif(not HEAVY, reason="needs OSTREL_HEAVY_TESTS=1")

# label: (mode, engine arguments)
MODES = {
    "parallel1": ("parallel", dict(thread_count=1)),
    "parallel3": ("parallel", dict(thread_count=3)),
    "parallel8": ("parallel", dict(thread_count=8)),
    "gpu0": ("gpu", dict(device_id=0)),
    "gpu1": ("gpu", dict(device_id=1)),
    "asyncgpu0": ("async gpu", dict(device_id=0)),
    "asyncgpu1": ("async gpu", dict(device_id=1)),
}
DEVICE_LIGHT = ("gpu0", "asyncgpu1")  # the default run's device modes, one per row in turn
GL_MODES = {
    "gpu0": ("gpu", dict(device_id=0)),
    "gpu1": ("gpu", dict(device_id=1)),
}
GL_DEVICE_LIGHT = "gpu1"

ENCODED_BITS = 40  # device encodings: within 2^-40 of the largest value
FRESH_BITS = 20  # fresh encryptions and key switches of values in [-1, 1]
PRODUCT_BITS = 18  # one product and rescale


def device(label):
    return label.startswith(("gpu", "asyncgpu"))


def snake(cls_name):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", cls_name).lower()


def public_methods(cls):
    # Names with a leading underscore are pybind11's own hooks, not operations.
    return sorted(n for n in dir(cls) if not n.startswith("_"))


# ---------------------------------------------------------------------------------------------------------
# Inputs, made once on "cpu" engines.

N = 8
RNG = np.random.default_rng(51)
X = RNG.uniform(-1, 1, N)
Z = RNG.uniform(-0.7, 0.7, N) + 1j * RNG.uniform(-0.7, 0.7, N)
LONG = RNG.uniform(-0.5, 0.5, 3 * N + 1)  # four units
M = RNG.uniform(-1, 1, (N, N))
KEY_LEVEL = 2  # rotation, conjugation and matrix keys, and the texts rotated with them: low keys are small

# The main engine has six levels: a real polynomial of degree 16 takes five.
MAIN = dict(slot_count=N, max_level=6)
MULTIPARTY = dict(slot_count=N, max_level=1, use_multiparty=True)
# The parties' rotation and conjugation keys at level 0 and their relinearization keys at 1: small keys.
PARTY_LEVEL = 1
ROTATION_PARTY_LEVEL = 0


class Main:
    def __init__(self):
        self.engine = e = Engine(**MAIN)
        self.sk = sk = e.create_secret_key()
        self.pk = e.create_public_key(sk)
        self.rk = e.create_relinearization_key(sk)
        self.ck = e.create_conjugation_key(sk, KEY_LEVEL)
        self.fk = e.create_fixed_rotation_key(sk, 1, KEY_LEVEL)
        self.fk3 = e.create_fixed_rotation_key(sk, 3, KEY_LEVEL)
        self.rot = e.create_rotation_key(sk, KEY_LEVEL)
        self.mk = e.create_matrix_multiplication_key(sk, KEY_LEVEL)
        self.pt = e.encode(X)
        self.cpt = e.encode(Z)
        self.lpt = e.encode_to_light_plaintext(X)
        self.a = e.encrypt(self.pt, self.pk)
        self.b = e.encrypt(self.cpt, sk)
        self.ak = e.level_down(self.a, KEY_LEVEL)
        self.bk = e.level_down(self.b, KEY_LEVEL)
        self.wide = e.encrypt(LONG, self.pk, KEY_LEVEL)
        self.pm = e.encode_to_plain_matrix(M, KEY_LEVEL)
        self.lpm = e.encode_to_light_plain_matrix(M, KEY_LEVEL - 1)
        # Levels 6, 5, 4, 4, 3, 3, 3, 3: terms that share levels.
        self.powers = e.make_power_basis(self.a, 8, self.rk)


class Multiparty:
    def __init__(self):
        self.engine = e = Engine(**MULTIPARTY)
        self.sks = [e.create_secret_key() for _ in range(2)]
        self.pka = e.create_public_key_a()
        self.pkbs = [e.create_public_key_b(s, self.pka) for s in self.sks]
        self.pk = e.create_multiparty_public_key(self.pkbs, self.pka)
        self.rks = [e.create_individual_relinearization_key(s, self.pk, PARTY_LEVEL) for s in self.sks]
        self.cks = [e.create_individual_conjugation_key(s, self.pk, ROTATION_PARTY_LEVEL) for s in self.sks]
        self.fks = [e.create_individual_fixed_rotation_key(s, self.pk, 1, ROTATION_PARTY_LEVEL) for s in self.sks]
        self.rots = [e.create_individual_rotation_key(s, self.pk, ROTATION_PARTY_LEVEL) for s in self.sks]
        self.rk = e.create_multiparty_relinearization_key(self.rks)
        self.c = e.encrypt(X, self.pk, PARTY_LEVEL)
        self.c0 = e.level_down(self.c, ROTATION_PARTY_LEVEL)
        self.product = e.multiply(self.c, self.c, self.rk)
        self.shares = [e.individual_decrypt(self.product, s) for s in self.sks]
        self.sk = self.sks[0]


@functools.cache
def reference(context):
    return {"main": Main, "multiparty": Multiparty}[context]()


def serialize(engine, obj):
    return getattr(engine, f"serialize_{snake(type(obj).__name__)}")(obj)


def move(engine, source, obj):
    """`obj` of the engine `source` read into `engine` from its bytes (lists item by item)."""
    if isinstance(obj, list):
        return [move(engine, source, o) for o in obj]
    return getattr(engine, f"deserialize_{snake(type(obj).__name__)}")(serialize(source, obj))


class Operands:
    """The inputs of a context as objects of `engine`: the "cpu" objects themselves, or copies read
    from their bytes, each made once."""

    def __init__(self, context, engine):
        self._ref = reference(context)
        self._engine = engine
        self.engine = engine

    def __getattr__(self, name):
        obj = getattr(self._ref, name)
        if self._engine is not self._ref.engine:
            obj = move(self._engine, self._ref.engine, obj)
        setattr(self, name, obj)
        return obj


# One engine of each mode at a time: the rows are ordered mode by mode, and the previous mode's engines
# and inputs are dropped when the next starts.
_current = {}


def operands(context, label):
    if label == "cpu":
        key = ("cpu", context)
        if key not in _current:
            _current[key] = Operands(context, reference(context).engine)
        return _current[key]
    key = (label, context)
    if key not in _current:
        for old in [k for k in _current if k[0] not in ("cpu", label)]:
            del _current[old]
        gc.collect()
        mode, arguments = MODES[label]
        args = MAIN if context == "main" else MULTIPARTY
        _current[key] = Operands(context, Engine(mode=mode, **args, **arguments))
    return _current[key]


@pytest.fixture(scope="module", autouse=True)
def _drop_engines():
    """The last mode's engines end with the module (conftest.py empties its caches)."""
    yield
    _current.clear()


# ---------------------------------------------------------------------------------------------------------
# Rows. `run(e, o)` returns one result or a list of results; `check` says how results are compared:
#   "words"   the same serialized bytes (arrays: the same doubles) in every mode;
#   "encoded" the words in "parallel"; in the device modes the same values within 2^-40 of the largest;
#   "random"  made with fresh randomness: `use(cpu operands, result)` gives (values, expected, bits) on "cpu".


class Row:
    def __init__(self, name, methods, run, check="words", context="main", use=None, needs_torch=False):
        self.name, self.methods, self.run, self.check = name, tuple(methods), run, check
        self.context, self.use, self.needs_torch = context, use, needs_torch


def torch_module():
    return pytest.importorskip("torch")


def decrypted(o, ct):
    return o.engine.decrypt(ct, o.sk)


ROWS = []


def row(*args, **kwargs):
    ROWS.append(Row(*args, **kwargs))


# Arithmetic with operands moved in: exact in every mode.
row("add", ["add"], lambda e, o: [e.add(o.a, o.b), e.add(o.a, o.pt), e.add(o.pt, o.a), e.add(o.a, o.lpt),
                                  e.add(o.lpt, o.a), e.add(o.a, 3), e.add(-2, o.a),
                                  e.add(o.a, np.arange(N, dtype=np.int64))])
row("subtract", ["subtract"], lambda e, o: [e.subtract(o.a, o.b), e.subtract(o.a, o.pt), e.subtract(o.pt, o.a),
                                            e.subtract(o.a, o.lpt), e.subtract(o.lpt, o.a), e.subtract(o.a, 3),
                                            e.subtract(-2, o.a), e.subtract(o.a, np.arange(N, dtype=np.int64))])


def in_place(e, o):
    # The output of an in-place form is its first input.
    out = [e.clone(o.a) for _ in range(4)]
    e.add(out[0], o.b, out[0])
    e.subtract(out[1], o.b, out[1])
    e.add(out[2], o.pt, out=out[2])
    e.subtract(out[3], o.lpt, out=out[3])
    return out + [e.clone(o.pt)]


row("in-place forms and clone", ["clone"], in_place)
row("multiply", ["multiply", "square", "relinearize", "multiply_imaginary_integer", "negate"],
    lambda e, o: [e.multiply(o.a, o.b), e.multiply(o.a, o.b, o.rk), e.multiply(o.a, o.pt), e.multiply(o.pt, o.a),
                  e.multiply(o.a, o.lpt), e.multiply(o.a, -3), e.multiply(5, o.a), e.square(o.a),
                  e.square(o.a, o.rk), e.relinearize(e.multiply(o.a, o.b), o.rk),
                  e.multiply_imaginary_integer(o.a, 2), e.multiply_imaginary_integer(-1, o.b), e.negate(o.a)])
row("levels and forms", ["rescale", "level_down", "ntt", "intt", "change_level"],
    lambda e, o: [e.rescale(e.multiply(o.a, o.b, o.rk)), e.rescale(e.multiply(o.a, o.pt)), e.level_down(o.a, 2),
                  e.level_down(o.pt, 4), e.level_down(o.pm, 2), e.ntt(o.a), e.intt(e.ntt(o.a)), e.ntt(o.pt),
                  e.intt(e.ntt(o.pt)), e.change_level(o.lpt, 2), e.change_level(o.lpm, 1)])
row("rotations", ["rotate", "roll", "roll_many", "rotate_batch", "conjugate"],
    lambda e, o: [e.rotate(o.ak, o.fk), e.rotate(o.ak, o.rot, 3), e.rotate(o.bk, o.rot, -1),
                  e.rotate(o.wide, o.rot, 5), e.roll(o.ak, o.rot, 2), e.rotate(o.pt, 2), e.roll(o.pt, -3),
                  *e.roll_many(o.ak, o.rot, [1, 6]), *e.rotate_batch(o.ak, o.rot, [1, 2, 5]),
                  *e.rotate_batch(o.ak, [o.fk, o.fk3]), e.conjugate(o.bk, o.ck), e.conjugate(o.cpt)])
row("sums and stacking", ["sum", "vstack"],
    lambda e, o: [e.sum(o.wide, 0), e.sum(o.wide, o.rot), e.sum(o.wide, o.rot, 0), e.sum(o.wide, o.rot, 1),
                  e.vstack([o.ak, o.wide])])
row("bases", ["make_power_basis", "make_chebyshev_basis"],
    lambda e, o: e.make_power_basis(o.a, 16, o.rk) + e.make_chebyshev_basis(o.a, 16, o.rk))
row("weighted sum, integer weights, shared levels", ["weighted_sum"],
    lambda e, o: [e.weighted_sum(o.powers, [k - 2 for k in range(9)]), e.weighted_sum(o.powers[2:6], [1, 0, 3, -1, 2])])
row("weighted sum, real weights, shared levels", ["weighted_sum"],
    lambda e, o: [e.weighted_sum(o.powers, [0.75 - 0.3 * k for k in range(9)]),
                  e.weighted_sum(o.powers[2:6], [0.5, 1.25, -0.5, 0.0, 2.0])], check="encoded")


def real_coefficients(degree):
    return [(0.5 if k % 2 == 0 else -0.25) / (k + 1) for k in range(degree + 1)]


def integer_coefficients(degree):
    return [k % 3 - 1 for k in range(degree)] + [1]


for _degree in range(1, 17):
    for _form, _method in (("power", "evaluate_polynomial"), ("chebyshev", "evaluate_chebyshev_polynomial")):
        row(f"{_form} polynomial, real coefficients, degree {_degree}", [_method],
            lambda e, o, m=_method, d=_degree: getattr(e, m)(o.a, real_coefficients(d), o.rk), check="encoded")
        row(f"{_form} polynomial, integer coefficients, degree {_degree}", [_method],
            lambda e, o, m=_method, d=_degree: getattr(e, m)(o.a, integer_coefficients(d), o.rk))

# Values this engine encodes itself.
row("encode", ["encode", "encode_to_light_plaintext"],
    lambda e, o: [e.encode(X), e.encode(Z), e.encode(X, 4), e.encode(Z, 2), e.encode_to_light_plaintext(X),
                  e.encode_to_light_plaintext(Z, 3)], check="encoded")
row("arithmetic with real values", [],
    lambda e, o: [e.add(o.a, 0.75), e.subtract(0.25, o.a), e.add(o.a, X), e.subtract(X, o.a), e.multiply(o.a, 1.5),
                  e.multiply(o.a, X), e.multiply(Z, o.a)], check="encoded")
row("plain matrices", ["encode_to_plain_matrix", "encode_to_light_plain_matrix"],
    lambda e, o: [e.encode_to_plain_matrix(M, KEY_LEVEL), e.encode_to_plain_matrix(M + 0.5j * M.T, KEY_LEVEL),
                  e.encode_to_plain_matrix(M, KEY_LEVEL, [0, 3]), e.encode_to_light_plain_matrix(M, KEY_LEVEL - 1),
                  e.encode_to_light_plain_matrix(M, KEY_LEVEL - 1, [1, 5])], check="encoded")
row("matrix products with the matrix multiplication key", ["multiply_matrix"],
    lambda e, o: [e.multiply_matrix(o.pm, o.ak, o.mk), e.multiply_matrix(o.lpm, o.ak, o.mk),
                  e.multiply_matrix(o.pm, o.wide, o.mk)])
row("matrix products with the rotation key", ["multiply_matrix"],
    lambda e, o: [e.multiply_matrix(M, o.ak, o.rot), e.multiply_matrix(M + 0.25j, o.wide, o.rot)], check="encoded")

# Decryption and decoding: the same doubles.
row("decrypt and decode", ["decrypt", "decode", "decrypt_to_plaintext"],
    lambda e, o: [e.decrypt(o.a, o.sk), e.decrypt(o.b, o.sk), e.decrypt(o.wide, o.sk), e.decode(o.pt),
                  e.decode(o.cpt), e.decrypt_to_plaintext(o.a, o.sk)])
row("secret key from coefficients", ["create_secret_key"],
    lambda e, o: [e.create_secret_key(np.tile(np.array([1, 0, -1, 1], dtype=np.int64), 2**12)),
                  e.create_secret_key(np.tile(np.array([0, -1, 1, 1], dtype=np.int64), 2**12), 2)])


# PyTorch tensors.
def tensor_rows(e, o):
    torch = torch_module()
    t = torch.tensor(X)
    # LONG leaves its last unit short: the buffer path pads it (on the device in the GPU modes).
    return [e.add_pytorch_tensor(o.a, t), e.subtract_pytorch_tensor(t, o.a), e.multiply_pytorch_tensor(o.a, t),
            e.encode_pytorch_tensor(t), e.encode_pytorch_tensor(torch.tensor(LONG)),
            e.encode_pytorch_tensor_to_light_plaintext(t),
            e.encode_pytorch_tensor_to_plain_matrix(torch.tensor(M), KEY_LEVEL),
            e.encode_pytorch_tensor_to_light_plain_matrix(torch.tensor(M), KEY_LEVEL - 1, [0, 2]),
            e.multiply_pytorch_tensor_matrix(torch.tensor(M), o.ak, o.rot)]


row("tensors", ["add_pytorch_tensor", "subtract_pytorch_tensor", "multiply_pytorch_tensor", "encode_pytorch_tensor",
                "encode_pytorch_tensor_to_light_plaintext", "encode_pytorch_tensor_to_plain_matrix",
                "encode_pytorch_tensor_to_light_plain_matrix", "multiply_pytorch_tensor_matrix"],
    tensor_rows, check="encoded", needs_torch=True)
row("tensors out", ["decode_to_pytorch_tensor", "decrypt_to_pytorch_tensor"],
    lambda e, o: [e.decode_to_pytorch_tensor(o.pt).numpy(), e.decrypt_to_pytorch_tensor(o.wide, o.sk).numpy()],
    needs_torch=True)


# Randomness: used on "cpu".
row("secret key", ["create_secret_key"], lambda e, o: [e.create_secret_key(), e.create_secret_key(4)], check="random",
    use=lambda o, keys: [(o.engine.decrypt(o.engine.encrypt(X, k, k.level), k), X, FRESH_BITS) for k in keys])
row("public key", ["create_public_key"], lambda e, o: [e.create_public_key(o.sk), e.create_public_key(o.sk, 4)],
    check="random", use=lambda o, keys: [(decrypted(o, o.engine.encrypt(X, k, k.level)), X, FRESH_BITS) for k in keys])
row("relinearization key", ["create_relinearization_key"],
    lambda e, o: e.create_relinearization_key(o.sk), check="random",
    use=lambda o, k: [(decrypted(o, o.engine.rescale(o.engine.multiply(o.a, o.a, k[0]))), X * X, PRODUCT_BITS)])
row("rotation keys", ["create_rotation_key", "create_fixed_rotation_key", "create_conjugation_key"],
    lambda e, o: [e.create_rotation_key(o.sk, 1), e.create_fixed_rotation_key(o.sk, 3),
                  e.create_fixed_rotation_key(o.sk, -1, 2), e.create_conjugation_key(o.sk)], check="random",
    use=lambda o, k: [(decrypted(o, o.engine.rotate(o.engine.level_down(o.a, 1), k[0], 5)), np.roll(X, 5), FRESH_BITS),
                      (decrypted(o, o.engine.rotate(o.a, k[1])), np.roll(X, 3), FRESH_BITS),
                      (decrypted(o, o.engine.rotate(o.engine.level_down(o.a, 2), k[2])), np.roll(X, -1), FRESH_BITS),
                      (decrypted(o, o.engine.conjugate(o.b, k[3])), np.conj(Z), FRESH_BITS)])
row("matrix multiplication key", ["create_matrix_multiplication_key"],
    lambda e, o: e.create_matrix_multiplication_key(o.sk, KEY_LEVEL), check="random",
    use=lambda o, k: [(decrypted(o, o.engine.multiply_matrix(o.pm, o.ak, k[0])), M @ X, PRODUCT_BITS)])
row("encrypt", ["encrypt"],
    lambda e, o: [e.encrypt(X, o.pk), e.encrypt(Z, o.pk, 3), e.encrypt(o.pt, o.pk), e.encrypt(LONG, o.sk),
                  e.encrypt(Z, o.sk, 2), e.encrypt(o.cpt, o.sk)], check="random",
    use=lambda o, cs: [(decrypted(o, c), v, FRESH_BITS)
                       for c, v in zip(cs, [X, Z, X, np.pad(LONG, (0, 4 * N - len(LONG))), Z, Z])])


def tensor_encryptions(e, o):
    t = torch_module().tensor(X)
    return [e.encrypt_pytorch_tensor(t, o.pk), e.encrypt_pytorch_tensor(t, o.sk, 2)]


row("encrypt tensor", ["encrypt_pytorch_tensor"], tensor_encryptions, check="random", needs_torch=True,
    use=lambda o, cs: [(decrypted(o, c), X, FRESH_BITS) for c in cs])

# Multiparty.
row("multiparty combinations", ["create_multiparty_public_key", "create_multiparty_relinearization_key",
                                 "create_multiparty_conjugation_key", "create_multiparty_fixed_rotation_key",
                                 "create_multiparty_rotation_key"],
    lambda e, o: [e.create_multiparty_public_key(o.pkbs, o.pka), e.create_multiparty_public_key(o.pkbs[:1], o.pka, 0),
                  e.create_multiparty_relinearization_key(o.rks), e.create_multiparty_conjugation_key(o.cks),
                  e.create_multiparty_fixed_rotation_key(o.fks), e.create_multiparty_rotation_key(o.rots)],
    context="multiparty")
row("multiparty decryption", ["multiparty_decrypt", "multiparty_decrypt_to_plaintext"],
    lambda e, o: [e.multiparty_decrypt(o.product, o.shares), e.multiparty_decrypt_to_plaintext(o.product, o.shares)],
    context="multiparty")


def joint_decryption(o, c):
    e = o.engine
    return e.multiparty_decrypt(c, [e.individual_decrypt(c, s) for s in o.sks])


def single_party(o, a, b):
    """A text under the one-party joint key of (sks[0], b over a), decrypted with sks[0]."""
    e = o.engine
    c = e.encrypt(X, e.create_multiparty_public_key([b], a))
    return e.multiparty_decrypt(c, [e.individual_decrypt(c, o.sk)])


row("public key parts", ["create_public_key_a", "create_public_key_b"],
    lambda e, o: [e.create_public_key_a(), e.create_public_key_b(o.sk, o.pka), e.create_public_key_b(o.sk, o.pka, 0)],
    context="multiparty", check="random",
    use=lambda o, k: [(single_party(o, k[0], o.engine.create_public_key_b(o.sk, k[0])), X, FRESH_BITS),
                      (single_party(o, o.pka, k[1]), X, FRESH_BITS)])
row("individual keys", ["create_individual_relinearization_key", "create_individual_conjugation_key",
                        "create_individual_fixed_rotation_key", "create_individual_rotation_key"],
    lambda e, o: [e.create_individual_relinearization_key(o.sks[1], o.pk, PARTY_LEVEL),
                  e.create_individual_conjugation_key(o.sks[1], o.pk, ROTATION_PARTY_LEVEL),
                  e.create_individual_fixed_rotation_key(o.sks[1], o.pk, 1, ROTATION_PARTY_LEVEL),
                  e.create_individual_rotation_key(o.sks[1], o.pk, ROTATION_PARTY_LEVEL)],
    context="multiparty", check="random",
    use=lambda o, k: [
        (joint_decryption(o, o.engine.rescale(o.engine.multiply(
            o.c, o.c, o.engine.create_multiparty_relinearization_key([o.rks[0], k[0]])))), X * X, PRODUCT_BITS),
        (joint_decryption(o, o.engine.conjugate(o.c0, o.engine.create_multiparty_conjugation_key([o.cks[0], k[1]]))),
         X, FRESH_BITS),
        (joint_decryption(o, o.engine.rotate(o.c0, o.engine.create_multiparty_fixed_rotation_key([o.fks[0], k[2]]))),
         np.roll(X, 1), FRESH_BITS),
        (joint_decryption(o, o.engine.rotate(o.c0, o.engine.create_multiparty_rotation_key(
            [o.rots[0], k[3]]), 3)), np.roll(X, 3), FRESH_BITS)])
row("individual decryption", ["individual_decrypt"], lambda e, o: [e.individual_decrypt(o.product, s) for s in o.sks],
    context="multiparty", check="random",
    use=lambda o, shares: [(o.engine.multiparty_decrypt(o.product, shares), X * X, PRODUCT_BITS)])


# Serialization: every kind read and written in each mode gives the bytes of "cpu".
@functools.cache
def probe_small_bootstrap_key():
    # A small bootstrap key needs a bootstrap preset; the probe builds one without an engine.
    probe = pytest.importorskip("ostrel_conversion_probe")
    return bytes(reference("main").engine.serialize_small_bootstrap_key(probe.make_small_bootstrap_key(level=1)))


def source_bytes(kind, context, name):
    if name == "probe":
        return probe_small_bootstrap_key()
    obj = getattr(reference(context), name)
    return bytes(serialize(reference(context).engine, obj[0] if isinstance(obj, list) else obj))


def serialization_row(kind, context, name):
    def run(e, o):
        data = source_bytes(kind, context, name)
        copy = getattr(e, f"deserialize_{kind}")(data)
        assert getattr(e, f"serialize_{kind}")(copy) == data
        path = o.tmp_path / f"{kind}.bin"
        getattr(e, f"write_{kind}")(copy, path)
        assert path.read_bytes() == data
        other = o.tmp_path / f"{kind}.cpu.bin"
        other.write_bytes(data)
        return [getattr(e, f"read_{kind}")(other)]

    row(f"serialization of {kind}", [f"{verb}_{kind}" for verb in ("read", "write", "serialize", "deserialize")], run,
        context=context)


for _kind, _context, _name in [
    ("secret_key", "main", "sk"), ("public_key", "main", "pk"), ("relinearization_key", "main", "rk"),
    ("conjugation_key", "main", "ck"), ("fixed_rotation_key", "main", "fk"), ("rotation_key", "main", "rot"),
    ("matrix_multiplication_key", "main", "mk"), ("small_bootstrap_key", "main", "probe"),
    ("plaintext", "main", "cpt"), ("light_plaintext", "main", "lpt"), ("ciphertext", "main", "wide"),
    ("plain_matrix", "main", "pm"), ("light_plain_matrix", "main", "lpm"),
    ("public_key_a", "multiparty", "pka"), ("public_key_b", "multiparty", "pkbs"),
    ("decrypted_share", "multiparty", "shares"),
]:
    serialization_row(_kind, _context, _name)


# Operations that cannot differ between modes or cannot run on a small engine.
_BOOTSTRAP = ("needs the keys of a bootstrap preset (log N 16, GBs); the C++ mode table runs its steps "
              "(transforms, modular reduction, mod raise) in every mode, test_bootstrap compares \"parallel\"")
EXCLUDED = {
    "slot_count": "a query of the engine's parameters",
    "max_level": "a query of the engine's parameters",
    "build_hash": "a query of the build",
    "sync": "waits for queued work; every \"async gpu\" row ends with it",
    "to_cpu": "moves an object between memories, words unchanged; test_device_transfer",
    "to_cuda": "moves an object between memories, words unchanged; test_device_transfer",
    **{name: _BOOTSTRAP for name in (
        "bootstrap", "merge_bootstrap", "lossy_bootstrap", "lossy_merge_bootstrap", "sign_bootstrap",
        "sign_merge_bootstrap", "mod_raise", "create_small_bootstrap_key", "create_bootstrap_key",
        "create_lossy_bootstrap_key", "create_merge_bootstrap_key")},
}

# The stored bootstrap keys: a read rebuilds the stage matrices of a bootstrap preset (log N 16), so their round
# trips are a row of their own, run with the log N 16 suites.
BOOTSTRAP_KINDS = {11: "bootstrap_key", 20: "lossy_bootstrap_key", 26: "merge_bootstrap_key"}
BOOTSTRAP_KIND_METHODS = {f"{verb}_{kind}" for verb in ("read", "write", "serialize", "deserialize")
                          for kind in BOOTSTRAP_KINDS.values()}


@functools.cache
def bootstrap_kind_containers():
    """Containers of each stored bootstrap kind on preset 7 at 8 slots, as test_serialization builds them:
    two level-0 rotation contexts and two level-0 switching keys, words of the independent writer."""
    from test_serialization import generator, items_of, small_word

    golden = generator()
    e = Engine(slot_count=8, use_bootstrap=True)
    s = e.create_secret_key()
    rotations = [items_of(e.serialize_fixed_rotation_key(e.create_fixed_rotation_key(s, d, 0)))[0] for d in (1, 3)]
    header = e.serialize_fixed_rotation_key(e.create_fixed_rotation_key(s, 1, 0))
    preset, log_slots, log_n, special = (header[i] for i in (4, 5, 6, 7))
    items = [(8, *r[:5], r[5]) for r in rotations] + [(5, *rotations[0][:5], [])] * 2
    return {kind: golden.container(6, data_type, preset, log_slots, special, items, log_n=log_n, header_extra=[1, 0],
                                   word_of=small_word(golden))
            for data_type, kind in BOOTSTRAP_KINDS.items()}


@pytest.mark.ring16
@heavy
@pytest.mark.parametrize("label", ["cpu", *MODES])
def test_stored_bootstrap_kinds_are_checked_alike_in_each_mode(label, tmp_path):
    """The containers carry other rotation keys than key creation makes for their stage count and size: every mode
    rebuilds the stage matrices and refuses them from bytes and from a file, with the words of "cpu"."""
    containers = bootstrap_kind_containers()
    mode, arguments = MODES.get(label, ("cpu", {}))
    e = Engine(slot_count=8, use_bootstrap=True, mode=mode, **arguments)
    for kind, data in containers.items():
        noun = kind.replace("_", " ")
        with pytest.raises(RuntimeError, match=f"^Deserialize {noun.title()}: the input {noun} is malformed\\.$"):
            getattr(e, f"deserialize_{kind}")(data)
        (tmp_path / kind).write_bytes(data)
        with pytest.raises(RuntimeError, match=f"^Read {noun.title()}: the input {noun} is malformed\\.$"):
            getattr(e, f"read_{kind}")(tmp_path / kind)


# ---------------------------------------------------------------------------------------------------------
# Running a row.

def as_list(result):
    return list(result) if isinstance(result, (list, tuple)) else [result]


def values_of(o, obj):
    """What `obj` of the main "cpu" engine holds, read there."""
    e = o.engine
    if isinstance(obj, np.ndarray):
        return obj
    if isinstance(obj, ostrelfhe.Ciphertext):
        return e.decrypt(obj, o.sk)
    if isinstance(obj, ostrelfhe.Plaintext):
        return e.decode(obj)
    if isinstance(obj, ostrelfhe.LightPlaintext):
        return e.decrypt(e.add(e.level_down(o.a, obj.level), obj), o.sk)
    if isinstance(obj, ostrelfhe.PlainMatrix):
        return e.decrypt(e.multiply_matrix(obj, e.level_down(o.a, obj.level), o.mk), o.sk)
    if isinstance(obj, ostrelfhe.LightPlainMatrix):
        return e.decrypt(e.multiply_matrix(obj, o.ak, o.mk), o.sk)
    raise AssertionError(f"no reading of {type(obj).__name__}")


def assert_uses(row, o, results, where):
    for k, (values, expected, bits) in enumerate(row.use(o, results)):
        error = np.max(np.abs(values - expected))
        assert error < 2.0**-bits, f"{where}, use {k}: {-np.log2(error):.1f} bits, {bits} wanted"


class Made:
    """What the comparisons need of a "cpu" result, without holding the object: its type, level, size,
    a digest of its words and, where a device may encode otherwise, its values."""

    def __init__(self, o, obj, encoded):
        self.type, self.array = type(obj), obj if isinstance(obj, np.ndarray) else None
        if self.array is None:
            self.level, self.serialized_nbytes = getattr(obj, "level", None), obj.serialized_nbytes
            self.digest = digest(serialize(o.engine, obj))
            self.values = values_of(o, obj) if encoded else None


def digest(data):
    return hashlib.sha256(data).hexdigest()


@functools.cache
def cpu_results(row, tmp_path):
    o = operands(row.context, "cpu")
    o.tmp_path = tmp_path
    results = as_list(row.run(o.engine, o))
    if row.check == "random":
        assert_uses(row, o, results, f"{row.name} in cpu")
    return len(results) if row.check == "random" else [Made(o, r, row.check == "encoded") for r in results]


# The emulated device takes seconds a polynomial: by default it runs degrees 1, 4 (where the real weights
# first share a level) and 16; the C++ table runs the others there too.
DEVICE_LIGHT_DEGREES = (1, 4, 16)


def light_on_device(r):
    if "polynomial, " not in r.name:
        return True
    return int(r.name.rsplit(" ", 1)[1]) in DEVICE_LIGHT_DEGREES


def cases():
    # Mode by mode, so that each mode's engines are made once.
    params = []
    for label in MODES:
        for index, r in enumerate(ROWS):
            light = not device(label) or (label == DEVICE_LIGHT[index % 2] and light_on_device(r))
            marks = [] if light else [heavy]
            params.append(pytest.param(r, label, id=f"{label}-{r.name}", marks=marks))
    return params


@pytest.fixture(scope="module")
def cpu_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("cpu")


@pytest.mark.parametrize("row,label", cases())
def test_each_mode_gives_the_results_of_cpu(row, label, tmp_path, cpu_dir):
    if row.needs_torch:
        torch_module()
    want = cpu_results(row, cpu_dir)
    cpu = operands(row.context, "cpu")
    o = operands(row.context, label)
    o.tmp_path = tmp_path
    got = as_list(row.run(o.engine, o))
    if MODES[label][0] == "async gpu":
        o.engine.sync()
    if row.check == "random":
        assert len(got) == want
        assert_uses(row, cpu, [move(cpu.engine, o.engine, g) for g in got], f"{row.name} in {label}")
        return
    assert len(got) == len(want)
    for k, (g, w) in enumerate(zip(got, want)):
        where = f"{row.name}, result {k}, in {label}"
        assert type(g) is w.type, where
        if w.array is not None:
            assert g.dtype == w.array.dtype and np.array_equal(g, w.array), where
        elif row.check == "encoded" and device(label):
            assert g.level == w.level and g.serialized_nbytes == w.serialized_nbytes, where
            got_values = values_of(cpu, move(cpu.engine, o.engine, g))
            largest = np.max(np.abs(w.values))
            assert np.max(np.abs(got_values - w.values)) <= 2.0**-ENCODED_BITS * largest, where
        else:
            assert digest(serialize(o.engine, g)) == w.digest, where


# ---------------------------------------------------------------------------------------------------------
# GLEngine: "gpu" on both devices against "cpu". GL objects have no byte form: the "cpu" inputs are handed
# to the device engine as they are (it moves them), and results are read back by "cpu": decrypted or
# decoded to the same doubles.

GL_SHAPE = (256, 16, 16)  # top level 1; the default shape (256, 32, 32) has six levels for polynomials
GL_DEEP_SHAPE = (256, 32, 32)


class GLReference:
    def __init__(self):
        self.engine = e = GLEngine(GL_SHAPE)
        rng = np.random.default_rng(52)
        self.x = rng.uniform(-1, 1, GL_SHAPE)
        self.y = rng.uniform(-1, 1, GL_SHAPE)
        self.z = rng.uniform(-0.7, 0.7, GL_SHAPE) + 1j * rng.uniform(-0.7, 0.7, GL_SHAPE)
        self.sk = sk = e.create_secret_key()
        self.hk = e.create_hadamard_multiplication_key(sk)
        self.mk = e.create_matrix_multiplication_key(sk)
        self.rot = e.create_rotation_key(sk)
        self.ck = e.create_conjugation_key(sk)
        self.tk = e.create_transposition_key(sk)
        self.ctk = e.create_conjugate_transposition_key(sk)
        self.px = e.encode(self.x)
        self.pz = e.encode(self.z)
        self.cx = e.encrypt(self.px, sk)
        self.cy = e.encrypt(self.y, sk)
        self.cz = e.encrypt(self.z, sk)
        self.rng = rng

    @functools.cached_property
    def deep(self):
        return GLEngine(GL_DEEP_SHAPE)

    @functools.cached_property
    def deep_sk(self):
        return self.deep.create_secret_key()

    @functools.cached_property
    def deep_hk(self):
        return self.deep.create_hadamard_multiplication_key(self.deep_sk)

    @functools.cached_property
    def deep_cx(self):
        return self.deep.encrypt(self.rng.uniform(-1, 1, GL_DEEP_SHAPE), self.deep_sk)


@functools.cache
def gl_reference():
    return GLReference()


@functools.cache
def gl_engine(label, shape=GL_SHAPE):
    mode, arguments = GL_MODES[label]
    return GLEngine(shape, mode, **arguments)


class GLRow:
    def __init__(self, name, methods, run, check="words", use=None, deep=False):
        self.name, self.methods, self.run, self.check, self.use = name, tuple(methods), run, check, use
        self.deep = deep


GL_ROWS = [
    GLRow("add and subtract", ["add", "subtract"],
          lambda e, r: [e.add(r.cx, r.cy), e.add(r.cx, r.pz), e.add(r.pz, r.cx), e.subtract(r.cx, r.cz),
                        e.subtract(r.cx, r.px), e.subtract(r.px, r.cy)]),
    GLRow("add and subtract values", ["add", "subtract"],
          lambda e, r: [e.add(r.cx, r.y), e.add(r.z, r.cx), e.subtract(r.cx, r.z), e.subtract(r.y, r.cx)],
          check="encoded"),
    GLRow("products", ["hadamard_multiply", "multiply", "matrix_multiply"],
          lambda e, r: [e.hadamard_multiply(r.cx, r.cy, r.hk), e.hadamard_multiply(r.cx, r.pz),
                        e.hadamard_multiply(r.px, r.cz), e.multiply(r.cx, 3), e.multiply(-2, r.cz),
                        e.matrix_multiply(r.cx, r.cy, r.mk), e.matrix_multiply(r.cx, r.pz, r.mk),
                        e.matrix_multiply(r.px, r.cz, r.mk)]),
    GLRow("products with values", ["hadamard_multiply", "multiply", "matrix_multiply"],
          lambda e, r: [e.hadamard_multiply(r.cx, r.y), e.hadamard_multiply(r.z, r.cx), e.multiply(r.cx, 0.75),
                        e.multiply(1.5, r.cz), e.matrix_multiply(r.cx, r.y, r.mk), e.matrix_multiply(r.z, r.cx, r.mk)],
          check="encoded"),
    GLRow("polynomial", ["evaluate_polynomial"],
          lambda e, r: [e.evaluate_polynomial(r.cx, np.array([0.5, -1.0]), r.hk)], check="encoded"),
    GLRow("polynomials of the deep shape", ["evaluate_polynomial"],
          lambda e, r: [e.evaluate_polynomial(r.deep_cx, np.array(c), r.deep_hk)
                        for c in ([0.5, 1.0, 0.25], [0.0, -1.0, 0.0, 0.5], [0.25, -0.5, 0.125, 1.0, -0.25, 0.5])],
          check="encoded", deep=True),
    GLRow("moves", ["roll", "conjugate", "transpose", "conjugate_transpose"],
          lambda e, r: [e.roll(r.cz, r.rot, 3, 0), e.roll(r.cx, r.rot, -2, 1), e.roll(r.cx, r.rot, 5, 2),
                        e.roll(r.pz, 4, 1), e.conjugate(r.cz, r.ck), e.conjugate(r.pz), e.transpose(r.cz, r.tk),
                        e.transpose(r.px), e.conjugate_transpose(r.cz, r.ctk), e.conjugate_transpose(r.pz)]),
    GLRow("levels and copies", ["level_down", "clone", "decrypt_to_plaintext"],
          lambda e, r: [e.level_down(r.cx, 0), e.level_down(r.pz, 0), e.clone(r.cz), e.clone(r.px),
                        e.decrypt_to_plaintext(r.cz, r.sk)]),
    GLRow("decrypt and decode", ["decrypt", "decode"],
          lambda e, r: [e.decrypt(r.cx, r.sk), e.decrypt(r.cz, r.sk), e.decode(r.px), e.decode(r.pz)]),
    GLRow("encode", ["encode"], lambda e, r: [e.encode(r.x), e.encode(r.z), e.encode(r.x, 0)], check="encoded"),
    GLRow("encrypt", ["encrypt"], lambda e, r: [e.encrypt(r.x, r.sk), e.encrypt(r.z, r.sk, 0), e.encrypt(r.px, r.sk)],
          check="random", use=lambda r, c: [(r.engine.decrypt(c[0], r.sk), r.x, 25),
                                            (r.engine.decrypt(c[1], r.sk), r.z, 25),
                                            (r.engine.decrypt(c[2], r.sk), r.x, 25)]),
    # One key a row: the full-height keys take tens of MB each.
    GLRow("secret key", ["create_secret_key"], lambda e, r: [e.create_secret_key()], check="random",
          use=lambda r, k: [(r.engine.decrypt(r.engine.encrypt(r.x, k[0]), k[0]), r.x, 25)]),
    *[GLRow(name, [f"create_{name.replace(' ', '_')}"],
            lambda e, r, n=name: [getattr(e, f"create_{n.replace(' ', '_')}")(r.sk)],
            check="random", use=lambda r, k, n=name: [gl_key_use(r, n, k[0])])
      for name in ("hadamard multiplication key", "matrix multiplication key", "rotation key", "conjugation key",
                   "transposition key", "conjugate transposition key")],
]
GL_EXCLUDED = {
    "shape": "a query of the engine's parameters",
    "slot_count": "a query of the engine's parameters",
    "max_level": "a query of the engine's parameters",
}
GL_PRODUCT_BITS = 18


def gl_key_use(r, name, key):
    e, sk = r.engine, r.sk
    return {
        "hadamard multiplication key": lambda: (e.decrypt(e.hadamard_multiply(r.cx, r.cy, key), sk), r.x * r.y,
                                                GL_PRODUCT_BITS),
        # Sums of 16 products: 12 bits.
        "matrix multiplication key": lambda: (e.decrypt(e.matrix_multiply(r.cx, r.cy, key), sk),
                                              np.matmul(r.x, r.y), 12),
        "rotation key": lambda: (e.decrypt(e.roll(r.cz, key, 3, 1), sk), np.roll(r.z, 3, 1), 20),
        "conjugation key": lambda: (e.decrypt(e.conjugate(r.cz, key), sk), np.conj(r.z), 20),
        "transposition key": lambda: (e.decrypt(e.transpose(r.cz, key), sk), np.swapaxes(r.z, 1, 2), 20),
        "conjugate transposition key": lambda: (e.decrypt(e.conjugate_transpose(r.cz, key), sk),
                                                np.conj(np.swapaxes(r.z, 1, 2)), 20),
    }[name]()


def gl_values(r, obj, deep=False):
    if isinstance(obj, np.ndarray):
        return obj
    if isinstance(obj, ostrelfhe.GLCiphertext):
        return r.deep.decrypt(obj, r.deep_sk) if deep else r.engine.decrypt(obj, r.sk)
    return r.engine.decode(obj)


@functools.cache
def gl_cpu_results(row):
    r = gl_reference()
    results = row.run(r.deep if row.deep else r.engine, r)
    if row.check == "random":
        assert_gl_uses(row, r, results, f"{row.name} in cpu")
        return len(results)
    # Types, levels and values: the objects themselves are not kept.
    return [(type(w), getattr(w, "level", None), gl_values(r, w, row.deep)) for w in results]


def assert_gl_uses(row, r, results, where):
    for k, (values, expected, bits) in enumerate(row.use(r, results)):
        error = np.max(np.abs(values - expected))
        assert error < 2.0**-bits, f"{where}, use {k}: {-np.log2(error):.1f} bits, {bits} wanted"


def gl_cases():
    params = []
    for label in GL_MODES:
        for index, r in enumerate(GL_ROWS):
            # One device by default: each device keeps what it held. The deep shape takes minutes there.
            light = label == GL_DEVICE_LIGHT and not r.deep
            params.append(pytest.param(r, label, id=f"{label}-{r.name}", marks=() if light else heavy))
    return params


def drop_ckks_rows():
    """The GL rows come after the CKKS rows: the CKKS engines, inputs and results go before them."""
    _current.clear()
    reference.cache_clear()
    cpu_results.cache_clear()


@pytest.mark.parametrize("row,label", gl_cases())
def test_each_gl_mode_gives_the_results_of_cpu(row, label):
    drop_ckks_rows()
    r = gl_reference()
    want = gl_cpu_results(row)
    got = row.run(gl_engine(label, GL_DEEP_SHAPE if row.deep else GL_SHAPE), r)
    if row.check == "random":
        assert len(got) == want
        assert_gl_uses(row, r, got, f"{row.name} in {label}")
        return
    assert len(got) == len(want)
    for k, (g, (want_type, want_level, want_values)) in enumerate(zip(got, want)):
        where = f"{row.name}, result {k}, in {label}"
        assert type(g) is want_type and getattr(g, "level", None) == want_level, where
        got_values = gl_values(r, g, row.deep)
        assert got_values.dtype == want_values.dtype, where
        if row.check == "encoded":
            largest = np.max(np.abs(want_values))
            assert np.max(np.abs(got_values - want_values)) <= 2.0**-ENCODED_BITS * largest, where
        else:
            assert np.array_equal(got_values, want_values), where


# ---------------------------------------------------------------------------------------------------------
# Every public operation has a row or a reasoned exclusion.

@pytest.mark.parametrize("cls,rows,excluded", [(Engine, ROWS, EXCLUDED), (GLEngine, GL_ROWS, GL_EXCLUDED)],
                         ids=["Engine", "GLEngine"])
def test_every_public_operation_has_a_row(cls, rows, excluded):
    public = set(public_methods(cls))
    covered = {m for r in rows for m in r.methods} | (BOOTSTRAP_KIND_METHODS if cls is Engine else set())
    assert not covered & set(excluded), "both a row and an exclusion"
    missing = sorted(public - covered - set(excluded))
    assert not missing, f"{cls.__name__} operations without a row: {', '.join(missing)}"
    unknown = sorted((covered | set(excluded)) - public)
    assert not unknown, f"rows or exclusions name no operation of {cls.__name__}: {', '.join(unknown)}"
