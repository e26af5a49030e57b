"""Small CKKS engines with their keys, shared by the arithmetic and rotation suites, and the short
pipeline that the mode suites run on an engine of each mode.

One engine per layout (flat and compact), log N 14 with one special prime and eight slots, built
once per test module and dropped when it ends (conftest.py). Products of values in [-1, 1] keep
about 30 bits there; the suites check 18.
"""
import functools
import subprocess
import sys

import numpy as np
import pytest

from ostrelfhe import Engine

LAYOUTS = {
    "flat": dict(log_coeff_count=14, special_prime_count=1, log_slot_count=3),
    "compact": dict(log_coeff_count=14, special_prime_count=1, log_slot_count=3, compact=True),
}

# The flat engine once more in "parallel" mode, for the suites whose main cases run in every host mode.
PARALLEL = "flat parallel"
MODE_LAYOUTS = {**LAYOUTS, PARALLEL: dict(LAYOUTS["flat"], mode="parallel", thread_count=3)}

SUM_BOUND = 2.0**-20
PRODUCT_BOUND = 2.0**-18

# Key making, one product and one rotation in a child process: an engine fault that kills the
# process then fails the tests of that layout instead of ending the whole run.
_SMOKE = """
import numpy as np, ostrelfhe
e = ostrelfhe.Engine(**{arguments!r})
s = e.create_secret_key()
c = e.encrypt(np.ones(e.slot_count), e.create_public_key(s))
e.rescale(e.multiply(c, c, e.create_relinearization_key(s)))
e.rotate(c, e.create_rotation_key(s), 1)
e.conjugate(c, e.create_conjugation_key(s))
"""


class Setup:
    def __init__(self, arguments):
        self.engine = engine = Engine(**arguments)
        # Python sees the rescaled state only through sizes, and under the compact layout a rescale
        # can keep a text's size (a Flex step changes the power-of-two modulus, not the rows).
        self.rescaled_state_visible = not arguments.get("compact", False)
        self.n = engine.slot_count
        self.secret_key = engine.create_secret_key()
        self.public_key = engine.create_public_key(self.secret_key)

    # The switching keys are made on first use: a module that never rotates does not pay for the
    # rotation key (a second and 250 MB at log N 14).
    @functools.cached_property
    def relinearization_key(self):
        return self.engine.create_relinearization_key(self.secret_key)

    @functools.cached_property
    def rotation_key(self):
        return self.engine.create_rotation_key(self.secret_key)

    @functools.cached_property
    def conjugation_key(self):
        return self.engine.create_conjugation_key(self.secret_key)

    @functools.cached_property
    def fixed_rotation_keys(self):
        return {d: self.engine.create_fixed_rotation_key(self.secret_key, d) for d in (1, 3)}

    def encrypt(self, values):
        return self.engine.encrypt(np.asarray(values), self.public_key)

    def decrypt(self, ciphertext):
        return self.engine.decrypt(ciphertext, self.secret_key)

    def is_rescaled(self, text):
        # A text that still owes its rescale carries the moduli the rescale removes.
        return self.engine.rescale(text).nbytes == text.nbytes

    def assert_state(self, text, level, rescaled):
        assert text.level == level
        if self.rescaled_state_visible:
            assert self.is_rescaled(text) == rescaled


@functools.cache
def _smoke_failure(layout):
    """Why the layout's engine cannot be used, or None; the child runs once per test run."""
    arguments = MODE_LAYOUTS[layout]
    child = subprocess.run([sys.executable, "-c", _SMOKE.format(arguments=arguments)], capture_output=True, text=True)
    if child.returncode < 0:
        return f"the {layout} engine crashed (signal {-child.returncode}) making keys or computing"
    return None


@functools.cache
def _setup(layout):
    return Setup(MODE_LAYOUTS[layout])


def setup_for(layout):
    failure = _smoke_failure(layout)
    if failure is not None:
        pytest.fail(failure)
    return _setup(layout)


def release():
    """Drops the engines and keys made so far; conftest.py calls it as each test module ends."""
    _setup.cache_clear()


def error_bits(actual, expected):
    """log2 of the largest difference (-inf when equal); shapes must agree."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape
    with np.errstate(divide="ignore"):
        return np.log2(np.max(np.abs(actual - expected), initial=0.0))


def assert_close(actual, expected, bound):
    assert error_bits(actual, expected) < np.log2(bound)


def pipeline(engine):
    """Fresh keys, then x * x + x rotated by one on a ramp x over the slots: the values and what the
    engine decrypts, for the modes compared with "cpu"."""
    secret_key = engine.create_secret_key()
    public_key = engine.create_public_key(secret_key)
    relinearization_key = engine.create_relinearization_key(secret_key)
    rotation_key = engine.create_rotation_key(secret_key)
    values = np.linspace(-1.0, 1.0, engine.slot_count)
    c = engine.encrypt(values, public_key)
    product = engine.rescale(engine.multiply(c, c, relinearization_key))
    rotated = engine.rotate(engine.add(product, c), rotation_key, 1)
    return values, engine.decrypt(rotated, secret_key)
