#!/usr/bin/env python3
"""The include check must catch an upward include: on a copy of src/ostrel with one bad include
added (by the full path, and by a relative path), it fails and names the file, the line and the
include; the unchanged copy passes.

usage: check_layers_test.py <check_layers.py> <layer rules file> <src root>
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile


def run(script, rules, src):
    done = subprocess.run([sys.executable, script, rules, str(src)], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main(argv):
    script, rules, src = argv[1], argv[2], pathlib.Path(argv[3])
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        copy = pathlib.Path(tmp) / "src"
        shutil.copytree(src / "ostrel", copy / "ostrel")
        rc, out = run(script, rules, copy)
        if rc != 0:
            failures.append(f"the unchanged tree fails:\n{out}")

        cases = [
            # (file, include added after its first line, expected layers in the message)
            ("ostrel/kernels/ntt.h", '#include "ostrel/ckks/core/ckks_engine_core.h"', "ostrel_ckks_core, above ostrel_kernels"),
            ("ostrel/data/polynomial.cpp", '#include "../exec/serial_backend.h"', "ostrel_exec, above ostrel_data"),
            ("ostrel/gl/probe.h", '#include "ostrel/ckks/engine/ckks_engine.h"', "ostrel_ckks_engine, above ostrel_gl"),
            ("ostrel/params/ntt_primes.h", "#include <ostrel/data/data.h>", "ostrel_data, above ostrel_params"),
        ]
        for name, include, layers in cases:
            path = copy / name
            path.parent.mkdir(parents=True, exist_ok=True)
            original = path.read_text() if path.exists() else "#pragma once\n"
            lines = original.splitlines(keepends=True)
            path.write_text("".join(lines[:1] + [include + "\n"] + lines[1:]))
            rc, out = run(script, rules, copy)
            header = include.split()[1].strip('"<>')
            want = f'src/{name}:2: includes "{header}" of layer {layers}'
            if rc != 1 or want not in out:
                failures.append(f"{name}: expected exit 1 and '{want}', got {rc}:\n{out}")
            if path.exists() and original != "#pragma once\n":
                path.write_text(original)
            else:
                path.unlink()

        # A file in a folder that no layer claims is refused rather than left unchecked.
        stray = copy / "ostrel" / "stray" / "helper.h"
        stray.parent.mkdir()
        stray.write_text("#pragma once\n")
        rc, out = run(script, rules, copy)
        if rc != 1 or "src/ostrel/stray/helper.h: in no layer" not in out:
            failures.append(f"an unassigned folder passes: {rc}:\n{out}")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
