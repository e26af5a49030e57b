#!/usr/bin/env python3
"""Checks that the engines reach the row kernels only through an executor: no object of the engine
layers (the CKKS core and facade, the GL engine) may reference a function that the kernels library
defines, except the objects listed in ALLOWED with their reason. A kernel called from an engine body
runs at once on the calling thread, whatever the mode: in "parallel" mode before the staged steps it
depends on, in the GPU modes on device memory. Prints one line per offending reference (object, the
kernel, demangled) and exits 1 if there is any.

With --sources (the folder holding ostrel/), the sources are read too, for what the objects do not
show: a kernel defined in its header (a formula, a word helper, a row loop template) is compiled into
its caller and leaves no undefined symbol. There,
- no file outside the executors and kernels (exec/, kernels/, cuda/) includes a kernel header
  (kernels/, cuda/kernels/), except the files of INCLUDE_ALLOWED and the headers of NOT_KERNELS;
- no file of the engine layers (ENGINE_DIRS) names a kernel that a kernel header defines inline,
  whatever header brought it in (the executors' headers bring the formulas), except the files of
  ALLOWED.
Each offence is one line (file:line and the kernel or header).

usage: check_executor_routes.py [--sources <folder holding ostrel/>] <kernels archive> <engine archive or object>...
"""
import pathlib
import re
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


# Folders of src/ostrel that hold the executors and the kernels: they include kernel headers freely.
EXECUTOR_DIRS = ("exec/", "kernels/", "cuda/")
# Folders of the engine layers, whose bodies must not name a kernel.
ENGINE_DIRS = ("ckks/core/", "ckks/engine/", "gl/")
# Headers of kernels/ that hold no kernel.
NOT_KERNELS = {
    "kernels/dcheck.h": "the precondition check of every layer",
    "kernels/simd_level.h": "the kernel tier setting, which the module reports",
}
# Files outside the executors that may include kernel headers, by path under src/ostrel.
INCLUDE_ALLOWED = {
    "ckks/core/ckks_context.cpp": ALLOWED["ckks_context.cpp.o"],
    "ckks/core/compact_tables.cpp": ALLOWED["compact_tables.cpp.o"],
    "gl/morvo_context.cpp": ALLOWED["morvo_context.cpp.o"],
    "gl/ntt_modulus_4d.cpp": ALLOWED["ntt_modulus_4d.cpp.o"],
    "gl/serial_backend_4d.cpp": ALLOWED["serial_backend_4d.cpp.o"],
    "gl/encode_4d.cpp": ALLOWED["encode_4d.cpp.o"],
    "gl/sampling_jobs_4d_cuda.cpp": "the GPU slots of the GL engine's sampling jobs",
    "params/ntt_modulus.cpp": "tables built once on the host when the parameters are made",
    "data/automorphism_key.cpp": "the maps of an automorphism key, built on the host when it is made or read",
}

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cu", ".cuh"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<(ostrel/[^>]+)>)', re.M)
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', re.S)
NOT_CALLS = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "static_assert"}
# A function definition in a header: a name, its parameters, and a body (qualifiers between).
DEFINITION = re.compile(r"\b([A-Za-z_]\w*)\s*\(([^;{}()]|\([^()]*\))*\)\s*(?:const\s*)?(?:noexcept\s*)?\{")
SCOPE = re.compile(r"\bnamespace\s*([\w:]*)\s*\{|\b(?:struct|class)\s+(\w+)[^;{()]*\{|[{}]")
MACRO = re.compile(r"^[ \t]*#[ \t]*define(?:[^\n]*\\\n)*[^\n]*", re.M)
ELEMENT_OP = re.compile(r"\bOSTREL_ELEMENT_OP\(\s*(\w+)")


def strip(text):
    """Comments and string literals blanked, line breaks kept."""
    return COMMENT.sub(lambda m: "\n" * m.group(0).count("\n") if not m.group(0).startswith('"') else '""', text)


def kernel_header(path):
    """'kernels/x.h' or 'cuda/kernels/x.h' when the path (under src/ostrel) is a kernel header."""
    return (path.startswith("kernels/") or path.startswith("cuda/kernels/")) and path not in NOT_KERNELS


def resolve(include, source, root):
    """The path under src/ostrel of an include of `source` (both relative to root), or None."""
    if include.startswith("ostrel/"):
        return include[len("ostrel/"):]
    candidate = (root / source).parent / include
    try:
        return candidate.resolve().relative_to(root.resolve()).as_posix()
    except ValueError:
        return None


def inline_kernels(root, headers):
    """The names a body would use to call each kernel defined in a kernel header: 'f' for a function
    of ostrel::fhe, 'ns::f' in a nested namespace, 'S::f' for a static member of a struct (the
    formulas' apply). Returns {name: header}."""
    names = {}
    for header in headers:
        text = strip((root / header).read_text())
        for m in ELEMENT_OP.finditer(text):
            if not text[text.rfind("\n", 0, m.start()) + 1:m.start()].lstrip().startswith("#define"):
                names.setdefault(f"{m.group(1)}::apply", header)
        # A macro's body defines nothing until it is used (the formulas' uses are counted above).
        text = MACRO.sub(lambda m: "\n" * m.group(0).count("\n"), text)
        definitions = sorted((m.start(1), m) for m in DEFINITION.finditer(text))
        scopes = [(m.start(), m) for m in SCOPE.finditer(text)]
        # The scopes open at each point, by brace: ("ns", name), ("type", name) or ("block", None).
        stack = []
        i = 0
        for at, d in definitions:
            while i < len(scopes) and scopes[i][0] < at:
                m = scopes[i][1]
                i += 1
                if m.group(0) == "}":
                    if stack:
                        stack.pop()
                elif m.group(0).startswith("namespace"):
                    name = m.group(1) or ""
                    for prefix in ("ostrel::fhe::", "ostrel::fhe", "ostrel", "fhe"):
                        if name.startswith(prefix):
                            name = name[len(prefix):]
                            break
                    stack.append(("ns", name))
                elif m.group(2) is not None:
                    stack.append(("type", m.group(2)))
                else:
                    stack.append(("block", None))
            name = d.group(1)
            if name in NOT_CALLS or any(kind == "block" for kind, _ in stack):
                continue
            if stack and stack[-1][0] == "type":
                # Members count when static: callable by the type's name, as the formulas are.
                prefix = text[max(text.rfind(c, 0, d.start()) for c in ";{}:") + 1:d.start()]
                if "static" not in prefix.split():
                    continue
            qualified = "::".join([n for _, n in stack if n] + [name])
            names.setdefault(qualified, header)
    return names


# Words before a name that make it a declaration of the body's own function, not a call.
CALL_WORDS = {"return", "co_return", "throw", "case", "else", "do", "new", "delete"}


def call_patterns(names):
    """One pattern for the kernels named without a scope ('f(' alone or as 'fhe::f(', not a member call
    'x.f(' nor another scope's 'X::f('), one for the scoped names ('ns::f', 'S::apply')."""
    plain = sorted((n for n in names if "::" not in n), key=len, reverse=True)
    scoped = sorted((n for n in names if "::" in n), key=len, reverse=True)
    unscoped = re.compile(r"(?:(?<![\w.:>])|\bfhe::)(" + "|".join(map(re.escape, plain)) +
                          r")\s*(?:<[^;(){}]*>)?\s*\(")
    scoped_names = (r"\s*::\s*".join(map(re.escape, n.split("::"))) for n in scoped)
    qualified = re.compile(r"(?<![\w:])(" + "|".join(scoped_names) + r")\b")
    return unscoped, qualified


def is_declaration(text, start):
    """Whether the name at `start` follows a type (its own function's declaration or definition)."""
    before = re.search(r"([\w]+)\s*$", text[max(0, start - 80):start])
    return before is not None and before.group(1) not in CALL_WORDS


def source_problems(root):
    """The offences of the two source rules, as printable lines."""
    root = pathlib.Path(root) / "ostrel"
    files = sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.suffix in SOURCE_SUFFIXES)
    headers = [f for f in files if kernel_header(f) and not f.endswith((".cu", ".cpp"))]
    problems = []
    for f in files:
        if f.startswith(EXECUTOR_DIRS) or f in INCLUDE_ALLOWED:
            continue
        text = (root / f).read_text()
        for m in INCLUDE.finditer(text):
            target = resolve(m.group(1) or m.group(2), f, root)
            if target and kernel_header(target):
                line = text.count("\n", 0, m.start()) + 1
                problems.append(f"src/ostrel/{f}:{line}: includes the kernel header {target} outside an executor")
    kernels = inline_kernels(root, headers)
    unscoped, qualified = call_patterns(kernels)
    for f in files:
        if not f.startswith(ENGINE_DIRS) or f"{pathlib.Path(f).name}.o" in ALLOWED:
            continue
        text = strip((root / f).read_text())
        found = [(m.start(), m.group(1)) for m in unscoped.finditer(text) if not is_declaration(text, m.start(1))]
        found += [(m.start(), re.sub(r"\s+", "", m.group(1))) for m in qualified.finditer(text)]
        for at, name in sorted(found):
            line = text.count("\n", 0, at) + 1
            problems.append(
                f"src/ostrel/{f}:{line}: calls the kernel {name} of {kernels[name]} outside an executor")
    return problems, len(kernels)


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
    sources = None
    if len(argv) > 2 and argv[1] == "--sources":
        sources, argv = argv[2], argv[:1] + argv[3:]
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
    count = len(problems)
    read = ""
    if sources is not None:
        found, inline_count = source_problems(sources)
        if inline_count == 0:
            print(f"check_executor_routes: no inline kernel found in {sources}", file=sys.stderr)
            return 2
        for line in found:
            print(line)
        count += len(found)
        read = f" and their sources ({inline_count} inline kernels)"
    if count:
        print(f"check_executor_routes: {count} direct kernel call(s) or include(s)", file=sys.stderr)
        return 1
    print(f"check_executor_routes: {len(objects)} objects{read}, no kernel called outside an executor")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
