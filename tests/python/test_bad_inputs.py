"""Inputs a new user may pass that once gave a wrong result or a crash: tensor views with a
conjugate or negative bit, secret coefficients that are no key, objects whose constructor never
ran, and an interpreter that exits while daemon threads are inside engine calls or while its exit
hooks use an engine."""
import re
import subprocess
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from ckks_setup import LAYOUTS, SUM_BOUND, assert_close, setup_for
from ostrelfhe import Engine, SecretKey

SMALL = dict(log_coeff_count=13, special_prime_count=1, log_slot_count=3)


@pytest.fixture(scope="module")
def s():
    return setup_for("flat")


def run_child(code, timeout=300):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_tensor_views_are_read_as_their_values(s):
    torch = pytest.importorskip("torch")
    e = s.engine
    z = torch.tensor(np.linspace(-1, 1, s.n) + 1j * np.linspace(1, 2, s.n))
    x = np.linspace(0.5, -0.5, s.n)
    c = s.encrypt(x.astype(complex))
    expected = x + np.conj(z.numpy())
    assert z.conj().is_conj()
    assert_close(s.engine.decrypt(e.add_pytorch_tensor(c, z.conj()), s.secret_key), expected, SUM_BOUND)
    assert_close(e.decode(e.encode_pytorch_tensor(z.conj())), np.conj(z.numpy()), SUM_BOUND)
    negative = z.conj().imag  # a view with the negative bit
    assert negative.is_neg()
    assert_close(e.decode(e.encode_pytorch_tensor(negative)), -z.numpy().imag, SUM_BOUND)
    assert_close(e.decode(e.encode_pytorch_tensor(torch._neg_view(torch.tensor(x)))), -x, SUM_BOUND)


SECRET = "Create Custom Secret Key: "


@pytest.mark.parametrize("secret, message", [
    (np.full(8, 0.7), "the secret coefficients must be integers."),
    ([1.0, np.nan], "the secret coefficients must be integers."),
    (np.array([1, np.inf]), "the secret coefficients must be integers."),
    (np.array([1, 1 + 1j]), "the secret coefficients must be integers."),
    (np.array([2**64 - 1], dtype=np.uint64), "the secret coefficients must be integers."),
    (np.array([1, 2**62]), "the secret coefficients must lie strictly between -q and q for every modulus q of the key."),
    (np.array([-(2**63)]), "the secret coefficients must lie strictly between -q and q for every modulus q of the key."),
    (np.zeros(8, dtype=np.int64), "the secret must have a nonzero coefficient."),
    (np.zeros(0, dtype=np.int64), "the secret must have a nonzero coefficient."),
    ([0.0, -0.0], "the secret must have a nonzero coefficient."),
], ids=["0.7", "nan", "inf", "complex", "uint64 max", "2**62", "int64 min", "zeros", "empty", "float zeros"])
def test_secret_coefficients_that_are_no_key_are_refused(secret, message):
    engine = Engine(**SMALL)
    with pytest.raises(RuntimeError, match=f"^{SECRET}{message}$".replace(".", "\\.").replace("(", "\\(")):
        engine.create_secret_key(secret)


@pytest.mark.parametrize("arguments", [(3.0,), (2**31,), (-(2**31) - 1,), (np.float64(1.0),), (np.int64(2**40),),
                                       (np.array(2**40),), (3.0, 1), (np.array(7, dtype=np.uint64) << 40,)],
                         ids=["3.0", "2**31", "-2**31-1", "np.float64", "np.int64 2**40", "0-d array", "3.0, level",
                              "0-d uint64"])
def test_a_single_value_is_no_secret(arguments):
    """A value meant as a level that the level form cannot take would be the guessable key [v, 0, 0, ...]."""
    engine = Engine(**SMALL)
    with pytest.raises(TypeError, match=r"^create_secret_key\(\) takes a level \(an int in the signed 32-bit range\) "
                                        r"or the secret's coefficients \(a sequence of integers\); .* is neither\.$"):
        engine.create_secret_key(*arguments)
    with pytest.raises(TypeError):
        engine.create_secret_key(level=2**31)
    assert engine.create_secret_key(1).level == 1
    assert engine.create_secret_key(np.int64(1)).level == 1


def test_integral_secret_coefficients_make_a_working_key():
    engine = Engine(**SMALL)
    for secret in ([1.0, 0.0, -1.0], np.array([1, 0, 1], dtype=np.uint8), np.array([1, 0, -1], dtype=np.int8),
                   np.array([3, -2, 1])):
        key = engine.create_secret_key(secret)
        assert isinstance(key, SecretKey)
        x = np.linspace(-1, 1, 8)
        assert_close(engine.decrypt(engine.encrypt(x, engine.create_public_key(key)), key), x, SUM_BOUND)


# numpy casts "3" and b"3" to the number 3: text where numbers are expected never reaches an engine.
TEXT = [
    lambda e, s, c: e.encode("0.5"),
    lambda e, s, c: e.encode(b"0.5", 1),
    lambda e, s, c: e.encode(["0.5", "1"]),
    lambda e, s, c: e.encode(np.array(["0.5"])),
    lambda e, s, c: e.encode(np.array([0.5, "1"], dtype=object)),
    lambda e, s, c: e.encode_to_light_plaintext("1"),
    lambda e, s, c: e.encrypt("1", s.public_key),
    lambda e, s, c: e.add(c, "3"),
    lambda e, s, c: e.subtract(b"3", c),
    lambda e, s, c: e.multiply(c, "3"),
    lambda e, s, c: e.multiply(bytearray(b"3"), c),
    lambda e, s, c: e.add(c, np.array(["1", "2"])),
    lambda e, s, c: e.encode_to_plain_matrix(np.full((s.n, s.n), "1")),
    lambda e, s, c: e.encode_to_light_plain_matrix(np.full((s.n, s.n), b"1")),
    lambda e, s, c: e.multiply_matrix(np.full((s.n, s.n), "1"), c, s.rotation_key),
    lambda e, s, c: e.create_secret_key("1"),
    lambda e, s, c: e.create_secret_key(np.array(["1", "0"])),
]


@pytest.mark.parametrize("call", TEXT, ids=range(len(TEXT)))
def test_text_is_no_number(s, call):
    x = np.linspace(-1, 1, s.n)
    c = s.encrypt(x)
    with pytest.raises(TypeError):
        call(s.engine, s, c)
    assert_close(s.decrypt(c), x, SUM_BOUND)


def test_text_is_no_number_for_the_gl_engine():
    from gl_setup import light
    g = light()
    e = g.engine
    c = g.encrypt(np.ones(e.shape))
    for call in (lambda: e.encode("0.5"), lambda: e.encrypt(b"1", g.secret_key), lambda: e.add(c, "1"),
                 lambda: e.hadamard_multiply(np.array(["2"]), c), lambda: e.evaluate_polynomial(c, "12", g.hadamard_key)):
        with pytest.raises(TypeError):
            call()
    np.testing.assert_allclose(g.decrypt(c), np.ones(e.shape), atol=2.0**-20)


# Each line runs alone in a child after `engine`, `c` and the module are set up; a crash there fails
# that case only.
UNINITIALISED = [
    ("ostrelfhe.Engine.__new__(ostrelfhe.Engine).slot_count", "ostrelfhe.Engine: the object was not initialised"),
    ("ostrelfhe.Engine.__new__(ostrelfhe.Engine).create_secret_key()", "ostrelfhe.Engine: the object was not"),
    ("ostrelfhe.Engine.__new__(ostrelfhe.Engine).add(c, c)", "ostrelfhe.Engine: the object was not"),
    ("ostrelfhe.Stream.__new__(ostrelfhe.Stream).sync()", "ostrelfhe.Stream: the object was not initialised"),
    ("ostrelfhe.Stream.__new__(ostrelfhe.Stream).device_id", "ostrelfhe.Stream: the object was not initialised"),
    ("engine.add(ostrelfhe.Ciphertext.__new__(ostrelfhe.Ciphertext), 1.0)", "ostrelfhe.Ciphertext: No constructor"),
    ("ostrelfhe.Ciphertext.__new__(ostrelfhe.Ciphertext).level", "ostrelfhe.Ciphertext: No constructor"),
    ("ostrelfhe.SecretKey.__new__(ostrelfhe.SecretKey)", "ostrelfhe.SecretKey: No constructor"),
    ("ostrelfhe.FixedRotationKey.__new__(ostrelfhe.FixedRotationKey)", "ostrelfhe.FixedRotationKey: No constructor"),
    ("ostrelfhe.PlainMatrix.__new__(ostrelfhe.PlainMatrix)", "ostrelfhe.PlainMatrix: No constructor"),
    ("type(c).__mro__[1].__new__(type(c))", "is not safe"),
    ("object.__new__(ostrelfhe.LightPlaintext)", "is not safe"),
    ("__import__('copy').copy(c)", "cannot pickle"),
    ("type('Sub', (ostrelfhe.Ciphertext,), {})()", "ostrelfhe.Ciphertext: No constructor"),
]


def test_objects_whose_constructor_never_ran_are_refused():
    prelude = f"""
        import numpy as np, ostrelfhe
        engine = ostrelfhe.Engine(**{SMALL!r})
        c = engine.encrypt(np.ones(8), engine.create_public_key(engine.create_secret_key()))
        for code in {[case[0] for case in UNINITIALISED]!r}:
            try:
                eval(code)
                print("accepted:", code)
            except TypeError as error:
                print(error)
        """
    # Every case in one child first: when none crashes that is enough.
    child = run_child(prelude)
    lines = child.stdout.splitlines()
    if child.returncode != 0 or len(lines) != len(UNINITIALISED):
        for code, _ in UNINITIALISED:  # find the case that crashed
            single = run_child(prelude.replace(f"{[case[0] for case in UNINITIALISED]!r}", repr([code])))
            assert single.returncode == 0, f"{code}: exit {single.returncode}\n{single.stderr[-2000:]}"
    for line, (code, message) in zip(lines, UNINITIALISED):
        assert message in line, f"{code}: {line}"


EXIT_WHILE_BUSY = f"""
    import threading, time
    import numpy as np, ostrelfhe
    engine = ostrelfhe.Engine(**{SMALL!r})
    key = engine.create_secret_key()
    c = engine.encrypt(np.ones(8), engine.create_public_key(key))
    def multiply():
        while True:
            engine.multiply(c, c)  # releases the interpreter lock while it computes
    def decrypt():
        while True:
            engine.decrypt(c, key)  # holds it, and waits for the engine without it
    def keys():
        while True:
            engine.create_relinearization_key(key)
    for target in (multiply, multiply, decrypt, keys):
        threading.Thread(target=target, daemon=True).start()
    time.sleep(0.05)
    """


def test_exit_while_daemon_threads_are_inside_engine_calls():
    for attempt in range(30):
        child = run_child(EXIT_WHILE_BUSY)
        assert child.returncode == 0, f"attempt {attempt}: exit {child.returncode}\n{child.stderr[-2000:]}"


# The module reaches numpy only on first use, and here that is on a daemon thread (its first
# decrypted array imports numpy) while the main thread exits; the delays put the exit inside it.
FIRST_NUMPY_USE_AT_EXIT = f"""
    import sys, threading, time
    import ostrelfhe
    engine = ostrelfhe.Engine(**{SMALL!r})
    key = engine.create_secret_key()
    c = engine.encrypt([1.0] * 8, engine.create_public_key(key))
    assert "numpy" not in sys.modules, "numpy already imported"
    def decrypt():
        while True:
            engine.decrypt(c, key)
    threading.Thread(target=decrypt, daemon=True).start()
    time.sleep(DELAY)
    """


@pytest.mark.parametrize("delay", [0.01, 0.03, 0.06, 0.12])
def test_exit_during_the_first_numpy_use_on_a_daemon_thread(delay):
    child = run_child(FIRST_NUMPY_USE_AT_EXIT.replace("DELAY", repr(delay)))
    assert child.returncode == 0, f"exit {child.returncode}\n{child.stderr[-2000:]}"


# An exit hook registered before the module's own runs after it, on the exiting thread, and may
# still use an engine: both a call that lets the interpreter lock go and one that keeps it.
LATE_EXIT_HOOK = f"""
    import atexit
    def late():
        print(engine.decrypt(engine.multiply(c, c), key)[:2].round(3))
    atexit.register(late)
    import numpy as np, ostrelfhe
    engine = ostrelfhe.Engine(**{SMALL!r})
    key = engine.create_secret_key()
    c = engine.encrypt(np.full(8, 0.5), engine.create_public_key(key))
    """


def test_exit_hooks_after_the_modules_own_still_use_the_engine():
    child = run_child(LATE_EXIT_HOOK, timeout=60)
    assert (child.returncode, child.stdout) == (0, "[0.25 0.25]\n"), child.stderr[-2000:]


class Decimalish:
    """A number with __int__ and __float__ but no __index__: no integer."""

    def __int__(self):
        return 2

    def __float__(self):
        return 2.7


# A float is never a level, an amount or a count, however it is wrapped: every call here raises
# TypeError (no overload takes it) instead of truncating 2.7 to 2.
@pytest.mark.parametrize("wrap", [np.array, np.float32, Decimalish], ids=["0-d array", "np.float32", "__int__ only"])
@pytest.mark.parametrize("call", [
    lambda s, c, x: s.engine.level_down(c, x),
    lambda s, c, x: s.engine.encode([1.0], x),
    lambda s, c, x: s.engine.encrypt([1.0], s.public_key, x),
    lambda s, c, x: s.engine.rotate(c, s.rotation_key, x),
    lambda s, c, x: s.engine.rotate_batch(c, s.rotation_key, [1, x]),
    lambda s, c, x: s.engine.create_secret_key(x),
    lambda s, c, x: s.engine.make_power_basis(c, x, s.relinearization_key),
    lambda s, c, x: s.engine.multiply_imaginary_integer(c, x),
    lambda s, c, x: Engine(x),
], ids=["level_down", "encode", "encrypt", "rotate", "rotate_batch", "create_secret_key", "make_power_basis",
        "multiply_imaginary_integer", "Engine(max_level)"])
def test_a_float_is_never_an_integer_argument(s, call, wrap):
    c = s.encrypt([0.5])
    value = wrap(2.7) if wrap is not Decimalish else wrap()
    with pytest.raises(TypeError):
        call(s, c, value)


def test_a_zero_dimensional_integer_array_is_an_integer(s):
    c = s.encrypt([0.5])
    assert s.engine.level_down(c, np.array(2)).level == 2
    assert s.engine.encode([1.0], np.int32(1)).level == 1


# A number that is no integer is never a flag (1.5 would bind Engine(13, 1, "cpu", 1.5) to the
# slot-count form as use_multiparty).
@pytest.mark.parametrize("flag", [1.5, np.float64(1.0), np.array(1.0), np.float32(0.0), Decimal("0.5"), "yes"],
                         ids=["1.5", "np.float64", "0-d float", "np.float32", "Decimal 0.5", "str"])
def test_a_number_that_is_no_integer_is_no_flag(flag):
    for arguments in (dict(use_multiparty=flag), dict(compact=flag, **SMALL), dict(max_level=2, compact=flag)):
        with pytest.raises(TypeError):
            Engine(**arguments)
    with pytest.raises(TypeError):
        Engine(13, 1, "cpu", 1.5)


# Otherwise a flag takes what a Python bool takes: 0, 1, None and the truth of integers.
@pytest.mark.parametrize("flag, value", [(0, False), (1, True), (None, False), (np.int64(1), True),
                                         (np.bool_(True), True), (2, True)])
def test_flags_take_what_a_bool_takes(flag, value):
    def ring(**flags):
        engine = Engine(max_level=2, **flags)
        return engine.slot_count, engine.max_level

    assert ring(use_multiparty=flag) == ring(use_multiparty=value)
    assert ring(compact=flag) == ring(compact=value)


def test_rotation_amounts_are_signed_32_bit(s):
    x = np.arange(s.n, dtype=float)
    c = s.encrypt(x)
    e = s.engine
    plain = e.encode(x)
    # Inside the range every amount is reduced modulo the slot count.
    for amount in (2**31 - 1, -(2**31), 13, -3):
        expected = np.roll(x, amount % s.n)
        assert_close(s.decrypt(e.rotate(c, s.rotation_key, amount)), expected, SUM_BOUND)
        assert_close(s.decrypt(e.roll(c, s.rotation_key, amount)), expected, SUM_BOUND)
        assert_close(e.decode(e.rotate(plain, amount)), expected, SUM_BOUND)
    rotated = e.roll_many(c, s.rotation_key, [2**31 - 1, -(2**31)])
    assert_close(s.decrypt(rotated[0]), np.roll(x, (2**31 - 1) % s.n), SUM_BOUND)
    # Outside it no overload matches, as for the GL engine and the key methods.
    for amount in (2**31, -(2**31) - 1, 2**31 + 1, 2**70):
        for call in (lambda: e.rotate(c, s.rotation_key, amount), lambda: e.roll(c, s.rotation_key, amount),
                     lambda: e.rotate(plain, amount), lambda: e.roll(plain, amount),
                     lambda: e.rotate_batch(c, s.rotation_key, [1, amount]),
                     lambda: e.roll_many(c, s.rotation_key, [amount]),
                     lambda: e.create_fixed_rotation_key(s.secret_key, amount)):
            with pytest.raises(TypeError):
                call()


# The engine checks its key, its level and its values first; only a call that passes them meets the
# memory refusal, still before anything is reserved.
def test_the_engines_checks_come_before_the_memory_refusal(s):
    e = s.engine
    other = setup_for("compact")
    huge = np.full(10**7, 0.1)
    with_nan = huge.copy()
    with_nan[-1] = np.nan
    top = e.max_level
    level = "the target level cannot be reached with the current engine parameters."
    cases = [
        (lambda: e.encode(huge, -1), f"Encode Double Vector: {level}"),
        (lambda: e.encode(huge.astype(complex), top + 1), f"Encode Complex Double Vector: {level}"),
        (lambda: e.encode_to_light_plaintext(huge, 0), f"Encode Double Vector To Light Plaintext: {level}"),
        (lambda: e.encode(with_nan), "Encode Double Vector: the input values must be finite."),
        (lambda: e.encrypt(huge, other.public_key),
         "Encrypt Double Vector: the input public key is not compatible with this engine."),
        (lambda: e.encrypt(huge.astype(complex), other.secret_key, 1),
         "Encrypt Complex Double Vector With Secret Key: the input secret key is not compatible with this engine."),
        (lambda: e.encrypt(huge, s.secret_key, top + 1), f"Encrypt Double Vector With Secret Key: {level}"),
        (lambda: e.encrypt(with_nan, s.public_key), "Encrypt Double Vector: the input values must be finite."),
    ]
    try:
        import torch
    except ImportError:
        torch = None
    if torch is not None:
        t = torch.tensor(huge)
        cases += [
            (lambda: e.encode_pytorch_tensor(t, -1), f"Encode Double Buffer: {level}"),
            (lambda: e.encode_pytorch_tensor(torch.tensor(with_nan)),
             "Encode Double Buffer: the input values must be finite."),
            (lambda: e.encrypt_pytorch_tensor(t, other.secret_key),
             "Encrypt Double Buffer With Secret Key: the input secret key is not compatible with this engine."),
            (lambda: e.encrypt_pytorch_tensor(t, s.public_key, top + 1), f"Encrypt Double Buffer: {level}"),
        ]
    for call, message in cases:
        with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
            call()
    for call in (lambda: e.encode(huge, 1), lambda: e.encrypt(huge.astype(complex), s.secret_key, 1)):
        with pytest.raises(MemoryError, match="which need at least .* of memory"):
            call()
    if torch is not None:
        with pytest.raises(MemoryError, match="^Encrypt Double Buffer: 1250000 units of"):
            e.encrypt_pytorch_tensor(t, s.public_key)


def test_values_plainly_beyond_memory_are_refused_before_any_work(s):
    e = s.engine
    # Units of slot_count values at log N 14: ten million values need more than 160 GB of
    # plaintext, far more than any test machine has.
    huge = np.full(10**7, 0.1)
    units = r": 1250000 units of [0-9]+ bytes each, which need at least .* of memory\.$"
    for call, name in [(lambda: e.encode(huge), "Encode Double Vector"),
                       (lambda: e.encode(huge, 1), "Encode Double Vector"),
                       (lambda: e.encode_to_light_plaintext(huge), "Encode Double Vector To Light Plaintext"),
                       (lambda: e.encrypt(huge, s.public_key), "Encrypt Double Vector")]:
        with pytest.raises(MemoryError, match="^" + name + units):
            call()


# Views of billions of elements that hold no memory of their own. The child may grow by a gigabyte of address
# space at most, so that a whole copy of any of them fails there instead of taking the machine's memory.
VIEWS_CHILD = """
import resource
import numpy as np
import torch
from ostrelfhe import Engine

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

e = Engine(log_coeff_count=13, special_prime_count=1, log_slot_count=3)
key = e.create_secret_key()
c = e.encrypt(np.zeros(16), key)
one = torch.zeros(1, dtype=torch.float64)
square = torch.zeros(1, 1).expand(10**4, 10**4)
cases = [
    lambda: e.encode_pytorch_tensor(one.expand(10**9)),
    lambda: e.encode_pytorch_tensor(one.expand(10**8), 1),
    lambda: e.encode_pytorch_tensor_to_light_plaintext(square),
    lambda: e.encrypt_pytorch_tensor(one.expand(10**8), key),
    lambda: e.add_pytorch_tensor(c, one.expand(10**8)),
    lambda: e.multiply_pytorch_tensor(one.expand(10**8), c),
    lambda: e.subtract_pytorch_tensor(c, square),
    lambda: e.encode(np.broadcast_to(0.1, (10**12,))),
    lambda: e.encode_to_light_plaintext(np.broadcast_to(np.float32(0.1), (10**9,)), 1),
    lambda: e.add(c, np.broadcast_to(0.1, (10**12,))),
    lambda: e.multiply(np.broadcast_to(0.1, (10**4, 10**4)), c),
    lambda: e.encode_to_plain_matrix(np.broadcast_to(0.0, (10**4, 10**4))),
    lambda: e.encrypt(np.broadcast_to(0.1, (10**12,)), key),
    lambda: e.encrypt(np.broadcast_to(np.complex64(0.5j), (10**12,)), key, 1),
    lambda: e.encode(np.broadcast_to(1j, (10**12,))),
    lambda: e.multiply(c, np.broadcast_to(np.complex64(1j), (10**12,))),
    lambda: e.encode_to_light_plain_matrix(np.broadcast_to(1j, (10**4, 10**4)), 1),
]
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 2**30,) * 2)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for case in cases:
    try:
        case()
        print("no error")
    except Exception as error:
        print(type(error).__name__ + ": " + str(error).split(", which need")[0])
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


def test_views_are_checked_before_they_are_copied(s):
    """A tensor view or a numpy broadcast view is weighed by its element count before anything copies it:
    values beyond memory are a MemoryError, an operand longer than its ciphertext the engine's "too long", a
    matrix of the wrong shape the shape error, each at once and without the gigabytes a copy would take."""
    torch = pytest.importorskip("torch")
    units = "MemoryError: Encoding {} values makes {} units of 8 slots"
    too_long = ": the given input is too long to be processed."
    expected = [
        units.format(10**9, 125 * 10**6),
        units.format(10**8, 125 * 10**5),
        units.format(10**8, 125 * 10**5),
        "MemoryError: Encrypting 100000000 values makes 12500000 units of 8 slots",
        "RuntimeError: Add Ciphertext And Double Buffer" + too_long,
        "RuntimeError: Multiply Double Buffer And Ciphertext" + too_long,
        "RuntimeError: Subtract Ciphertext By Double Buffer" + too_long,
        units.format(10**12, 125 * 10**9),
        units.format(10**9, 125 * 10**6),
        "RuntimeError: Add Ciphertext And Double Vector" + too_long,
        "RuntimeError: Multiply Ciphertext And Double Vector" + too_long,
        "RuntimeError: The input matrix must be of shape (8, 8).",
        "MemoryError: Encrypting 1000000000000 values makes 125000000000 units of 8 slots",
        "MemoryError: Encrypting 1000000000000 values makes 125000000000 units of 8 slots",
        units.format(10**12, 125 * 10**9),
        "RuntimeError: Multiply Ciphertext And Complex Double Vector" + too_long,
        "RuntimeError: The input matrix must be of shape (8, 8).",
    ]
    child = run_child(VIEWS_CHILD)
    assert child.returncode == 0, child.stderr
    *messages, growth = child.stdout.splitlines()
    assert messages == expected
    assert int(growth) < 100  # MB of peak resident memory over all the refusals
    # Views that fit are read as their values, cast and gathered, and a view longer than its ciphertext in
    # several dimensions is still too long.
    e = s.engine
    c = s.encrypt(np.zeros(16))
    evens = np.arange(32)[::2]
    assert_close(e.decode(e.encode(np.broadcast_to(np.arange(4.0), (4, 4)))), np.tile(np.arange(4.0), 4), SUM_BOUND)
    assert_close(e.decode(e.encode(evens)), evens, SUM_BOUND)
    assert_close(e.decode(e.encode((evens * 1j)[::-1])), evens[::-1] * 1j, SUM_BOUND)
    assert_close(s.decrypt(e.add(c, np.broadcast_to(0.25, (16,)))), np.full(16, 0.25), SUM_BOUND)
    assert_close(s.decrypt(e.subtract(evens[:12], c)), np.append(evens[:12], [0.0] * 4), SUM_BOUND)
    assert_close(s.decrypt(e.add_pytorch_tensor(c, torch.arange(32.0)[::2])), evens, SUM_BOUND)
    assert_close(s.decrypt(e.encrypt(evens, s.public_key)), evens, SUM_BOUND)
    assert_close(s.decrypt(e.encrypt(np.broadcast_to(np.complex64(0.5j), (16,)), s.secret_key)), np.full(16, 0.5j),
                 SUM_BOUND)
    assert_close(s.decrypt(e.subtract_pytorch_tensor(c, torch.ones(1, 1).expand(2, 8))), -np.ones(16), SUM_BOUND)
    with pytest.raises(RuntimeError, match="^Add Ciphertext And Double Buffer: the given input is too long"):
        e.add_pytorch_tensor(c, torch.ones(1, 1, 1).expand(3, 2, 3))
    with pytest.raises(RuntimeError, match="^Add Ciphertext And Double Vector: the given input is too long"):
        e.add(c, np.broadcast_to(1.0, (3, 2, 3)))
    rows = np.broadcast_to(np.arange(8.0), (8, 8))
    assert bytes(e.serialize_plain_matrix(e.encode_to_plain_matrix(rows))) == bytes(
        e.serialize_plain_matrix(e.encode_to_plain_matrix(rows.copy())))
