import gc
import os
import sys
import threading
import time

import pytest

import ckks_setup
import gl_setup
from ckks_setup import LAYOUTS, setup_for

# OSTREL_TEST_RSS=1 prints the process's resident memory as each test module ends (at once, so a run
# that is killed still shows how far it grew).
_REPORT_RSS = os.environ.get("OSTREL_TEST_RSS") == "1"
_STARTED = time.monotonic()


def _memory_mb():
    """The resident set and its peak so far, in MB."""
    figures = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                figures[name] = int(value.split()[0]) // 1024
    return figures.get("VmRSS"), figures.get("VmHWM")


@pytest.fixture(scope="module", autouse=True)
def _module_lifetime(request):
    """Engines and keys live no longer than the test module that made them: the shared setups and the
    module's own caches are dropped when it ends, so a run holds one module's objects at a time."""
    yield
    ckks_setup.release()
    gl_setup.release()
    module = request.module
    for value in list(vars(module).values()):
        if callable(getattr(value, "cache_clear", None)) and getattr(value, "__module__", None) == module.__name__:
            value.cache_clear()
    gc.collect()
    if _REPORT_RSS:
        rss, peak = _memory_mb()
        line = f"[rss] {time.monotonic() - _STARTED:7.1f} s  {rss} MB, peak {peak} MB  after {module.__name__}"
        with request.config.pluginmanager.get_plugin("capturemanager").global_and_fixture_disabled():
            reporter = request.config.pluginmanager.get_plugin("terminalreporter")
            reporter.ensure_newline()
            reporter.write_line(line)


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
