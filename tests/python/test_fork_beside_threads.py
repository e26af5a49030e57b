"""A fork while another thread of the parent works on an engine: the child's own new engine works (no lock
of the parent's threads is left taken in the child), so does an inherited engine that was idle at the fork,
and the engine that was in use at the fork is refused there at once with a RuntimeError, in every mode and
for GLEngine; an object whose copy the fork cut short on its stream is refused with a text that says so.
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
