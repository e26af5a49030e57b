"""GLEngine's registration and construction: members in order with their overloads and keywords, the
accepted and refused shapes and modes, the properties, and objects whose constructor never ran."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ostrelfhe
from gl_setup import light
from ostrelfhe import GLEngine

_ARRAY_PAIRS = [["ciphertext", "array"], ["array", "ciphertext"]] * 2  # float64, then complex128
_TEXT_FORMS = [["ciphertext1", "ciphertext2"], ["ciphertext", "plaintext"], ["plaintext", "ciphertext"]]
_KEY_FORMS = [["secret_key"], ["secret_key", "level"]]
MATRIX_KEY = "matrix_multiplication_key"
# Members of GLEngine in registration order (properties as None), each method with its overloads'
# keyword names in the order pybind11 tries them.
MEMBERS = [
    ("create_secret_key", [[], ["level"]]),
    ("create_conjugation_key", _KEY_FORMS),
    ("create_transposition_key", _KEY_FORMS),
    ("create_conjugate_transposition_key", _KEY_FORMS),
    ("create_hadamard_multiplication_key", _KEY_FORMS),
    ("create_matrix_multiplication_key", _KEY_FORMS),
    ("create_rotation_key", _KEY_FORMS),
    ("encode", [["array"], ["array", "level"]] * 2),
    ("decode", [["plaintext"]]),
    ("encrypt", [["array", "secret_key"], ["array", "secret_key", "level"]] * 2 + [["plaintext", "secret_key"]]),
    ("decrypt", [["ciphertext", "secret_key"]]),
    ("decrypt_to_plaintext", [["ciphertext", "secret_key"]]),
    ("level_down", [["plaintext", "level"], ["ciphertext", "level"]]),
    ("clone", [["plaintext"], ["ciphertext"]]),
    ("add", _TEXT_FORMS + _ARRAY_PAIRS),
    ("subtract", _TEXT_FORMS + _ARRAY_PAIRS),
    ("conjugate", [["plaintext"], ["ciphertext", "conjugation_key"]]),
    ("transpose", [["plaintext"], ["ciphertext", "transposition_key"]]),
    ("conjugate_transpose", [["plaintext"], ["ciphertext", "conjugate_transposition_key"]]),
    ("roll", [["plaintext", "shift", "axis"], ["ciphertext", "rotation_key", "shift", "axis"]]),
    ("slot_count", None),
    ("hadamard_multiply", [["ciphertext1", "ciphertext2", "hadamard_multiplication_key"]] + _TEXT_FORMS[1:]
     + _ARRAY_PAIRS),
    ("matrix_multiply", [[*form, MATRIX_KEY] for form in _TEXT_FORMS + _ARRAY_PAIRS]),
    ("multiply", [["ciphertext", "constant"], ["constant", "ciphertext"]] * 2),
    ("evaluate_polynomial", [["ciphertext", "coefficients", "hadamard_multiplication_key"]]),
    ("shape", None),
    ("max_level", None),
]


def split_top_level(text):
    """text split at the commas outside brackets."""
    parts, depth, start = [], 0, 0
    for i, char in enumerate(text):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    return parts + [text[start:].strip()]


def overloads(method):
    """Each overload's (keyword, type) pairs without self, from pybind11's signatures."""
    signatures = [line for line in method.__doc__.splitlines() if re.match(rf"(\d+\. )?{method.__name__}\(self", line)]
    found = []
    for signature in signatures:
        parameters = split_top_level(signature.split("(", 1)[1].rsplit(") ->", 1)[0])[1:]
        found.append([tuple(p.split(" = ")[0].split(": ", 1)) for p in parameters])
    return found


def test_members_in_registration_order_with_their_overloads():
    members = [name for name in vars(GLEngine) if not name.startswith("_")]
    assert members == [name for name, _ in MEMBERS]
    for name, forms in MEMBERS:
        member = vars(GLEngine)[name]
        if forms is None:
            assert isinstance(member, property) and member.fset is None, name
        else:
            assert [[keyword for keyword, _ in found] for found in overloads(getattr(GLEngine, name))] == forms, name


def test_float64_forms_come_before_complex128_forms_and_float_constants_before_integers():
    for name in ("encode", "encrypt", "add", "subtract", "hadamard_multiply", "matrix_multiply"):
        arrays = [kind for form in overloads(getattr(GLEngine, name)) for keyword, kind in form if keyword == "array"]
        half = len(arrays) // 2
        assert all("float64" in kind for kind in arrays[:half]) and all("complex128" in kind for kind in arrays[half:])
    constants = [kind for form in overloads(GLEngine.multiply) for keyword, kind in form if keyword == "constant"]
    assert ["SupportsFloat" in kind for kind in constants] == [True, True, False, False]
    assert "None" not in GLEngine.matrix_multiply.__doc__


def test_constructor_keywords_and_defaults():
    signatures = [line for line in GLEngine.__init__.__doc__.splitlines() if "__init__(self" in line]
    assert "GLEngine, mode: str = 'cpu', thread_count: typing.SupportsInt" in signatures[0]
    assert signatures[0].endswith("cuda_grid_size_multiplier: typing.SupportsInt | typing.SupportsIndex = -1, "
                                  "device_id: typing.SupportsInt | typing.SupportsIndex = 0) -> None")
    assert "GLEngine, shape: " in signatures[1] and "mode: str = 'cpu'" in signatures[1]


def test_default_engine():
    engine = GLEngine()
    assert (engine.shape, engine.slot_count, engine.max_level) == ((256, 32, 32), 262144, 6)
    same = GLEngine((256, 32, 32))
    assert (same.shape, same.slot_count, same.max_level) == (engine.shape, engine.slot_count, engine.max_level)
    with pytest.raises(AttributeError):
        engine.slot_count = 1
    with pytest.raises(AttributeError):
        engine.mode  # noqa: B018 - not exposed


@pytest.mark.parametrize("shape, max_level", [
    ((256, 16, 16), 1), ((16, 256, 256), 1), ((4, 1024, 1024), 1), ((256, 32, 32), 6), ((16, 512, 512), 6),
    ((4, 2048, 2048), 6), ((256, 64, 64), 16),
])
def test_accepted_shapes(shape, max_level):
    engine = GLEngine(shape)
    assert engine.shape == shape and type(engine.shape) is tuple
    assert engine.slot_count == shape[0] * shape[1] * shape[2]
    assert engine.max_level == max_level


def test_a_shape_is_any_sequence_of_three_integers():
    engine = GLEngine(shape=[4, 1024, 1024])
    assert engine.shape == (4, 1024, 1024) and engine.slot_count == 4194304
    assert GLEngine((np.int64(256), np.int32(16), 16)).shape == (256, 16, 16)


@pytest.mark.parametrize("shape", [(32, 32, 256), (256, 16, 32), (256, 8, 8), (128, 16, 16), (0, 16, 16),
                                   (-256, 16, 16), (256, -16, -16), (256, 0, 0)])
def test_unsupported_shapes(shape):
    with pytest.raises(ValueError, match=r"^Not supported shape\.$"):
        GLEngine(shape)


@pytest.mark.parametrize("shape", [(256, 32), (256, 32, 32, 1), (256.0, 32, 32), (2**31, 16, 16), (256, 16, "16"),
                                   None])
def test_shapes_of_the_wrong_kind(shape):
    with pytest.raises(TypeError):
        GLEngine(shape)


@pytest.mark.parametrize("mode", ["GPU", "parallel", "async gpu", "Cpu", ""])
def test_unsupported_modes(mode):
    with pytest.raises(RuntimeError, match="^Not supported mode$"):
        GLEngine(mode=mode)
    with pytest.raises(RuntimeError, match="^Not supported mode$"):
        GLEngine((256, 16, 16), mode)


def test_cpu_mode_ignores_the_gpu_settings():
    engine = GLEngine(mode="cpu", thread_count=8, device_id=-1)
    assert engine.shape == (256, 32, 32)
    assert GLEngine((256, 16, 16), "cpu", cuda_grid_size_multiplier=3, thread_count=-4).slot_count == 65536


@pytest.mark.parametrize("arguments, message", [
    (dict(thread_count=100), "The given thread count must be a power of two."),
    (dict(device_id=-1), "The given CUDA device id is invalid."),
    (dict(thread_count=-4), "The given thread count is too small."),
    (dict(cuda_grid_size_multiplier=3), "The given CUDA grid size multiplier must be a power of two."),
])
def test_gpu_settings_are_validated_before_anything_is_built(arguments, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        GLEngine(mode="gpu", **arguments)


def test_texts_and_keys():
    s = light()
    e = s.engine
    c = s.encrypt([1.0, 2.0])
    p = e.encode([1.0])
    assert (len(c), c.level, c.polynomial_count) == (1, e.max_level, 2)
    assert (len(p), p.level) == (1, e.max_level)
    assert not hasattr(p, "polynomial_count")
    assert s.secret_key.level == e.max_level and e.create_secret_key(0).level == 0
    assert e.create_conjugation_key(s.secret_key, 0).level == 0
    for key in (s.hadamard_key, s.matrix_key, s.rotation_key, s.conjugation_key):
        assert key.level == e.max_level
    assert type(s.matrix_key) is ostrelfhe.GLMatrixMultiplcationKey
    assert type(s.hadamard_key) is ostrelfhe.GLHadamardMultiplicationKey
    with pytest.raises(AttributeError):
        c.level = 0


# Each line runs in a child after `engine` and `c` are set up; a crash there fails that case only.
UNINITIALISED = [
    ("ostrelfhe.GLEngine.__new__(ostrelfhe.GLEngine).slot_count", "ostrelfhe.GLEngine: the object was not initialised"),
    ("ostrelfhe.GLEngine.__new__(ostrelfhe.GLEngine).create_secret_key()", "ostrelfhe.GLEngine: the object was not"),
    ("ostrelfhe.GLEngine.__new__(ostrelfhe.GLEngine).add(c, c)", "ostrelfhe.GLEngine: the object was not"),
    ("engine.add(ostrelfhe.GLCiphertext.__new__(ostrelfhe.GLCiphertext), c)", "ostrelfhe.GLCiphertext: No constructor"),
    ("ostrelfhe.GLSecretKey.__new__(ostrelfhe.GLSecretKey)", "ostrelfhe.GLSecretKey: No constructor"),
    ("ostrelfhe.GLPlaintext()", "ostrelfhe.GLPlaintext: No constructor"),
    ("object.__new__(ostrelfhe.GLRotationKey)", "is not safe"),
    ("__import__('copy').copy(c)", "cannot pickle"),
    ("type('Sub', (ostrelfhe.GLCiphertext,), {})()", "ostrelfhe.GLCiphertext: No constructor"),
]


def test_objects_whose_constructor_never_ran_are_refused():
    script = textwrap.dedent(f"""
        import ostrelfhe
        engine = ostrelfhe.GLEngine((256, 16, 16))
        c = engine.encrypt([1.0], engine.create_secret_key())
        for code in {[case[0] for case in UNINITIALISED]!r}:
            try:
                eval(code)
                print("accepted:", code)
            except TypeError as error:
                print(error)
        """)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    lines = child.stdout.splitlines()
    assert len(lines) == len(UNINITIALISED)
    for line, (code, message) in zip(lines, UNINITIALISED):
        assert message in line, f"{code}: {line}"
