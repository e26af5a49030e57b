import sys
import threading
import time

import pytest

from ckks_setup import LAYOUTS, setup_for


@pytest.fixture(scope="session")
def probe():
    """The test-only module that reaches the conversions and builds objects without an engine."""
    return pytest.importorskip("ostrel_conversion_probe")


@pytest.fixture(scope="module", params=list(LAYOUTS))
def s(request):
    """The small CKKS engine and its keys, once per layout (flat and compact). A module that wants
    other engines under this name (the GL suites, the "parallel" rows) defines its own."""
    return setup_for(request.param)


def _ticks_during(calls):
    """Ticks a second thread makes while `calls()` runs. With a huge switch interval the main thread
    gives up the interpreter lock only where it blocks or a binding releases it, so a call that holds
    the lock lets the ticker make no tick at all."""
    counter = [0]
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)  # releases the interpreter lock between ticks

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        while counter[0] == 0:
            time.sleep(0.001)
        before = counter[0]
        calls()
        return counter[0] - before
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)


@pytest.fixture
def ticks_during():
    """The count of ticks another thread makes while a call runs: zero for a call that keeps the
    interpreter lock."""
    return _ticks_during
