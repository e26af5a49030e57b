#!/usr/bin/env python3
"""The include check must catch an upward include, and an include against each rule the folders' READMEs
state: on a copy of src/ostrel with one bad include added (by the full path, and by a relative path;
directly, and through a header that brings the forbidden one in), it fails and names the file, the line,
the include and the rule; the unchanged copy passes.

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

        upward = [
            # (file, include added after its first line, expected layers in the message)
            ("ostrel/kernels/ntt.h", '#include "ostrel/ckks/core/ckks_engine_core.h"', "ostrel_ckks_core, above ostrel_kernels"),
            ("ostrel/data/polynomial.cpp", '#include "../exec/serial_backend.h"', "ostrel_exec, above ostrel_data"),
            ("ostrel/gl/probe.h", '#include "ostrel/ckks/engine/ckks_engine.h"', "ostrel_ckks_engine, above ostrel_gl"),
            ("ostrel/params/ntt_primes.h", "#include <ostrel/data/data.h>", "ostrel_data, above ostrel_params"),
        ]
        cases = [(name, include, f'src/{name}:2: includes "{include.split()[1][1:-1]}" of layer {layers}')
                 for name, include, layers in upward]
        chain = "not below {} in the CKKS core's chain of layers"
        executor = "reaching the concrete executor {} (the CKKS core picks its executor through exec/mode_executor.h)"
        runtime = "reaching the device runtime {} (above the device layer only cuda/runtime_api.h)"
        cases += [
            # (file, include added after its first line, expected text)
            # The CKKS core's chain: a layer header reaching one at or above its own, directly or through a
            # helper header that the layer below includes.
            ("ostrel/ckks/core/ckks_core_factories.h", '#include "ostrel/ckks/core/ckks_core_texts.h"',
             'src/ostrel/ckks/core/ckks_core_factories.h:2: includes "ostrel/ckks/core/ckks_core_texts.h", '
             "reaching ckks_core_texts.h, " + chain.format("ckks_core_factories.h")),
            ("ostrel/ckks/core/ckks_core_codec.h", '#include "ckks_core_codec.h"',
             'src/ostrel/ckks/core/ckks_core_codec.h:2: includes "ckks_core_codec.h", reaching ckks_core_codec.h, '
             + chain.format("ckks_core_codec.h")),
            ("ostrel/ckks/core/row_tables.h", '#include "ostrel/ckks/core/text_factory.h"',
             'src/ostrel/ckks/core/ckks_core_execution.h:13: includes "ostrel/ckks/core/row_tables.h", '
             "reaching ckks_engine_core.h, " + chain.format("ckks_core_execution.h")),
            # A concrete executor in the CKKS core or facade, directly or through a header of a lower layer.
            ("ostrel/ckks/core/encoding.cpp", '#include "ostrel/exec/job_scheduler.h"',
             'src/ostrel/ckks/core/encoding.cpp:2: includes "ostrel/exec/job_scheduler.h", '
             + executor.format("exec/job_scheduler.h")),
            ("ostrel/ckks/engine/operation_frame.h", '#include "ostrel/exec/cuda_job_queue.h"',
             'src/ostrel/ckks/engine/operation_frame.h:2: includes "ostrel/exec/cuda_job_queue.h", '
             + executor.format("exec/cuda_job_queue.h")),
            ("ostrel/exec/table_source.h", '#include "serial_backend.h"',
             'includes "ostrel/exec/table_source.h", ' + executor.format("exec/serial_backend.h")),
            # The device runtime above the device layer: its headers, a device-layer header that brings
            # them in, the toolkit's runtime header.
            ("ostrel/exec/limb_executor.h", '#include "ostrel/cuda/emulated/runtime.h"',
             'src/ostrel/exec/limb_executor.h:2: includes "ostrel/cuda/emulated/runtime.h", '
             + runtime.format("cuda/emulated/runtime.h")),
            ("ostrel/data/polynomial.cpp", '#include "ostrel/cuda/launch_geometry.h"',
             'src/ostrel/data/polynomial.cpp:2: includes "ostrel/cuda/launch_geometry.h", '
             + runtime.format("cuda/emulated/kernel_launch.h")),
            ("ostrel/gl/morvo_engine.cpp", "#include <cuda_runtime.h>",
             'src/ostrel/gl/morvo_engine.cpp:2: includes "cuda_runtime.h", ' + runtime.format("<cuda_runtime.h>")),
            ("ostrel/python/module.cpp", '#include "../cuda/real/runtime.cpp"',
             'src/ostrel/python/module.cpp:2: includes "../cuda/real/runtime.cpp", '
             + runtime.format("<cuda_runtime.h>")),
        ]
        for name, include, want in cases:
            path = copy / name
            path.parent.mkdir(parents=True, exist_ok=True)
            original = path.read_text() if path.exists() else "#pragma once\n"
            lines = original.splitlines(keepends=True)
            path.write_text("".join(lines[:1] + [include + "\n"] + lines[1:]))
            rc, out = run(script, rules, copy)
            if rc != 1 or want not in out:
                failures.append(f"{name}: expected exit 1 and '{want}', got {rc}:\n{out}")
            if path.exists() and original != "#pragma once\n":
                path.write_text(original)
            else:
                path.unlink()

        # The chain's order is read from its top header: a top header that lists no layers fails.
        top = copy / "ostrel" / "ckks" / "core" / "ckks_engine_core.h"
        original = top.read_text()
        top.write_text(original.replace("//   CKKSCore", "//   Core"))
        rc, out = run(script, rules, copy)
        if rc != 1 or "its comment lists no layer of the chain" not in out:
            failures.append(f"a chain without its order passes: {rc}:\n{out}")
        top.write_text(original)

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
