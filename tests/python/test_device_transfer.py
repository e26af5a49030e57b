"""Moving keys, texts and matrices between host and device memory from Python (Engine.to_cpu and
Engine.to_cuda, without and with a Stream), Engine.sync, and tensors on GPU engines, on the emulated
devices 0 and 1."""
import functools
import hashlib
import re
import subprocess
import sys

import numpy as np
import pytest

import ostrelfhe
from ostrelfhe import Engine, Stream

SIZES = dict(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
# Multiparty objects need log N 14; the engines that move or use them share these sizes.
OBJECT_SIZES = dict(SIZES, log_coeff_count=14)
KINDS = ["SecretKey", "PublicKey", "PublicKeyA", "PublicKeyB", "RelinearizationKey", "ConjugationKey",
         "FixedRotationKey", "RotationKey", "BootstrapKey", "LossyBootstrapKey", "MergeBootstrapKey",
         "SmallBootstrapKey", "MatrixMultiplicationKey", "Plaintext", "LightPlaintext", "Ciphertext",
         "DecryptedShare", "PlainMatrix", "LightPlainMatrix"]
COPY = 1  # the emulated device's fault kinds: 0 launch, 1 copy, 2 allocation
# Fresh texts and one product keep well over 20 bits at these sizes.
BOUND = 2.0**-20


def snake(kind):
    return re.sub(r"(?<!^)(?=[A-Z])", "_", kind).lower()


def unsettled(obj, host_nbytes):
    """A copy is in flight: the object holds its host and its device storage at once."""
    return not obj.is_cuda and obj.nbytes > host_nbytes


class Objects:
    """One object of every kind small engines make (the bootstrap keys need log N 16), made on "cpu"
    engines, with what must survive a round trip."""

    def __init__(self):
        self.engine = e = Engine(**OBJECT_SIZES)
        multiparty = Engine(use_multiparty=True, **OBJECT_SIZES)
        n = e.slot_count
        values = np.linspace(-1.0, 1.0, n)
        matrix = np.arange(float(n * n)).reshape(n, n) / (n * n)
        self.secret_key = s = e.create_secret_key()
        self.public_key = e.create_public_key(s)
        self.values = np.tile(values, 3)
        self.ciphertext = e.encrypt(self.values, self.public_key)
        party_key = multiparty.create_secret_key()
        a = multiparty.create_public_key_a()
        b = multiparty.create_public_key_b(party_key, a)
        joint = multiparty.encrypt(values, multiparty.create_multiparty_public_key([b], a))
        self.objects = {
            "SecretKey": s, "PublicKey": self.public_key, "PublicKeyA": a, "PublicKeyB": b,
            "RelinearizationKey": e.create_relinearization_key(s), "ConjugationKey": e.create_conjugation_key(s),
            "FixedRotationKey": e.create_fixed_rotation_key(s, 3), "RotationKey": e.create_rotation_key(s),
            "MatrixMultiplicationKey": e.create_matrix_multiplication_key(s, 1),
            "Plaintext": e.encode(np.tile(values, 2)), "LightPlaintext": e.encode_to_light_plaintext(values),
            "Ciphertext": self.ciphertext, "three-polynomial Ciphertext": e.multiply(self.ciphertext, self.ciphertext),
            "DecryptedShare": multiparty.individual_decrypt(joint, party_key),
            "PlainMatrix": e.encode_to_plain_matrix(matrix, 1),
            "LightPlainMatrix": e.encode_to_light_plain_matrix(matrix, 1),
        }
        assert self.objects["three-polynomial Ciphertext"].polynomial_count == 3
        self.makers = {id(obj): multiparty for obj in (a, b, self.objects["DecryptedShare"])}
        # What every move must give back, read once: each test compares with it after its moves.
        self.made_states = {kind: self.state(obj) for kind, obj in self.objects.items()}

    def state(self, obj):
        """Everything a move must keep, read on the host: a digest of the serialized bytes and the properties."""
        maker = self.makers.get(id(obj), self.engine)
        serialize = getattr(maker, f"serialize_{snake(type(obj).__name__)}")
        return hashlib.sha256(serialize(obj)).hexdigest(), properties_of(obj)


@pytest.fixture(scope="module")
def made():
    return Objects()


def properties_of(obj):
    """The properties a settled move keeps; nbytes counts the same words on the device as on the host."""
    properties = {name: getattr(obj, name) for name in ("level", "polynomial_count", "nbytes", "serialized_nbytes")
                  if hasattr(obj, name)}
    if hasattr(obj, "__len__"):
        properties["len"] = len(obj)
    return properties


def test_overloads_follow_the_kind_order():
    stream = ", stream: ostrelfhe.Stream"
    for name in ("to_cpu", "to_cuda"):
        signatures = re.findall(rf"^\d+\. {name}\(self: ostrelfhe\.Engine, data: ostrelfhe\.(\w+)((?:, stream: "
                                rf"ostrelfhe\.Stream)?)\) -> None$", getattr(Engine, name).__doc__, re.M)
        assert signatures == [(kind, form) for kind in KINDS for form in ("", stream)]


def test_streams():
    assert Stream().device_id == 0
    assert Stream(device_id=1).device_id == 1
    for device_id in (2, -1):
        with pytest.raises(RuntimeError, match=r"^CUDA Error: invalid device ordinal$"):
            Stream(device_id=device_id)
    with pytest.raises(TypeError):
        Stream(1.0)
    assert Stream(1).sync() is None


def test_mode_checks_and_arguments(made):
    ciphertext = made.ciphertext
    for mode in ("cpu", "parallel"):
        with pytest.raises(RuntimeError, match=r"^Engine is not in GPU mode$"):
            Engine(mode=mode, **SIZES).to_cuda(ciphertext)
    for mode in ("cpu", "parallel", "gpu"):
        with pytest.raises(RuntimeError, match=r"^Engine is not in Async GPU mode$"):
            Engine(mode=mode, **SIZES).sync()
    assert Engine(mode="async gpu", **SIZES).sync() is None

    e = made.engine
    for call in (lambda: e.to_cpu(None), lambda: e.to_cuda(ciphertext, None), lambda: e.to_cpu(data=None),
                 lambda: e.to_cuda(data=ciphertext, stream=None), lambda: e.to_cuda(ciphertext, 0),
                 lambda: e.to_cpu(np.zeros(8)), lambda: e.to_cuda(ciphertext, Stream(), Stream())):
        with pytest.raises(TypeError):
            call()
    # A Stream whose constructor never ran is refused, not used.
    with pytest.raises(TypeError, match=r"^ostrelfhe\.Stream: the object was not initialised by its constructor\.$"):
        e.to_cuda(ciphertext, Stream.__new__(Stream))
    assert not ciphertext.is_cuda


@pytest.mark.parametrize("mode", ["cpu", "parallel", "gpu", "async gpu"])
def test_to_cpu_of_a_host_object_changes_nothing(made, mode):
    plaintext = made.objects["Plaintext"]
    before = made.made_states["Plaintext"], plaintext.nbytes
    engine = Engine(mode=mode, **OBJECT_SIZES)
    assert engine.to_cpu(plaintext) is None
    assert engine.to_cpu(data=plaintext) is None
    assert not plaintext.is_cuda
    assert (made.state(plaintext), plaintext.nbytes) == before


@pytest.mark.parametrize("device_id", [0, 1])
@pytest.mark.parametrize("mode", ["gpu", "async gpu"])
def test_every_kind_goes_to_the_device_and_back_unchanged(made, mode, device_id):
    engine = Engine(mode=mode, device_id=device_id, **OBJECT_SIZES)
    for kind, obj in made.objects.items():
        before = made.made_states[kind]
        host_nbytes = obj.nbytes
        engine.to_cuda(data=obj)
        if mode == "async gpu":  # the copy is in flight until the next placement settles it
            assert unsettled(obj, host_nbytes), kind
            engine.to_cuda(obj)
        assert obj.is_cuda, kind
        assert properties_of(obj) == before[1], kind
        engine.to_cuda(obj)  # already there: nothing
        assert obj.is_cuda
        engine.to_cpu(obj)
        if mode == "async gpu":
            assert unsettled(obj, host_nbytes), kind
            engine.to_cpu(obj)
        assert not obj.is_cuda and obj.nbytes == host_nbytes, kind
        assert made.state(obj) == before, kind


def test_every_kind_moves_on_a_stream_in_cpu_mode(made):
    e = made.engine
    stream = Stream(1)
    for kind, obj in made.objects.items():
        before = made.made_states[kind]
        host_nbytes = obj.nbytes
        e.to_cuda(obj, stream=stream)
        stream.sync()
        assert unsettled(obj, host_nbytes), kind  # waiting settles nothing
        e.to_cpu(obj)  # waits for the stream, then brings it back
        assert not obj.is_cuda and obj.nbytes == host_nbytes, kind
        assert made.state(obj) == before, kind


def test_stream_moves_on_a_cpu_engine(made):
    e, ciphertext = made.engine, made.ciphertext
    host_nbytes = ciphertext.nbytes
    stream = Stream()
    assert e.to_cuda(ciphertext, stream) is None
    assert unsettled(ciphertext, host_nbytes)
    e.to_cuda(data=ciphertext, stream=stream)  # the same move again: nothing
    with pytest.raises(RuntimeError, match=r"^Already allocated on device$"):
        e.to_cuda(ciphertext, Stream())
    with pytest.raises(RuntimeError, match=r"^Not allocated on device$"):
        e.to_cpu(ciphertext, stream)
    stream.sync()
    assert unsettled(ciphertext, host_nbytes)
    # The next operation brings it back to the host after waiting for the stream.
    assert np.max(np.abs(e.decrypt(ciphertext, made.secret_key) - made.values)) < BOUND
    assert not ciphertext.is_cuda and ciphertext.nbytes == host_nbytes


def test_to_cpu_on_async_gpu_leaves_the_copy_in_flight(made):
    engine = Engine(mode="async gpu", device_id=1, **OBJECT_SIZES)
    ciphertext = made.ciphertext
    host_nbytes = ciphertext.nbytes
    engine.to_cuda(ciphertext)
    engine.to_cuda(ciphertext)
    assert ciphertext.is_cuda
    engine.to_cpu(ciphertext)
    assert unsettled(ciphertext, host_nbytes)
    with pytest.raises(RuntimeError, match=r"^Not allocated on device$"):
        engine.to_cpu(ciphertext, Stream(1))
    engine.to_cpu(ciphertext)
    assert not ciphertext.is_cuda and ciphertext.nbytes == host_nbytes
    # A text the engine reads is in flight to its device on the engine's stream: a move on another stream
    # is refused as for any copy in flight there, once the engine has settled it there is nothing to move.
    serialized = made.engine.serialize_ciphertext(ciphertext)
    text = engine.deserialize_ciphertext(serialized)
    with pytest.raises(RuntimeError, match=r"^Already allocated on device$"):
        engine.to_cuda(text, Stream(1))
    engine.to_cuda(text)
    assert text.is_cuda
    engine.to_cuda(text, Stream(1))
    assert engine.serialize_ciphertext(text) == serialized


def test_dropping_objects_with_copies_in_flight(probe, made):
    e = made.engine
    allocations = probe.live_allocations(ostrelfhe.__file__, 1)
    stream = Stream(1)
    for _ in range(3):
        copy = e.clone(made.ciphertext)
        e.to_cuda(copy, stream)
        del copy
    del stream  # the copies that were queued on it keep it alive until they are freed
    assert probe.live_allocations(ostrelfhe.__file__, 1) == allocations
    # Device-resident copies dropped while their move to the host is in flight.
    engine = Engine(mode="async gpu", device_id=1, **OBJECT_SIZES)
    allocations = probe.live_allocations(ostrelfhe.__file__, 1)
    for _ in range(3):
        copy = e.clone(made.ciphertext)
        engine.to_cuda(copy)
        engine.to_cpu(copy)
        del copy
    engine.sync()
    assert probe.live_allocations(ostrelfhe.__file__, 1) == allocations


def fault_halfway(probe, move, twin):
    """Runs `move` on `twin` to count its copies, then arms a fault at the middle copy of the next
    run; returns the count."""
    probe.inject_fault(ostrelfhe.__file__, COPY, 0)
    move(twin)
    copies = probe.calls_seen(ostrelfhe.__file__, COPY)
    probe.inject_fault(ostrelfhe.__file__, COPY, copies // 2 + 1)
    return copies


@pytest.mark.parametrize("mode, start_on_device, move", [
    ("gpu", False, lambda e, c, s: e.to_cuda(c)),
    ("gpu", True, lambda e, c, s: e.to_cpu(c)),
    ("async gpu", False, lambda e, c, s: e.to_cuda(c)),
    ("async gpu", True, lambda e, c, s: e.to_cpu(c)),
    ("cpu", False, lambda e, c, s: e.to_cuda(c, s)),
], ids=["gpu to_cuda", "gpu to_cpu", "async to_cuda", "async to_cpu", "stream to_cuda"])
def test_a_failure_halfway_through_a_three_unit_move_leaves_the_text_usable(probe, made, mode, start_on_device,
                                                                            move):
    cpu = made.engine
    engine = cpu if mode == "cpu" else Engine(mode=mode, device_id=1, **OBJECT_SIZES)
    stream = Stream(1)
    ciphertext, twin = cpu.clone(made.ciphertext), cpu.clone(made.ciphertext)
    assert len(ciphertext) == 3
    for text in (ciphertext, twin):
        if start_on_device:
            engine.to_cuda(text)
            engine.to_cuda(text)  # settles an "async gpu" upload
    host_nbytes = made.ciphertext.nbytes
    try:
        assert fault_halfway(probe, lambda text: move(engine, text, stream), twin) >= 3
        stream.sync()
        allocations = probe.live_allocations(ostrelfhe.__file__, 1)
        with pytest.raises(RuntimeError, match=r"^CUDA Error: "):
            move(engine, ciphertext, stream)
    finally:
        probe.inject_fault(ostrelfhe.__file__, COPY, 0)
    stream.sync()
    if mode == "async gpu":
        engine.sync()
    # Every unit is back where it was, and nothing the failed move made is left on the device.
    assert ciphertext.is_cuda == start_on_device
    assert start_on_device or ciphertext.nbytes == host_nbytes
    assert probe.live_allocations(ostrelfhe.__file__, 1) == allocations
    for e in (engine, cpu):
        assert np.max(np.abs(e.decrypt(ciphertext, made.secret_key) - made.values)) < BOUND


def test_moves_and_sync_let_other_threads_run(made, ticks_during):
    engine = Engine(mode="async gpu", **OBJECT_SIZES)
    key = made.objects["RotationKey"]
    stream = Stream()

    def moves():
        for _ in range(5):
            engine.to_cuda(key)
            engine.to_cuda(key)
            engine.to_cpu(key)
            engine.to_cpu(key)

    assert ticks_during(moves) > 0

    def stream_moves():
        for _ in range(5):
            engine.to_cuda(key, stream)
            engine.to_cpu(key)

    assert ticks_during(stream_moves) > 0
    # The queued products on a log N 13 engine: a relinearization there is a fraction of a second on the
    # emulated device, several times less than at log N 14.
    engine = Engine(mode="async gpu", **SIZES)
    secret_key = engine.create_secret_key()
    c = engine.encrypt(np.ones(engine.slot_count), engine.create_public_key(secret_key))
    relinearization_key = engine.create_relinearization_key(secret_key)
    engine.sync()
    products = [engine.multiply(c, c, relinearization_key) for _ in range(3)]
    assert ticks_during(engine.sync) > 0  # the emulated device runs the queued kernels here
    assert len(products) == 3


def gpu_pipeline(engine, source):
    """Keys, encoding, encryption, multiply with relinearization, rescale, rotation, conjugation and
    arithmetic with arrays and scalars, from numpy arrays or CPU tensors; the decrypted values."""
    torch = pytest.importorskip("torch") if source == "tensor" else None
    s = engine.create_secret_key()
    public_key = engine.create_public_key(s)
    relinearization_key = engine.create_relinearization_key(s)
    rotation_key = engine.create_rotation_key(s)
    conjugation_key = engine.create_conjugation_key(s)
    n = engine.slot_count
    x = np.linspace(-1.0, 1.0, n)
    y = 0.5 * np.cos(np.arange(n))
    if torch is None:
        c = engine.add(engine.encrypt(x, public_key), y)
    else:
        c = engine.encrypt_pytorch_tensor(torch.tensor(x, dtype=torch.float32).to(torch.float64), public_key)
        c = engine.add_pytorch_tensor(c, torch.tensor(y))
    c = engine.subtract(c, engine.encode(y / 2))
    product = engine.rescale(engine.multiply(c, c, relinearization_key))
    result = engine.add(engine.multiply(engine.rotate(product, rotation_key, 1), 2), 0.25)
    result = engine.conjugate(result, conjugation_key)
    if torch is None:
        values = engine.decrypt(result, s)
    else:
        out = engine.decrypt_to_pytorch_tensor(result, s)
        assert out.device.type == "cpu" and out.dtype == torch.float64
        decoded = engine.decode_to_pytorch_tensor(engine.encode_pytorch_tensor(torch.tensor(y)))
        assert decoded.device.type == "cpu"
        assert np.max(np.abs(decoded.numpy() - y)) < BOUND
        values = out.numpy()
    expected = np.roll((x + y / 2) ** 2, 1) * 2 + 0.25
    return values, expected


@functools.cache
def cpu_pipeline(source):
    """What "cpu" gives for the pipeline, once per source for the device cases."""
    return gpu_pipeline(Engine(mode="cpu", **SIZES), source)


@pytest.mark.parametrize("source", ["numpy", "tensor"])
@pytest.mark.parametrize("device_id", [0, 1])
@pytest.mark.parametrize("mode", ["gpu", "async gpu"])
def test_gpu_engines_agree_with_cpu(mode, device_id, source):
    cpu, expected = cpu_pipeline(source)
    engine = Engine(mode=mode, device_id=device_id, **SIZES)
    values, _ = gpu_pipeline(engine, source)
    # Each engine draws its own noise: each is within 2^-21 of the exact values, so within 2^-20 of the
    # other. The values are final when they reach Python, also before an "async gpu" engine's sync.
    assert np.max(np.abs(cpu - expected)) < BOUND / 2
    assert np.max(np.abs(values - expected)) < BOUND / 2
    if mode == "async gpu":
        assert engine.sync() is None


def test_gpu_engines_of_the_emulated_build_take_cpu_tensors_only():
    torch = pytest.importorskip("torch")
    for mode in ("gpu", "async gpu"):
        engine = Engine(mode=mode, device_id=1, **SIZES)
        with pytest.raises(RuntimeError, match=r"^The input tensor's device type does not match the engine mode\.$"):
            engine.encode_pytorch_tensor(torch.zeros(engine.slot_count, device="meta"))


def test_cuda_tensors_on_another_device_are_refused():
    torch = pytest.importorskip("torch")
    if not torch.cuda.is_available() or torch.cuda.device_count() < 2:
        pytest.skip("no two CUDA devices")
    engine = Engine(mode="gpu", device_id=0, **SIZES)
    try:
        engine.encode_pytorch_tensor(torch.zeros(engine.slot_count))
        pytest.skip("the emulated build: GPU engines take CPU tensors")
    except RuntimeError:
        pass
    with pytest.raises(RuntimeError, match=r"^The input tensor is on a different CUDA device than the engine\.$"):
        engine.encode_pytorch_tensor(torch.zeros(engine.slot_count, device="cuda:1"))


class MadeOnADevice:
    """GPU engines and the objects that the kinds' uses share, made on those engines (the multiparty kinds
    on an engine of their own). Every object the table below makes is written by work an engine has queued
    (at once in "async gpu", where nothing waits for it), so a move that does not wait for that work copies
    what device memory held before."""

    def __init__(self, mode):
        self.engine = e = Engine(mode=mode, **SIZES)
        self.parties = p = Engine(mode=mode, use_multiparty=True, **OBJECT_SIZES)
        n = e.slot_count
        self.x = np.linspace(-1.0, 1.0, n)
        self.z = self.x + 1j * np.linspace(1.0, -0.5, n)
        self.matrix = np.arange(float(n * n)).reshape(n, n) / (n * n)
        self.secret_key = s = e.create_secret_key()
        self.public_key = e.create_public_key(s)
        self.matrix_key = e.create_matrix_multiplication_key(s, 1)
        self.plain_matrix = e.encode_to_plain_matrix(self.matrix, 1)
        self.party_key = p.create_secret_key()
        self.public_key_a = p.create_public_key_a()
        self.multiparty_key = p.create_multiparty_public_key([p.create_public_key_b(self.party_key, self.public_key_a)],
                                                             self.public_key_a)

    def decrypt(self, ciphertext):
        return self.engine.decrypt(ciphertext, self.secret_key)

    def encrypt(self, values, level=None):
        return self.engine.encrypt(values, self.public_key, *(() if level is None else (level,)))

    def through_matrix(self, plain_matrix, key):
        return self.decrypt(self.engine.multiply_matrix(plain_matrix, self.encrypt(self.x, 1), key))


# Per kind: make(d) gives a fresh object made on an engine, with an operand its use needs (made before the
# object moves, from the object as it was made), and use(d, obj, operand) computes with the object on the
# same engine and gives the decrypted (or decoded) values and the values they must be.
def _secret_key(d):
    key = d.engine.create_secret_key()
    return key, d.engine.encrypt(d.x, key)


def _public_key_a(d):
    a = d.parties.create_public_key_a()
    return a, d.parties.create_public_key_b(d.party_key, a)


def _joint(d, a, b):
    p = d.parties
    ciphertext = p.encrypt(d.x, p.create_multiparty_public_key([b], a))
    return p.multiparty_decrypt(ciphertext, [p.individual_decrypt(ciphertext, d.party_key)]), d.x


def _share(d):
    ciphertext = d.parties.encrypt(d.x, d.multiparty_key)
    return d.parties.individual_decrypt(ciphertext, d.party_key), ciphertext


PARTY_KINDS = {"PublicKeyA", "PublicKeyB", "DecryptedShare"}
MOVES = {
    "SecretKey": (_secret_key, lambda d, key, c: (d.engine.decrypt(c, key), d.x)),
    "PublicKey": (lambda d: (d.engine.create_public_key(d.secret_key), None),
                  lambda d, key, _: (d.decrypt(d.engine.encrypt(d.x, key)), d.x)),
    "PublicKeyA": (_public_key_a, lambda d, a, b: _joint(d, a, b)),
    "PublicKeyB": (lambda d: (d.parties.create_public_key_b(d.party_key, d.public_key_a), None),
                   lambda d, b, _: _joint(d, d.public_key_a, b)),
    "RelinearizationKey": (lambda d: (d.engine.create_relinearization_key(d.secret_key), d.encrypt(d.x)),
                           lambda d, key, c: (d.decrypt(d.engine.multiply(c, c, key)), d.x * d.x)),
    "ConjugationKey": (lambda d: (d.engine.create_conjugation_key(d.secret_key), d.encrypt(d.z)),
                       lambda d, key, c: (d.decrypt(d.engine.conjugate(c, key)), np.conj(d.z))),
    "FixedRotationKey": (lambda d: (d.engine.create_fixed_rotation_key(d.secret_key, 3), d.encrypt(d.x)),
                         lambda d, key, c: (d.decrypt(d.engine.rotate(c, key)), np.roll(d.x, 3))),
    "RotationKey": (lambda d: (d.engine.create_rotation_key(d.secret_key), d.encrypt(d.x)),
                    lambda d, key, c: (d.decrypt(d.engine.rotate(c, key, 1)), np.roll(d.x, 1))),
    "MatrixMultiplicationKey": (lambda d: (d.engine.create_matrix_multiplication_key(d.secret_key, 1), None),
                                lambda d, key, _: (d.through_matrix(d.plain_matrix, key), d.matrix @ d.x)),
    "Plaintext": (lambda d: (d.engine.encode(d.x), None), lambda d, p, _: (d.engine.decode(p), d.x)),
    "LightPlaintext": (lambda d: (d.engine.encode_to_light_plaintext(d.x), d.encrypt(d.x)),
                       lambda d, p, c: (d.decrypt(d.engine.add(c, p)), 2 * d.x)),
    "Ciphertext": (lambda d: (d.encrypt(d.x), None), lambda d, c, _: (d.decrypt(c), d.x)),
    "DecryptedShare": (_share, lambda d, share, c: (d.parties.multiparty_decrypt(c, [share]), d.x)),
    "PlainMatrix": (lambda d: (d.engine.encode_to_plain_matrix(d.matrix, 1), None),
                    lambda d, m, _: (d.through_matrix(m, d.matrix_key), d.matrix @ d.x)),
    "LightPlainMatrix": (lambda d: (d.engine.encode_to_light_plain_matrix(d.matrix, 1), None),
                         lambda d, m, _: (d.through_matrix(m, d.matrix_key), d.matrix @ d.x)),
}


@functools.cache
def made_on(mode):
    return MadeOnADevice(mode)


STREAM_CASES = [("async gpu", 0), ("async gpu", 1), ("gpu", 0)]


@pytest.mark.parametrize("kind", list(MOVES))
@pytest.mark.parametrize("mode, stream_device", STREAM_CASES, ids=[f"{m}-stream{d}" for m, d in STREAM_CASES])
def test_a_move_on_a_stream_waits_for_the_engines_work_on_the_object(kind, mode, stream_device):
    """The bootstrap keys, which need log N 16 engines, are moved part by part as these kinds are; the
    C++ location tests move them on streams too."""
    d = made_on(mode)
    e = d.parties if kind in PARTY_KINDS else d.engine
    make, use = MOVES[kind]
    stream = Stream(stream_device)
    obj, operand = make(d)
    assert type(obj).__name__ == kind
    # Straight after the engine queued the work that makes it: the copy to the host goes behind that work.
    e.to_cpu(obj, stream)
    stream.sync()
    assert not obj.is_cuda
    values, expected = use(d, obj, operand)  # the engine settles the move and computes with the object
    assert np.max(np.abs(values - expected)) < BOUND, kind
    # And back: the engine brings it to the host, a move on the stream takes it to a device.
    e.to_cpu(obj)
    e.to_cpu(obj)
    e.to_cuda(obj, stream)
    stream.sync()
    values, expected = use(d, obj, operand)
    assert np.max(np.abs(values - expected)) < BOUND, kind


# Objects another engine has just made, used at once: the user's device work must run behind the work
# that makes them. In a process of its own: reading memory not yet written can end the process.
USED_BY_ANOTHER_ENGINE = r"""
import sys
import numpy as np
import ostrelfhe

sizes = dict(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
maker = ostrelfhe.Engine(mode="async gpu", **sizes)
user = ostrelfhe.Engine(mode=sys.argv[1], **sizes)
x = np.linspace(-1.0, 1.0, maker.slot_count)
secret_key = maker.create_secret_key()
text = maker.encrypt(x, secret_key)
relinearization_key = maker.create_relinearization_key(secret_key)
fresh = user.decrypt(user.encrypt(x, secret_key), secret_key)
product = user.decrypt(user.multiply(text, text, relinearization_key), secret_key)
print(max(np.max(np.abs(fresh - x)), np.max(np.abs(product - x * x))))
"""


@pytest.mark.parametrize("mode", ["async gpu", "gpu"])
def test_an_engine_computes_behind_the_work_that_makes_its_operands_on_another_engine(mode):
    done = subprocess.run([sys.executable, "-c", USED_BY_ANOTHER_ENGINE, mode], capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    assert float(done.stdout) < BOUND
