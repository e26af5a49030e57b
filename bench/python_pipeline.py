"""Times the common CKKS pipeline from Python next to the same engine calls from C++.

For each ring (log N 14 with one special prime, log N 16 with four) it times, on one "cpu" engine
with every slot in use: encrypt, multiply then relinearize, rescale, rotate by one slot with a fixed
rotation key, decrypt. It then runs ostrel_pipeline_bench (bench/pipeline_bench.cpp, built with
OSTREL_BUILD_BENCH=ON) on the same ring in the same run and prints both times per operation, so
the cost of the binding (argument conversion, wrapping, the numpy result) shows as the difference.
Each figure is the best of the repeats.

usage: PYTHONPATH=<build>/python python3 bench/python_pipeline.py [--cpp <build>/bench/ostrel_pipeline_bench]
       [--repeats 9] [--log-n 14 16]
"""
import argparse
import pathlib
import subprocess
import time

import numpy as np

import ostrelfhe

SPECIAL_PRIMES = {14: 1, 16: 4}
OPERATIONS = ["encrypt", "multiply_relinearize", "rescale", "rotate", "decrypt"]


def best_seconds(repeats, make):
    """The shortest of `repeats` calls, the figure least disturbed by other load on the machine;
    each result is dropped outside the timed span."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = make()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def python_times(log_n, repeats):
    e = ostrelfhe.Engine(log_coeff_count=log_n, special_prime_count=SPECIAL_PRIMES[log_n])
    secret_key = e.create_secret_key()
    public_key = e.create_public_key(secret_key)
    relinearization_key = e.create_relinearization_key(secret_key)
    rotation_key = e.create_fixed_rotation_key(secret_key, 1)
    values = np.random.default_rng(16).uniform(-1.0, 1.0, e.slot_count)

    x = e.encrypt(values, public_key)
    product = e.multiply(x, x, relinearization_key)
    rescaled = e.rescale(product)
    error = np.max(np.abs(e.decrypt(rescaled, secret_key) - values * values))
    times = {
        "encrypt": best_seconds(repeats, lambda: e.encrypt(values, public_key)),
        "multiply_relinearize": best_seconds(repeats, lambda: e.multiply(x, x, relinearization_key)),
        "rescale": best_seconds(repeats, lambda: e.rescale(product)),
        "rotate": best_seconds(repeats, lambda: e.rotate(x, rotation_key)),
        "decrypt": best_seconds(repeats, lambda: e.decrypt(rescaled, secret_key)),
    }
    return e.slot_count, e.max_level, error, times


def cpp_times(executable, log_n, repeats):
    output = subprocess.run([str(executable), str(log_n), str(SPECIAL_PRIMES[log_n]), str(repeats)], check=True,
                            capture_output=True, text=True).stdout
    return {name: float(seconds) for name, seconds in (line.split("\t") for line in output.splitlines())}


def main():
    default_cpp = pathlib.Path(ostrelfhe.__file__).resolve().parent.parent / "bench" / "ostrel_pipeline_bench"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpp", type=pathlib.Path, default=default_cpp, help="the C++ pipeline executable")
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--log-n", type=int, nargs="+", default=[14, 16], choices=sorted(SPECIAL_PRIMES))
    arguments = parser.parse_args()

    for log_n in arguments.log_n:
        slots, max_level, error, python = python_times(log_n, arguments.repeats)
        cpp = cpp_times(arguments.cpp, log_n, arguments.repeats) if arguments.cpp.exists() else {}
        print(f"log N {log_n}: {slots} slots, max level {max_level}, {SPECIAL_PRIMES[log_n]} special prime(s); "
              f"product error 2^{np.log2(error):.1f}; best of {arguments.repeats}")
        print(f"  {'operation':<22}{'python ms':>11}{'C++ ms':>11}{'binding ms':>12}{'ratio':>8}")
        for name in OPERATIONS:
            line = f"  {name:<22}{python[name] * 1e3:>11.3f}"
            if name in cpp:
                line += (f"{cpp[name] * 1e3:>11.3f}{(python[name] - cpp[name]) * 1e3:>12.3f}"
                         f"{python[name] / cpp[name]:>8.2f}")
            print(line)
    if not arguments.cpp.exists():
        print(f"(no C++ times: {arguments.cpp} not found; configure with -DOSTREL_BUILD_BENCH=ON)")


if __name__ == "__main__":
    main()
