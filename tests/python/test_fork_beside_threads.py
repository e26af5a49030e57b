"""A fork while another thread of the parent works on an engine: the child's own new engine works (no lock
of the parent's threads is left taken in the child), so does an inherited engine that was idle at the fork,
and the engine that was in use at the fork is refused there at once with a RuntimeError, in every mode and
for GLEngine; an object whose copy the fork cut short on its stream, or whose making had not run yet at the
fork, is refused with a text that says so.
Each case runs in a process of its own whose forked children die by an alarm if they hang, so a hang
fails the test instead of stopping the suite."""
import os
import signal
import subprocess
import sys

import pytest

FORK_BESIDE_A_BUSY_THREAD = r"""
import os, signal, sys, threading, time
import numpy as np
import ostrelfhe

kind, mode = sys.argv[1], sys.argv[2]


class Ckks:
    def __init__(self):
        self.engine = ostrelfhe.Engine(slot_count=8, max_level=2, mode=mode)
        self.secret_key = self.engine.create_secret_key()
        self.relinearization_key = self.engine.create_relinearization_key(self.secret_key)
        self.x = np.linspace(-1, 1, 8)
        self.text = self.engine.encrypt(self.x, self.secret_key)

    def product(self):
        return self.engine.multiply(self.text, self.text, self.relinearization_key)

    def product_is_right(self):
        result = self.engine.decrypt(self.product(), self.secret_key)
        return np.allclose(np.real(result), self.x * self.x, atol=1e-3)


class Gl:
    def __init__(self):
        self.engine = ostrelfhe.GLEngine((256, 16, 16), mode)
        self.secret_key = self.engine.create_secret_key()
        self.hadamard_key = self.engine.create_hadamard_multiplication_key(self.secret_key)
        self.x = np.random.default_rng(1).uniform(-1, 1, self.engine.shape)
        self.text = self.engine.encrypt(self.x, self.secret_key)

    def product(self):
        return self.engine.hadamard_multiply(self.text, self.text, self.hadamard_key)

    def product_is_right(self):
        result = self.engine.decrypt(self.product(), self.secret_key)
        return np.allclose(np.real(result), self.x * self.x, atol=1e-3)


make = Ckks if kind == "ckks" else Gl
idle = make()  # an engine of the parent that no thread uses at the fork
busy = make()
stop = threading.Event()
rounds = [0]


def work():
    while not stop.is_set():
        busy.product()
        rounds[0] += 1


threading.Thread(target=work, daemon=True).start()
while rounds[0] < 2:
    time.sleep(0.01)

# The busy thread is inside the engine nearly all the time, though not always: a child that finds the
# engine idle may use it, so forks are tried until one child has met the refusal (or failed).
for attempt in range(8):
    sys.stdout.flush()
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)  # a hung child ends by SIGALRM
        try:
            own = make()  # the child's own engine, made and used beside the inherited one
            if not own.product_is_right():
                os._exit(3)
            if not idle.product_is_right():
                os._exit(5)
            try:
                inherited = "works" if busy.product_is_right() else "wrong"
            except RuntimeError as error:
                inherited = "RuntimeError: " + str(error)
            os.write(writing, inherited.encode())
            os._exit(0)
        except BaseException as error:
            os.write(2, f"child: {type(error).__name__}: {error}\n".encode())
            os._exit(4)
    os.close(writing)
    _, status = os.waitpid(pid, 0)
    report = os.read(reading, 4096).decode()
    os.close(reading)
    print(report if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else f"child status {status}", flush=True)
    if report.startswith("RuntimeError") or report == "":
        break
stop.set()
"""


def run_forks(kind, mode):
    """The children's reports on the inherited engine, one line per fork."""
    process = subprocess.Popen([sys.executable, "-c", FORK_BESIDE_A_BUSY_THREAD, kind, mode],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    assert process.returncode == 0, out + err
    return out.splitlines()


REFUSAL = ("RuntimeError: The engine was in use by another thread when the process forked, so its state "
           "in this process is unknown: make a new engine in this process.")

CASES = [("ckks", "cpu"), ("ckks", "parallel"), ("ckks", "gpu"), ("ckks", "async gpu"), ("gl", "cpu"),
         ("gl", "gpu")]


@pytest.mark.parametrize("kind, mode", CASES, ids=[f"{kind}-{mode}" for kind, mode in CASES])
def test_a_child_forked_beside_a_busy_thread_makes_engines_and_refuses_the_busy_one(kind, mode):
    reports = run_forks(kind, mode)
    # Every child made and used an engine of its own; an inherited engine that was idle at the fork works,
    # and one in use there is refused with the same words in every mode.
    assert set(reports) <= {"works", REFUSAL}, reports
    assert REFUSAL in reports, reports


FORK_BESIDE_A_BACKLOG = r"""
import os, signal, sys, threading, time
import numpy as np
import ostrelfhe

busy = ostrelfhe.Engine(slot_count=8, max_level=2, mode="async gpu")
secret_key = busy.create_secret_key()
relinearization_key = busy.create_relinearization_key(secret_key)
text = busy.encrypt(np.linspace(-1, 1, 8), secret_key)
rounds = [0]


def work():
    while True:
        busy.multiply(text, text, relinearization_key)  # never synced: the work piles up on the stream
        rounds[0] += 1


threading.Thread(target=work, daemon=True).start()
start = time.monotonic()
while rounds[0] < 150 and time.monotonic() - start < 3:
    time.sleep(0.01)
sys.stdout.flush()
pid = os.fork()
if pid == 0:
    signal.alarm(10)  # the child's first calls must not run the parent's backlog
    try:
        ostrelfhe.Engine(slot_count=8, max_level=2, mode="gpu").create_secret_key()
        os._exit(0)
    except BaseException as error:
        os.write(2, f"child: {type(error).__name__}: {error}\n".encode())
        os._exit(4)
_, status = os.waitpid(pid, 0)
print(f"child status {status}", flush=True)
"""


def test_a_child_forked_beside_a_queuing_thread_does_not_run_its_backlog():
    # The parent's thread queues products without a sync (150 took over 20 s of work when nothing bounded
    # the queue); the child's own engine and key are ready in a few seconds, before its alarm.
    process = subprocess.run([sys.executable, "-c", FORK_BESIDE_A_BACKLOG], capture_output=True, text=True,
                             timeout=120)
    assert process.returncode == 0 and "child status 0" in process.stdout, process.stdout + process.stderr


FORK_HANDLERS = r"""
import os, signal, sys
import numpy as np
import ostrelfhe
import ostrel_conversion_probe as probe

module = ostrelfhe.__file__
engine = ostrelfhe.Engine(slot_count=8, max_level=2, mode="async gpu")  # the device and the host pool
engine.create_secret_key()  # a call without the interpreter lock: the exit gate
engine.sync()
before = probe.fork_generation(module)
reading, writing = os.pipe()
pid = os.fork()
if pid == 0:
    signal.alarm(60)
    os.write(writing, repr((probe.fork_generation(module) - before, probe.last_fork_runs(module))).encode())
    os._exit(0)
os.close(writing)
os.waitpid(pid, 0)
print(os.read(reading, 65536).decode())
print(repr((probe.fork_generation(module) - before, probe.last_fork_runs(module))))
"""

LAYERS = ["exit gate", "emulated device", "host buffers"]


def test_a_fork_runs_every_layers_handlers_in_one_order_and_advances_the_generation(probe):
    if not hasattr(probe, "live_allocations"):
        pytest.skip("the probe reaches into the module in the emulated build only")
    process = subprocess.run([sys.executable, "-c", FORK_HANDLERS], capture_output=True, text=True, timeout=120)
    assert process.returncode == 0, process.stdout + process.stderr
    child, parent = (eval(line) for line in process.stdout.splitlines())
    prepares = [(layer, "prepare") for layer in LAYERS]
    # Every layer prepares from the top of the library down and is released in the reverse order; only the
    # child counts the fork.
    assert child == (1, prepares + [(layer, "child") for layer in reversed(LAYERS)])
    assert parent == (0, prepares + [(layer, "parent") for layer in reversed(LAYERS)])


OPERAND_IN_FLIGHT = r"""
import os, signal, sys, threading, time
import numpy as np
import ostrelfhe

e = ostrelfhe.Engine(slot_count=8, max_level=2, mode="async gpu")
secret_key = e.create_secret_key()
relinearization_key = e.create_relinearization_key(secret_key)
x = np.linspace(-1, 1, 8)
text = e.encrypt(x, secret_key)
e.sync()
stop = threading.Event()
rounds = [0]
last = [None]


def work():
    while not stop.is_set():
        product = e.multiply(text, text, relinearization_key)
        e.to_cpu(product)  # its copy to the host is queued behind the product's kernels
        last[0] = product
        e.sync()  # the emulated device runs the queued work here, on this thread
        rounds[0] += 1


threading.Thread(target=work, daemon=True).start()
while rounds[0] < 2:
    time.sleep(0.01)
# A child forked while the thread runs the queued work finds the last product's copy cut short; one forked
# between two syncs finds it whole. Forks are tried until a child has met the refusal.
for attempt in range(20):
    sys.stdout.flush()
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        try:
            own = ostrelfhe.Engine(slot_count=8, max_level=2, mode="cpu")
            result = own.decrypt(last[0], secret_key)
            report = "works" if np.allclose(result, x * x, atol=1e-3) else "wrong"
        except RuntimeError as error:
            report = "RuntimeError: " + str(error)
        os.write(writing, report.encode())
        os._exit(0)
    os.close(writing)
    _, status = os.waitpid(pid, 0)
    report = os.read(reading, 4096).decode()
    os.close(reading)
    print(report if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else f"child status {status}", flush=True)
    if report.startswith("RuntimeError"):
        break
stop.set()
"""

IN_FLIGHT_REFUSAL = ("RuntimeError: CUDA Error: unspecified launch failure. The object was in flight on a device "
                     "stream when the process forked, so it must be made again in this process.")


def test_an_operand_in_flight_at_the_fork_is_refused_in_the_child_with_what_happened():
    process = subprocess.Popen([sys.executable, "-c", OPERAND_IN_FLIGHT], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    assert process.returncode == 0, out + err
    reports = out.splitlines()
    assert set(reports) <= {"works", IN_FLIGHT_REFUSAL}, reports
    assert IN_FLIGHT_REFUSAL in reports, reports


OBJECT_UNMADE_AT_THE_FORK = r"""
import os, signal, sys, threading, time
import numpy as np
import ostrelfhe

kind, mode = sys.argv[1], sys.argv[2]
slots = 2048
e = ostrelfhe.Engine(slot_count=slots, max_level=2, mode="async gpu")
secret_key = e.create_secret_key()
relinearization_key = e.create_relinearization_key(secret_key)
x = np.linspace(-1, 1, slots)
ready = e.encrypt(x, secret_key)
e.sync()


def child_report(made):
    own = ostrelfhe.Engine(slot_count=slots, max_level=2, mode=mode)
    # Made and finished before the fork on the stream the fork cuts short: it works.
    if not np.allclose(own.decrypt(own.add(ready, ready), secret_key), 2 * x, atol=1e-3):
        return "wrong"
    try:
        if kind == "ciphertext":
            result, expected = own.decrypt(own.add(made, made), secret_key), 2 * x
        else:
            t = own.encrypt(x, secret_key)
            result, expected = own.decrypt(own.multiply(t, t, made), secret_key), x * x
    except RuntimeError as error:
        return "RuntimeError: " + str(error)
    return "works" if np.allclose(result, expected, atol=1e-3) else "wrong"


# The object is made without a sync behind queued products, and a thread runs that work when the process
# forks: a child forked while the products run finds the object never made. Forks are tried, a little later
# each time, until a child has met the refusal.
for attempt in range(20):
    for _ in range(3):
        e.multiply(ready, ready, relinearization_key)
    made = e.encrypt(x, secret_key) if kind == "ciphertext" else e.create_relinearization_key(secret_key)
    drain = threading.Thread(target=e.sync)
    drain.start()
    time.sleep(0.005 * attempt)
    sys.stdout.flush()
    reading, writing = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        try:
            report = child_report(made)
        except BaseException as error:
            report = f"{type(error).__name__}: {error}"
        os.write(writing, report.encode())
        os._exit(0)
    os.close(writing)
    _, status = os.waitpid(pid, 0)
    report = os.read(reading, 4096).decode()
    os.close(reading)
    drain.join()
    print(report if os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0 else f"child status {status}", flush=True)
    if report.startswith("RuntimeError"):
        break
"""


@pytest.mark.parametrize("mode", ["async gpu", "gpu", "cpu"])
@pytest.mark.parametrize("kind", ["ciphertext", "relinearization key"])
def test_an_object_whose_making_the_fork_cut_short_is_refused_by_the_childs_own_engine(kind, mode):
    # Its device memory was never written (its row table holds poison): a GPU-mode engine reading it crashed
    # the child, and a "cpu" engine's copy to the host gave wrong values. An object finished before the fork
    # on the same stream still works there.
    process = subprocess.Popen([sys.executable, "-c", OBJECT_UNMADE_AT_THE_FORK, kind, mode],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = process.communicate(timeout=600)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    assert process.returncode == 0, out + err
    reports = out.splitlines()
    assert set(reports) <= {"works", IN_FLIGHT_REFUSAL}, reports
    assert IN_FLIGHT_REFUSAL in reports, reports
