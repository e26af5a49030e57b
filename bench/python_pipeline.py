"""Times the common CKKS pipeline and the GL engine's main members from Python next to the same engine
calls from C++.

CKKS: for each ring (log N 14 with one special prime, log N 16 with four) it times, on one "cpu"
engine with every slot in use: encrypt, multiply then relinearize, rescale, rotate by one slot with a
fixed rotation key, decrypt. It then runs ostrel_pipeline_bench (bench/pipeline_bench.cpp, built with
OSTREL_BUILD_BENCH=ON) on the same ring in the same run.

GL: on a "cpu" GLEngine of the default shape (256, 32, 32) it times encrypt, hadamard_multiply (two
ciphertexts, relinearized), roll (by one slot along axis 1, with the rotation key) and decrypt, and on
the shape (256, 16, 16) matrix_multiply (two ciphertexts, relinearized): the default shape's matrix
key takes 1.2 GB. It then runs ostrel_gl_pipeline_bench (bench/gl_pipeline_bench.cpp) on the same
shapes and members in the same run.

Both times are printed per operation, so the cost of the binding (argument conversion, wrapping, the
numpy result) shows as the difference. Each figure is the best of the repeats.

usage: PYTHONPATH=<build>/python python3 bench/python_pipeline.py [--cpp <build>/bench/ostrel_pipeline_bench]
       [--gl-cpp <build>/bench/ostrel_gl_pipeline_bench] [--repeats 9] [--log-n 14 16] [--schemes ckks gl]
"""
import argparse
import pathlib
import subprocess
import time

import numpy as np

import ostrelfhe

SPECIAL_PRIMES = {14: 1, 16: 4}
OPERATIONS = ["encrypt", "multiply_relinearize", "rescale", "rotate", "decrypt"]
# GL members by shape.
GL_MEMBERS = {(256, 32, 32): ["encrypt", "hadamard_multiply", "roll", "decrypt"], (256, 16, 16): ["matrix_multiply"]}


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


def gl_python_times(shape, members, repeats):
    e = ostrelfhe.GLEngine(shape)
    secret_key = e.create_secret_key()
    values = np.random.default_rng(16).uniform(-1.0, 1.0, e.shape)
    x = e.encrypt(values, secret_key)
    times = {}
    for name in members:  # a member's key is made outside its timing
        if name == "encrypt":
            times[name] = best_seconds(repeats, lambda: e.encrypt(values, secret_key))
        elif name == "decrypt":
            times[name] = best_seconds(repeats, lambda: e.decrypt(x, secret_key))
        elif name == "hadamard_multiply":
            hadamard_key = e.create_hadamard_multiplication_key(secret_key)
            times[name] = best_seconds(repeats, lambda: e.hadamard_multiply(x, x, hadamard_key))
        elif name == "roll":
            rotation_key = e.create_rotation_key(secret_key)
            times[name] = best_seconds(repeats, lambda: e.roll(x, rotation_key, 1, 1))
        elif name == "matrix_multiply":
            matrix_key = e.create_matrix_multiplication_key(secret_key)
            times[name] = best_seconds(repeats, lambda: e.matrix_multiply(x, x, matrix_key))
    return e.max_level, times


def cpp_times(command):
    output = subprocess.run([str(part) for part in command], check=True, capture_output=True, text=True).stdout
    return {name: float(seconds) for name, seconds in (line.split("\t") for line in output.splitlines())}


def print_rows(names, python, cpp):
    print(f"  {'operation':<22}{'python ms':>11}{'C++ ms':>11}{'binding ms':>12}{'ratio':>8}")
    for name in names:
        line = f"  {name:<22}{python[name] * 1e3:>11.3f}"
        if name in cpp:
            line += (f"{cpp[name] * 1e3:>11.3f}{(python[name] - cpp[name]) * 1e3:>12.3f}"
                     f"{python[name] / cpp[name]:>8.2f}")
        print(line)


def main():
    bench_dir = pathlib.Path(ostrelfhe.__file__).resolve().parent.parent / "bench"
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpp", type=pathlib.Path, default=bench_dir / "ostrel_pipeline_bench",
                        help="the C++ CKKS pipeline executable")
    parser.add_argument("--gl-cpp", type=pathlib.Path, default=bench_dir / "ostrel_gl_pipeline_bench",
                        help="the C++ GL pipeline executable")
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--log-n", type=int, nargs="+", default=[14, 16], choices=sorted(SPECIAL_PRIMES))
    parser.add_argument("--schemes", nargs="+", default=["ckks", "gl"], choices=["ckks", "gl"])
    arguments = parser.parse_args()

    for log_n in arguments.log_n if "ckks" in arguments.schemes else []:
        slots, max_level, error, python = python_times(log_n, arguments.repeats)
        cpp = (cpp_times([arguments.cpp, log_n, SPECIAL_PRIMES[log_n], arguments.repeats])
               if arguments.cpp.exists() else {})
        print(f"log N {log_n}: {slots} slots, max level {max_level}, {SPECIAL_PRIMES[log_n]} special prime(s); "
              f"product error 2^{np.log2(error):.1f}; best of {arguments.repeats}")
        print_rows(OPERATIONS, python, cpp)
    for shape, members in GL_MEMBERS.items() if "gl" in arguments.schemes else []:
        max_level, python = gl_python_times(shape, members, arguments.repeats)
        cpp = (cpp_times([arguments.gl_cpp, *shape, arguments.repeats, *members])
               if arguments.gl_cpp.exists() else {})
        print(f"GL {shape}: max level {max_level}; best of {arguments.repeats}")
        print_rows(members, python, cpp)
    for scheme, executable in (("ckks", arguments.cpp), ("gl", arguments.gl_cpp)):
        if scheme in arguments.schemes and not executable.exists():
            print(f"(no C++ times: {executable} not found; configure with -DOSTREL_BUILD_BENCH=ON)")


if __name__ == "__main__":
    main()
