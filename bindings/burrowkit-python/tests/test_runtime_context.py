"""`RuntimeContext`: the current directory and minimal path a host hands in, checked to
be absolute and kept exactly as given."""

import inspect
import os
import pathlib

import pytest

from burrowkit import _burrowkit as bk


def test_without_arguments_takes_the_process_current_directory():
    context = bk.RuntimeContext()
    assert context.current_directory == pathlib.Path(os.getcwd())
    assert isinstance(context.current_directory, pathlib.Path)
    assert context.minimal_path is None


@pytest.mark.parametrize("current,minimal,expected", [
    ("/w", None, ("/w", None)),
    (pathlib.Path("/w"), pathlib.PurePosixPath("/opt/min"), ("/w", "/opt/min")),
    # Not checked for existence.
    ("/nonexistent/dir", None, ("/nonexistent/dir", None)),
    # An undecodable byte comes back as the same surrogate escape, so the same file.
    ("/w/\udcff", None, ("/w/\udcff", None)),
])
def test_paths_are_kept_as_given(current, minimal, expected):
    context = bk.RuntimeContext(current, minimal_path=minimal)
    assert str(context.current_directory) == expected[0]
    assert (None if context.minimal_path is None else str(context.minimal_path)) == expected[1]


def test_each_read_makes_a_new_path_object():
    context = bk.RuntimeContext("/w", "/m")
    assert context.current_directory is not context.current_directory
    assert context.minimal_path == context.minimal_path


@pytest.mark.parametrize("kwargs,message", [
    ({"current_directory": "rel"}, 'current_directory must be absolute: "rel"'),
    ({"current_directory": ""}, 'current_directory must be absolute: ""'),
    ({"current_directory": pathlib.Path("a/b")}, 'current_directory must be absolute: "a/b"'),
    ({"current_directory": "/w", "minimal_path": "usr"}, 'minimal_path must be absolute: "usr"'),
    # The path shows in its debug form: quotes, backslashes and controls escaped.
    ({"current_directory": 'a"b\\c\n'}, 'current_directory must be absolute: "a\\"b\\\\c\\n"'),
    # The current directory is checked before the minimal path.
    ({"current_directory": "x", "minimal_path": "y"}, 'current_directory must be absolute: "x"'),
])
def test_relative_paths_are_refused(kwargs, message):
    with pytest.raises(bk.BurrowkitConfigurationError) as info:
        bk.RuntimeContext(**kwargs)
    assert info.value.args == (message,)
    assert not hasattr(info.value, "code")


@pytest.mark.parametrize("args,kwargs,error,fragment", [
    ((1,), {}, TypeError, "argument 'current_directory' must be str or os.PathLike, not int"),
    ((b"/w",), {}, TypeError, "argument 'current_directory' must be str or os.PathLike"),
    (("/w", 2.5), {}, TypeError, "argument 'minimal_path' must be str or os.PathLike, not float"),
    (("/w/\ud800",), {}, ValueError, "argument 'current_directory' must not contain surrogate"),
    (("/a", "/b", "/c"), {}, TypeError, "takes at most 2 arguments (3 given)"),
    ((), {"cwd": "/w"}, TypeError, "unexpected keyword argument 'cwd'"),
    (("/w",), {"current_directory": "/w"}, TypeError, "multiple values for argument"),
])
def test_bad_arguments_name_the_argument(args, kwargs, error, fragment):
    with pytest.raises(error) as info:
        bk.RuntimeContext(*args, **kwargs)
    assert fragment in str(info.value)
    assert str(info.value).startswith("RuntimeContext()")


def test_a_path_like_that_gives_bytes_is_refused():
    class BytesPath:
        def __fspath__(self):
            return b"/w"

    with pytest.raises(TypeError, match="argument 'current_directory' must be str or "
                                        "os.PathLike giving str, not bytes"):
        bk.RuntimeContext(BytesPath())


def test_unreadable_current_directory(tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with pytest.raises(bk.BurrowkitConfigurationError) as info:
        bk.RuntimeContext()
    assert info.value.args == ("cannot determine current directory",)
    # A directory given explicitly needs no current directory.
    assert str(bk.RuntimeContext("/w").current_directory) == "/w"


def test_is_immutable():
    context = bk.RuntimeContext("/w")
    with pytest.raises(AttributeError):
        context.current_directory = "/x"
    with pytest.raises(AttributeError):
        context.other = 1


def test_attribute_docstrings():
    assert bk.RuntimeContext.current_directory.__doc__ == "Absolute process current directory."
    assert (bk.RuntimeContext.minimal_path.__doc__
            == "Optional absolute replacement for the platform minimal path.")
    assert str(inspect.signature(bk.RuntimeContext)) == "(current_directory=None, minimal_path=None)"
