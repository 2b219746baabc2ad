#!/usr/bin/env python3
"""Checks every #include of a layer header against the layer graph.

The graph is src/layers.txt (its header says how to read it). A file belongs to
the layer of its folder (src/<layer>/...) or, for bench/ and fuzz/, to the layer
its name begins with. Library code may include its own layer and its links;
test code (tests/, testing/, benchmarks, fuzz targets) may also include its own
layer's tests and test doubles and its test-only links. Any other include of
"<layer>/..." fails the check, and so does a table whose links do not point
down the stack.

Inside a layer the check also reads the sub-folders: a file's sub-folder is the
first folder under src/<layer>/ (files directly in src/<layer>/, and tests/ and
testing/, belong to none). The includes between the sub-folders of a layer must
have no cycle; each cycle is reported with its sub-folders and, for each of its
include edges, one file and line that makes it. A line of the table

    folders <layer>  <lowest> <next> ... <highest>

gives the order of a layer's sub-folders: a file in one of them may include
only its own sub-folder, the layer's top-level files and the sub-folders listed
before its own. Every sub-folder of the layer must be on the line, and every
name on the line must be a sub-folder.

Usage: check_layers.py [--root DIR]   (DIR defaults to the repository)
"""

import argparse
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".inc", ".c", ".cc", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')
TEST_FOLDERS = ("tests", "testing")
FOLDERS = "folders"


class Layer:
    def __init__(self, name, line):
        self.name = name
        self.line = line
        self.links = []  # layer names
        self.test_links = []  # "x" or "x/testing"
        self.headers = []  # paths under src/: a file, or a folder ending in "/"
        self.folders = None  # the sub-folders in order, lowest first, if the table gives them
        self.folders_line = None


def read_table(path):
    """The layers of the table in order, and the table's own faults."""
    layers, faults, orders = {}, [], []
    for number, text in enumerate(path.read_text().splitlines(), 1):
        words = text.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] == FOLDERS:
            orders.append((number, words[1:]))
            continue
        layer = Layer(words[0], number)
        if layer.name in layers:
            faults.append(f"{path}:{number}: layer {layer.name} has a second line")
        section = layer.links
        for word in words[1:]:
            if word == "tests:":
                section = layer.test_links
            elif word == "headers:":
                section = layer.headers
            else:
                section.append(word)
        layers[layer.name] = layer
    for number, words in orders:
        layer = layers.get(words[0]) if words else None
        if layer is None:
            faults.append(f"{path}:{number}: a folders line names no layer")
        elif layer.folders is not None:
            faults.append(f"{path}:{number}: layer {layer.name} has a second folders line")
        else:
            layer.folders, layer.folders_line = words[1:], number
    return layers, faults


def check_table(layers, src, table):
    faults = []
    above = set()
    for layer in layers.values():
        where = f"{table}:{layer.line}"
        if not (src / layer.name).is_dir():
            faults.append(f"{where}: there is no folder src/{layer.name}")
        for link in layer.links:
            if link not in above:
                faults.append(f"{where}: {layer.name} links {link}, which is not a layer above it")
        for link in layer.test_links:
            target, _, part = link.partition("/")
            if target not in layers or part not in ("", "testing"):
                faults.append(f"{where}: test-only link {link} names no layer or test-double folder")
            elif part and not (src / link).is_dir():
                faults.append(f"{where}: test-only link {link}: there is no folder src/{link}")
        for header in layer.headers:
            owner = header.split("/", 1)[0]
            if owner not in above:
                faults.append(f"{where}: header {header} is not of a layer above {layer.name}")
            elif not (src / header).exists():
                faults.append(f"{where}: header {header} does not exist")
        above.add(layer.name)
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in layers and any(sources_under(folder)):
            faults.append(f"{table}: the folder src/{folder.name} has no line")
    return faults


def sources_under(folder):
    return (p for p in sorted(folder.rglob("*")) if p.is_file() and p.suffix in SOURCE_SUFFIXES)


def includes_of(path):
    for number, text in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(text)
        if match:
            yield number, match.group(1)


def header_set(layer, src):
    """The files the layer's "headers:" entries name, as paths under src/."""
    files = set()
    for header in layer.headers:
        path = src / header
        if path.is_dir():
            for file in sources_under(path):
                files.add(file.relative_to(src).as_posix())
        else:
            files.add(header)
    return files


def check_headers(layers, src, root):
    """Headers a layer includes without linking must stay code only: no source
    file beside them and no include of their layer beyond the same set."""
    faults = []
    for layer in layers.values():
        allowed = header_set(layer, src)
        for name in sorted(allowed):
            path = src / name
            if path.suffix not in (".h", ".hpp", ".inc"):
                faults.append(f"{path.relative_to(root)}: {layer.name} includes {name} without linking "
                              f"its layer, so it must be a header, not a source file")
                continue
            for number, target in includes_of(path):
                if target.split("/", 1)[0] in layers and target not in allowed:
                    faults.append(f"{path.relative_to(root)}:{number}: includes \"{target}\", but "
                                  f"{layer.name} includes this header without linking its layer")
    return faults


def owner_of(path, src, root, layers):
    """(layer, is test code) of a file, or (None, True) for a program file
    whose name names no layer."""
    relative = path.relative_to(root).parts
    if relative[0] == "src":
        inner = path.relative_to(src).parts
        return inner[0], len(inner) > 2 and inner[1] in TEST_FOLDERS
    prefix = re.match(r"[a-z-]+", path.stem)
    name = prefix.group(0) if prefix else ""
    return (name if name in layers else None), True


def allowed(target, layer, test_code, layers, headers):
    parts = target.split("/")
    owner = parts[0]
    folder = parts[1] if len(parts) > 2 else ""
    if layer is None:
        return False
    if target in headers.get(layer.name, ()):
        return True
    if folder in TEST_FOLDERS:
        if not test_code:
            return False
        if owner == layer.name:
            return True
        return folder == "testing" and f"{owner}/testing" in layer.test_links
    if owner == layer.name or owner in layer.links:
        return True
    return test_code and owner in layer.test_links


def describe(layer, test_code):
    links = [layer.name] + layer.links
    if test_code:
        links += layer.test_links
        return f"test code of {layer.name} may include " + ", ".join(links)
    return f"library code of {layer.name} may include " + ", ".join(links)


def check_includes(layers, src, root):
    faults = []
    headers = {name: header_set(layer, src) for name, layer in layers.items()}
    files = list(sources_under(src))
    for folder in ("bench", "fuzz"):
        if (root / folder).is_dir():
            files += list(sources_under(root / folder))
    for path in files:
        if path.parent == src:
            continue
        name, test_code = owner_of(path, src, root, layers)
        layer = layers.get(name)
        if name is not None and layer is None:
            continue  # a folder without a line, reported with the table
        for number, target in includes_of(path):
            if ".." in target.split("/"):
                faults.append(f"{path.relative_to(root)}:{number}: includes \"{target}\" by a relative path")
                continue
            if "/" not in target or target.split("/", 1)[0] not in layers:
                continue
            if not allowed(target, layer, test_code, layers, headers):
                why = describe(layer, test_code) if layer else "a program file of no layer includes no layer"
                faults.append(f"{path.relative_to(root)}:{number}: includes \"{target}\": {why}")
    return faults


def sub_folder(path, src):
    """The sub-folder of its layer a file under src/ lies in, or None."""
    inner = path.relative_to(src).parts
    if len(inner) > 2 and inner[1] not in TEST_FOLDERS:
        return inner[1]
    return None


def folder_edges(name, src):
    """The includes between the sub-folders of a layer: for each (from, to), every
    (file, line, target) that makes it, in file order."""
    edges = {}
    for path in sources_under(src / name):
        own = sub_folder(path, src)
        if own is None:
            continue
        for number, target in includes_of(path):
            parts = target.split("/")
            if len(parts) > 2 and parts[0] == name and parts[1] not in TEST_FOLDERS and parts[1] != own:
                edges.setdefault((own, parts[1]), []).append((path, number, target))
    return edges


def cycles(edges):
    """The strongly connected components of more than one node, each sorted."""
    graph = {}
    for source, target in edges:
        graph.setdefault(source, set()).add(target)
        graph.setdefault(target, set())
    reach = {}
    for start in graph:
        seen, todo = set(), [start]
        while todo:
            for next_node in graph[todo.pop()]:
                if next_node not in seen:
                    seen.add(next_node)
                    todo.append(next_node)
        reach[start] = seen
    components = {tuple(sorted(n for n in graph if n in reach[node] and node in reach[n])) for node in graph}
    return sorted(c for c in components if len(c) > 1)


def check_folders(layers, src, root, table):
    """No cycle between the sub-folders of a layer, and the order of its folders
    line, if it has one."""
    faults = []
    for layer in layers.values():
        if not (src / layer.name).is_dir():
            continue
        edges = folder_edges(layer.name, src)
        for component in cycles(edges):
            lines = [f"src/{layer.name}: the sub-folders {', '.join(component)} include each other in a cycle:"]
            for (source, target), made_by in sorted(edges.items()):
                if source in component and target in component:
                    path, number, include = made_by[0]
                    lines.append(f"    {path.relative_to(root)}:{number}: includes \"{include}\" ({source} -> {target})")
            faults.append("\n".join(lines))
        if layer.folders is None:
            continue
        where = f"{table}:{layer.folders_line}"
        present = sorted({sub_folder(p, src) for p in sources_under(src / layer.name)} - {None})
        for index, name in enumerate(layer.folders):
            if name in layer.folders[:index]:
                faults.append(f"{where}: the folders line of {layer.name} names {name} twice")
            elif name not in present:
                faults.append(f"{where}: the folders line of {layer.name} names {name}, "
                              f"which is not a sub-folder of src/{layer.name}")
        for name in present:
            if name not in layer.folders:
                faults.append(f"{where}: the sub-folder src/{layer.name}/{name} is missing from the folders line")
        rank = {name: index for index, name in reversed(list(enumerate(layer.folders)))}
        for (source, target), made_by in sorted(edges.items()):
            if source in rank and rank.get(target, len(rank)) >= rank[source]:
                below = layer.folders[:rank[source]]
                why = (f"{layer.name}/{source} may include itself, the top-level files of {layer.name}"
                       + "".join(f", {layer.name}/{name}" for name in below))
                for path, number, include in made_by:
                    faults.append(f"{path.relative_to(root)}:{number}: includes \"{include}\": {why}")
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path)
    root = parser.parse_args().root.resolve()
    src = root / "src"
    table = src / "layers.txt"
    layers, faults = read_table(table)
    faults += check_table(layers, src, table.relative_to(root))
    faults += check_headers(layers, src, root)
    faults += check_includes(layers, src, root)
    faults += check_folders(layers, src, root, table.relative_to(root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"layer check: {len(faults)} fault(s); the graph is src/layers.txt")
        return 1
    print(f"layer check: {len(layers)} layers, every include follows src/layers.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
