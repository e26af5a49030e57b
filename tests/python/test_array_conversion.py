import numpy as np
import pytest

N = 8


def test_padding_to_whole_units(probe):
    cases = [(0, N), (1, N), (N, N), (N + 1, 2 * N), (3 * N, 3 * N)]
    for count, length in cases:
        kind, values = probe.pad(np.arange(1.0, count + 1.0), N)
        assert kind == "float64" and values.dtype == np.float64
        assert values.tolist() == list(range(1, count + 1)) + [0.0] * (length - count)


def test_arrays_are_read_in_row_major_order(probe):
    _, values = probe.pad(np.arange(6.0).reshape(2, 3), N)
    assert values[:6].tolist() == [0, 1, 2, 3, 4, 5]
    # A strided view fails the first pass and is copied into logical order in the second.
    _, values = probe.pad(np.arange(10.0)[::2], N)
    assert values[:5].tolist() == [0, 2, 4, 6, 8]
    _, values = probe.pad(np.arange(6.0).reshape(2, 3).T, N)
    assert values[:6].tolist() == [0, 3, 1, 4, 2, 5]


def test_real_inputs_take_the_float64_form(probe):
    for data in ([1, 2], [1.5], np.array([3], dtype=np.int64), np.float32(2.0), (1.0, 2.0)):
        kind, _ = probe.pad(data, N)
        assert kind == "float64"


def test_complex_inputs_never_lose_their_imaginary_parts(probe):
    contiguous = np.array([1 + 2j, 3 - 1j])
    strided = np.array([1 + 2j, 9, 3 - 1j])[::2]
    inputs = [
        contiguous,                                    # first pass, complex form
        contiguous.astype(np.complex64),               # second pass
        strided,                                       # not C-contiguous
        np.array([[1 + 2j, 0], [3 - 1j, 0]]).T[0],     # strided column
        [1 + 2j, 3 - 1j],                              # a list of Python complex numbers
        [1.0, np.complex64(2 - 1j)],                   # a mixed list
    ]
    for data in inputs:
        kind, values = probe.pad(data, N)
        assert kind == "complex128"
        assert values.dtype == np.complex128
        assert values[:2].tolist() == list(np.asarray(data, dtype=np.complex128)[:2])


def test_int64_forms(probe):
    big = 2**53 + 1
    assert probe.pad_int64(np.array([big, -1], dtype=np.int64), 4) == [big, -1, 0, 0]
    assert probe.pad_int64([1, 0, -1], 4) == [1, 0, -1, 0]
    assert probe.pad_int64(np.zeros(0, dtype=np.int64), 4) == [0, 0, 0, 0]
    as_double = probe.pad_int64_as_double(np.array([big, -3], dtype=np.int64), 2)
    assert as_double.dtype == np.float64 and as_double.tolist() == [float(big), -3.0]


def test_padded_lengths_are_computed_in_64_bits(probe):
    n = 65536
    assert probe.padded_length(0, n * n) == n * n  # a slot-count-squared matrix unit
    assert probe.padded_length(n * n + 1, n * n) == 2 * n * n
    with pytest.raises(ValueError):
        probe.padded_length(2**63 - 1, 2**62 + 1)


def test_square_matrix_check(probe):
    probe.check_square_matrix(np.zeros((N, N)), N)
    probe.check_square_matrix(np.zeros((N, N), dtype=np.complex128), N)
    for shape in [(N * N,), (N, N, 1)]:
        with pytest.raises(RuntimeError, match=r"^The input matrix must be 2-dimensional\.$"):
            probe.check_square_matrix(np.zeros(shape), N)
    with pytest.raises(RuntimeError, match=r"^The input matrix must be of shape \(8192, 8192\)\.$"):
        probe.check_square_matrix(np.zeros((2, 3)), 8192)


def test_vectors_back_to_numpy(probe):
    real = probe.to_numpy([1.0, 2.5])
    assert real.dtype == np.float64 and real.shape == (2,) and real.tolist() == [1.0, 2.5]
    complex_values = probe.to_numpy([1 + 1j, 2j])
    assert complex_values.dtype == np.complex128 and complex_values.tolist() == [1 + 1j, 2j]
    assert probe.to_numpy([]).shape == (0,)
    assert real.flags.c_contiguous and real.flags.owndata


def test_value_sequences_route_complex_elements_to_the_complex_form(probe):
    for data in ([1.5, 2], (3,), np.array([1.0, 2.0]), np.array([1, 2], dtype=np.int32), [np.float32(0.5)], []):
        kind, values = probe.sequence_values(data)
        assert kind == "float64"
        assert values == [float(v) for v in data]
    for data in ([1 + 2j], [1.0, 2j], np.array([1 + 2j]), np.array([1 - 1j], dtype=np.complex64),
                 [np.complex64(3 + 1j)]):
        kind, values = probe.sequence_values(data)
        assert kind == "complex128"
        assert values[-1].imag != 0
