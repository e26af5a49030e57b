import warnings

import numpy as np
import pytest

torch = pytest.importorskip("torch")

N = 4


@pytest.mark.parametrize("dtype", [torch.int32, torch.bool, torch.bfloat16, torch.float16, torch.uint8,
                                   torch.int64, torch.float32, torch.float64])
def test_real_dtypes_become_float64(probe, dtype):
    kind, values = probe.read_input_tensor(torch.tensor([1, 0, 1], dtype=dtype))
    assert kind == "float64"
    assert values == [1.0, 0.0, 1.0]


@pytest.mark.parametrize("dtype", [torch.complex64, torch.complex128])
def test_complex_dtypes_become_complex128(probe, dtype):
    kind, values = probe.read_input_tensor(torch.tensor([1 + 2j, -0.5j], dtype=dtype))
    assert kind == "complex128"
    assert values == [1 + 2j, -0.5j]


def test_unsupported_dtype(probe):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # torch: ComplexHalf support is experimental
        half_complex = torch.zeros(2, dtype=torch.complex32)
    with pytest.raises(RuntimeError, match=r"^Unsupported tensor dtype: torch\.complex32$"):
        probe.read_input_tensor(half_complex)
    # The device is checked before the dtype.
    with pytest.raises(RuntimeError, match="device type does not match"):
        probe.read_input_tensor(half_complex, gpu=True)


@pytest.mark.parametrize("value", [np.zeros(3), [1.0, 2.0], None, 3.0])
def test_not_a_tensor(probe, value):
    with pytest.raises(RuntimeError, match=r"^The input must be a PyTorch tensor\.$"):
        probe.read_input_tensor(value)


def test_device_checks(probe):
    with pytest.raises(RuntimeError, match=r"^The input tensor's device type does not match the engine mode\.$"):
        probe.read_input_tensor(torch.zeros(2), gpu=True)
    with pytest.raises(RuntimeError, match=r"^The input tensor's device type does not match the engine mode\.$"):
        probe.read_input_tensor(torch.zeros(2, device="meta"))

    class OnCudaOne(torch.Tensor):
        @property
        def device(self):
            return torch.device("cuda", 1)

    with pytest.raises(RuntimeError, match=r"^The input tensor is on a different CUDA device than the engine\.$"):
        probe.read_input_tensor(torch.zeros(2).as_subclass(OnCudaOne), gpu=True, device_id=0)
    # A tensor that only claims to be on the engine's device is refused when its memory is read.
    with pytest.raises(RuntimeError, match="device type does not match"):
        probe.read_input_tensor(torch.zeros(2).as_subclass(OnCudaOne), gpu=True, device_id=1)


def test_matrix_tensors(probe):
    matrix = torch.arange(float(N * N)).reshape(N, N)
    _, values = probe.read_input_tensor(matrix.T, slot_count=N, square=True)
    assert values == matrix.T.reshape(-1).tolist()
    with pytest.raises(RuntimeError, match=r"^The input tensor must be 2-dimensional\.$"):
        probe.read_input_tensor(torch.zeros(N * N), slot_count=N, square=True)
    with pytest.raises(RuntimeError, match=r"^The input tensor must be of shape \(4, 4\)\.$"):
        probe.read_input_tensor(torch.zeros(N, N + 1), slot_count=N, square=True)


def test_empty_tensor(probe):
    assert probe.read_input_tensor(torch.zeros(0)) == ("float64", [])


def test_memory_is_read_through_the_base_tensor_type(probe):
    class Lying(torch.Tensor):
        @classmethod
        def __torch_function__(cls, func, types, args=(), kwargs=None):
            if func is torch.Tensor.numel:
                return 10**9
            if func is torch.Tensor.data_ptr:
                return 16
            return super().__torch_function__(func, types, args, kwargs or {})

    lying = torch.zeros(4, dtype=torch.float64).as_subclass(Lying)
    assert lying.numel() == 10**9
    assert probe.read_prepared_tensor(lying) == ("float64", 4)
    assert probe.read_input_tensor(torch.arange(3.0).as_subclass(Lying)) == ("float64", [0.0, 1.0, 2.0])

    class Impostor:
        __class__ = property(lambda self: torch.Tensor)

    assert isinstance(Impostor(), torch.Tensor)
    with pytest.raises(RuntimeError, match=r"^The input must be a PyTorch tensor\.$"):
        probe.read_prepared_tensor(Impostor())


def test_a_prepared_tensor_must_be_one_block(probe):
    class KeepsLayout(torch.Tensor):
        def contiguous(self, *args, **kwargs):
            return self

    transposed = torch.arange(6.0, dtype=torch.float64).reshape(2, 3).T.as_subclass(KeepsLayout)
    with pytest.raises(RuntimeError, match=r"^The input tensor's memory is not a contiguous block of its storage\.$"):
        probe.read_input_tensor(transposed)


def test_output_tensors(probe):
    real = probe.fill_output_tensor(5, complex=False)
    assert real.dtype == torch.float64 and real.device.type == "cpu"
    assert real.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0]
    values = probe.fill_output_tensor(3, complex=True)
    assert values.dtype == torch.complex128
    assert values.tolist() == [0j, 1 + 2j, 2 + 4j]
    assert probe.fill_output_tensor(0, complex=False).shape == (0,)


def test_output_tensor_substituted_by_a_mode_is_refused(probe):
    from torch.overrides import TorchFunctionMode

    class SmallEmpty(TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            if func is torch.empty:
                return torch.zeros(1, dtype=torch.float64)
            return func(*args, **(kwargs or {}))

    with SmallEmpty():
        with pytest.raises(RuntimeError, match=r"^The output tensor does not match the requested dtype, size and device\.$"):
            probe.fill_output_tensor(1000, complex=False)
