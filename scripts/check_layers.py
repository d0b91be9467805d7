#!/usr/bin/env python3
"""Fails when a module includes a module above it.

The order, lowest first: core, platform, shell, pipelines/store, pipelines/registry, then every
other module, then app (the top). Node families under pipelines/nodes/ never include each other.
"""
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


def main() -> int:
    problems = []
    for path in ROOT.rglob("*"):
        if path.suffix not in {".h", ".hpp", ".cpp", ".cc"} or not path.is_file():
            continue
        rel = path.relative_to(ROOT).as_posix()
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
    for p in problems:
        print("layers:", p)
    if problems:
        return 1
    print("layers: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
