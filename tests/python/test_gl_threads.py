"""GLEngine and Python threads: key creation and computations let other threads run, encoding and
encryption do not, and threads that share one engine are served one at a time with right results."""
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from gl_setup import LIGHT_MODE, assert_bits, light


@pytest.fixture(scope="module")
def s():
    return light()


def test_key_creation_and_products_let_other_threads_run_and_encryption_does_not(s, ticks_during):
    e = s.engine
    x = s.reals(21)
    c = s.encrypt(x)

    def encryptions():
        for _ in range(10):
            e.encrypt(x, s.secret_key)
            e.decrypt(c, s.secret_key)

    assert ticks_during(encryptions) == 0
    assert ticks_during(lambda: e.create_matrix_multiplication_key(s.secret_key)) > 0
    assert ticks_during(lambda: e.matrix_multiply(c, c, s.matrix_key)) > 0


def test_threads_sharing_an_engine_get_right_results(s):
    e = s.engine
    inputs = [s.reals(30 + i) for i in range(4)]
    texts = [s.encrypt(x) for x in inputs]
    results = {}
    failures = []
    start = threading.Barrier(len(texts))

    def work(i):
        try:
            start.wait()
            c = texts[i]
            for _ in range(2):  # released calls of every family, interleaved across the threads
                product = e.matrix_multiply(c, c, s.matrix_key)
                rolled = e.roll(c, s.rotation_key, i + 1, 1)
                total = e.add(e.hadamard_multiply(c, c, s.hadamard_key), product)
            results[i] = (s.decrypt(total), s.decrypt(rolled), e.create_secret_key().level)
        except Exception as error:  # reported below, on the main thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(texts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=600)
    assert not failures, failures
    for i, x in enumerate(inputs):
        total, rolled, level = results[i]
        assert_bits(total, x * x + np.matmul(x, x), 15)
        assert_bits(rolled, np.roll(x, i + 1, 1), 26)
        assert level == e.max_level


@pytest.mark.skipif(LIGHT_MODE != "cpu", reason="the child's engine is a \"cpu\" engine in either run")
def test_exit_while_daemon_threads_are_inside_engine_calls():
    script = textwrap.dedent("""
        import threading, time
        import numpy as np, ostrelfhe
        engine = ostrelfhe.GLEngine((256, 16, 16))
        key = engine.create_secret_key()
        c = engine.encrypt(np.ones(8), key)
        hadamard = engine.create_hadamard_multiplication_key(key)
        def products():
            while True:
                engine.hadamard_multiply(c, c, hadamard)  # releases the interpreter lock
        def decryptions():
            while True:
                engine.decrypt(c, key)  # holds it, and waits for the engine without it
        def keys():
            while True:
                engine.create_rotation_key(key)
        for target in (products, products, decryptions, keys):
            threading.Thread(target=target, daemon=True).start()
        time.sleep(0.1)
        """)
    for attempt in range(5):
        child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
        assert child.returncode == 0, f"attempt {attempt}: exit {child.returncode}\n{child.stderr[-2000:]}"
