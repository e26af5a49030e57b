#!/usr/bin/env python3
"""The executor-route check must catch a direct kernel call: with an object that calls a kernel added to
the engine archives it fails and names the object and the kernel; the archives alone pass. With the
sources read, it must also catch, on a copy of src/ostrel, an engine file that includes a kernel header
(by the full path or a relative one) and an engine body that calls a kernel defined inline in a header
that an executor header brought in, which leaves no symbol in the objects; member calls, comments and
strings of the same names pass.

usage: check_executor_routes_test.py <check_executor_routes.py> <src root> <kernels archive> <planted object> <engine archives>...
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile


def run(script, *args):
    done = subprocess.run([sys.executable, script, *args], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


# (file under ostrel/, line added after its includes, expected message; None: the line must pass)
SOURCE_CASES = [
    ("ckks/core/rescale.cpp", '#include "ostrel/kernels/montgomery.h"',
     "src/ostrel/ckks/core/rescale.cpp:{line}: includes the kernel header kernels/montgomery.h outside an executor"),
    ("ckks/engine/add.cpp", '#include "../../cuda/kernels/ntt_kernels.h"',
     "src/ostrel/ckks/engine/add.cpp:{line}: includes the kernel header cuda/kernels/ntt_kernels.h outside an executor"),
    ("data/polynomial.cpp", "#include <ostrel/kernels/element_ops.h>",
     "src/ostrel/data/polynomial.cpp:{line}: includes the kernel header kernels/element_ops.h outside an executor"),
    # The formulas reach the core through exec/limb_executor.h: no include of their own is needed.
    ("ckks/core/rescale.cpp", "int64_t planted(int64_t a, int64_t b) { return MontMultOp::apply(a, b, 0, {}); }",
     "src/ostrel/ckks/core/rescale.cpp:{line}: calls the kernel MontMultOp::apply of kernels/element_ops.h"),
    ("ckks/core/rescale.cpp", "int64_t planted(int64_t a) { return element :: sub_if_ge(a, 1); }",
     "src/ostrel/ckks/core/rescale.cpp:{line}: calls the kernel element::sub_if_ge of kernels/element_ops.h"),
    ("ckks/core/encoding.cpp",
     "void planted(const int64_t* a, int64_t* o) { element_row<MontAddOp>(a, a, o, LimbConstants{}, 8); }",
     "src/ostrel/ckks/core/encoding.cpp:{line}: calls the kernel element_row of kernels/element_ops.h"),
    ("gl/morvo_engine_core.cpp", "int64_t planted(int64_t a) { return fhe::mont_reduce(a, 3, 5); }",
     "src/ostrel/gl/morvo_engine_core.cpp:{line}: calls the kernel mont_reduce of "),
    # Not kernel calls: a member of the same name, a comment, a string, a name that only ends alike.
    ("ckks/core/rescale.cpp",
     'struct Planted { int mont_reduce(int x) { return x; } }; '
     'int planted(Planted p) { return p.mont_reduce(1) + Planted{}.mont_reduce(2); }  // mont_reduce(3)', None),
    ("ckks/core/rescale.cpp", 'const char* planted = "element_row<MontAddOp>(a)"; int my_mont_reduce(int);', None),
]


def main(argv):
    script, src, kernels, planted, engines = argv[1], pathlib.Path(argv[2]), argv[3], argv[4], argv[5:]
    failures = []
    rc, out = run(script, kernels, *engines)
    if rc != 0:
        failures.append(f"the engine archives fail:\n{out}")
    rc, out = run(script, kernels, *engines, planted)
    want = "planted_bypass.cpp.o: calls the kernel ostrel::fhe::reduce_signed("
    if rc != 1 or want not in out:
        failures.append(f"a planted kernel call passes: expected exit 1 and '{want}', got {rc}:\n{out}")

    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "src"
        shutil.copytree(src / "ostrel", copy / "ostrel")
        rc, out = run(script, "--sources", str(copy), kernels, *engines)
        if rc != 0:
            failures.append(f"the unchanged sources fail:\n{out}")
        for name, added, want in SOURCE_CASES:
            path = copy / "ostrel" / name
            original = path.read_text()
            lines = original.splitlines(keepends=True)
            # After the last include, inside the library's namespace where the file opens one.
            at = max(i for i, l in enumerate(lines) if l.startswith("#include")) + 1
            opens = [i for i, l in enumerate(lines) if l.startswith("namespace ostrel::fhe {")]
            if opens and not added.startswith("#"):
                at = opens[0] + 1
            path.write_text("".join(lines[:at] + [added + "\n"] + lines[at:]))
            rc, out = run(script, "--sources", str(copy), kernels, *engines)
            path.write_text(original)
            if want is None:
                if rc != 0:
                    failures.append(f"{name}: '{added}' is no kernel call, yet refused:\n{out}")
                continue
            want = want.format(line=at + 1)
            if rc != 1 or want not in out:
                failures.append(f"{name}: '{added}' passes: expected exit 1 and '{want}', got {rc}:\n{out}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
