"""The include graph runs one way, bytes in to files out.

Each folder of src/ may include headers from the folders listed for it (and
its own); the public header and the R package's glue sit on top. Also no
circle of includes between files, within a folder or across. Prints every
arrow that breaks a rule and exits 1 if there is one.

    check_layers.py SOURCE_DIR
"""
import os
import re
import sys

BELOW = {
    "platform": [],
    "random": ["data"],
    "data": [],
    "fit": ["data", "random"],
    "exact": ["data"],
    "permutation": ["data", "random", "fit", "exact", "platform"],
    "inference": ["data", "random", "exact"],
    "analysis": ["data", "random", "fit", "exact", "permutation", "inference", "platform"],
    "output": ["data", "random", "fit", "exact", "permutation", "inference", "analysis",
               "platform"],
    "library": ["data", "random", "fit", "exact", "permutation", "inference", "analysis",
                "output", "platform", "quen"],
    "programs/quen": ["data", "random", "fit", "exact", "permutation", "inference", "analysis",
                      "output", "platform"],
    "programs/quenx": ["data", "random", "fit", "exact", "permutation", "inference", "analysis",
                       "output", "platform"],
    # The public header stands alone; the R glue reaches the engine through it.
    "quen": [],
    "r": ["quen"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The layer of a file by its path relative to the source tree."""
    if path.startswith("include/quen/"):
        return "quen"
    if path.startswith("r/src/"):
        return "r"
    rel = path[len("src/"):]
    parts = rel.split("/")
    return "/".join(parts[:2]) if parts[0] == "programs" else parts[0]


def main(root):
    files = []
    for top in ("src", "include", "r/src"):
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            if "/core" in dirpath[len(root):]:  # the R package's copy of src/
                continue
            for name in names:
                if name.endswith((".h", ".cpp")) and name != "RcppExports.cpp":
                    files.append(os.path.relpath(os.path.join(dirpath, name), root))
    known = set(files)
    edges = {}
    problems = []
    for f in sorted(files):
        with open(os.path.join(root, f), encoding="utf-8") as text:
            includes = INCLUDE.findall(text.read())
        here = folder_of(f)
        edges[f] = []
        for inc in includes:
            target = None
            for candidate in ("src/" + inc, "include/" + inc, os.path.join(os.path.dirname(f), inc)):
                if candidate in known:
                    target = candidate
                    break
            if target is None:
                continue  # a system or generated header
            edges[f].append(target)
            there = folder_of(target)
            if there != here and there not in BELOW[here]:
                problems.append(f"{f} includes {inc}: {here} may not reach {there}")
    # Circles: a depth-first walk that meets a file still on its path.
    state = {}

    def walk(f, path):
        state[f] = 1
        path.append(f)
        for g in edges[f]:
            if state.get(g) == 1:
                circle = path[path.index(g):] + [g]
                problems.append("circle of includes: " + " -> ".join(circle))
            elif g not in state:
                walk(g, path)
        path.pop()
        state[f] = 2

    for f in sorted(files):
        if f not in state:
            walk(f, [])
    for p in problems:
        print(p)
    print(f"{len(files)} files, {sum(len(e) for e in edges.values())} includes, "
          f"{len(problems)} against the layers")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
