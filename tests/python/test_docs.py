"""The README's figures, snippets and docstring claims hold for the module under test."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import ostrelfhe

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
FILE_AND_BYTE_METHODS = re.compile(r"(read|write|serialize|deserialize)_\w+")


def module_env():
    module_dir = str(pathlib.Path(ostrelfhe.__file__).parent)
    return dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [module_dir, os.environ.get("PYTHONPATH")])))


def has_docstring(function):
    """True when pybind11's docstring holds text besides the signatures."""
    lines = (function.__doc__ or "").splitlines()
    return any(line and not re.match(r"(\d+\. )?\w+\(", line) and line != "Overloaded function." for line in lines)


def test_the_engine_tables_are_the_facts_script_output(probe):
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "engine_facts.py")], env=module_env(),
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    block = re.search(r"<!-- engine-facts:begin -->\n(.*?)<!-- engine-facts:end -->", README, re.S)
    assert block is not None
    assert block.group(1) == run.stdout


def test_the_facts_script_says_what_it_needs_without_the_probe(tmp_path):
    # Only the module on the path, as after `pip install .`: the script names the probe and how to build it.
    module = pathlib.Path(ostrelfhe.__file__)
    (tmp_path / module.name).symlink_to(module)
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "engine_facts.py")], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 1 and run.stdout == ""
    assert "needs the test probe ostrel_conversion_probe" in run.stderr
    assert "-DOSTREL_BUILD_PYTHON=ON" in run.stderr and "libgtest-dev" in run.stderr


@pytest.mark.ring16
@pytest.mark.skipif(os.environ.get("OSTREL_HEAVY_TESTS") != "1", reason="makes three 4 GB keys; OSTREL_HEAVY_TESTS=1")
def test_the_stored_bootstrap_key_sizes_are_the_facts_script_output(probe):
    run = subprocess.run([sys.executable, str(ROOT / "scripts" / "engine_facts.py"), "--stored-bootstrap-keys"],
                         env=module_env(), capture_output=True, text=True, timeout=7200)
    assert run.returncode == 0, run.stdout + run.stderr
    block = re.search(r"<!-- stored-bootstrap-keys:begin -->\n(.*?)<!-- stored-bootstrap-keys:end -->", README, re.S)
    assert block is not None
    assert block.group(1) == run.stdout


def test_the_facts_match_real_engines(probe):
    for form, facts in ((dict(), probe.flags_facts()), (dict(slot_count=8), probe.flags_facts(slot_count=8)),
                        (dict(max_level=10), probe.max_level_facts(10)),
                        (dict(use_bootstrap=True), probe.flags_facts(use_bootstrap=True))):
        engine = ostrelfhe.Engine(**form)
        assert (engine.slot_count, engine.max_level) == (facts["slot_count"], facts["max_level"]), form


SNIPPETS = re.findall(r"```python\n(.*?)```", README, re.S)


def test_the_readme_has_its_snippets():
    assert len(SNIPPETS) == 4


@pytest.mark.parametrize("index", range(len(SNIPPETS)))
def test_readme_snippet_runs(index, tmp_path):
    script = tmp_path / f"snippet_{index}.py"
    script.write_text(SNIPPETS[index])
    run = subprocess.run([sys.executable, str(script)], env=module_env(), capture_output=True, text=True,
                         timeout=600, cwd=tmp_path)
    assert run.returncode == 0, SNIPPETS[index] + run.stdout + run.stderr


def test_every_method_but_the_file_and_byte_forms_has_a_docstring():
    methods = {name: member for name, member in vars(ostrelfhe.Engine).items()
               if callable(member) and not name.startswith("_")}
    undocumented = sorted(name for name, member in methods.items() if not has_docstring(member))
    assert undocumented == sorted(name for name in methods if FILE_AND_BYTE_METHODS.fullmatch(name))
    assert len(undocumented) == 76  # as the README says
    assert has_docstring(ostrelfhe.Engine.__init__)
    for form in ("Engine(mode=", "Engine(max_level,", "Engine(slot_count, max_level,",
                 "Engine(log_coeff_count, special_prime_count,"):
        assert form in ostrelfhe.Engine.__init__.__doc__
    for cls in (ostrelfhe.GLEngine, ostrelfhe.Stream):
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("_"):
                assert has_docstring(member), (cls.__name__, name)


# The README's stage-count ranges (size "medium"), checked at their edges: one below the lowest and one
# above the highest count of a range is refused before any key is made.
STAGE_RANGES = [(8, 1, 1), (16, 1, 2), (64, 2, 2), (128, 2, 3), (1024, 2, 4), (2048, 3, 4), (8192, 3, 5)]


@pytest.mark.parametrize("slots, lowest, highest", STAGE_RANGES)
def test_stage_counts_outside_the_readme_ranges_are_refused(slots, lowest, highest):
    engine = ostrelfhe.Engine(slot_count=slots, use_bootstrap=True)
    secret_key = engine.create_secret_key()
    for stage_count in (lowest - 1, highest + 1):
        with pytest.raises(RuntimeError, match="^Create Bootstrap Key: invalid stage count.$"):
            engine.create_bootstrap_key(secret_key, stage_count)
    extended = ostrelfhe.Engine(slot_count=slots, use_bootstrap_to_14_levels=True)  # always 3
    extended_key = extended.create_secret_key()
    for stage_count in (2, 4):
        with pytest.raises(RuntimeError, match="^Create Bootstrap Key: invalid stage count.$"):
            extended.create_bootstrap_key(extended_key, stage_count)


# What the polynomial methods really do with their inputs: the constant term first, the texts a sum
# leaves unused, and the refusal of a rescaled text.
@pytest.mark.parametrize("name, phrases", [
    ("weighted_sum", ["first weight is the constant term", "last ciphertext is unused", "Rescaled"]),
    ("evaluate_polynomial", ["constant term", "must not be rescaled"]),
    ("evaluate_chebyshev_polynomial", ["constant term", "must not be rescaled"]),
    ("make_power_basis", ["first weight is the constant term", "must not be rescaled"]),
])
def test_polynomial_docstrings_state_the_constant_term_and_rescaled_rules(name, phrases):
    doc = " ".join(getattr(ostrelfhe.Engine, name).__doc__.split())
    for phrase in phrases:
        assert phrase in doc, (name, phrase)
