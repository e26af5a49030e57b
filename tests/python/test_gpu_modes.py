"""The "gpu" and "async gpu" modes from Python, on the emulated devices 0 and 1: the pipeline gives the values
of "cpu", and sync is refused outside "async gpu"."""
import functools

import numpy as np
import pytest

from ckks_setup import pipeline
from ostrelfhe import Engine

SIZES = dict(log_coeff_count=13, special_prime_count=1, log_slot_count=3)


@functools.cache
def cpu_pipeline(compact):
    """The pipeline's values and what "cpu" decrypts, once per layout for the device cases."""
    return pipeline(Engine(mode="cpu", compact=compact, **SIZES))


@pytest.mark.parametrize("mode", ["gpu", "async gpu"])
@pytest.mark.parametrize("device_id", [0, 1])
@pytest.mark.parametrize("compact", [False, True])
def test_the_pipeline_gives_the_values_of_cpu(mode, device_id, compact):
    values, cpu = cpu_pipeline(compact)
    engine = Engine(mode=mode, device_id=device_id, compact=compact, **SIZES)
    _, device = pipeline(engine)
    if mode == "async gpu":
        engine.sync()
    expected = np.roll(values * values + values, 1)
    # Each engine draws its own noise: both results are within 2^-18 of the exact values.
    assert np.max(np.abs(cpu - expected)) < 2.0**-18
    assert np.max(np.abs(device - expected)) < 2.0**-18


@pytest.mark.parametrize("mode", ["cpu", "gpu"])
def test_sync_outside_async_gpu_is_refused(mode):
    with pytest.raises(RuntimeError, match=r"^Engine is not in Async GPU mode$"):
        Engine(mode=mode, **SIZES).sync()
