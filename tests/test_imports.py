"""The package's modules import one another in one direction only: no module
imports a module that imports it back, directly or through others, whether
at import time or inside a function."""

import ast
import graphlib
import importlib.machinery
import json
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import vellorin_core

PACKAGE = "vellorin_core"
ROOT = Path(vellorin_core.__file__).parent


def module_names(root):
    """The modules of the package in `root`: its Python files ("__init__" is
    the package itself) and its extension modules."""
    names = {path.stem for path in root.glob("*.py")}
    suffixes = sorted(importlib.machinery.EXTENSION_SUFFIXES, key=len, reverse=True)
    for path in root.iterdir():
        suffix = next((s for s in suffixes if path.name.endswith(s)), None)
        if suffix is not None:
            names.add(path.name[:-len(suffix)])
    return names


def import_graph(root, package=PACKAGE, eager=False):
    """{module: the package's modules it imports} for the package `package`
    in `root`.

    Every import statement counts, wherever it is (inside a function too),
    and so do the names the package `__init__` loads on first use (its
    `_LAZY` table). `from . import name` imports the submodule `name` when
    there is one, otherwise the package. With `eager`, only what runs when
    the module is imported counts: statements outside functions."""
    modules = module_names(root)
    graph = {name: set() for name in modules}
    for path in root.glob("*.py"):
        tree = ast.parse(path.read_text(), str(path))
        graph[path.stem] = set(_imported(tree, package, modules, eager))
    return graph


def _nodes(tree, eager):
    if not eager:
        yield from ast.walk(tree)
        return
    todo = [tree]
    while todo:
        node = todo.pop()
        yield node
        if _type_checking_only(node):
            # Its body is for type checkers; only an `else:` runs.
            todo.extend(node.orelse)
            continue
        todo.extend(child for child in ast.iter_child_nodes(node)
                    if not isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef,
                                              ast.Lambda)))


def _type_checking_only(node):
    """Whether `node` is `if TYPE_CHECKING:` (or `typing.TYPE_CHECKING`)."""
    if not isinstance(node, ast.If):
        return False
    test = node.test
    return ((isinstance(test, ast.Name) and test.id == "TYPE_CHECKING")
            or (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"))


def _imported(tree, package, modules, eager):
    for node in _nodes(tree, eager):
        if isinstance(node, ast.Import):
            for alias in node.names:
                parts = alias.name.split(".")
                if parts[0] == package:
                    yield parts[1] if len(parts) > 1 else "__init__"
        elif isinstance(node, ast.ImportFrom):
            parts = node.module.split(".") if node.module else []
            if node.level == 0:
                if not parts or parts[0] != package:
                    continue
                parts = parts[1:]
            else:
                assert node.level == 1, f"import from above the package: line {node.lineno}"
            if parts:
                yield parts[0]
            else:
                for alias in node.names:
                    yield alias.name if alias.name in modules else "__init__"
        elif (isinstance(node, ast.Assign) and not eager
              and any(isinstance(t, ast.Name) and t.id == "_LAZY" for t in node.targets)):
            yield from ast.literal_eval(node.value).values()


def dependency_order(graph):
    """The modules, each after those it imports; raises graphlib.CycleError
    (with the circle) when some module imports one that imports it back."""
    return list(graphlib.TopologicalSorter(graph).static_order())


def closure(graph, name):
    seen, todo = set(), [name]
    while todo:
        for target in graph[todo.pop()]:
            if target not in seen:
                seen.add(target)
                todo.append(target)
    return seen


def test_no_module_imports_one_that_imports_it_back():
    graph = import_graph(ROOT)
    # The graph is read from the package as installed: it must be the whole.
    assert {"__init__", "_vellorin_core", "_setup", "_plans", "serializers"} <= graph.keys()
    dependency_order(graph)
    for name in graph:
        assert name not in closure(graph, name), name


@pytest.mark.parametrize("files, circle", [
    # Two modules importing each other at the top.
    ({"a": "from . import b", "b": "from .a import x"}, {"a", "b"}),
    # A deferred import inside a function that goes back up.
    ({"a": "from ._b import y", "_b": "def f():\n    from .a import x"}, {"a", "_b"}),
    # Through a third module, with an absolute import.
    ({"a": "import pkg.b", "b": "from . import c", "c": "def f():\n    import pkg.a"},
     {"a", "b", "c"}),
    # A module that takes a name from the package, whose lazy table loads it.
    ({"__init__": '_LAZY = {"run": "a"}', "a": "from . import setup"}, {"__init__", "a"}),
    # A module importing itself.
    ({"a": "from . import a"}, {"a"}),
    # An import for type checkers only still closes a circle for them.
    ({"a": "import typing\nif typing.TYPE_CHECKING:\n    from .b import x", "b": "from . import a"},
     {"a", "b"}),
])
def test_circles_are_found(tmp_path, files, circle):
    for name, code in files.items():
        (tmp_path / f"{name}.py").write_text(code + "\n")
    graph = import_graph(tmp_path, "pkg")
    with pytest.raises(graphlib.CycleError) as raised:
        dependency_order(graph)
    assert set(raised.value.args[1]) == circle
    assert all(name in closure(graph, name) for name in circle)


def test_imports_for_type_checkers_only_do_not_run_at_import(tmp_path):
    (tmp_path / "a.py").write_text(
        "from typing import TYPE_CHECKING\n"
        "if TYPE_CHECKING:\n    from . import b\nelse:\n    from . import c\n"
        "def f():\n    from . import d\n")
    for name in "bcd":
        (tmp_path / f"{name}.py").write_text("")
    assert import_graph(tmp_path, "pkg", eager=True)["a"] == {"c"}
    assert import_graph(tmp_path, "pkg")["a"] == {"b", "c", "d"}


def test_each_module_imports_in_dependency_order_in_a_fresh_interpreter():
    """Imported one by one, dependencies first, each module loads no other
    module of the package: nothing it runs at import time reaches further
    than the imports read from its source. The package itself loads exactly
    what its own imports name."""
    order = [name for name in dependency_order(import_graph(ROOT)) if name != "__init__"]
    code = textwrap.dedent(f"""
        import importlib, json, sys
        import django
        from django.conf import settings
        settings.configure(INSTALLED_APPS=["rest_framework"])
        django.setup()

        def loaded():
            return {{name for name in sys.modules
                     if name == "{PACKAGE}" or name.startswith("{PACKAGE}.")}}

        new = {{}}
        for name in ["__init__"] + {order!r}:
            before = loaded()
            importlib.import_module("{PACKAGE}" if name == "__init__" else "{PACKAGE}." + name)
            new[name] = sorted(loaded() - before)
        print(json.dumps(new))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, cwd=tempfile.gettempdir(), timeout=120)
    assert proc.returncode == 0, proc.stderr
    new = json.loads(proc.stdout)

    def full(name):
        return PACKAGE if name == "__init__" else f"{PACKAGE}.{name}"

    eager = import_graph(ROOT, eager=True)
    by_package = closure(eager, "__init__") | {"__init__"}
    expected = {"__init__": sorted(map(full, by_package))}
    for name in order:
        expected[name] = [] if name in by_package else [full(name)]
    assert new == expected
