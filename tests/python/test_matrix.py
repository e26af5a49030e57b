"""Plain matrices: encoding from arrays and tensors, the matrix multiplication key, and the products
of a matrix with every unit of a ciphertext on both roads (rotation key, matrix multiplication key).

Matrices of entries in [-1, 1] times ramps in [-1, 1] on log N 14 rings; results within 2^-18.
"""
import functools

import numpy as np
import pytest

from ostrelfhe import Engine, LightPlainMatrix, PlainMatrix

BOUND = 2.0**-18
LEVEL = 3  # matrices and ciphertexts; the key is made at this level (its switching keys one below)


class MatrixSetup:
    def __init__(self, log_slot_count, compact, mode):
        threads = dict(thread_count=3) if mode == "parallel" else {}
        self.engine = e = Engine(log_coeff_count=14, special_prime_count=1, log_slot_count=log_slot_count,
                                 compact=compact, mode=mode, **threads)
        self.n = e.slot_count
        self.secret_key = e.create_secret_key()
        self.public_key = e.create_public_key(self.secret_key)
        self.rotation_key = e.create_rotation_key(self.secret_key)
        self.matrix_key = e.create_matrix_multiplication_key(self.secret_key, LEVEL)

    def encrypt(self, values, level=LEVEL):
        return self.engine.encrypt(np.asarray(values), self.public_key, level)

    def decrypt(self, ciphertext):
        return self.engine.decrypt(ciphertext, self.secret_key)

    def matrix(self, seed, complex_values=False):
        generator = np.random.default_rng(seed)
        m = generator.uniform(-1, 1, (self.n, self.n))
        if complex_values:
            m = m + 1j * generator.uniform(-1, 1, (self.n, self.n))
        return m


@functools.lru_cache(maxsize=None)
def matrix_setup(log_slot_count, compact=False, mode="cpu"):
    return MatrixSetup(log_slot_count, compact, mode)


# The main cases run once more in "parallel" mode.
@pytest.fixture(params=[(3, False), (8, False), (3, True), (3, False, "parallel")],
                ids=["8 slots", "256 slots", "8 slots compact", "8 slots parallel"])
def setup(request):
    return matrix_setup(*request.param)


@pytest.fixture
def small():
    return matrix_setup(3)


def products(m, x, n):
    """M x for every unit's n values."""
    return np.concatenate([m @ x[u * n:(u + 1) * n] for u in range(len(x) // n)])


def test_every_road_matches_the_product(setup):
    s, e, n = setup, setup.engine, setup.n
    m = s.matrix(1)
    x = np.linspace(-1, 1, 3 * n)  # three units
    c = s.encrypt(x)
    expected = products(m, x, n)
    plain = e.encode_to_plain_matrix(m, LEVEL)
    light = e.encode_to_light_plain_matrix(m, LEVEL - 1)  # brought to the ciphertext's level
    assert isinstance(plain, PlainMatrix) and isinstance(light, LightPlainMatrix)
    results = {
        "float64, rotation key": e.multiply_matrix(m, c, s.rotation_key),
        "plain matrix, key": e.multiply_matrix(plain, c, s.matrix_key),
        "light plain matrix, key": e.multiply_matrix(light_plain_matrix=light, ciphertext=c,
                                                     matrix_multiplication_key=s.matrix_key),
    }
    for road, product in results.items():
        assert len(product) == 3, road
        assert np.max(np.abs(s.decrypt(product) - expected)) < BOUND, road
    assert np.max(np.abs(s.decrypt(c) - x)) < 2.0**-20  # input unchanged
    assert plain.level == LEVEL


def test_complex_matrices(setup):
    s, e, n = setup, setup.engine, setup.n
    m = s.matrix(2, complex_values=True)
    x = np.linspace(-1, 1, n) + 0.5j * np.linspace(1, -1, n)
    c = s.encrypt(x)
    expected = m @ x
    for product in (e.multiply_matrix(m, c, s.rotation_key),
                    e.multiply_matrix(e.encode_to_plain_matrix(m, LEVEL), c, s.matrix_key)):
        assert np.max(np.abs(s.decrypt(product) - expected)) < BOUND
    # complex64 and a transposed complex128 view keep their imaginary parts.
    m64 = m.astype(np.complex64)
    product = e.multiply_matrix(e.encode_to_plain_matrix(m64, LEVEL), c, s.matrix_key)
    assert np.max(np.abs(s.decrypt(product) - m64.astype(np.complex128) @ x)) < BOUND
    transposed = m.T
    assert not transposed.flags.c_contiguous
    product = e.multiply_matrix(transposed, c, s.rotation_key)
    assert np.max(np.abs(s.decrypt(product) - m.T @ x)) < BOUND


@pytest.mark.parametrize("arguments", [(3,), (3, False, "parallel")], ids=["cpu", "parallel"])
def test_tensor_matrices(arguments):
    torch = pytest.importorskip("torch")
    s = matrix_setup(*arguments)
    e, n = s.engine, s.n
    m = s.matrix(3)
    x = np.linspace(-1, 1, n)
    c = s.encrypt(x)
    tensor = torch.tensor(m)
    product = e.multiply_pytorch_tensor_matrix(tensor, c, s.rotation_key)
    assert np.max(np.abs(s.decrypt(product) - m @ x)) < BOUND
    # A transposed view is used as Python sees it.
    product = e.multiply_pytorch_tensor_matrix(tensor.T, c, s.rotation_key)
    assert np.max(np.abs(s.decrypt(product) - m.T @ x)) < BOUND
    plain = e.encode_pytorch_tensor_to_plain_matrix(tensor.to(torch.complex128), LEVEL, [0, 1])
    light = e.encode_pytorch_tensor_to_light_plain_matrix(tensor, LEVEL)
    banded = np.where(np.isin((np.arange(n)[:, None] - np.arange(n)[None, :]) % n, [0, 1]), m, 0)
    assert np.max(np.abs(s.decrypt(e.multiply_matrix(plain, c, s.matrix_key)) - banded @ x)) < BOUND
    assert np.max(np.abs(s.decrypt(e.multiply_matrix(light, c, s.matrix_key)) - m @ x)) < BOUND
    with pytest.raises(RuntimeError, match=r"^The input tensor must be of shape \(8, 8\)\.$"):
        e.encode_pytorch_tensor_to_plain_matrix(torch.zeros(8, 9, dtype=torch.float64))


def test_identity_returns_the_input(small):
    s, e, n = small, small.engine, small.n
    x = np.linspace(-1, 1, n)
    c = s.encrypt(x)
    identity = np.eye(n)
    for product in (e.multiply_matrix(identity, c, s.rotation_key),
                    e.multiply_matrix(e.encode_to_plain_matrix(identity, LEVEL), c, s.matrix_key),
                    e.multiply_matrix(e.encode_to_plain_matrix(identity, [0]), c, s.matrix_key)):
        assert np.max(np.abs(s.decrypt(product) - x)) < BOUND


def test_encoder_overloads_and_messages(small):
    e, n = small.engine, small.n
    m = small.matrix(4)
    assert e.encode_to_plain_matrix(m, 3).level == 3                 # overload 2
    by_level = e.encode_to_plain_matrix(m, 3, [0, 1])                # overload 5
    by_default = e.encode_to_plain_matrix(m, [0, 1])                 # overload 7
    assert (by_level.level, by_default.level) == (3, e.max_level)
    assert by_default.nbytes < e.encode_to_plain_matrix(m).nbytes
    cases = [
        (lambda: e.encode_to_plain_matrix(m, 0),
         "Encode Double Matrix Vector: the target level cannot be reached with the current engine parameters."),
        (lambda: e.encode_to_plain_matrix(m, 0, [0]),
         "Encode Double Matrix Vector With Given Diagonal Indices: the target level cannot be reached with the "
         "current engine parameters."),
        (lambda: e.encode_to_plain_matrix(m, [n]),
         "Encode Double Matrix Vector With Given Diagonal Indices: the input diagonal index should be less than "
         "the slot count."),
        (lambda: e.encode_to_light_plain_matrix(m + 0j, [-1]),
         "Encode Complex Double Matrix Vector To Light Plain Matrix With Given Diagonal Indices: the input "
         "diagonal index should be equal or larger than zero."),
        (lambda: e.encode_to_plain_matrix(m.reshape(-1)), "The input matrix must be 2-dimensional."),
        (lambda: e.encode_to_plain_matrix(np.zeros((n, n + 1))), "The input matrix must be of shape (8, 8)."),
        (lambda: e.multiply_matrix(np.zeros((n, n + 1)), small.encrypt(np.zeros(n)), small.rotation_key),
         "The input matrix must be of shape (8, 8)."),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == message


def test_product_refusals(small):
    s, e, n = small, small.engine, small.n
    m = s.matrix(5)
    plain = e.encode_to_plain_matrix(m, LEVEL)
    c0 = s.encrypt(np.zeros(n), 0)
    for call, name in [(lambda: e.multiply_matrix(m, c0, s.rotation_key), "Multiply Double Matrix Vector And Ciphertext"),
                       (lambda: e.multiply_matrix(plain, c0, s.matrix_key),
                        "Multiply Plain Matrix And Ciphertext With Matrix Multiplication Key")]:
        with pytest.raises(RuntimeError) as error:
            call()
        assert str(error.value) == name + ": the input ciphertext should have a positive level."
    c = s.encrypt(np.zeros(n))
    with pytest.raises(TypeError):
        e.multiply_matrix(plain, c, s.rotation_key)
    with pytest.raises(TypeError):
        e.multiply_matrix(m, c, s.matrix_key)
    with pytest.raises(TypeError):
        e.multiply_matrix(plain, None, s.matrix_key)
    # A matrix without any diagonal is refused before any work.
    with pytest.raises(RuntimeError) as error:
        e.multiply_matrix(e.encode_to_plain_matrix(m, []), c, s.matrix_key)
    assert str(error.value) == ("Multiply Plain Matrix And Ciphertext With Matrix Multiplication Key: the input plain "
                                "matrix has no diagonal.")


def test_matrix_multiplication_key_levels(small):
    e = small.engine
    assert small.matrix_key.level == LEVEL - 1
    with pytest.raises(RuntimeError) as error:
        e.create_matrix_multiplication_key(small.secret_key, 0)
    assert str(error.value) == ("Create Matrix Multiplication Key: the target level cannot be reached with the current "
                                "engine parameters.")
    with pytest.raises(TypeError):
        e.create_matrix_multiplication_key(None)


def test_largest_slot_count_checks_shapes_in_64_bits():
    # 2^16 slots: n^2 = 2^32 values; the shape check and the size counts do not wrap.
    e = Engine(log_coeff_count=17, special_prime_count=1)
    assert e.slot_count == 2**16
    with pytest.raises(RuntimeError) as error:
        e.encode_to_plain_matrix(np.zeros((2, 2)))
    assert str(error.value) == "The input matrix must be of shape (65536, 65536)."
