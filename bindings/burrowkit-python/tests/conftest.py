"""Shared fixtures of the Python suite."""

import pytest

from sandbox_support import find_working_bubblewrap


@pytest.fixture(scope="session")
def bubblewrap():
    """The path of a `bwrap` that can create the sandbox namespaces (skips locally and
    fails in CI when there is none)."""
    return find_working_bubblewrap()
