#!/usr/bin/env python3
"""Checks that every include in src/ points down the README's map of folders.

The map is read from the README's line of the form
    util ← platform ← crypto ← server ← { vigem, netenv, usb, ui } ← app ← main
so the check and the README cannot disagree. A file may include headers of
its own folder and of folders to the left of it; folders inside one pair of
braces stand side by side and may not include each other. src/main.cpp is the
folder "main". An include of a folder that the map does not name fails too.

Usage: check_layering.py [ROOT]   (ROOT defaults to the repository)
Prints one line per offending include and exits with 1 when there is any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s*["<]([A-Za-z0-9_]+)/')


def read_map(readme):
    """Rank of each folder, from the README's map line."""
    for line in open(readme, encoding="utf-8"):
        line = line.strip()
        if line.startswith("util ←"):
            rank = {}
            for level, step in enumerate(line.split("←")):
                for name in step.strip().strip("{}").split(","):
                    rank[name.strip()] = level
            return rank
    raise SystemExit(f"{readme}: no map line beginning with 'util ←'")


def folder_of(src, path):
    rel = os.path.relpath(path, src)
    parts = rel.split(os.sep)
    return "main" if len(parts) == 1 else parts[0]


def allowed(rank, source, target):
    if source == target:
        return True
    return rank[target] < rank[source]


def check(root):
    rank = read_map(os.path.join(root, "README.md"))
    src = os.path.join(root, "src")
    problems = []
    for dirpath, _, files in sorted(os.walk(src)):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".hpp", ".inc")):
                continue
            path = os.path.join(dirpath, name)
            source = folder_of(src, path)
            if source not in rank:
                problems.append(f"{os.path.relpath(path, root)}: folder '{source}' is not in the README's map")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if not os.path.isdir(os.path.join(src, target)):
                        continue  # a library's own folder, such as <nlohmann/json.hpp>
                    if target not in rank:
                        problems.append(f"{os.path.relpath(path, root)}:{number}: includes '{target}/', "
                                        "a folder that the README's map does not name")
                    elif not allowed(rank, source, target):
                        way = "sideways" if rank[target] == rank[source] else "up"
                        problems.append(f"{os.path.relpath(path, root)}:{number}: '{source}' includes "
                                        f"'{target}/', which points {way} in the map")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    problems = check(os.path.abspath(root))
    for p in problems:
        print(p)
    if problems:
        print(f"layering: {len(problems)} include(s) against the folder map")
        return 1
    print("layering: every include points down the folder map")
    return 0


if __name__ == "__main__":
    sys.exit(main())
