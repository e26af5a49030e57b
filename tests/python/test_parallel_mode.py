"""The "parallel" mode from Python: the same values as "cpu", its thread count checked, and the engine's
worker threads running while other Python threads go on."""
import os
import signal
import subprocess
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


FORKED_POOL = """
import multiprocessing, sys
import numpy as np
import ostrelfhe

# log N 13: the smallest ring, where a product on the emulated device takes a fraction of a second.
ARGUMENTS = dict(log_coeff_count=13, special_prime_count=1, log_slot_count=3, mode=sys.argv[1], thread_count=2)


def start_worker(key_bytes):
    global engine, relinearization_key
    engine = ostrelfhe.Engine(**ARGUMENTS)  # drops the engine inherited from the parent
    relinearization_key = engine.deserialize_relinearization_key(key_bytes)


def square(data):
    return bytes(engine.serialize_ciphertext(engine.square(engine.deserialize_ciphertext(data), relinearization_key)))


def inherited_use(data):
    # The parent's own engine, used in the child: it starts workers of its own there.
    return bytes(engine.serialize_ciphertext(engine.negate(engine.deserialize_ciphertext(data))))


engine = ostrelfhe.Engine(**ARGUMENTS)
secret_key = engine.create_secret_key()
key_bytes = bytes(engine.serialize_relinearization_key(engine.create_relinearization_key(secret_key)))
x = np.linspace(-1, 1, 8)
task = bytes(engine.serialize_ciphertext(engine.encrypt(x, secret_key)))
context = multiprocessing.get_context("fork")
with context.Pool(2) as pool:
    negated = pool.map(inherited_use, [task, task])
with context.Pool(2, initializer=start_worker, initargs=(key_bytes,)) as pool:
    squared = pool.map(square, [task, task])
for data in negated:
    assert np.allclose(engine.decrypt(engine.deserialize_ciphertext(data), secret_key), -x, atol=1e-6)
for data in squared:
    assert np.allclose(engine.decrypt(engine.deserialize_ciphertext(data), secret_key), x * x, atol=1e-6)
print("done")
"""


@pytest.mark.parametrize("mode", ["cpu", "parallel", "gpu", "async gpu"])
def test_a_forked_process_makes_and_uses_engines_in_every_mode(mode):
    # In a session of its own, so that a hang fails the test at the timeout instead of stopping it, and
    # the pool's processes go with it.
    child = subprocess.Popen([sys.executable, "-c", FORKED_POOL, mode], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        raise
    assert child.returncode == 0, err
    assert out.strip() == "done"
