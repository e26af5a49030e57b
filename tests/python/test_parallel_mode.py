"""The "parallel" mode from Python: the same values as "cpu", its thread count checked, and the engine's
worker threads running while other Python threads go on."""
import sys
import threading
import time

import numpy as np
import pytest

from ckks_setup import pipeline
from ostrelfhe import Engine

SIZES = dict(log_coeff_count=14, special_prime_count=1, log_slot_count=3)


@pytest.mark.parametrize("compact", [False, True])
def test_the_pipeline_gives_the_values_of_cpu(compact):
    values, cpu = pipeline(Engine(mode="cpu", compact=compact, **SIZES))
    _, parallel = pipeline(Engine(mode="parallel", thread_count=8, compact=compact, **SIZES))
    expected = np.roll(values * values + values, 1)
    assert np.max(np.abs(cpu - expected)) < 2.0**-18
    assert np.max(np.abs(parallel - cpu)) <= 2.0**-20


@pytest.mark.parametrize("count", [0, -3])
def test_a_thread_count_below_one_is_refused(count):
    with pytest.raises(ValueError, match=r"^The given thread count is too small\.$"):
        Engine(mode="parallel", thread_count=count, **SIZES)


def test_a_counting_thread_advances_during_a_parallel_multiply():
    engine = Engine(mode="parallel", thread_count=4, log_coeff_count=15, special_prime_count=1, log_slot_count=3)
    secret_key = engine.create_secret_key()
    relinearization_key = engine.create_relinearization_key(secret_key)
    c = engine.encrypt(np.ones(engine.slot_count), secret_key)
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)  # gives the interpreter back at once

    interval = sys.getswitchinterval()
    # This thread is never made to give up the interpreter: the counter runs only while the multiply
    # has let it go.
    sys.setswitchinterval(30.0)
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        advanced = False
        for _ in range(5):
            before = count[0]
            engine.multiply(c, c, relinearization_key)
            if count[0] > before:
                advanced = True
                break
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        thread.join()
    assert advanced
