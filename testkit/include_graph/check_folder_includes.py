#!/usr/bin/env python3
"""Fails when the folders of the core or of the launcher reach each other in a
circle or outside their uses table, when a folder declares a function or a
variable only another folder defines, when a top folder reaches one of a layer
above its own, when folders kept apart reach each other, or when product code
reads test code.

Usage: check_folder_includes.py <source tree> <build folder>. It reads what
the compiler read in the build, so run it after one.

The arrows are the headers the compiler read. Ninja keeps, for every object it
built, the files the compiler opened for it (`ninja -t deps`, from the
compiler's own dependency files): an object of a folder that read a header of
another folder is an arrow between them, however the header was reached (a
header at a library's root, a tests/ header, an .inc file, a symbolic link, an
include a macro names, a chain of includes) and only if it was (an include
inside #if 0 is none). A symbolic link counts where it points. Each folder of
zav-launcher/ and zav-launcher-ui/ is a node (a subfolder is part of its
folder), and so are the folders a top folder keeps apart; the other top
folders are one node each. An object of several sources (a batch of eight)
counts for the folder of each; a batch of several nodes' sources (the window's
shell compiles the platform's toolkit bodies) is read again source by source,
by the compiler's preprocessor with the batch's command. Only the product's
objects count: tests link the whole library and may reach above their folder
for fixtures. A product object that read a file of testkit/ or of a tests/ or
fuzz/ folder is refused, and so is a product source no object compiled (the
build is not the tree's).

Each library's CMakeLists.txt declares its folders in a uses table (a
zav_<...>_folder(<folder> USES <folders...>) call each), from which every
folder's link check is built. A folder reaches what it names and what those
reach; a header read from any other folder of the same library is printed with
the object and the header. An include a folder's file writes itself, as the
compiler followed it (libclang's record of the include directives: one a
macro names, a link, a second include of a #pragma once header; none in
#if 0), must name a folder its entry names, not one it merely reaches: what
it includes it uses. Folders outside the table are the window module's,
which may use every folder of it. The top folders are layers: the portable
helpers need nothing, the release documents and the operating-system services
only the portable helpers, the core all three, the launcher everything below
it. A header read from any other top folder is printed, and so is one read
between the folders a top folder keeps apart (the platform layer's bodies for
one system or toolkit each: posix/ and gtk/ meet only in its headers).

What a link check cannot see is read by a C++ parser (libclang, Debian's
python3-clang-14) over every product object's compile command of the build's
compile_commands.json: a declaration one node holds of a function, a
constructor, an operator, a member or an extern variable that only another
node defines (an inline function or a template expanded only in the folders
above, a local declaration, a friend, a function declared through a
function-type alias, a free function beside a member of its name, a static
data member, a declaration in a header at a library's root). Entities
are told apart by the parser's unified symbol names, never by their spelling.

Which check catches what:
- this check: every arrow between folders and layers, an include of a folder
  the table entry does not name, product code on test code, and declarations
  answered by another folder;
- the link checks (zav_link_check, one per folder): a call a folder's objects
  make into a folder outside its uses table, however it was declared;
- os_calls/check_os_symbols.py: a disk call in a built object, however spelled;
- os_calls/check_os_calls.py and error_text/check_error_text.py: disk calls
  and system error texts by the sources' tokens, before any build.
"""

import collections
import json
import multiprocessing
import os
import re
import shlex
import subprocess
import sys
import tempfile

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
# behind its headers: none reads a file of another.
APART = {
    "zav-launcher-platform": ("posix", "gtk"),
}
# Folders of a library built outside its uses table, into the window module
# the executable carries: they use the table's folders as they need.
OUTSIDE_TABLE = {
    "zav-launcher-ui": ("app", "shell"),
}
TEST_CODE = ("testkit",)
COMPILED_SUFFIXES = (".c", ".cc", ".cpp", ".cxx")
# One entry of a library's uses table: zav_ui_folder(state USES bridge ... LIBS ...).
TABLE_ENTRY = re.compile(r"\bzav_\w+_folder\s*\(([^()]*)\)")


def is_test_code(relative):
    parts = relative.split("/")
    return parts[0] in TEST_CODE or any(part in cpp_source.TEST_FOLDERS for part in parts[:-1])


def in_tree(root, path, base):
    """The tree-relative path of a file the compiler named (relative to `base`),
    its links resolved, or None outside the tree's top folders (a build folder
    inside the tree, whose generated files are no folder's, included)."""
    real = os.path.realpath(os.path.join(base, path))
    relative = os.path.relpath(real, root).replace(os.sep, "/")
    top = relative.split("/")[0]
    return relative if top in LAYERS or top in TEST_CODE else None


def read_deps(root, build):
    """{object: [tree-relative files the compiler read for it]} of every object
    Ninja's deps log holds."""
    run = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True,
                         check=True)
    objects, current = {}, None
    for line in run.stdout.splitlines():
        if line and not line[0].isspace():
            current = line.split(": #deps", 1)[0]
            objects[current] = []
        elif line.strip() and current is not None:
            relative = in_tree(root, line.strip(), build)
            if relative:
                objects[current].append(relative)
    return objects


def product_objects(deps):
    """{object: (its product sources, the tree's files it read)} for every object
    that compiles product sources only."""
    found = {}
    for obj, files in deps.items():
        sources = [f for f in files if f.endswith(COMPILED_SUFFIXES)]
        if sources and not any(is_test_code(f) for f in sources):
            found[obj] = (sources, files)
    return found


def compiler_reads(root, entry, source):
    """The tree's files the compiler reads for one source, compiled as `entry`
    compiles its batch (the preprocessor alone, -M)."""
    words = entry.get("arguments") or shlex.split(entry["command"])
    command, skip = [], False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-c"):
            skip = True
        elif word != entry["file"]:
            command.append(word)
    run = subprocess.run(command + ["-M", os.path.join(root, source)], cwd=entry["directory"],
                         capture_output=True, text=True, check=True)
    listed = run.stdout.replace("\\\n", " ").split(":", 1)[1].split()
    return [f for f in (in_tree(root, path, entry["directory"]) for path in listed) if f]


def split_batches(root, objects, entries):
    """The objects, each batch of sources from several nodes (the window's
    shell compiles the platform's toolkit bodies beside its own) split into
    one entry per source with what the compiler reads for it alone."""
    split = {}
    for obj, (sources, files) in objects.items():
        if len({node_of(source) for source in sources}) > 1 and obj in entries:
            for source in sources:
                split[f"{obj}[{source}]"] = ([source], compiler_reads(root, entries[obj], source))
        else:
            split[obj] = (sources, files)
    return split


def folder_of(relative):
    """"top/folder" of a tree-relative file path, or None for a file at a top's root."""
    parts = relative.split("/")
    return parts[0] + "/" + parts[1] if len(parts) > 2 else None


def node_of(relative):
    """The graph's node a file belongs to: its folder in a library or a folder
    kept apart, else its top folder (a library's root files belong to none)."""
    top = relative.split("/")[0]
    folder = folder_of(relative)
    if top in LIBRARIES:
        return folder
    if folder and folder.split("/")[1] in APART.get(top, ()):
        return folder
    return top if top in LAYERS else None


def owner_of(relative):
    """Who may answer a declaration of a file: its library folder, else its
    whole top folder (the platform's headers are answered by its bodies; a
    file at a library's root is answered by none of its folders)."""
    top = relative.split("/")[0]
    return (folder_of(relative) or top) if top in LIBRARIES else top


def arrows(objects):
    """[(node, read node, object, header)] for every header an object read from
    another node."""
    found = []
    for obj, (sources, files) in sorted(objects.items()):
        for node in sorted({node_of(source) for source in sources} - {None}):
            for header in files:
                target = node_of(header)
                if target and target != node:
                    found.append((node, target, obj, header))
    return found


def folder_graph(found):
    """{node: {read node: [(object, header), ...]}} for the library folders and
    those kept apart."""
    graph = collections.defaultdict(dict)
    for node, target, obj, header in found:
        if "/" in node and "/" in target:
            graph[node].setdefault(target, []).append((obj, header))
        elif "/" in node:
            graph.setdefault(node, {})
    return graph


def test_code_reads(objects):
    return sorted({(obj, header) for obj, (_, files) in objects.items() for header in files
                   if is_test_code(header)})


def unbuilt_sources(root, objects):
    built = {source for sources, _ in objects.values() for source in sources}
    return [os.path.relpath(path, root) for path in cpp_source.product_files(root)
            if path.endswith(COMPILED_SUFFIXES) and os.path.relpath(path, root) not in built]


def layer_breaches(found):
    return sorted({(obj, header) for node, target, obj, header in found
                   if target.split("/")[0] != node.split("/")[0] and
                   target.split("/")[0] not in LAYERS.get(node.split("/")[0], ())})


def kept_apart(found):
    return sorted({(obj, header) for node, target, obj, header in found
                   if "/" in node and "/" in target and node.split("/")[0] == target.split("/")[0]
                   and node.split("/")[0] in APART and
                   target.split("/")[1] in APART[node.split("/")[0]]})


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


def reached(table, folder):
    """The folders `folder` reaches through its table entry."""
    seen, stack = set(), list(table.get(folder, ()))
    while stack:
        used = stack.pop()
        if used not in seen:
            seen.add(used)
            stack.extend(table.get(used, ()))
    return seen


def product_folders(root, library):
    """The folders of a library that hold product files."""
    base = os.path.join(root, library)
    return [folder for folder in sorted(os.listdir(base)) if folder not in cpp_source.TEST_FOLDERS
            and next(cpp_source.source_files(os.path.join(base, folder)), None)] \
        if os.path.isdir(base) else []


def table_breaches(root, tables, found):
    """[(object, header, why)] for every header an object read from a folder of
    the same library its folder does not reach, and every folder with product
    files but no entry."""
    breaches = set()
    for library in LIBRARIES:
        table = tables[library]
        for folder in product_folders(root, library):
            if folder not in table and folder not in OUTSIDE_TABLE.get(library, ()):
                breaches.add((f"{library}/{folder}/", "",
                              f"is missing from the uses table of {library}/CMakeLists.txt"))
    for node, target, obj, header in found:
        library, folder = node.split("/")[0], node.split("/")[-1]
        if library not in LIBRARIES or folder in OUTSIDE_TABLE.get(library, ()) or \
                folder not in tables[library] or not target.startswith(library + "/"):
            continue
        used = target.split("/")[1]
        if used not in reached(tables[library], folder):
            breaches.add((obj, header, f"{node} does not use {used}"))
    return sorted(breaches)


# --- Declarations, read by libclang ---------------------------------------

def load_clang():
    try:
        import clang.cindex  # noqa: F401
    except ImportError:
        # Debian's package installs for the system's python3 only.
        sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import clang.cindex
    except ImportError:
        sys.exit("libclang's Python binding is missing: scripts/setup installs python3-clang-14")
    return clang.cindex


def parser_arguments(entry):
    """The compile command of a compile_commands.json entry as libclang takes
    it: the compiler, -c and -o left out, the standard clang 14 spells c++2b.
    libstdc++ hides std::expected from a compiler whose concepts it thinks too
    old; its declarations read the same either way."""
    words = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for word in words[1:]:
        if skip:
            skip = False
        elif word in ("-o", "-c"):
            skip = True
        elif word == entry["file"] or word.startswith(("-Werror", "-Wno-", "-ffile-prefix-map")):
            pass
        else:
            out.append("-std=c++2b" if word in ("-std=c++23", "-std=gnu++23") else word)
    return out + ["-D__cpp_concepts=202002L", "-Wno-everything"]


def output_of(entry):
    words = entry.get("arguments") or shlex.split(entry["command"])
    return entry.get("output") or next((words[i + 1] for i, w in enumerate(words[:-1])
                                        if w == "-o"))


# The detailed record holds every include directive the preprocessor
# followed, a second include of a #pragma once header too.
def parse_options(cindex):
    return cindex.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD


def read_declarations(job):
    """([(usr, defines, relative file, line, name)], [(including file,
    included file)]) of the tree's product files as one compile command's
    translation unit holds them."""
    root, directory, source, arguments = job
    cindex = load_clang()
    kinds = cindex.CursorKind
    wanted = {kinds.FUNCTION_DECL, kinds.CXX_METHOD, kinds.CONSTRUCTOR, kinds.DESTRUCTOR,
              kinds.CONVERSION_FUNCTION, kinds.FUNCTION_TEMPLATE, kinds.VAR_DECL}
    variable_scopes = {kinds.NAMESPACE, kinds.TRANSLATION_UNIT, kinds.STRUCT_DECL,
                       kinds.CLASS_DECL, kinds.UNION_DECL, kinds.CLASS_TEMPLATE,
                       kinds.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION}
    # The system headers' declarations a precompiled header holds are none of
    # the tree's: the walk leaves them out.
    unit = cindex.Index.create(excludeDecls=True).parse(os.path.join(directory, source), arguments,
                                       options=parse_options(cindex))
    files, found, includes = {}, [], set()

    def tree_file(cursor):
        location = cursor.location.file
        return None if location is None else tree_file_of(location.name)

    def tree_file_of(name):
        if name not in files:
            relative = in_tree(root, name, directory)
            files[name] = relative if relative and not is_test_code(relative) else None
        return files[name]

    def instantiated(cursor):
        """An implicit instantiation, which the parser lists beside the unit's
        own declarations: it stands where its template stands."""
        template = cindex.conf.lib.clang_getSpecializedCursorTemplate(cursor)
        return template is not None and template.location == cursor.location

    def visit(cursor, relative):
        for child in cursor.get_children():
            here = tree_file(child) if child.location.file is not None else relative
            if here is None or (relative is None and instantiated(child)):
                continue
            if child.kind == kinds.INCLUSION_DIRECTIVE:
                included = child.get_included_file()
                target = tree_file_of(included.name) if included else None
                if target:
                    includes.add((here, target))
                continue
            # A variable of a block has no linkage unless declared extern; one
            # of a namespace or a class (a static member) is a variable like
            # a function is one.
            if child.kind in wanted and (child.kind != kinds.VAR_DECL or
                                         child.storage_class == cindex.StorageClass.EXTERN or
                                         child.semantic_parent.kind in variable_scopes):
                usr = child.get_usr()
                if usr and child.linkage == cindex.LinkageKind.EXTERNAL:
                    found.append((usr, child.is_definition(), here, child.location.line,
                                  child.spelling))
            visit(child, here)

    visit(unit.cursor, None)
    return found, sorted(includes)


def compile_entries(build):
    """{object: its entry of the build's compile_commands.json}"""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as listing:
        entries = json.load(listing)
    return {os.path.normpath(output_of(entry)): entry for entry in entries if output_of(entry)}


def compile_jobs(root, objects, entries):
    """The parser's job of every product object and the tree's files it read."""
    found = [((root, entry["directory"], entry["file"], parser_arguments(entry)), objects[obj][1])
             for obj, entry in sorted(entries.items()) if obj in objects]
    return [job for job, _ in found], [read for _, read in found]


# --- System headers, parsed once a compile command ---------------------------
#
# Most of a unit's parse is the system's headers (the standard library, GLib,
# OpenSSL), the same in every unit of one compile command. Units that share a
# command read them from one precompiled header of the system headers their
# files include: the tree's own headers are still parsed in every unit, so
# what each unit declares and includes is read as before.

SYSTEM_INCLUDE = re.compile(r"^[ \t]*#[ \t]*include[ \t]*<([^>\n]+)>", re.M)


def system_headers(root, files):
    """The <...> headers the tree's files include that are not the tree's own."""
    found = set()
    for relative in files:
        for header in SYSTEM_INCLUDE.findall(cpp_source.read_source(os.path.join(root, relative))):
            if header.split("/")[0] not in LAYERS and header.split("/")[0] not in TEST_CODE:
                found.add(header)
    return sorted(found)


def precompile(job):
    """Writes the precompiled header of `headers` for one compile command and
    returns its path, or None when a header will not compile alone there (a
    unit then parses its system headers itself)."""
    folder, arguments, headers = job
    cindex = load_clang()
    os.mkdir(folder)
    text = "".join(f"#include <{header}>\n" for header in headers)
    source = os.path.join(folder, "system.h")
    with open(source, "w", encoding="utf-8") as out:
        out.write(text)
    unit = cindex.Index.create().parse(
        source, ["-x", "c++-header"] + list(arguments),
        options=parse_options(cindex) | cindex.TranslationUnit.PARSE_INCOMPLETE)
    if any(d.severity >= cindex.Diagnostic.Fatal for d in unit.diagnostics):
        return None
    unit.save(os.path.join(folder, "system.pch"))
    return os.path.join(folder, "system.pch")


def with_system_headers(jobs, reads, folder, pool):
    """The jobs (each with the tree's files its unit reads), those of a
    compile command shared by several units reading the system headers from
    one precompiled header."""
    groups = collections.defaultdict(set)
    counts = collections.Counter(tuple(job[3]) for job in jobs)
    for job, read in zip(jobs, reads):
        if counts[tuple(job[3])] > 1:
            groups[tuple(job[3])].update(read)
    shared = sorted(groups)
    precompiled = pool.map(precompile, [
        (os.path.join(folder, str(number)), arguments, system_headers(jobs[0][0], groups[arguments]))
        for number, arguments in enumerate(shared)])
    headers = dict(zip(shared, precompiled))
    return [job[:3] + (["-include-pch", headers[tuple(job[3])]] + list(job[3]),)
            if headers.get(tuple(job[3])) else job for job in jobs]


def read_units(jobs, reads):
    """What libclang reads from every unit: (declarations, direct includes)."""
    # One parse a core this process may run on, not one a core of the machine.
    workers = min(len(jobs), len(os.sched_getaffinity(0))) or 1
    with multiprocessing.Pool(workers) as pool, tempfile.TemporaryDirectory() as folder:
        parts = pool.map(read_declarations, with_system_headers(jobs, reads, folder, pool))
    return [d for part, _ in parts for d in part], sorted({i for _, part in parts for i in part})


def unnamed_includes(tables, includes):
    """[(file, header, why)] for every include, as the compiler followed it,
    of a folder of the same library that the including folder's entry does not
    name itself (the link check lets a folder call what the ones it names
    reach; an include names what it uses)."""
    found = []
    for including, included in includes:
        node, target = node_of(including), node_of(included)
        if node is None or target is None or "/" not in node or "/" not in target:
            continue
        library, folder = node.split("/")
        if library not in LIBRARIES or folder in OUTSIDE_TABLE.get(library, ()) or \
                folder not in tables[library] or not target.startswith(library + "/"):
            continue
        used = target.split("/")[1]
        if used != folder and used not in tables[library][folder]:
            found.append((including, included, f"{node} does not name {used}"))
    return found


def declared_elsewhere(declarations):
    """[(file, line, name, the nodes that define it)] for every declaration a
    node holds of what only other nodes define."""
    declared, defined = collections.defaultdict(set), collections.defaultdict(set)
    for usr, defines, relative, line, name in declarations:
        node = owner_of(relative)
        if node is None:
            continue
        if defines:
            defined[usr].add(node)
        else:
            declared[usr].add((relative, line, name, node))
    found = []
    for usr, places in declared.items():
        for relative, line, name, node in places:
            if defined[usr] and node not in defined[usr]:
                found.append((relative, line, name, ", ".join(sorted(defined[usr]))))
    return sorted(found)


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


def report(lines, empty):
    for line in lines:
        print(line)
    if not lines:
        print(empty)
    return len(lines)


def main():
    if len(sys.argv) != 3:
        print("usage: check_folder_includes.py <source tree> <build folder>")
        return 2
    root, build = (os.path.realpath(arg) for arg in sys.argv[1:])
    load_clang()
    entries = compile_entries(build)
    objects = product_objects(read_deps(root, build))
    jobs, reads = compile_jobs(root, objects, entries)
    objects = split_batches(root, objects, entries)
    found = arrows(objects)
    graph = folder_graph(found)
    for node in sorted(graph):
        targets = sorted(graph[node])
        print(f"{node} -> {', '.join(targets) if targets else '(nothing)'}")
    refused = 0
    tables = uses_tables(root)
    for library, table in tables.items():
        if not table:
            print(f"no uses table: {library}/CMakeLists.txt declares no folder")
            refused += 1
    refused += report([f"not built: {path} is compiled by no object of {build}"
                       for path in unbuilt_sources(root, objects)],
                      "every product source was compiled")
    refused += report([f"outside the table: {obj} read {header} ({why})" if header else
                       f"outside the table: {obj} {why}"
                       for obj, header, why in table_breaches(root, tables, found)],
                      "every folder reads only the folders its table entry reaches")
    refused += report([f"test code: {obj} read {header}"
                       for obj, header in test_code_reads(objects)],
                      "no product object reads test code")
    refused += report([f"layer breach: {obj} read {header}"
                       for obj, header in layer_breaches(found)],
                      "no top folder reads a layer above its own")
    refused += report([f"kept apart: {obj} read {header}" for obj, header in kept_apart(found)],
                      "no folder kept apart reads another's file")
    declarations, includes = read_units(jobs, reads)
    refused += report([f"outside the table: {path} includes {header} ({why})"
                       for path, header, why in unnamed_includes(tables, includes)],
                      "every folder includes only the folders its table entry names")
    refused += report([f"declared elsewhere: {path}:{line} declares {name}, which only {owner} "
                       "defines" for path, line, name, owner in declared_elsewhere(declarations)],
                      f"no node declares what only another defines ({len(jobs)} units read)")
    found_circles = circles(graph)
    if not found_circles:
        print("no circle between folders")
    for part in found_circles:
        print(f"circle: {' <-> '.join(part)}")
        members = set(part)
        for node in part:
            for target in sorted(graph[node]):
                if target in members:
                    for obj, header in sorted(set(graph[node][target])):
                        print(f"  {obj} read {header}")
    return 1 if refused or found_circles else 0


if __name__ == "__main__":
    sys.exit(main())
