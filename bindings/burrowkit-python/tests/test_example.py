"""`make example`: the quickstart host loads the example profiles, reads its workspace,
is refused a file outside it, fetches an allowed URL through the gateway and is refused
one no rule allows."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import burrowkit

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(burrowkit.__file__).resolve().parents[2]


@pytest.mark.usefixtures("bubblewrap")
def test_make_example():
    if not BUILD.is_relative_to(REPOSITORY):
        pytest.skip("the module under test was not built in this repository")
    if "LD_PRELOAD" in os.environ:
        # An instrumented build (sanitizers): run the host itself rather than letting
        # make reconfigure that build tree.
        command = [sys.executable, str(REPOSITORY / "examples" / "quickstart.py")]
    else:
        command = ["make", "-s", "-C", str(REPOSITORY), "example",
                   f"BUILD={BUILD.relative_to(REPOSITORY)}", "JOBS=2"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=900, check=False,
                            env={**os.environ, "MAKEFLAGS": ""})
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    out = result.stdout
    assert "profile command (exit 0): 'hello from the workspace'" in out
    assert "read notes.txt: 'hello from the workspace'" in out
    assert re.search(r"refused /\S+/outside.txt: No such file or directory", out), out
    assert re.search(r"fetched http://localhost:\d+/v1.2: 200 'release notes for /v1.2'", out), out
    assert re.search(r"refused http://127.0.0.1:\d+/v1.2: 403 Forbidden", out), out
