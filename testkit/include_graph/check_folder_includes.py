#!/usr/bin/env python3
"""Fails when the folders of the core or of the launcher include each other in a
circle, or when a top folder includes one of a layer above its own.

Each folder of zav-launcher/ and zav-launcher-ui/ is a node; a quoted include of
another folder's header from a header or source of the folder is an arrow. Tests
(tests/ folders) link the whole library and may reach above their folder for
fixtures, so only the product's files count. Prints the graph, then every
circle with the include lines that make it.

The top folders are layers: the portable helpers need nothing, the release
documents and the operating-system services only the portable helpers, the core
all three, the launcher everything below it. An include of any other top folder
from a product file is printed with its line.
"""

import os
import re
import sys

LIBRARIES = ("zav-launcher", "zav-launcher-ui")
INCLUDE = re.compile(r'\s*#\s*include\s+"((zav-launcher|zav-launcher-ui)/([^/"]+)/[^"]+)"')
TOP_INCLUDE = re.compile(r'\s*#\s*include\s+"(([^/"]+)/[^"]+)"')
# What each top folder may include besides itself.
LAYERS = {
    "zav-portable": (),
    "zav-release": ("zav-portable",),
    "zav-launcher-platform": ("zav-portable",),
    "zav-launcher": ("zav-portable", "zav-release", "zav-launcher-platform"),
    "zav-launcher-ui": ("zav-portable", "zav-release", "zav-launcher-platform", "zav-launcher"),
}
# Folders of test-only code inside the top folders.
TEST_FOLDERS = {"tests", "fuzz"}


def quoted_includes(top, skipped, pattern):
    """(file, match) for every include line of the product's files below `top`
    that `pattern` matches; folders named in `skipped` are left out."""
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if d not in skipped)
        for name in sorted(filenames):
            if not name.endswith((".h", ".hpp", ".cpp", ".c")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as source:
                for line in source:
                    match = pattern.match(line)
                    if match:
                        yield path, match


def folder_graph(root):
    """{folder: {included folder: [(file, included header), ...]}}"""
    graph = {}
    for library in LIBRARIES:
        base = os.path.join(root, library)
        for folder in sorted(os.listdir(base)):
            top = os.path.join(base, folder)
            if not os.path.isdir(top):
                continue
            node = library + "/" + folder
            arrows = graph.setdefault(node, {})
            for path, match in quoted_includes(top, {"tests"}, INCLUDE):
                target = match.group(2) + "/" + match.group(3)
                if target != node:
                    arrows.setdefault(target, []).append(
                        (os.path.relpath(path, root), match.group(1)))
    return graph


def layer_breaches(root):
    """[(file, included header)] for every include of a top folder its layer may not use."""
    found = []
    for top, allowed in LAYERS.items():
        for path, match in quoted_includes(os.path.join(root, top), TEST_FOLDERS, TOP_INCLUDE):
            target = match.group(2)
            if target in LAYERS and target != top and target not in allowed:
                found.append((os.path.relpath(path, root), match.group(1)))
    return found


def circles(graph):
    """The strongly connected parts of more than one folder (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph.get(node, {})):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            part = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                part.append(member)
                if member == node:
                    break
            if len(part) > 1:
                found.append(sorted(part))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    graph = folder_graph(os.path.abspath(root))
    for node in sorted(graph):
        targets = sorted(t for t in graph[node])
        print(f"{node} -> {', '.join(targets) if targets else '(nothing)'}")
    breaches = layer_breaches(os.path.abspath(root))
    for path, header in breaches:
        print(f"layer breach: {path} includes {header}")
    if not breaches:
        print("no top folder includes a layer above its own")
    found = circles(graph)
    if not found:
        print("no circle between folders")
        return 1 if breaches else 0
    for part in found:
        print(f"circle: {' <-> '.join(part)}")
        members = set(part)
        for node in part:
            for target in sorted(graph[node]):
                if target in members:
                    for path, header in graph[node][target]:
                        print(f"  {path} includes {header}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
