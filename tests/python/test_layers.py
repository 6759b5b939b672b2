"""The package's import graph, read from its source: layers import only downward, no module
imports itself back through others, and no private name leaves the module or subpackage that
owns it."""

import ast
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "vantor"

# Each module's layer, by its first dotted component: the contract, the numerical kernels, the
# engines, the public analyses, then sweeps and plots; the package's front door on top.
LAYERS = {"_kernels": 0, "_contract": 1, "_numerics": 2, "_engines": 3, "sweep": 5, "plot": 5, "__init__": 6}
ANALYSES = 4


def module_names(root):
    names = {}
    for path in sorted(root.rglob("*.py")):
        parts = list(path.relative_to(root).with_suffix("").parts)
        if parts[-1] == "__init__" and len(parts) > 1:
            parts = parts[:-1]
        names[".".join(parts)] = path
    return names


def imports(root):
    """(importer, imported module, names taken from it) for every import of the package's own
    modules, at any depth of the code (imports inside functions count)."""
    modules = module_names(root)
    edges = []
    for name, path in modules.items():
        package = name.split(".")[:-1] if path.name != "__init__.py" else name.split(".")
        if name == "__init__":
            package = []
        for node in ast.walk(ast.parse(path.read_text(), str(path))):
            if isinstance(node, ast.ImportFrom) and node.level:
                base = package[:len(package) - (node.level - 1)] if node.level > 1 else package
                target = ".".join(base + (node.module.split(".") if node.module else []))
            elif isinstance(node, ast.ImportFrom) and (node.module or "").startswith("vantor"):
                target = node.module.partition(".")[2]
            else:
                continue
            for alias in node.names:
                child = f"{target}.{alias.name}" if target else alias.name
                if child in modules or child == "_kernels":
                    edges.append((name, child, None))
                else:
                    edges.append((name, target or "__init__", alias.name))
    return modules, edges


def layer(module):
    return LAYERS.get(module.split(".")[0], ANALYSES)


def is_private(module):
    return any(part.startswith("_") and part != "__init__" for part in module.split("."))


def cycles(graph):
    """Every strongly connected set of more than one module, or a module importing itself."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1 or v in graph.get(v, ()):
                found.append(sorted(component))

    for v in list(graph):
        if v not in index:
            visit(v)
    return found


def violations(root):
    modules, edges = imports(root)
    graph = {}
    problems = []
    for importer, target, name in edges:
        if target != importer:
            graph.setdefault(importer, set()).add(target)
        if layer(target) > layer(importer):
            problems.append(f"{importer} (layer {layer(importer)}) imports {target} (layer {layer(target)})")
        if name is not None and name.startswith("_") and not name.startswith("__"):
            if not is_private(target):
                problems.append(f"{importer} takes the private {name} from the public {target}")
            elif target.rpartition(".")[0] != importer.rpartition(".")[0]:
                problems.append(f"{importer} takes the private {name} from {target}, outside its subpackage")
    problems += [f"import circle: {' -> '.join(c)}" for c in cycles(graph)]
    return modules, problems


def test_the_package_has_layers_without_circles_or_borrowed_private_names():
    modules, problems = violations(PACKAGE)
    assert len(modules) > 20  # the package itself was read
    assert problems == []


@pytest.mark.parametrize("files, expected", [
    ({"a.py": "from .b import f", "b.py": "def g():\n    from .a import h"}, "import circle: a -> b"),
    ({"design.py": "from .frequency import _peak", "frequency.py": ""}, "private _peak from the public frequency"),
    ({"_numerics/__init__.py": "", "_numerics/x.py": "from ..region import solve", "region.py": ""},
     "_numerics.x (layer 2) imports region (layer 4)"),
    ({"_engines/__init__.py": "", "_engines/e.py": "from .._numerics.k import _step",
      "_numerics/__init__.py": "", "_numerics/k.py": ""}, "outside its subpackage"),
])
def test_the_check_finds_each_kind_of_fault(tmp_path, files, expected):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    _, problems = violations(tmp_path)
    assert any(expected in p for p in problems), problems


def test_private_names_may_be_shared_inside_a_subpackage(tmp_path):
    (tmp_path / "_engines").mkdir()
    (tmp_path / "_engines" / "__init__.py").write_text("")
    (tmp_path / "_engines" / "a.py").write_text("from .b import _helper")
    (tmp_path / "_engines" / "b.py").write_text("def _helper(): pass")
    assert violations(tmp_path)[1] == []
