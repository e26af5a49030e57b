"""Prints the README's tables of engine parameters and object sizes, from the parameters themselves and
from real objects, so the README cannot drift from the code (tests/python/test_docs.py compares them).

Run with the build's Python folder on the path (the module and its test probe):
    PYTHONPATH=build/python python scripts/engine_facts.py [--stored-bootstrap-keys]
The parameters come from the test probe (`ostrel_conversion_probe`), which derives each constructor form's
parameter set without building an engine: the module itself reports no preset, ring or moduli. The probe is
built beside the module with the C++ tests (so GoogleTest, Debian's libgtest-dev, must be installed), in an
activated Python environment that has pybind11 3 and numpy (README, "Building by hand"):
    bash scripts/build.sh -DOSTREL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(which python)"
Sizes are `serialized_nbytes` of objects made here, except the log N 16 rotation key (3.4 GB), whose size
follows from a formula that is checked on three smaller real rotation keys first. Takes a few seconds and
about 1.5 GB of memory.
--stored-bootstrap-keys prints instead the sizes of the three stored bootstrap keys at 8 slots, made
one at a time (about 4 GB each; hold /tmp/ostrel_ring16.lock on a shared machine). It needs only the
module, so it also runs against an installed one.
"""
import math
import sys
import time

import numpy as np

import ostrelfhe

NO_PROBE = """engine_facts.py: the parameter table needs the test probe ostrel_conversion_probe (not on the path).
The module reports no preset, ring or moduli, so an installed module alone cannot print it. Build the module
and the probe (the C++ tests too: GoogleTest, Debian's libgtest-dev, must be installed) and run from the build,
in an activated Python environment that has pybind11 3 and numpy (README, "Building by hand"):
    bash scripts/build.sh -DOSTREL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$(which python)"
    PYTHONPATH=build/python python scripts/engine_facts.py"""

# The library's 128-bit security table: the largest log2(QP) per log N, which the flat presets are
# built within and the compact-preset warning quotes (src/ostrel/params/bit_budget.h).
LIBRARY_BOUND = {13: 214, 14: 430, 15: 868, 16: 1747, 17: 3523}


def forms():
    """Each constructor form of the table with the parameters it picks, from the test probe."""
    try:
        import ostrel_conversion_probe as probe
    except ImportError:
        sys.exit(NO_PROBE)
    return [
        ("Engine()", probe.flags_facts()),
        ("Engine(slot_count=8)", probe.flags_facts(slot_count=8)),
        ("Engine(compact=True)", probe.flags_facts(compact=True)),
        ("Engine(max_level=2)", probe.max_level_facts(2)),
        ("Engine(max_level=7)", probe.max_level_facts(7)),
        ("Engine(max_level=10)", probe.max_level_facts(10)),
        ("Engine(max_level=17)", probe.max_level_facts(17)),
        ("Engine(max_level=36)", probe.max_level_facts(36)),
        ("Engine(max_level=77)", probe.max_level_facts(77)),
        ("Engine(max_level=2, compact=True)", probe.max_level_facts(2, compact=True)),
        ("Engine(max_level=17, compact=True)", probe.max_level_facts(17, compact=True)),
        ("Engine(max_level=36, compact=True)", probe.max_level_facts(36, compact=True)),
        ("Engine(slot_count=8, max_level=10)", probe.max_level_facts(10, slot_count=8)),
        ("Engine(log_coeff_count=16, special_prime_count=4)", probe.log_sizes_facts(16, 4)),
        ("Engine(use_multiparty=True)", probe.flags_facts(use_multiparty=True)),
        ("Engine(max_level=12, use_multiparty=True)", probe.max_level_facts(12, use_multiparty=True)),
        ("Engine(use_bootstrap=True)", probe.flags_facts(use_bootstrap=True)),
        ("Engine(use_bootstrap=True, compact=True)", probe.flags_facts(use_bootstrap=True, compact=True)),
        ("Engine(use_bootstrap_to_14_levels=True)", probe.flags_facts(use_bootstrap_to_14_levels=True)),
        ("Engine(use_bootstrap_to_14_levels=True, compact=True)",
         probe.flags_facts(use_bootstrap_to_14_levels=True, compact=True)),
        ("Engine(use_bootstrap_to_17_levels=True)", probe.flags_facts(use_bootstrap_to_17_levels=True)),
        ("Engine(use_bootstrap_to_17_levels=True, compact=True)",
         probe.flags_facts(use_bootstrap_to_17_levels=True, compact=True)),
    ]


def security(log_n, log_qp):
    side = "within" if log_qp <= LIBRARY_BOUND[log_n] else "above"
    return f"{side} {LIBRARY_BOUND[log_n]}"


def uses(facts):
    if facts["preset"] in (7, 23):
        return "bootstrap, lossy and sign bootstrap"
    if facts["bootstrap"]:
        return "bootstrap"
    return "multiparty" if facts["multiparty"] else ""


def engine_table():
    lines = ["| constructor | preset | log N | slots | max level | scale bits | special primes | log QP of keys | "
             "log QP of the key level | 128-bit table (log QP of keys) | supports |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for form, facts in forms():
        log_qp = math.ceil(facts["key_log_qp"] - 1e-6)
        level_log_qp = math.ceil(facts["level_log_qp"] - 1e-6)
        lines.append(f"| `{form}` | {facts['preset']} | {facts['log_coeff_count']} | {facts['slot_count']} | "
                     f"{facts['max_level']} | {facts['scale_bit_length']} | {facts['special_prime_count']} | "
                     f"{log_qp} | {level_log_qp} | {security(facts['log_coeff_count'], log_qp)} | {uses(facts)} |")
    return lines


def megabytes(nbytes):
    return f"{nbytes / 1e6:,.1f} MB" if nbytes < 1e9 else f"{nbytes / 1e9:,.2f} GB"


def key_sizes(engine, with_rotation_key, engine_is_multiparty=False):
    secret_key = engine.create_secret_key()
    public_key = engine.create_public_key(secret_key)
    zeros = np.zeros(engine.slot_count)
    sizes = {
        "ciphertext (fresh, top level)": engine.encrypt(zeros, public_key).serialized_nbytes,
        "plaintext": engine.encode(zeros).serialized_nbytes,
    }
    if not engine_is_multiparty:  # multiparty engines have no light plaintexts
        sizes["light plaintext"] = engine.encode_to_light_plaintext(zeros).serialized_nbytes
    sizes.update({
        "secret key": secret_key.serialized_nbytes,
        "public key": public_key.serialized_nbytes,
        "relinearization key": engine.create_relinearization_key(secret_key).serialized_nbytes,
        "conjugation key": engine.create_conjugation_key(secret_key).serialized_nbytes,
        "fixed rotation key": engine.create_fixed_rotation_key(secret_key, 1).serialized_nbytes,
    })
    if with_rotation_key:
        sizes["rotation key"] = engine.create_rotation_key(secret_key).serialized_nbytes
    return secret_key, sizes


def rotation_key_nbytes(log_n, fixed_key_nbytes):
    """A rotation key holds log N - 1 fixed rotation keys in one container."""
    count = log_n - 1
    return count * fixed_key_nbytes - 14 * (count - 1)


def multiparty_sizes(engine):
    """Sizes on a multiparty engine: "public key" is the joint public key of one party's part B."""
    secret_key = engine.create_secret_key()
    public_key_a = engine.create_public_key_a()
    public_key_b = engine.create_public_key_b(secret_key, public_key_a)
    public_key = engine.create_multiparty_public_key([public_key_b], public_key_a)
    ciphertext = engine.encrypt(np.zeros(engine.slot_count), public_key)
    _, sizes = key_sizes(engine, False, engine_is_multiparty=True)
    individual = engine.create_individual_relinearization_key(secret_key, public_key)
    sizes.update({
        "public key": public_key.serialized_nbytes,
        "public key A, public key B": public_key_a.serialized_nbytes,
        "individual relinearization key": individual.serialized_nbytes,
        "decrypted share": engine.individual_decrypt(ciphertext, secret_key).serialized_nbytes,
    })
    assert public_key_b.serialized_nbytes == public_key_a.serialized_nbytes
    # The joint key that the individual keys combine into has the size of the single-party key.
    joint = engine.create_multiparty_relinearization_key([individual])
    assert joint.serialized_nbytes == sizes["relinearization key"]
    return sizes


def size_table():
    default = ostrelfhe.Engine()
    _, default_sizes = key_sizes(default, True)
    # The formula for rotation keys, checked on real ones at log N 13, 14 and 15.
    for engine, log_n in ((ostrelfhe.Engine(max_level=2), 13), (default, 14),
                          (ostrelfhe.Engine(log_coeff_count=15, special_prime_count=2), 15)):
        secret_key = engine.create_secret_key()
        fixed = engine.create_fixed_rotation_key(secret_key, 1).serialized_nbytes
        real = engine.create_rotation_key(secret_key).serialized_nbytes
        assert real == rotation_key_nbytes(log_n, fixed), (log_n, real, fixed)
        del engine, secret_key

    small = ostrelfhe.Engine(slot_count=8)
    small_key = small.create_secret_key()
    matrix = np.zeros((8, 8))
    default_sizes["plain matrix (slot_count=8: 8 x 8)"] = small.encode_to_plain_matrix(matrix).serialized_nbytes
    default_sizes["light plain matrix (slot_count=8)"] = small.encode_to_light_plain_matrix(matrix).serialized_nbytes
    default_sizes["matrix multiplication key (slot_count=8)"] = (
        small.create_matrix_multiplication_key(small_key).serialized_nbytes)
    del small, small_key

    multiparty = ostrelfhe.Engine(use_multiparty=True)
    multiparty_column = multiparty_sizes(multiparty)
    multiparty_column["rotation key"] = rotation_key_nbytes(15, multiparty_column["fixed rotation key"])
    del multiparty

    bootstrap = ostrelfhe.Engine(use_bootstrap=True)
    secret_key, bootstrap_column = key_sizes(bootstrap, False)
    bootstrap_column["rotation key"] = rotation_key_nbytes(16, bootstrap_column["fixed rotation key"])
    bootstrap_column["small bootstrap key"] = bootstrap.create_small_bootstrap_key(secret_key).serialized_nbytes
    del bootstrap, secret_key

    columns = [default_sizes, multiparty_column, bootstrap_column]
    rows = list(dict.fromkeys(name for column in columns for name in column))
    lines = ["| object | `Engine()` (log N 14) | `Engine(use_multiparty=True)` (log N 15) | "
             "`Engine(use_bootstrap=True)` (log N 16) |", "|---|---|---|---|"]
    for name in rows:
        cells = [megabytes(column[name]) if name in column else "" for column in columns]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


def stored_bootstrap_key_table():
    engine = ostrelfhe.Engine(slot_count=8, use_bootstrap=True)
    secret_key = engine.create_secret_key()
    lines = ["| stored key, `Engine(slot_count=8, use_bootstrap=True)` | size |", "|---|---|"]
    for method in ("create_bootstrap_key", "create_lossy_bootstrap_key", "create_merge_bootstrap_key"):
        start = time.monotonic()
        key = getattr(engine, method)(secret_key, stage_count=1)  # the only stage count at 8 slots
        print(f"{method}: {time.monotonic() - start:.0f} s", file=sys.stderr)
        lines.append(f"| `{method}(secret_key, stage_count=1)` | {megabytes(key.serialized_nbytes)} |")
        del key  # one at a time
    return lines


def main():
    if sys.argv[1:] == ["--stored-bootstrap-keys"]:
        print("\n".join(stored_bootstrap_key_table()))
        return
    print("\n".join(engine_table()))
    print()
    print("\n".join(size_table()))


if __name__ == "__main__":
    main()
