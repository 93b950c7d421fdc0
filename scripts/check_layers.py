#!/usr/bin/env python3
"""Checks that the code's includes follow its layers.

Every file of kvlib/ and src/ belongs to a unit (a kvlib/ folder, the webmail backend, the
daemon's configuration, the daemon); a unit may include the headers of the units its row in
LAYERS names, and its own. Headers are included by their bare names, so every header name must
be unique. No two modules (a header with its source files) may include each other, directly or
through others. Prints each fault and exits 1 when there is one.

Usage: check_layers.py [ROOT]   (ROOT: the project's folder; by default this script's parent)
"""
import pathlib
import re
import sys

# unit -> the units it may use. Keep in step with the DEPS of kvlib/*/CMakeLists.txt, the
# libraries of src/, and doc/architecture.md.
LAYERS = {
    "base": [],
    "net": ["base"],
    "html": ["base"],
    "http": ["base", "net", "html"],
    "mime": [],
    "store": ["base"],
    "pop3": ["base", "net"],
    "imap": ["base", "net", "mime", "store"],
    "config": ["base", "html"],
    "zarneo": ["base", "net", "html", "http", "pop3", "config"],
    "account": ["base", "net", "html", "http", "mime", "store", "pop3", "imap", "config",
                "zarneo"],
    "route": ["base", "net", "pop3", "zarneo"],
    "daemon": ["base", "net", "html", "http", "mime", "store", "pop3", "imap", "config",
               "zarneo", "account", "route"],
}

# Files directly in src/ that are the daemon's configuration rather than the daemon.
CONFIG_FILES = {"stringdb", "useragent"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(root, path):
    rel = path.relative_to(root).parts
    if rel[0] == "kvlib" and len(rel) == 3:
        return rel[1]
    if rel[0] == "src" and len(rel) == 2:
        return "config" if path.stem in CONFIG_FILES else "daemon"
    if rel[0] == "src" and len(rel) == 3:
        return rel[1]
    return None


def sources(root):
    for top in ("kvlib", "src"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix in (".h", ".cpp"):
                yield path


def module_of(path):
    """The module a file belongs to: a source file joins the header of its name."""
    return path.with_suffix("")


def find_rings(edges):
    """The strongly connected components of more than one module (Tarjan)."""
    index, low, stack, on_stack, rings = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in edges.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            ring = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                ring.append(w)
                if w == v:
                    break
            if len(ring) > 1:
                rings.append(sorted(ring))

    sys.setrecursionlimit(10000)
    for v in list(edges):
        if v not in index:
            visit(v)
    return rings


def check(root):
    faults = []
    headers = {}
    files = list(sources(root))
    for path in files:
        if path.suffix == ".h":
            if path.name in headers:
                faults.append(f"{path.relative_to(root)}: header name also used by "
                              f"{headers[path.name].relative_to(root)}")
            headers[path.name] = path
    edges = {}
    for path in files:
        unit = unit_of(root, path)
        rel = path.relative_to(root)
        if unit not in LAYERS:
            faults.append(f"{rel}: not in a folder of a known layer")
            continue
        text = path.read_text(errors="replace")
        for line_no, name in ((text.count("\n", 0, m.start()) + 1, m.group(1))
                              for m in INCLUDE.finditer(text)):
            target = headers.get(pathlib.PurePath(name).name)
            if target is None:
                faults.append(f"{rel}:{line_no}: includes \"{name}\", which is no header of "
                              "kvlib/ or src/")
                continue
            if "/" in name:
                faults.append(f"{rel}:{line_no}: includes \"{name}\" with a folder: use the "
                              "bare name")
            target_unit = unit_of(root, target)
            if target_unit != unit and target_unit not in LAYERS[unit]:
                faults.append(f"{rel}:{line_no}: includes {target.relative_to(root)}: "
                              f"{unit} may not use {target_unit}")
            if module_of(target) != module_of(path):
                edges.setdefault(module_of(path), set()).add(module_of(target))
    for ring in find_rings(edges):
        names = ", ".join(str(m.relative_to(root)) for m in ring)
        faults.append(f"modules that include each other: {names}")
    return faults


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent).resolve()
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} fault(s)")
        return 1
    print("check_layers: the includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
