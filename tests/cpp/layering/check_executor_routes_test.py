#!/usr/bin/env python3
"""The executor-route check must catch a direct kernel call: with an object that calls a kernel added to
the engine archives it fails and names the object and the kernel; the archives alone pass.

usage: check_executor_routes_test.py <check_executor_routes.py> <kernels archive> <planted object> <engine archives>...
"""
import subprocess
import sys


def run(script, *args):
    done = subprocess.run([sys.executable, script, *args], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main(argv):
    script, kernels, planted, engines = argv[1], argv[2], argv[3], argv[4:]
    failures = []
    rc, out = run(script, kernels, *engines)
    if rc != 0:
        failures.append(f"the engine archives fail:\n{out}")
    rc, out = run(script, kernels, *engines, planted)
    want = "planted_bypass.cpp.o: calls the kernel ostrel::fhe::reduce_signed("
    if rc != 1 or want not in out:
        failures.append(f"a planted kernel call passes: expected exit 1 and '{want}', got {rc}:\n{out}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
