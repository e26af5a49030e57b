"""Sums, differences and products through Engine: every operand kind in both orders, the `out`
forms, operand alignment, the length rule of vector operands and the overload rules."""
import numpy as np
import pytest

from ckks_setup import PRODUCT_BOUND, SUM_BOUND, assert_close
from ostrelfhe import Ciphertext

RNG = np.random.default_rng(14)


@pytest.fixture
def operands(s):
    """x, y in [-1, 1], their ciphertexts a and b, c: x as complex values (a complex ciphertext keeps
    the imaginary parts of its operands), a plaintext p and a light plaintext l of y."""
    x, y = RNG.uniform(-1, 1, s.n), RNG.uniform(-1, 1, s.n)
    e = s.engine
    return dict(x=x, y=y, a=s.encrypt(x), b=s.encrypt(y), c=s.encrypt(x.astype(complex)), p=e.encode(y),
                l=e.encode_to_light_plaintext(y))


def torch_tensor(values):
    torch = pytest.importorskip("torch")
    return torch.tensor(values)


# (id, call(engine, o), expected(x, y)); o holds the operands above. Sums and differences.
ADDITIVE = [
    ("ct+ct", lambda e, o: e.add(o["a"], o["b"]), lambda x, y: x + y),
    ("ct+pt", lambda e, o: e.add(o["a"], o["p"]), lambda x, y: x + y),
    ("pt+ct", lambda e, o: e.add(o["p"], o["a"]), lambda x, y: x + y),
    ("ct+pt,out=None", lambda e, o: e.add(o["a"], o["p"], out=None), lambda x, y: x + y),
    ("ct+light", lambda e, o: e.add(o["a"], o["l"]), lambda x, y: x + y),
    ("light+ct", lambda e, o: e.add(o["l"], o["a"]), lambda x, y: x + y),
    ("light+ct,out=None", lambda e, o: e.add(o["l"], o["a"], None), lambda x, y: x + y),
    ("ct+float", lambda e, o: e.add(o["a"], 2.5), lambda x, y: x + 2.5),
    ("float+ct", lambda e, o: e.add(-0.5, o["a"]), lambda x, y: x - 0.5),
    ("ct+int", lambda e, o: e.add(o["a"], 3), lambda x, y: x + 3),
    ("int+ct", lambda e, o: e.add(constant=-2, ciphertext=o["a"]), lambda x, y: x - 2),
    ("ct+array", lambda e, o: e.add(o["a"], o["y"]), lambda x, y: x + y),
    ("array+ct", lambda e, o: e.add(o["y"], o["a"]), lambda x, y: x + y),
    ("ct+int64", lambda e, o: e.add(o["a"], np.arange(3)), lambda x, y: x + np.pad(np.arange(3.0), (0, len(x) - 3))),
    ("int64+ct", lambda e, o: e.add(np.arange(3), o["a"]), lambda x, y: x + np.pad(np.arange(3.0), (0, len(x) - 3))),
    ("ct+list", lambda e, o: e.add(o["a"], [1.0, 2.0]), lambda x, y: x + np.pad([1.0, 2.0], (0, len(x) - 2))),
    ("ct+tensor", lambda e, o: e.add_pytorch_tensor(o["a"], torch_tensor(o["y"])), lambda x, y: x + y),
    ("tensor+ct", lambda e, o: e.add_pytorch_tensor(torch_tensor(o["y"]), o["a"]), lambda x, y: x + y),
    ("ct+complex tensor", lambda e, o: e.add_pytorch_tensor(o["c"], torch_tensor(1j * o["y"])),
     lambda x, y: x + 1j * y),
    ("ct-ct", lambda e, o: e.subtract(o["a"], o["b"]), lambda x, y: x - y),
    ("ct-pt", lambda e, o: e.subtract(o["a"], o["p"]), lambda x, y: x - y),
    ("pt-ct", lambda e, o: e.subtract(o["p"], o["a"]), lambda x, y: y - x),
    ("ct-light", lambda e, o: e.subtract(o["a"], o["l"]), lambda x, y: x - y),
    ("light-ct", lambda e, o: e.subtract(o["l"], o["a"]), lambda x, y: y - x),
    ("ct-float", lambda e, o: e.subtract(o["a"], 0.25), lambda x, y: x - 0.25),
    ("float-ct", lambda e, o: e.subtract(0.25, o["a"]), lambda x, y: 0.25 - x),
    ("ct-int", lambda e, o: e.subtract(o["a"], 1), lambda x, y: x - 1),
    ("int-ct", lambda e, o: e.subtract(1, o["a"]), lambda x, y: 1 - x),
    ("ct-array", lambda e, o: e.subtract(o["a"], o["y"]), lambda x, y: x - y),
    ("array-ct", lambda e, o: e.subtract(o["y"], o["a"]), lambda x, y: y - x),
    ("int64-ct", lambda e, o: e.subtract(np.full(len(o["x"]), 2), o["a"]), lambda x, y: 2 - x),
    ("tensor-ct", lambda e, o: e.subtract_pytorch_tensor(torch_tensor(o["y"]), o["a"]), lambda x, y: y - x),
    ("complex tensor-ct", lambda e, o: e.subtract_pytorch_tensor(torch_tensor(1j * o["y"]), o["c"]),
     lambda x, y: 1j * y - x),
    ("-ct", lambda e, o: e.negate(o["a"]), lambda x, y: -x),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in ADDITIVE], ids=[case[0] for case in ADDITIVE])
def test_sums_and_differences(s, operands, call, expected):
    o = operands
    result = call(s.engine, o)
    assert isinstance(result, Ciphertext) and result is not o["a"]
    assert_close(s.decrypt(result), expected(o["x"], o["y"]), SUM_BOUND)
    assert_close(s.decrypt(o["a"]), o["x"], SUM_BOUND)
    assert_close(s.decrypt(o["b"]), o["y"], SUM_BOUND)


# (id, call(engine, o, target) with target a fresh copy of a, expected(x, y)); the call returns target.
IN_PLACE = [
    ("add out=first", lambda e, o, t: e.add(t, o["b"], out=t), lambda x, y: x + y),
    ("add out=second", lambda e, o, t: e.add(o["b"], t, out=t), lambda x, y: x + y),
    ("add itself", lambda e, o, t: e.add(t, t, out=t), lambda x, y: 2 * x),
    ("subtract out=first", lambda e, o, t: e.subtract(t, o["b"], t), lambda x, y: x - y),
    ("subtract itself", lambda e, o, t: e.subtract(t, t, out=t), lambda x, y: 0 * x),
    ("add ct+pt", lambda e, o, t: e.add(t, o["p"], out=t), lambda x, y: x + y),
    ("add pt+ct", lambda e, o, t: e.add(o["p"], t, out=t), lambda x, y: x + y),
    ("add ct+light", lambda e, o, t: e.add(t, o["l"], out=t), lambda x, y: x + y),
    ("add light+ct", lambda e, o, t: e.add(o["l"], t, out=t), lambda x, y: x + y),
    ("subtract ct-pt", lambda e, o, t: e.subtract(t, o["p"], out=t), lambda x, y: x - y),
    ("subtract pt-ct", lambda e, o, t: e.subtract(o["p"], t, out=t), lambda x, y: y - x),
    ("subtract ct-light", lambda e, o, t: e.subtract(t, o["l"], out=t), lambda x, y: x - y),
    ("subtract light-ct", lambda e, o, t: e.subtract(o["l"], t, out=t), lambda x, y: y - x),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in IN_PLACE], ids=[case[0] for case in IN_PLACE])
def test_in_place_forms_return_out(s, operands, call, expected):
    o = operands
    target = s.engine.clone(o["a"])
    assert call(s.engine, o, target) is target
    assert_close(s.decrypt(target), expected(o["x"], o["y"]), SUM_BOUND)
    assert_close(s.decrypt(o["b"]), o["y"], SUM_BOUND)


def test_complex_plaintexts_make_a_real_ciphertext_complex(s, operands):
    o = operands
    e = s.engine
    x, z = o["x"], RNG.uniform(-1, 1, s.n) + 1j * RNG.uniform(-1, 1, s.n)
    pz, lz = e.encode(z), e.encode_to_light_plaintext(z)
    target = e.clone(o["a"])
    cases = [(e.add(o["a"], pz), x + z), (e.subtract(pz, o["a"]), z - x), (e.subtract(o["a"], lz), x - z),
             (e.add(target, pz, out=target), x + z)]
    for result, expected in cases:
        decrypted = s.decrypt(result)
        assert decrypted.dtype == np.complex128
        assert_close(decrypted, expected, SUM_BOUND)
    # Real operands keep a real result.
    assert s.decrypt(e.add(o["a"], o["p"])).dtype == np.float64


OUT_ERRORS = [
    (lambda e, o, c: e.add(o["a"], o["b"], out=c), "Output must be one of the input ciphertexts."),
    (lambda e, o, c: e.subtract(o["a"], o["b"], out=o["b"]), "Output must be the first input ciphertexts."),
    (lambda e, o, c: e.add(o["a"], o["p"], out=c), "Output must match the input ciphertext if specified."),
    (lambda e, o, c: e.add(o["p"], o["a"], out=c), "Output must match the input ciphertext if specified."),
    (lambda e, o, c: e.subtract(o["l"], o["a"], out=c), "Output must match the input ciphertext if specified."),
    (lambda e, o, c: e.subtract(o["a"], o["l"], c), "Output must match the input ciphertext if specified."),
]


@pytest.mark.parametrize("call, message", OUT_ERRORS)
def test_out_must_be_the_operand(s, operands, call, message):
    o = operands
    other = s.encrypt(np.zeros(s.n))
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        call(s.engine, o, other)
    for name, values in (("a", o["x"]), ("b", o["y"])):
        assert_close(s.decrypt(o[name]), values, SUM_BOUND)
    assert_close(s.decrypt(other), np.zeros(s.n), SUM_BOUND)


def test_in_place_forms_do_not_align(s, operands):
    o = operands
    lower = s.engine.level_down(o["a"], o["a"].level - 1)
    with pytest.raises(RuntimeError, match=r"^Add Inplace Ciphertexts: "):
        s.engine.add(lower, o["b"], out=lower)
    with pytest.raises(RuntimeError, match=r"^Subtract Inplace Ciphertext By Plaintext: "):
        s.engine.subtract(lower, o["p"], out=lower)


# Operand states of the alignment rules, made from a fresh ciphertext c: (level, rescaled, NTT form).
def state(s, c, level, rescaled, ntt):
    e = s.engine
    text = e.level_down(c, level) if level != c.level else c
    if rescaled:
        text = e.rescale(text)
    return e.ntt(text) if ntt else e.intt(text)


# (first state, second state, level and rescaled state of the sum). The form of the sum (the
# first operand's) is not visible from Python; the engine's own suite checks it.
ALIGNMENT = [
    ((5, False, True), (5, False, True), (5, False)),
    ((5, False, True), (3, True, False), (3, True)),
    ((4, False, False), (4, False, True), (4, False)),
    ((3, False, True), (5, False, True), (3, False)),
    ((5, True, True), (3, False, True), (3, False)),
    ((5, True, False), (3, True, True), (3, True)),
    ((4, True, True), (4, False, False), (4, True)),
    ((3, False, False), (3, True, True), (3, True)),
]


@pytest.mark.parametrize("first, second, result", ALIGNMENT)
def test_alignment_of_two_ciphertexts(s, operands, first, second, result):
    o = operands
    a, b = state(s, o["a"], *first), state(s, o["b"], *second)
    levels = (a.level, b.level)
    total = s.engine.add(a, b)
    s.assert_state(total, *result)
    assert_close(s.decrypt(total), o["x"] + o["y"], SUM_BOUND)
    s.assert_state(a, levels[0], first[1])
    s.assert_state(b, levels[1], second[1])
    assert_close(s.decrypt(a), o["x"], SUM_BOUND)
    assert_close(s.decrypt(b), o["y"], SUM_BOUND)


@pytest.mark.parametrize("ciphertext, plaintext, result", [
    ((5, False, False), (3, False, True), (3, False)),
    ((3, True, True), (5, False, True), (3, True)),
    ((3, False, True), (3, True, False), (3, True)),
])
def test_alignment_with_a_plaintext(s, operands, ciphertext, plaintext, result):
    o = operands
    e = s.engine
    a = state(s, o["a"], *ciphertext)
    p = e.encode(o["y"], plaintext[0])
    p = e.ntt(e.rescale(p) if plaintext[1] else p) if plaintext[2] else e.intt(e.rescale(p) if plaintext[1] else p)
    total = e.subtract(a, p)
    s.assert_state(total, *result)
    assert_close(s.decrypt(total), o["x"] - o["y"], SUM_BOUND)
    assert_close(e.decode(p), o["y"], SUM_BOUND)


# Products: (id, call(engine, o, key), expected(x, y), polynomial count).
PRODUCTS = [
    ("ct*ct", lambda e, o, k: e.multiply(o["a"], o["b"]), lambda x, y: x * y, 3),
    ("ct*ct relinearized", lambda e, o, k: e.multiply(o["a"], o["b"], k), lambda x, y: x * y, 2),
    ("relinearize(ct*ct)", lambda e, o, k: e.relinearize(e.multiply(o["a"], o["b"]), k), lambda x, y: x * y, 2),
    ("square", lambda e, o, k: e.square(o["a"]), lambda x, y: x * x, 3),
    ("square relinearized", lambda e, o, k: e.square(o["a"], relinearization_key=k), lambda x, y: x * x, 2),
    ("ct*pt", lambda e, o, k: e.multiply(o["a"], o["p"]), lambda x, y: x * y, 2),
    ("pt*ct", lambda e, o, k: e.multiply(o["p"], o["a"]), lambda x, y: x * y, 2),
    ("ct*light", lambda e, o, k: e.multiply(o["a"], o["l"]), lambda x, y: x * y, 2),
    ("light*ct", lambda e, o, k: e.multiply(o["l"], o["a"]), lambda x, y: x * y, 2),
    ("ct*float", lambda e, o, k: e.multiply(o["a"], 0.75), lambda x, y: 0.75 * x, 2),
    ("float*ct", lambda e, o, k: e.multiply(-1.5, o["a"]), lambda x, y: -1.5 * x, 2),
    ("ct*int", lambda e, o, k: e.multiply(o["a"], 3), lambda x, y: 3 * x, 2),
    ("int*ct", lambda e, o, k: e.multiply(-2, o["a"]), lambda x, y: -2 * x, 2),
    ("ct*True", lambda e, o, k: e.multiply(o["a"], True), lambda x, y: x, 2),
    ("ct*array", lambda e, o, k: e.multiply(o["a"], o["y"]), lambda x, y: x * y, 2),
    ("array*ct", lambda e, o, k: e.multiply(array=o["y"], ciphertext=o["a"]), lambda x, y: x * y, 2),
    ("ct*int64", lambda e, o, k: e.multiply(o["a"], np.full(len(o["x"]), 2)), lambda x, y: 2 * x, 2),
    ("ct*complex array", lambda e, o, k: e.multiply(o["c"], 1j * o["y"]), lambda x, y: 1j * x * y, 2),
    ("complex list*ct", lambda e, o, k: e.multiply([1j, 2], o["c"]),
     lambda x, y: x * np.pad([1j, 2], (0, len(x) - 2)), 2),
    ("ct*tensor", lambda e, o, k: e.multiply_pytorch_tensor(o["a"], torch_tensor(o["y"])), lambda x, y: x * y, 2),
    ("complex tensor*ct", lambda e, o, k: e.multiply_pytorch_tensor(torch_tensor(1j * o["y"]), o["c"]),
     lambda x, y: 1j * x * y, 2),
    ("ct*2i", lambda e, o, k: e.multiply_imaginary_integer(o["c"], 2), lambda x, y: 2j * x, 2),
    ("-3i*ct", lambda e, o, k: e.multiply_imaginary_integer(-3, o["c"]), lambda x, y: -3j * x, 2),
]


@pytest.mark.parametrize("call, expected, polynomial_count", [case[1:] for case in PRODUCTS],
                         ids=[case[0] for case in PRODUCTS])
def test_products(s, operands, call, expected, polynomial_count):
    o = operands
    e = s.engine
    product = call(e, o, s.relinearization_key)
    assert isinstance(product, Ciphertext) and product.polynomial_count == polynomial_count
    if polynomial_count == 3:
        product = e.relinearize(product, s.relinearization_key)
    assert_close(s.decrypt(e.rescale(product)), expected(o["x"], o["y"]), PRODUCT_BOUND)
    assert_close(s.decrypt(o["a"]), o["x"], SUM_BOUND)


def test_imaginary_unit_twice_negates(s, operands):
    o = operands
    e = s.engine
    twice = e.multiply_imaginary_integer(1, e.multiply_imaginary_integer(o["a"], 1))
    assert_close(s.decrypt(twice), -o["x"], SUM_BOUND)


def test_scalar_product_needs_a_level(s, operands):
    bottom = s.engine.level_down(operands["a"], 0)
    with pytest.raises(RuntimeError, match=r"^Multiply Ciphertext And Double Scalar: the input ciphertext should "
                                           r"have a positive level\.$"):
        s.engine.multiply(bottom, 2.0)


# A two-unit ciphertext takes more than one unit and at most two: arrays are padded to whole units
# by the binding, tensors are not padded.
@pytest.mark.parametrize("method, name", [("add", "Add Ciphertext And Double Vector"),
                                          ("subtract", "Subtract Ciphertext By Double Vector"),
                                          ("multiply", "Multiply Ciphertext And Double Vector")])
def test_length_rule_of_arrays(s, method, name):
    two_units = s.encrypt(np.ones(s.n + 1))
    call = getattr(s.engine, method)
    for count in (s.n + 1, 3 * s.n // 2, 2 * s.n):
        assert len(call(two_units, np.ones(count))) == 2
    with pytest.raises(RuntimeError, match=f"^{name}: the given input is too short to be processed\\.$"):
        call(two_units, np.ones(s.n - 3))
    with pytest.raises(RuntimeError, match=f"^{name}: the given input is too long to be processed\\.$"):
        call(two_units, np.ones(2 * s.n + 1))


def test_length_rule_of_tensors(s):
    torch = pytest.importorskip("torch")
    two_units = s.encrypt(np.ones(s.n + 1))
    assert len(s.engine.add_pytorch_tensor(two_units, torch.ones(3 * s.n // 2))) == 2
    for method, operands, message in [
        ("add_pytorch_tensor", (two_units, torch.ones(s.n)), "Add Ciphertext And Double Buffer: the given input is "
                                                              "too short"),
        ("multiply_pytorch_tensor", (torch.ones(2 * s.n + 1), two_units), "Multiply Double Buffer And Ciphertext: "
                                                                          "the given input is too long"),
        ("subtract_pytorch_tensor", (s.encrypt([1.0]), torch.ones(0)), "Subtract Ciphertext By Double Buffer: the "
                                                                       "given input is too short"),
    ]:
        with pytest.raises(RuntimeError, match=f"^{message} to be processed\\.$"):
            getattr(s.engine, method)(*operands)


def test_overload_rules(s, operands):
    o = operands
    e = s.engine
    refused = [
        lambda: e.add(o["a"], s.secret_key),
        lambda: e.add(o["a"], o["b"], None),  # the ciphertext out refuses None
        lambda: e.square(None),
        # None is no array of values (numpy would read it as NaN)
        lambda: e.add(o["a"], None),
        lambda: e.add(None, o["a"]),
        lambda: e.subtract(o["a"], None),
        lambda: e.multiply(None, o["a"]),
        lambda: e.multiply(o["a"], None),
        lambda: e.add(o["a"], np.array([1j])),  # no complex array form: nothing would keep the imaginary parts
        lambda: e.subtract(np.array([1 + 1j, 2]), o["a"]),
        lambda: e.multiply_imaginary_integer(o["a"], 1.0),
        lambda: e.multiply_imaginary_integer(2**63, o["a"]),
        lambda: e.relinearize(o["a"], None),
    ]
    for call in refused:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(RuntimeError, match=r"^The input must be a PyTorch tensor\.$"):
        e.add_pytorch_tensor(o["a"], o["y"])
    with pytest.raises(RuntimeError, match=r"^Relinearize Ciphertext: "):
        e.relinearize(o["a"], s.relinearization_key)
