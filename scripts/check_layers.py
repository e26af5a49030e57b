#!/usr/bin/env python3
"""Checks that every file under src/ostrel includes only headers of its own layer and of the layers
below it. The layers come from the build: one line per layer, as CMake's ostrel_layer_rule records
them ("<target> dirs <dir>... deps <target>..."), dirs relative to src/ostrel. A file belongs to the
layer whose folder is the longest prefix of its own (data/serialization/x.h: data). Prints one line
per offending include (file:line, the include, both layers) and exits 1 if there is any.

usage: check_layers.py <layer rules file> <src root holding ostrel/>
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<(ostrel/[^>]+)>)')
SOURCES = {".h", ".hpp", ".cpp", ".cu", ".cuh"}


def read_rules(path):
    layers = {}  # target -> (dirs, deps)
    for line in pathlib.Path(path).read_text().splitlines():
        words = line.split()
        if not words:
            continue
        name, rest = words[0], words[1:]
        cut = rest.index("deps") if "deps" in rest else len(rest)
        dirs = [d for d in rest[1:cut]]  # rest[0] is "dirs"
        deps = rest[cut + 1:]
        old_dirs, old_deps = layers.get(name, ([], []))
        layers[name] = (old_dirs + dirs, old_deps + deps)
    return layers


def allowed_layers(layers):
    """Each layer with every layer it builds on, directly or through others (other targets ignored)."""
    closure = {}

    def below(name, seen):
        if name in closure:
            return closure[name]
        result = {name}
        for dep in layers[name][1]:
            if dep in layers and dep not in seen:
                result |= below(dep, seen | {dep})
        closure[name] = result
        return result

    for name in layers:
        below(name, {name})
    return closure


def layer_of(relative_dir, folders):
    """The layer owning a folder relative to src/ostrel: the longest listed folder that prefixes it."""
    parts = relative_dir.parts
    for n in range(len(parts), 0, -1):
        owner = folders.get("/".join(parts[:n]))
        if owner is not None:
            return owner
    return None


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    layers = read_rules(argv[1])
    src = pathlib.Path(argv[2]).resolve()
    top = src / "ostrel"
    folders = {d: name for name, (dirs, _) in layers.items() for d in dirs}
    allowed = allowed_layers(layers)

    problems = []
    checked = 0
    for path in sorted(top.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = path.relative_to(top)
        own = layer_of(rel.parent, folders)
        shown = path.relative_to(src.parent) if src.parent in path.parents else path
        if own is None:
            problems.append(f"{shown}: in no layer (add its folder to a layer in src/ostrel/CMakeLists.txt)")
            continue
        checked += 1
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = m.group(1) or m.group(2)
            # Resolved as the compiler does: beside the including file first, then from src/.
            target = (path.parent / name).resolve()
            if not target.is_file():
                target = (src / name).resolve()
            if not target.is_file() or top not in target.parents:
                continue  # generated or outside the library (build_hash.h, system-like headers)
            theirs = layer_of(target.parent.relative_to(top), folders)
            if theirs is not None and theirs not in allowed[own]:
                problems.append(f'{shown}:{number}: includes "{name}" of layer {theirs}, above {own}')
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} upward include(s) or unassigned file(s)", file=sys.stderr)
        return 1
    print(f"check_layers: {checked} files, every include at or below its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
