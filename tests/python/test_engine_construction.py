import re

import pytest

import ostrelfhe
from ostrelfhe import Engine


def test_the_four_forms():
    default = Engine()
    assert isinstance(default.slot_count, int) and isinstance(default.max_level, int)
    assert Engine(10).max_level == 10                       # form 2: max_level
    small = Engine(16, 2)                                    # form 3: slot_count, max_level
    assert (small.slot_count, small.max_level) == (16, 2)
    assert Engine(slot_count=16, max_level=2).slot_count == 16
    Engine(log_coeff_count=16, special_prime_count=2)       # form 4
    Engine(slot_count=16)                                    # form 1 with a slot count
    Engine(thread_count=None)
    Engine(mode="cpu", thread_count=8)                       # kept only by the modes that use it


@pytest.mark.parametrize("kwargs", [dict(max_level=10, use_bootstrap=True), dict(device_id=None),
                                    dict(max_level=None), dict(mode=3), dict(max_level=2.0), dict(unknown=1)])
def test_no_form_matches(kwargs):
    with pytest.raises(TypeError, match="__init__"):
        Engine(**kwargs)


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(mode="GPU"), RuntimeError, "Not supported mode"),
    (dict(use_multiparty=True, compact=True), ValueError, "Multiparty cannot compactly be represented yet."),
    (dict(max_level=10, use_multiparty=True, compact=True), ValueError,
     "Multiparty cannot compactly be represented yet."),
    (dict(use_multiparty=True, use_bootstrap=True), ValueError, "Bootstrap and multiparty cannot be used together yet."),
    (dict(use_bootstrap=True, use_bootstrap_to_14_levels=True), ValueError,
     "Only one of use_bootstrap, use_bootstrap_to_14_levels, use_bootstrap_to_17_levels can be used."),
    (dict(max_level=37, compact=True), ValueError, "Compact representation only supports up to level 36."),
])
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        Engine(**kwargs)


def test_properties():
    engine = Engine(16, 2)
    assert re.fullmatch(r"[0-9a-f]{7} \(\d{4}-\d{2}-\d{2}\)", engine.build_hash)
    assert engine.build_hash == Engine(10).build_hash
    for name in ("max_level", "slot_count", "build_hash"):
        with pytest.raises(AttributeError):
            setattr(engine, name, 3)
    for name in ("mode", "device_id", "config"):
        assert not hasattr(engine, name)


# The compact presets whose keys are above the library's 128-bit security table build (stored objects rely on them) but
# warn, naming the bound and the flat preset to use; the others build without a word.
@pytest.mark.parametrize("arguments, warns", [
    (dict(compact=True), True),
    (dict(max_level=17, compact=True), True),
    (dict(log_coeff_count=14, special_prime_count=1, log_slot_count=3, compact=True), True),
    (dict(max_level=2, compact=True), False),
    (dict(), False),
    (dict(max_level=17), False),
])
def test_compact_presets_above_the_security_bound_warn(arguments, warns):
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        Engine(**arguments)
    messages = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    if not warns:
        assert messages == []
        return
    assert len(messages) == 1
    # One set of figures, the library's table, named as such.
    assert re.search(r"above the (430|868)-bit bound: compact=True .* the library's 128-bit security table of total "
                     r"modulus bits \(214, 430, 868, 1747 and 3523 bits for log N 13 to 17\)", messages[0])
    assert "without compact=True gives a flat preset" in messages[0]
    assert messages[0].split(": ", 1)[1] in Engine.__init__.__doc__.replace("\n", " ")


# Each step makes one engine in a fresh process and reports the UserWarnings it gave (or the warning an "error"
# filter raised). On this build, without CUDA, the first GPU-mode engine of a process, CKKS or GL, says that it
# runs on the emulated device; the engines after it, and engines of the host modes, say nothing.
EMULATION_CHILD = """
import json, sys, warnings
import ostrelfhe
steps = {
    "cpu": lambda: ostrelfhe.Engine(max_level=2),
    "parallel": lambda: ostrelfhe.Engine(max_level=2, mode="parallel", thread_count=1),
    "gpu": lambda: ostrelfhe.Engine(max_level=2, mode="gpu"),
    "async gpu": lambda: ostrelfhe.Engine(max_level=2, mode="async gpu", device_id=1),
    "gl cpu": lambda: ostrelfhe.GLEngine((256, 16, 16)),
    "gl gpu": lambda: ostrelfhe.GLEngine((256, 16, 16), mode="gpu"),
}
report = []
for name in sys.argv[2:]:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(sys.argv[1], UserWarning)
        try:
            steps[name]()
            report.append([str(w.message) for w in caught if issubclass(w.category, UserWarning)])
        except UserWarning as refused:
            report.append(["refused: " + str(refused)])
print(json.dumps(report))
"""

EMULATED = "This GPU-mode engine runs on the emulated device. "


@pytest.mark.parametrize("action, steps, warned", [
    ("always", ["cpu", "parallel", "gl cpu", "gpu", "async gpu", "gl gpu", "gpu"], [3]),
    ("always", ["gl gpu", "gpu", "async gpu"], [0]),
    ("always", ["async gpu", "gl gpu"], [0]),
    # Refused by the filter, the warning stays due: every GPU-mode engine is refused, as Python's filters do.
    ("error", ["cpu", "gpu", "gl gpu"], [1, 2]),
])
def test_the_first_gpu_mode_engine_on_the_emulated_device_warns_once(action, steps, warned):
    import json
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", EMULATION_CHILD, action, *steps], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    report = json.loads(run.stdout)
    for index, messages in enumerate(report):
        if index not in warned:
            assert messages == [], (steps[index], messages)
            continue
        assert len(messages) == 1, (steps[index], messages)
        message = messages[0].removeprefix("refused: ")
        assert message.startswith(EMULATED)
        assert "an Engine's operations 40 to 100 times" in message
        # help(Engine.__init__) says the same.
        assert message.removeprefix(EMULATED) in Engine.__init__.__doc__.replace("\n", " ")
