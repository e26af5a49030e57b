#!/usr/bin/env python3
"""Checks that every file under src/ostrel includes only headers of its own layer and of the layers
below it. The layers come from the build: one line per layer, as CMake's ostrel_layer_rule records
them ("<target> dirs <dir>... deps <target>..."), dirs relative to src/ostrel. A file belongs to the
layer whose folder is the longest prefix of its own (data/serialization/x.h: data).

Three rules inside the layers, which the folders' READMEs state, are checked over the includes a header
brings in after it (its own, theirs, and so on), at the include that crosses the boundary:
- the CKKS core is a chain of layer headers, each resting only on those below it, in the order the
  comment of ckks/core/ckks_engine_core.h gives: no chain header reaches one at or above its own;
- no file of the CKKS core or facade (ckks/) reaches a concrete executor's header (the serial backend,
  the job scheduler, the CUDA job queue): the core picks its executor through exec/mode_executor.h;
- no file above the device layer reaches the device runtime (cuda/emulated/, cuda/real/, the CUDA
  toolkit's runtime headers): it sees the runtime's calls through cuda/runtime_api.h only.

Prints one line per offending include (file:line, the include, the rule) and exits 1 if there is any.

usage: check_layers.py <layer rules file> <src root holding ostrel/>
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<(ostrel/[^>]+)>)')
SOURCES = {".h", ".hpp", ".cpp", ".cu", ".cuh"}

# The CKKS core's chain: its top header, whose comment lists the layers lowest first ("//   CKKSCoreX   x.h").
CHAIN_TOP = "ckks/core/ckks_engine_core.h"
CHAIN_ENTRY = re.compile(r"^//\s+CKKSCore\w+\s+(ckks_core_\w+\.h)\b")
# The concrete executors, and the folders whose files reach them only through exec/mode_executor.h.
CONCRETE_EXECUTORS = ("exec/serial_backend.h", "exec/job_scheduler.h", "exec/cuda_job_queue.h")
EXECUTOR_FREE = ("ckks",)
# The device layer and its runtimes; the toolkit's runtime headers count as the real runtime.
DEVICE_LAYER = "ostrel_cuda"
RUNTIME_DIRS = ("cuda/emulated", "cuda/real")
TOOLKIT_RUNTIME = re.compile(r"^\s*#\s*include\s*[<\"](cuda\.h|cuda_runtime\.h|cuda_runtime_api\.h)[>\"]")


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


class Includes:
    """The includes of the library's files, resolved as the compiler does: beside the including file first,
    then from src/. Only files of the library count; a toolkit runtime header counts as the file
    "<name>"."""

    def __init__(self, src, top):
        self.src, self.top = src, top
        self.direct = {}
        self.reached = {}

    def of(self, path):
        """(line number, name as written, resolved file or "<name>" or None) for each include of path."""
        if path not in self.direct:
            found = []
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                toolkit = TOOLKIT_RUNTIME.match(line)
                if toolkit:
                    found.append((number, toolkit.group(1), f"<{toolkit.group(1)}>"))
                    continue
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1) or m.group(2)
                target = (path.parent / name).resolve()
                if not target.is_file():
                    target = (self.src / name).resolve()
                inside = target.is_file() and self.top in target.parents
                found.append((number, name, target if inside else None))
            self.direct[path] = found
        return self.direct[path]

    def reach(self, path):
        """The file itself and every library file (and toolkit header) its includes bring in."""
        if isinstance(path, str):
            return {path}
        if path not in self.reached:
            seen, todo = {path}, [path]
            while todo:
                for _, _, target in self.of(todo.pop()):
                    if target is not None and target not in seen:
                        seen.add(target)
                        if not isinstance(target, str):
                            todo.append(target)
            self.reached[path] = seen
        return self.reached[path]

    def name(self, target):
        return target if isinstance(target, str) else target.relative_to(self.top).as_posix()


def chain_order(top):
    """The chain's headers lowest first, from the comment of its top header, the top header last; and what
    keeps it from being read."""
    path = top / CHAIN_TOP
    if not path.is_file():
        return [], [f"src/ostrel/{CHAIN_TOP}: missing, so the CKKS core's chain has no order"]
    names = [m.group(1) for m in map(CHAIN_ENTRY.match, path.read_text().splitlines()) if m]
    chain = [(path.parent / n).resolve() for n in names] + [path.resolve()]
    problems = [f"src/ostrel/{CHAIN_TOP}: lists {c.name}, which does not exist" for c in chain if not c.is_file()]
    if not names:
        problems.append(f"src/ostrel/{CHAIN_TOP}: its comment lists no layer of the chain")
    return chain, problems


def rule_problems(path, shown, own, top, includes, chain, folders):
    """The include lines of `path` that cross one of the three rules (see the module's docstring)."""
    rel = path.relative_to(top).as_posix()
    problems = []
    position = chain.index(path.resolve()) if path.resolve() in chain else None
    executor_free = any(rel.startswith(d + "/") for d in EXECUTOR_FREE)
    for number, name, target in includes.of(path):
        if target is None:
            continue
        reach = includes.reach(target)
        if position is not None:
            above = [c for c in chain[position:] if c in reach]
            if above:
                problems.append(f'{shown}:{number}: includes "{name}", reaching {above[-1].name}, not below '
                                f"{path.name} in the CKKS core's chain of layers ({CHAIN_TOP})")
        if executor_free and not (isinstance(target, pathlib.Path) and any(
                includes.name(target).startswith(d + "/") for d in EXECUTOR_FREE)):
            hit = sorted(n for n in map(includes.name, reach) if n in CONCRETE_EXECUTORS)
            if hit:
                problems.append(f'{shown}:{number}: includes "{name}", reaching the concrete executor {hit[0]} '
                                f"(the CKKS core picks its executor through exec/mode_executor.h)")
        if own != DEVICE_LAYER and (isinstance(target, str)
                                    or layer_of(target.parent.relative_to(top), folders) == DEVICE_LAYER):
            hit = sorted(n for n in map(includes.name, reach)
                         if n.startswith("<") or any(n.startswith(d + "/") for d in RUNTIME_DIRS))
            if hit:
                problems.append(f'{shown}:{number}: includes "{name}", reaching the device runtime {hit[0]} '
                                f"(above the device layer only cuda/runtime_api.h)")
    return problems


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    layers = read_rules(argv[1])
    src = pathlib.Path(argv[2]).resolve()
    top = src / "ostrel"
    folders = {d: name for name, (dirs, _) in layers.items() for d in dirs}
    allowed = allowed_layers(layers)
    includes = Includes(src, top)
    chain, problems = chain_order(top)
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
        for number, name, target in includes.of(path):
            if not isinstance(target, pathlib.Path):
                continue  # generated or outside the library (build_hash.h, system-like headers)
            theirs = layer_of(target.parent.relative_to(top), folders)
            if theirs is not None and theirs not in allowed[own]:
                problems.append(f'{shown}:{number}: includes "{name}" of layer {theirs}, above {own}')
        problems += rule_problems(path, shown, own, top, includes, chain, folders)
    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} upward or crossing include(s) or unassigned file(s)", file=sys.stderr)
        return 1
    print(f"check_layers: {checked} files, every include at or below its layer, the CKKS core's chain in order, "
          "no concrete executor in ckks/, no device runtime above the device layer")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
