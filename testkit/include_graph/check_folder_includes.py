#!/usr/bin/env python3
"""Fails when the folders of the core or of the launcher include each other in a
circle, when a top folder includes one of a layer above its own, or when
folders kept apart include each other.

Each folder of zav-launcher/ and zav-launcher-ui/ is a node; an include of
another folder's header from a header or source of the folder is an arrow. An
include is followed where the compiler finds it: "x.h" beside the including
file first, then <x.h> and "x.h" from the tree's root (the one include root),
so "../state/x.h" and <zav-launcher/state/x.h> are arrows too. Tests (tests/
folders) link the whole library and may reach above their folder for
fixtures, so only the product's files count. Prints the graph, then every
circle with the include lines that make it.

The top folders are layers: the portable helpers need nothing, the release
documents and the operating-system services only the portable helpers, the core
all three, the launcher everything below it. An include of any other top folder
from a product file is printed with its line. So is an include between the
folders a top folder keeps apart (the platform layer's bodies for one system
or toolkit each: posix/ and gtk/ meet only in its headers).
"""

import functools
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import cpp_source  # noqa: E402

LIBRARIES = ("zav-launcher", "zav-launcher-ui")
# What each top folder may include besides itself.
LAYERS = {
    "zav-portable": (),
    "zav-release": ("zav-portable",),
    "zav-launcher-platform": ("zav-portable",),
    "zav-launcher": ("zav-portable", "zav-release", "zav-launcher-platform"),
    "zav-launcher-ui": ("zav-portable", "zav-release", "zav-launcher-platform", "zav-launcher"),
}
# Folders of a top folder that hold bodies for different systems or toolkits
# behind its headers: none includes a file of another.
APART = {
    "zav-launcher-platform": ("posix", "gtk"),
}


def resolve(root, path, spelling):
    """The tree-relative path an include reaches, or None outside the tree.
    A header that is not there is placed where its spelling puts it."""
    name = spelling[1:-1].strip()
    here = os.path.dirname(path)
    candidates = ([os.path.join(here, name)] if spelling.startswith('"') else []) + \
        [os.path.join(root, name)]
    reached = next((c for c in candidates if os.path.isfile(c)), None)
    if reached is None:
        if spelling.startswith('"') and name.startswith(("./", "../")):
            reached = os.path.join(here, name)
        elif os.path.isdir(os.path.join(root, name.split("/", 1)[0])):
            reached = os.path.join(root, name)
        else:
            return None  # a system or library header
    relative = os.path.relpath(os.path.normpath(reached), root)
    return None if relative.startswith(os.pardir) else relative.replace(os.sep, "/")


@functools.lru_cache(maxsize=None)
def file_includes(root, path):
    """[(include as written, tree-relative path it reaches)] of one file (each
    file is read once, though the graph and the rules all walk it)."""
    found = []
    for token in cpp_source.tokens(cpp_source.read_source(path)):
        if token.directive in cpp_source.INCLUDE_DIRECTIVES and token.kind in ("header", "string"):
            reached = resolve(root, path, token.text)
            if reached:
                found.append((token.text, reached))
    return found


def includes(root, top, skipped):
    """(file, include as written, tree-relative path it reaches) for every
    include of the product's files below `top` that reaches into the tree;
    folders named in `skipped` are left out."""
    for path in cpp_source.source_files(top, skipped):
        for spelling, reached in file_includes(root, path):
            yield path, spelling, reached


def folder_of(reached):
    """"top/folder" of a tree-relative file path, or None for a file at a top's root."""
    parts = reached.split("/")
    return parts[0] + "/" + parts[1] if len(parts) > 2 else None


def nodes(root):
    """The graph's folders: every folder of the libraries, and those kept apart."""
    found = []
    for library in LIBRARIES:
        base = os.path.join(root, library)
        found += [library + "/" + folder for folder in sorted(os.listdir(base))
                  if os.path.isdir(os.path.join(base, folder)) and folder != "tests"]
    for top, folders in APART.items():
        found += [top + "/" + folder for folder in folders
                  if os.path.isdir(os.path.join(root, top, folder))]
    return found


def folder_graph(root):
    """{folder: {included folder: [(file, include as written), ...]}}"""
    graph = {}
    folders = nodes(root)
    for node in folders:
        arrows = graph.setdefault(node, {})
        for path, spelling, reached in includes(root, os.path.join(root, node), {"tests"}):
            target = folder_of(reached)
            if target and target != node and (target in folders or
                                              target.split("/")[0] in LIBRARIES):
                arrows.setdefault(target, []).append((os.path.relpath(path, root), spelling))
    return graph


def layer_breaches(root):
    """[(file, include as written)] for every include of a top folder its layer may not use."""
    found = []
    for top, allowed in LAYERS.items():
        for path, spelling, reached in includes(root, os.path.join(root, top),
                                                cpp_source.TEST_FOLDERS):
            target = reached.split("/")[0]
            if target in LAYERS and target != top and target not in allowed:
                found.append((os.path.relpath(path, root), spelling))
    return found


def kept_apart(root):
    """[(file, include as written)] for every include between folders kept apart."""
    found = []
    for top, folders in APART.items():
        for folder in folders:
            for path, spelling, reached in includes(root, os.path.join(root, top, folder),
                                                    cpp_source.TEST_FOLDERS):
                target = folder_of(reached)
                if target and target.startswith(top + "/") and target != top + "/" + folder and \
                        target.split("/")[1] in folders:
                    found.append((os.path.relpath(path, root), spelling))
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
    apart = kept_apart(os.path.abspath(root))
    for path, header in apart:
        print(f"kept apart: {path} includes {header}")
    if not apart:
        print("no folder kept apart includes another's file")
    found = circles(graph)
    if not found:
        print("no circle between folders")
        return 1 if breaches or apart else 0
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
