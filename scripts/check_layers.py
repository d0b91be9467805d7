#!/usr/bin/env python3
"""Fails when a module includes a module above it, or when the UI's modules import in a circle.

The order, lowest first: core, platform, shell, pipelines/store, pipelines/registry, then every
other module, then app (the top). Node families under pipelines/nodes/ never include each other.
In ui/src no chain of relative imports between .ts/.tsx files (tests too) comes back to where it
started.

    check_layers.py [TREE]    (the tree this script is in by default)
"""
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RANK = {"core": 0, "platform": 1, "shell": 2, "pipelines/store": 3, "pipelines/registry": 4}
TOP = {"app": 6}
SKIP = {"ui", "build", "bench", "tests", "scripts", "cmake", ".git"}
# Pieces that several node families build on; they include no family themselves.
SHARED_NODE_PIECES = {"pipelines/nodes/cloud_logs"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(rel: str):
    parts = rel.split("/")
    # Installed npm packages (PQClean's sources under core/pq/) are other projects' code.
    if parts[0] in SKIP or parts[0].startswith("build") or "node_modules" in parts:
        return None
    if parts[0] == "pipelines" and len(parts) > 2:
        if parts[1] == "nodes" and len(parts) > 3:
            return "pipelines/nodes/" + parts[2]
        return "pipelines/" + parts[1]
    if parts[0] == "runner" and len(parts) > 2:
        return "runner/" + parts[1]
    return parts[0] if len(parts) > 1 else None


def rank(module: str) -> int:
    if module in RANK:
        return RANK[module]
    if module in TOP:
        return TOP[module]
    return 5


# import … from "x", import type …, export … from "x", import "x" and import("x"); a chain of
# specifiers may run over lines.
UI_IMPORT = re.compile(
    r"""^\s*(?:import|export)\s+[\w$*{},\s]*?\bfrom\s*(['"])([^'"\n]+)\1"""
    r"""|^\s*import\s*(['"])([^'"\n]+)\3"""
    r"""|\bimport\s*\(\s*(['"])([^'"\n]+)\5\s*\)""",
    re.M)
UI_SUFFIXES = (".ts", ".tsx")


def ui_imports(text: str):
    for m in UI_IMPORT.finditer(text):
        target = m.group(2) or m.group(4) or m.group(6)
        if target.startswith("."):
            yield target.split("?", 1)[0]


def resolve_ui(source: pathlib.Path, path: str, files: set):
    """The .ts/.tsx file a relative specifier names, as the bundler finds it; None for style
    sheets, raw files and names that lead nowhere."""
    base = pathlib.Path(os.path.normpath(source.parent / path))
    candidates = [base] if base.name.endswith(UI_SUFFIXES) else []
    if base.suffix == ".js":
        candidates += [base.with_suffix(".ts"), base.with_suffix(".tsx")]
    candidates += [base.with_name(base.name + s) for s in (".ts", ".tsx", ".d.ts")]
    candidates += [base / ("index" + s) for s in UI_SUFFIXES]
    return next((c for c in candidates if c in files), None)


def ui_circles(root: pathlib.Path):
    """Each set of ui/src files that import one another: one circle through them, and the other
    files of the set."""
    src = root / "ui" / "src"
    files = {p for p in src.rglob("*")
             if p.name.endswith(UI_SUFFIXES) and "node_modules" not in p.parts and p.is_file()}
    graph = {}
    for f in sorted(files):
        targets = (resolve_ui(f, s, files) for s in ui_imports(f.read_text(errors="replace")))
        graph[f] = sorted({t for t in targets if t is not None})
    # Tarjan's strongly connected components, without recursion.
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    for start in graph:
        if start in index:
            continue
        work = [(start, 0)]
        while work:
            node, i = work.pop()
            if i == 0:
                index[node] = low[node] = len(index)
                stack.append(node)
                on_stack.add(node)
            if i < len(graph[node]):
                work.append((node, i + 1))
                nxt = graph[node][i]
                if nxt not in index:
                    work.append((nxt, 0))
                elif nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
                continue
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                part = set()
                while True:
                    n = stack.pop()
                    on_stack.discard(n)
                    part.add(n)
                    if n == node:
                        break
                if len(part) > 1 or node in graph[node]:
                    found.append(part)
    circles = []
    for part in found:
        # The shortest way round from the first file, which names a circle one can read.
        first = min(part)
        came = {first: None}
        queue, end = [first], None
        while queue and end is None:
            n = queue.pop(0)
            for m in graph[n]:
                if m == first:
                    end = n
                    break
                if m in part and m not in came:
                    came[m] = n
                    queue.append(m)
        path = []
        while end is not None:
            path.append(end)
            end = came[end]
        circle = list(reversed(path)) + [first]
        rest = sorted(part - set(circle))
        circles.append(([c.relative_to(root).as_posix() for c in circle],
                        [c.relative_to(root).as_posix() for c in rest]))
    return sorted(circles)


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve() if len(sys.argv) > 1 else ROOT
    problems = []
    for path in root.rglob("*"):
        if path.suffix not in {".h", ".hpp", ".cpp", ".cc"} or not path.is_file():
            continue
        rel = path.relative_to(root).as_posix()
        mod = module_of(rel)
        if mod is None:
            continue
        for inc in INCLUDE.findall(path.read_text(errors="replace")):
            target = module_of(inc)
            if target is None or target == mod:
                continue
            if rank(target) > rank(mod):
                problems.append(f"{rel}: includes {inc} ({target} is above {mod})")
            elif (mod.startswith("pipelines/nodes/") and target.startswith("pipelines/nodes/")
                  and target not in SHARED_NODE_PIECES):
                problems.append(f"{rel}: includes {inc} (node families stay apart)")
    for circle, rest in ui_circles(root):
        also = f"; also in it: {', '.join(rest)}" if rest else ""
        problems.append(" -> ".join(circle) + f" (imports in a circle{also})")
    for p in problems:
        print("layers:", p)
    if problems:
        return 1
    print("layers: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
