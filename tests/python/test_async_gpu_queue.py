"""The "async gpu" mode's work queue is bounded, as on a device whose queue is full: a loop of products
without a sync holds flat memory, the releases of dropped results free their memory as the work runs, and
an engine dropped with work queued lets the interpreter exit at once instead of running a backlog. Each
case runs in a process of its own, ended by a timeout if it hangs."""
import os
import signal
import subprocess
import sys

ENGINE = r"""
import os, sys, time
import numpy as np
import ostrelfhe

engine = ostrelfhe.Engine(slot_count=8, max_level=2, mode="async gpu")
secret_key = engine.create_secret_key()
relinearization_key = engine.create_relinearization_key(secret_key)
text = engine.encrypt(np.linspace(-1, 1, 8), secret_key)
engine.sync()


def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
"""

# 500 products whose results are dropped at once, with no sync. Each result and its temporaries take about
# 1.5 MB of device memory; a queue that ran nothing before a sync would hold all of them (about 750 MB)
# until the end. The run stops at the first reading past the margin.
FLAT_MEMORY = ENGINE + r"""
for _ in range(100):
    engine.multiply(text, text)
baseline = resident_mib()
for i in range(1, 401):
    engine.multiply(text, text)
    if i % 50 == 0:
        growth = resident_mib() - baseline
        print(f"after {100 + i} products: {growth:+.1f} MiB", flush=True)
        if growth > float(sys.argv[1]):
            sys.exit(1)
engine.sync()
result = engine.decrypt(engine.multiply(text, text, relinearization_key), secret_key)
assert np.allclose(np.real(result), np.linspace(-1, 1, 8) ** 2, atol=1e-3), result
"""

# Products queued for about two seconds (or 200 of them, whichever comes first: the work of 200 is half a
# minute here), then the engine is dropped and the interpreter ends.
DROPPED_ENGINE = ENGINE + r"""
start = time.monotonic()
for _ in range(200):
    engine.multiply(text, text, relinearization_key)
    if time.monotonic() - start > 2:
        break
del engine
print("dropped", flush=True)
"""


def run(script, *args, timeout):
    process = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise AssertionError(f"still running after {timeout} s:\n{out}{err}")
    return process.returncode, out + err


def test_products_without_a_sync_keep_memory_flat():
    # The queue's bound holds a few products' memory at most; 64 MiB leaves room for the allocator.
    returncode, output = run(FLAT_MEMORY, "64", timeout=300)
    assert returncode == 0, output


def test_an_engine_dropped_with_queued_work_lets_the_interpreter_exit_at_once():
    # Queuing takes two seconds and the drop runs at most the queue's bound of work; the old backlog of
    # 200 products took over 20 s.
    returncode, output = run(DROPPED_ENGINE, timeout=15)
    assert returncode == 0 and "dropped" in output, output
