"""The type stubs shipped with the package declare what the modules hold, no more and no less."""

import ast
import importlib
import inspect
import pathlib

import pytest

import modelhost

PACKAGE = pathlib.Path(modelhost.__file__).parent
STUBS = sorted(PACKAGE.glob("*.pyi"))


def declared(body):
    """{name: node} of the public names a stub's module or class body declares."""
    names = {}
    for node in body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update({target.id: node for target in node.targets if isinstance(target, ast.Name)})
        elif isinstance(node, ast.ImportFrom) and node.level == 1:
            names.update({alias.asname: node for alias in node.names if alias.asname == alias.name})
    return {name: node for name, node in names.items() if not name.startswith("_") or name in ("__version__",)}


def test_the_package_ships_its_stubs_and_marker():
    assert (PACKAGE / "py.typed").is_file()
    assert {stub.name for stub in STUBS} >= {"__init__.pyi", "_native.pyi", "testing.pyi"}


@pytest.mark.parametrize("stub", STUBS, ids=lambda stub: stub.name)
def test_every_name_a_stub_declares_is_there(stub):
    module_name = "modelhost" if stub.stem == "__init__" else f"modelhost.{stub.stem}"
    module = importlib.import_module(module_name)
    tree = ast.parse(stub.read_text(), filename=str(stub))
    for name, node in declared(tree.body).items():
        assert hasattr(module, name), f"{stub.name} declares {name}, which {module_name} does not have"
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(module, name)
        members = declared(node.body)
        methods = {member for member, item in members.items() if isinstance(item, ast.FunctionDef)}
        for method in methods:
            assert hasattr(cls, method), f"{stub.name}: {name}.{method} is not there"
        # And the other way: what the class offers beyond Python's own bases is declared.
        inherited = set().union(*(dir(base) for base in cls.__mro__[1:] if base.__module__ == "builtins"))
        offered = {member for member, _ in inspect.getmembers(cls) if not member.startswith("_")}
        undeclared = offered - set(members) - inherited
        assert not undeclared, f"{stub.name}: {name} has {sorted(undeclared)}, which the stub does not declare"


def test_the_stub_declares_everything_the_package_exports():
    tree = ast.parse((PACKAGE / "__init__.pyi").read_text())
    assert set(modelhost.__all__) <= set(declared(tree.body)) | {"testing"}
    assert set(modelhost.testing.__all__) <= set(declared(ast.parse((PACKAGE / "testing.pyi").read_text()).body))
