#!/usr/bin/env python3
"""Checks that every source folder includes only itself and the folders below it.

Usage: check_layers.py SRC_DIR FOLDER... (the folders in layer order, lowest first).
A header of a higher folder included from a lower one is how a layer cycle starts long
before the linker notices, so the check reads the #include lines, not the link graph.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/')


def main() -> int:
    src = pathlib.Path(sys.argv[1])
    order = sys.argv[2:]
    rank = {folder: i for i, folder in enumerate(order)}
    problems = []
    for folder in order:
        for path in sorted((src / folder).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match or match.group(1) not in rank:
                    continue
                if rank[match.group(1)] > rank[folder]:
                    problems.append(f"{path.relative_to(src)}:{number}: {folder} includes "
                                    f"{match.group(1)}, a folder above it")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
