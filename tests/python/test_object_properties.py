import pytest

import ostrelfhe

MEMBERS = {
    "SecretKey": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "PublicKey": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "PublicKeyA": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "PublicKeyB": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "RelinearizationKey": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "ConjugationKey": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "FixedRotationKey": ["level", "delta", "nbytes", "serialized_nbytes", "is_cuda"],
    "RotationKey": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "BootstrapKey": ["nbytes", "serialized_nbytes", "is_cuda"],
    "LossyBootstrapKey": ["nbytes", "serialized_nbytes", "is_cuda"],
    "MergeBootstrapKey": ["nbytes", "serialized_nbytes", "is_cuda"],
    "SmallBootstrapKey": ["nbytes", "serialized_nbytes", "is_cuda"],
    "MatrixMultiplicationKey": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "Plaintext": ["__len__", "level", "nbytes", "serialized_nbytes", "is_cuda"],
    "LightPlaintext": ["__len__", "level", "nbytes", "serialized_nbytes", "is_cuda"],
    "Ciphertext": ["__len__", "level", "polynomial_count", "nbytes", "serialized_nbytes", "is_cuda"],
    "DecryptedShare": ["__len__", "level", "nbytes", "serialized_nbytes", "is_cuda"],
    "PlainMatrix": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "LightPlainMatrix": ["level", "nbytes", "serialized_nbytes", "is_cuda"],
    "Stream": ["sync", "device_id"],
}
# Registered under their names, members pending their C++ types.
PENDING = set()


def own_members(cls):
    # pybind11 gives every class an __init__ (raising TypeError where none is defined).
    return [name for name in vars(cls) if not name.startswith("_") or name == "__len__"]


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=pytest.mark.xfail(strict=True, reason="C++ type not built yet"))
    if name in PENDING else name
    for name in MEMBERS])
def test_members_in_registration_order(name):
    cls = getattr(ostrelfhe, name)
    assert own_members(cls) == MEMBERS[name]
    for member in MEMBERS[name]:
        if not member.startswith("__") and member != "sync":
            assert isinstance(vars(cls)[member], property)
            assert vars(cls)[member].fset is None


def test_key_properties(probe):
    secret_key = probe.make_secret_key(level=2)
    public_key = probe.make_public_key(level=2)
    assert (secret_key.level, public_key.level) == (2, 2)
    # Three rows of 16 words per polynomial: a header of 34 bytes plus 8 bytes a word.
    assert secret_key.serialized_nbytes == 34 + 8 * 3 * 16
    assert public_key.serialized_nbytes == 34 + 2 * 8 * 3 * 16
    assert public_key.nbytes > secret_key.nbytes > 0
    assert secret_key.is_cuda is False

    fixed = probe.make_fixed_rotation_key(delta=5, level=1)
    assert (fixed.level, fixed.delta) == (1, 5)
    assert probe.make_rotation_key(level=3).level == 3


def test_matrix_properties(probe):
    # 8 diagonals: 4 baby and 2 giant steps, one unit of one 4-row polynomial of 16 words a place.
    matrix = probe.make_plain_matrix(level=3, places=[(0, 1), (1, 2), (1, 3)])
    light = probe.make_light_plain_matrix(level=3, places=[(1, 0)])
    assert isinstance(matrix, ostrelfhe.PlainMatrix) and isinstance(light, ostrelfhe.LightPlainMatrix)
    assert (matrix.level, light.level) == (3, 3)
    # Three extra ints and no index lists; each unit item less its container header, and a 20-byte
    # item without polynomials for each of the other places.
    assert matrix.serialized_nbytes == 14 + 4 * 3 + 3 * (34 + 8 * 4 * 16 + 4 - 14) + 5 * 20
    assert light.serialized_nbytes == 14 + 4 * 3 + (34 + 8 * 4 * 16 - 14) + 7 * 20
    unit = 104 + (4 * 16 * 8 + 104) + 8  # a Data holding one host polynomial
    assert matrix.nbytes == 192 + 2 * 56 + 3 * (unit + 16 + 16)
    assert light.nbytes == 192 + 56 + (unit + 8 + 16)
    assert matrix.is_cuda is False
    probe.move_to_device(matrix, 1)
    assert matrix.is_cuda is True and matrix.level == 3
    assert probe.make_plain_matrix(level=0, places=[]).nbytes == 192
    with pytest.raises(AttributeError):
        matrix.level = 2
    with pytest.raises(TypeError):
        ostrelfhe.PlainMatrix.level.fget(light)


def test_is_cuda_after_a_move_to_a_device(probe):
    key = probe.make_secret_key(level=1)
    probe.move_to_device(key, 1)
    assert key.is_cuda is True
    assert key.level == 1 and key.nbytes > 0


def test_text_properties(probe):
    ciphertext = probe.make_ciphertext(units=3, level=4, polynomials=3)
    assert len(ciphertext) == 3
    assert ciphertext.level == 4
    assert ciphertext.polynomial_count == 3
    assert probe.make_ciphertext(units=1, level=0).polynomial_count == 2
    assert ciphertext.nbytes > probe.make_ciphertext(units=2, level=4, polynomials=3).nbytes
    plaintext = probe.make_plaintext(2, 1)
    assert (len(plaintext), plaintext.level) == (2, 1)


def test_absent_and_read_only_attributes(probe):
    ciphertext = probe.make_ciphertext(units=1, level=2)
    plaintext = probe.make_plaintext(1, 1)
    fixed = probe.make_fixed_rotation_key(delta=1, level=1)
    with pytest.raises(AttributeError):
        ciphertext.level = 3
    assert ciphertext.level == 2
    with pytest.raises(AttributeError):
        fixed.delta = 2
    with pytest.raises(AttributeError):
        plaintext.polynomial_count
    with pytest.raises(AttributeError):
        probe.make_rotation_key(level=1).delta
    with pytest.raises(AttributeError):
        plaintext.note = "no attribute dictionary"
    # A getter of one class called on an object of another.
    with pytest.raises(TypeError):
        ostrelfhe.Plaintext.level.fget(ciphertext)


def test_stream():
    assert ostrelfhe.Stream().device_id == 0
    stream = ostrelfhe.Stream(device_id=1)
    assert stream.device_id == 1
    assert stream.sync() is None
    with pytest.raises(AttributeError):
        stream.device_id = 0
    with pytest.raises(RuntimeError, match="^CUDA Error: invalid device ordinal$"):
        ostrelfhe.Stream(7)
    with pytest.raises(TypeError):
        ostrelfhe.Stream(device_id=None)


def test_composite_key_properties(probe):
    # Probe switching keys at level 1: two polynomials of 2 rows of 16 words.
    words = 2 * 2 * 16 * 8
    small = probe.make_small_bootstrap_key(level=1)
    assert small.serialized_nbytes == 14 + 2 * (1 + 19) + 2 * words
    assert small.nbytes > 2 * words
    assert small.is_cuda is False
    for make in (probe.make_bootstrap_key, probe.make_lossy_bootstrap_key, probe.make_merge_bootstrap_key):
        key = make(deltas=[3, 1], level=1, stage_count=2)
        # Header, stage count and size, per context a fixed-rotation-key item (type byte,
        # record, delta, words), then the small key's two items; stage matrices are not stored.
        assert key.serialized_nbytes == 14 + 8 + 2 * (1 + 19 + 4 + words) + 2 * (1 + 19) + 2 * words
        assert key.nbytes > 144 + small.nbytes
        assert key.is_cuda is False
        with pytest.raises(AttributeError):
            key.level
    matrix_key = probe.make_matrix_multiplication_key(deltas=[4, 0, 1], level=2)
    assert matrix_key.level == 2
    assert matrix_key.serialized_nbytes == 14 + 3 * (1 + 19 + 4 + 2 * 3 * 16 * 8)
    assert matrix_key.is_cuda is False
    with pytest.raises(AttributeError):
        matrix_key.level = 1

    bootstrap = probe.make_bootstrap_key(deltas=[1], level=1, stage_count=1)
    probe.move_bootstrap_key_to_device(bootstrap, 1)
    assert bootstrap.is_cuda is True
