#!/usr/bin/env python3
"""Checks that the engines reach the row kernels only through an executor: no object of the engine
layers (the CKKS core and facade, the GL engine) may reference a function that the kernels library
defines, except the objects listed in ALLOWED with their reason. A kernel called from an engine body
runs at once on the calling thread, whatever the mode: in "parallel" mode before the staged steps it
depends on, in the GPU modes on device memory. Prints one line per offending reference (object, the
kernel, demangled) and exits 1 if there is any.

usage: check_executor_routes.py <kernels archive> <engine archive or object>...
"""
import pathlib
import subprocess
import sys

# Objects that may call kernels directly, by file name.
ALLOWED = {
    "ckks_context.cpp.o": "tables built once on the host when the engine is made",
    "compact_tables.cpp.o": "tables built once on the host when the engine is made",
    "morvo_context.cpp.o": "tables built once on the host when the engine is made",
    "ntt_modulus_4d.cpp.o": "tables built once on the host when the engine is made",
    "serial_backend_4d.cpp.o": "the GL engine's serial executor",
    "encode_4d.cpp.o": "the GL codec transforms the caller's host values before any row exists",
}


def nm(path, *flags):
    done = subprocess.run(["nm", "-A", "--format=posix", *flags, str(path)], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"check_executor_routes: nm failed on {path}: {done.stderr.strip()}")
    return done.stdout.splitlines()


def member(field):
    """'lib.a[obj.o]:' or 'obj.o:' -> 'obj.o'."""
    field = field.rstrip(":")
    if field.endswith("]") and "[" in field:
        field = field[field.rindex("[") + 1:-1]
    return pathlib.Path(field).name


def kernel_symbols(archive):
    symbols = set()
    for line in nm(archive, "--defined-only", "-g"):
        parts = line.split()
        if len(parts) >= 3 and parts[2] in ("T", "W"):
            symbols.add(parts[1])
    return symbols


def demangle(names):
    done = subprocess.run(["c++filt", *names], capture_output=True, text=True)
    return done.stdout.splitlines() if done.returncode == 0 else names


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    kernels = kernel_symbols(argv[1])
    if not kernels:
        print(f"check_executor_routes: no kernel found in {argv[1]}", file=sys.stderr)
        return 2
    problems = []
    objects = set()
    for path in argv[2:]:
        for line in nm(path, "-u"):
            parts = line.split()
            if len(parts) < 2:
                continue
            obj = member(parts[0])
            objects.add(obj)
            if parts[1] in kernels and obj not in ALLOWED:
                problems.append((obj, parts[1]))
    for (obj, _), shown in zip(problems, demangle([s for _, s in problems])):
        print(f"{obj}: calls the kernel {shown} outside an executor")
    if problems:
        print(f"check_executor_routes: {len(problems)} direct kernel call(s)", file=sys.stderr)
        return 1
    print(f"check_executor_routes: {len(objects)} objects, no kernel called outside an executor")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
