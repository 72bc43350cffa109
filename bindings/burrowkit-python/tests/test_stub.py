"""The type stub beside the module says what the module is: the same public names, each
class with the same bases, methods and attributes, and every function, method and
constructor with the parameters, kinds and defaults of the module's own text signature.
A type checker given the package as installed takes the README's host and the example,
and reports each wrong call of typecheck/wrong_calls.py on its line."""

import ast
import inspect
import os
import pathlib
import re
import subprocess

import pytest

import burrowkit
from burrowkit import _burrowkit
from test_documentation import REPOSITORY, readme_host

PACKAGE = pathlib.Path(burrowkit.__file__).parent
STUB = ast.parse((PACKAGE / "_burrowkit.pyi").read_text())
STUB_CLASSES = {node.name: node for node in STUB.body if isinstance(node, ast.ClassDef)}
STUB_FUNCTIONS = {node.name: node for node in STUB.body if isinstance(node, ast.FunctionDef)}
CLASSES = [name for name in _burrowkit.__all__ if inspect.isclass(getattr(_burrowkit, name))]
FUNCTIONS = [name for name in _burrowkit.__all__ if name not in CLASSES]


def decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def stub_parameters(node):
    """(name, kind, default) of a stub function, `self` left out."""
    arguments = node.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [None] * (len(positional) - len(arguments.defaults)) + arguments.defaults
    kinds = ([inspect.Parameter.POSITIONAL_ONLY] * len(arguments.posonlyargs)
             + [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(arguments.args))
    rows = [(a.arg, kind, ast.literal_eval(d) if d is not None else inspect.Parameter.empty)
            for a, kind, d in zip(positional, kinds, defaults)]
    rows += [(a.arg, inspect.Parameter.KEYWORD_ONLY,
              ast.literal_eval(d) if d is not None else inspect.Parameter.empty)
             for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    return [row for row in rows if row[0] != "self"]


def module_parameters(callable_):
    return [(p.name, p.kind, p.default) for p in inspect.signature(callable_).parameters.values()
            if p.name != "self"]


def module_members(cls):
    """The class's own methods and attributes as Python sees them, by name: "static",
    "method" or "attribute"."""
    members = {}
    for name, value in vars(cls).items():
        if name.startswith("__") and name not in ("__enter__", "__exit__"):
            continue
        members[name] = ("static" if isinstance(value, staticmethod)
                         else "attribute" if inspect.isgetsetdescriptor(value) else "method")
    return members


def stub_members(node):
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef) and item.name != "__init__":
            found = decorators(item)
            members[item.name] = ("static" if "staticmethod" in found
                                  else "attribute" if "property" in found else "method")
    return members


def stub_all():
    assignment = next(node for node in STUB.body if isinstance(node, ast.Assign)
                      and [ast.unparse(target) for target in node.targets] == ["__all__"])
    return ast.literal_eval(assignment.value)


def test_the_stub_names_what_the_module_exports():
    assert stub_all() == _burrowkit.__all__
    assert sorted(STUB_CLASSES) == sorted(CLASSES)
    assert sorted(STUB_FUNCTIONS) == sorted(FUNCTIONS)


@pytest.mark.parametrize("name", CLASSES)
def test_each_class_has_its_bases_and_members(name):
    cls = getattr(_burrowkit, name)
    node = STUB_CLASSES[name]
    assert [ast.unparse(base) for base in node.bases] == \
        [base.__name__ for base in cls.__bases__ if base is not object]
    assert stub_members(node) == module_members(cls)


@pytest.mark.parametrize("name", CLASSES)
def test_each_constructor_takes_what_the_module_takes(name):
    cls = getattr(_burrowkit, name)
    init = next((item for item in STUB_CLASSES[name].body
                 if isinstance(item, ast.FunctionDef) and item.name == "__init__"), None)
    if issubclass(cls, BaseException):
        return  # exceptions take Exception's arguments
    if cls.__text_signature__ is None:
        # Only the module makes these: calling the class raises TypeError.
        assert init is None
        with pytest.raises(TypeError):
            cls()
    else:
        assert stub_parameters(init) == module_parameters(cls)


METHODS = [(name, member) for name in CLASSES
           for member, kind in module_members(getattr(_burrowkit, name)).items()
           if kind != "attribute"]


@pytest.mark.parametrize("name,member", METHODS, ids=[f"{n}.{m}" for n, m in METHODS])
def test_each_method_takes_what_the_module_takes(name, member):
    node = next(item for item in STUB_CLASSES[name].body
                if isinstance(item, ast.FunctionDef) and item.name == member)
    assert stub_parameters(node) == module_parameters(getattr(getattr(_burrowkit, name), member))


@pytest.mark.parametrize("name", FUNCTIONS)
def test_each_function_takes_what_the_module_takes(name):
    assert stub_parameters(STUB_FUNCTIONS[name]) == module_parameters(getattr(_burrowkit, name))


def test_the_package_ships_its_typing_marker():
    assert (PACKAGE / "py.typed").is_file()


# ---- the stub as a type checker sees it ----

README_HOST = "readme_host.py"
QUICKSTART = REPOSITORY / "examples" / "quickstart.py"
WRONG_CALLS = pathlib.Path(__file__).with_name("typecheck") / "wrong_calls.py"
MYPY_ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*  \[(?P<code>[\w-]+)\]$")


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """Debian's mypy on the README's host, the example and the wrong calls, with the package
    found the way an installed one is: on the path, by its typing marker. Bodies without
    annotations are checked too, and a module's names are only those it exports
    explicitly, as under --strict. By file name, each error as (line, code, report)."""
    scratch = tmp_path_factory.mktemp("mypy")
    host = scratch / README_HOST
    host.write_text(readme_host())
    # Neither a build's sanitizer runtime nor the caller's configuration reaches mypy.
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "PYTHONPATH": str(PACKAGE.parent)}
    result = subprocess.run(
        ["/usr/bin/python3", "-m", "mypy", "--config-file", "", "--cache-dir",
         str(scratch / "cache"), "--show-error-codes", "--no-error-summary",
         "--check-untyped-defs", "--no-implicit-reexport",
         str(host), str(QUICKSTART), str(WRONG_CALLS)],
        cwd=scratch, env=environment, capture_output=True, text=True, timeout=300, check=False)
    assert result.returncode in (0, 1) and not result.stderr, result.stdout + result.stderr
    errors = {host.name: [], QUICKSTART.name: [], WRONG_CALLS.name: []}
    for report in result.stdout.splitlines():
        if ": error: " in report:
            found = MYPY_ERROR.match(report)
            assert found and pathlib.Path(found["file"]).name in errors, report
            errors[pathlib.Path(found["file"]).name].append(
                (int(found["line"]), found["code"], report))
    return errors


@pytest.mark.parametrize("name", [README_HOST, QUICKSTART.name])
def test_the_readme_host_and_the_example_type_check(mypy_errors, name):
    assert [report for _, _, report in mypy_errors[name]] == []


def test_each_wrong_call_is_reported_on_its_line(mypy_errors):
    marked = [(number, found[1])
              for number, line in enumerate(WRONG_CALLS.read_text().splitlines(), 1)
              if (found := re.search(r"# error: \[([\w-]+)\]$", line))]
    assert len(marked) == 4
    reported = mypy_errors[WRONG_CALLS.name]
    assert [(line, code) for line, code, _ in reported] == marked, reported
