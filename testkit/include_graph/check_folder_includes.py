#!/usr/bin/env python3
"""Fails when the folders of the core or of the launcher include each other in a
circle or outside their uses table, when a folder declares a function only
another folder defines, when a top folder includes one of a layer above its
own, or when folders kept apart include each other.

Each folder of zav-launcher/ and zav-launcher-ui/ is a node (a subfolder is
part of its folder); an include of another folder's header from a header or
source of the folder is an arrow. An include is followed where the compiler
finds it: "x.h" beside the including file first, then <x.h> and "x.h" from the
tree's root (the one include root), so "../state/x.h" and
<zav-launcher/state/x.h> are arrows too; an include through a macro is refused,
as no check can tell what it reaches. Tests (tests/ folders) link the whole
library and may reach above their folder for fixtures, so only the product's
files count. Prints the graph, then every circle with the include lines that
make it.

Each library's CMakeLists.txt declares its folders in a uses table (a
zav_<...>_folder(<folder> USES <folders...>) call each), from which every
folder's link check is built. A link check sees only what a folder's objects
call: an inline function or a template of a header, expanded only in the
folders above, and a local declaration answered by a folder above it, pass
it. So an include of a folder of the same library that the including folder's
entry does not name is printed with its line, and so is a function declared in
one folder (in a header or a source, at any scope) that only another folder
defines. Folders outside the table are the window module's, which may use every
folder of it.

The top folders are layers: the portable helpers need nothing, the release
documents and the operating-system services only the portable helpers, the core
all three, the launcher everything below it. An include of any other top folder
from a product file is printed with its line. So is an include between the
folders a top folder keeps apart (the platform layer's bodies for one system
or toolkit each: posix/ and gtk/ meet only in its headers).
"""

import functools
import os
import re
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
# Folders of a library built outside its uses table, into the window module
# the executable carries: they use the table's folders as they need.
OUTSIDE_TABLE = {
    "zav-launcher-ui": ("app", "shell"),
}
# One entry of a library's uses table: zav_ui_folder(state USES bridge ... LIBS ...).
TABLE_ENTRY = re.compile(r"\bzav_\w+_folder\s*\(([^()]*)\)")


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
def file_tokens(path):
    """The tokens of one file (each file is read once, though the graph and
    the rules all walk it)."""
    return cpp_source.tokens(cpp_source.read_source(path))


@functools.lru_cache(maxsize=None)
def file_includes(root, path):
    """[(include as written, tree-relative path it reaches)] of one file."""
    found = []
    for token in file_tokens(path):
        if token.directive in cpp_source.INCLUDE_DIRECTIVES and token.kind in ("header", "string"):
            reached = resolve(root, path, token.text)
            if reached:
                found.append((token.text, reached))
    return found


def macro_includes(root):
    """[(file, line, include as written)] for every include of a product file
    whose header a macro names."""
    found = []
    for path in cpp_source.product_files(root):
        code = file_tokens(path)
        for index, token in enumerate(code[1:], 1):
            if code[index - 1].text in cpp_source.INCLUDE_DIRECTIVES and \
                    code[index - 1].directive in cpp_source.INCLUDE_DIRECTIVES and \
                    token.directive == code[index - 1].directive and token.kind == "name":
                found.append((os.path.relpath(path, root), token.line,
                              f"#{token.directive} {token.text}"))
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


def uses_tables(root):
    """{library: {folder: (the folders it uses, ...)}} as each library's
    CMakeLists.txt declares them."""
    tables = {}
    for library in LIBRARIES:
        path = os.path.join(root, library, "CMakeLists.txt")
        text = cpp_source.read_source(path) if os.path.isfile(path) else ""
        table = {}
        for match in TABLE_ENTRY.finditer(re.sub(r"#[^\n]*", "", text)):
            words = match.group(1).split()
            uses, listing = [], False
            for word in words[1:]:
                if word in ("USES", "LIBS"):
                    listing = word == "USES"
                elif listing:
                    uses.append(word)
            if words and "$" not in words[0]:
                table[words[0]] = tuple(uses)
        tables[library] = table
    return tables


def product_folders(root, library):
    """The folders of a library that hold product files."""
    base = os.path.join(root, library)
    return [folder for folder in sorted(os.listdir(base)) if folder not in cpp_source.TEST_FOLDERS
            and next(cpp_source.source_files(os.path.join(base, folder)), None)] \
        if os.path.isdir(base) else []


def table_breaches(root, tables):
    """[(file, include as written, why)] for every include of a folder of the
    same library its table entry does not name, and every folder with product
    files but no entry."""
    found = []
    for library in LIBRARIES:
        table = tables[library]
        for folder in product_folders(root, library):
            if folder in OUTSIDE_TABLE.get(library, ()):
                continue
            if folder not in table:
                found.append((f"{library}/{folder}/", "", "is missing from the uses table of "
                              f"{library}/CMakeLists.txt"))
                continue
            for path, spelling, reached in includes(root, os.path.join(root, library, folder),
                                                    cpp_source.TEST_FOLDERS):
                target = folder_of(reached)
                used = target.split("/")[1] if target and target.startswith(library + "/") else None
                if used and used != folder and used not in table[folder]:
                    found.append((os.path.relpath(path, root), spelling,
                                  f"{library}/{folder} does not use {used}"))
    return found


def declared_elsewhere(root):
    """[(file, line, name, the folder that defines it)] for every function a
    folder of the libraries declares (in a header or a source, at any scope)
    that only another folder defines."""
    declared, defined = {}, {}
    for library in LIBRARIES:
        for folder in product_folders(root, library):
            node = library + "/" + folder
            for path in cpp_source.source_files(os.path.join(root, library, folder)):
                names, bodies = cpp_source.function_names(file_tokens(path))
                defined.setdefault(node, set()).update(bodies)
                for name, line in names:
                    declared.setdefault(node, []).append((os.path.relpath(path, root), line, name))
    owners = {}
    for node, names in defined.items():
        for name in names:
            owners.setdefault(name, []).append(node)
    found = []
    for node, names in sorted(declared.items()):
        for path, line, name in names:
            if name not in defined.get(node, ()) and owners.get(name):
                found.append((path, line, name, ", ".join(sorted(owners[name]))))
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
    root = os.path.abspath(
        sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    graph = folder_graph(root)
    for node in sorted(graph):
        targets = sorted(t for t in graph[node])
        print(f"{node} -> {', '.join(targets) if targets else '(nothing)'}")
    refused = 0
    tables = uses_tables(root)
    for library, table in tables.items():
        if not table:
            print(f"no uses table: {library}/CMakeLists.txt declares no folder")
            refused += 1
    breaches = table_breaches(root, tables)
    for path, header, why in breaches:
        print(f"outside the table: {path} includes {header} ({why})" if header else
              f"outside the table: {path} {why}")
    if not breaches:
        print("every folder includes only the folders its table entry names")
    declarations = declared_elsewhere(root)
    for path, line, name, owner in declarations:
        print(f"declared elsewhere: {path}:{line} declares {name}(), which only {owner} defines")
    if not declarations:
        print("no folder declares a function only another folder defines")
    hidden = macro_includes(root)
    for path, line, spelling in hidden:
        print(f"include by macro: {path}:{line} {spelling}")
    layers = layer_breaches(root)
    for path, header in layers:
        print(f"layer breach: {path} includes {header}")
    if not layers:
        print("no top folder includes a layer above its own")
    apart = kept_apart(root)
    for path, header in apart:
        print(f"kept apart: {path} includes {header}")
    if not apart:
        print("no folder kept apart includes another's file")
    refused += len(breaches) + len(declarations) + len(hidden) + len(layers) + len(apart)
    found = circles(graph)
    if not found:
        print("no circle between folders")
    for part in found:
        print(f"circle: {' <-> '.join(part)}")
        members = set(part)
        for node in part:
            for target in sorted(graph[node]):
                if target in members:
                    for path, header in graph[node][target]:
                        print(f"  {path} includes {header}")
    return 1 if refused or found else 0


if __name__ == "__main__":
    sys.exit(main())
