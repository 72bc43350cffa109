"""Executables a command could plant for the host to run: a replaced helper or bundled
Bubblewrap in the package's native directory (where the package sits in a writable area,
as a virtual environment or a build tree in a workspace does), and a `bwrap` in a
workspace that comes first on the host's PATH. Nothing planted runs, neither on the host
nor as the sandbox's helper; the untouched package launches."""

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import burrowkit
from launch_support import profile, workspace  # noqa: F401

PACKAGE = pathlib.Path(burrowkit.__file__).parent
NATIVE = pathlib.Path("native") / burrowkit.Burrowkit.native_target()

# A host: one runtime and launch per attempt (only the runtime with $CREATE_ONLY set),
# with the shell code in $PLANT run between the first attempt and the second when it is
# set. Prints one line per attempt: what the command printed ("created" for a runtime
# alone), or the error.
HOST = r"""
import os, subprocess, sys
from burrowkit import Burrowkit, RuntimeContext
toml, workspace = sys.argv[1], sys.argv[2]

def attempt():
    try:
        with Burrowkit.from_toml(toml, context=RuntimeContext(workspace)) as runtime:
            if os.environ.get("CREATE_ONLY"):
                print("created")
                return
            with runtime.launch(["/bin/echo", "launched"]) as process:
                process.wait()
                print(process.read_stdout(100).decode().strip())
    except Exception as error:
        print(type(error).__name__, error)

attempt()
if os.environ.get("PLANT"):
    subprocess.run(["/bin/sh", "-c", os.environ["PLANT"]], check=True)
    attempt()
"""


def planted(marker, then=""):
    """A program that leaves `marker` when it runs (wherever it runs), then `then`."""
    return f"#!/bin/sh\necho ran >> '{marker}'\n{then}\n"


@pytest.fixture
def staged(tmp_path):
    """A copy of the package under test, as it would lie in a workspace's virtual
    environment: its own files and native directory, the (large) module linked."""
    site = tmp_path / "site"
    copy = site / "burrowkit"
    copy.mkdir(parents=True)
    for entry in PACKAGE.iterdir():
        if entry.name.startswith("_burrowkit") and entry.suffix == ".so":
            (copy / entry.name).symlink_to(entry)
        elif entry.is_file():
            shutil.copy2(entry, copy / entry.name)
    shutil.copytree(PACKAGE / NATIVE, copy / NATIVE)
    for path in (tmp_path, site, copy):
        path.chmod(0o755)
    return copy


def host(staged, toml, workspace, *, path, cwd="/", plant=None, create_only=False):
    environment = {"PATH": path, "PYTHONPATH": str(staged.parent), "HOME": str(workspace)}
    if create_only:
        environment["CREATE_ONLY"] = "1"
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"):
        if name in os.environ:
            environment[name] = os.environ[name]
    if plant is not None:
        environment["PLANT"] = plant
    result = subprocess.run([sys.executable, "-c", HOST, toml, str(workspace)], cwd=cwd,
                            env=environment, capture_output=True, text=True, timeout=120,
                            check=False)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def replace(path, content):
    """`path` replaced by a new executable file holding `content`."""
    new = path.with_name(path.name + ".new")
    new.write_text(content)
    new.chmod(0o755)
    new.replace(path)


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def refusal(executable, path, shipped, planted_digest):
    return ("BurrowkitInitializationError native sandbox initialization failed: "
            f"{executable} \"{path}\" does not match this Burrowkit build: expected SHA-256 "
            f"{shipped}, got {planted_digest}")


@pytest.mark.usefixtures("bubblewrap")
def test_a_replaced_helper_is_refused_by_the_next_runtime(staged, workspace, tmp_path):
    helper = staged / NATIVE / "burrowkit-linux-helper"
    shipped = sha256(helper)
    marker = workspace / "helper-ran"
    replacement = tmp_path / "replacement"
    replacement.write_text(planted(marker, 'exec "$@"'))
    expected = refusal("Linux hardening helper", helper, shipped, sha256(replacement))
    # The same host process: its first runtime launches, its next one refuses.
    lines = host(staged, profile(workspace="write"), workspace, path="/usr/bin:/bin",
                 plant=f"cp '{replacement}' '{helper}.new' && chmod 755 '{helper}.new' && "
                       f"mv '{helper}.new' '{helper}'")
    assert lines == ["launched", expected]
    # So does the host's next start.
    assert host(staged, profile(workspace="write"), workspace, path="/usr/bin:/bin") == [expected]
    assert not marker.exists()


@pytest.mark.usefixtures("bubblewrap")
def test_a_replaced_bundled_bubblewrap_never_runs_on_the_host(staged, workspace, tmp_path):
    empty = tmp_path / "empty-path"
    empty.mkdir()
    toml = profile(workspace="write")
    # With no `bwrap` on PATH the untouched package launches with its own copy.
    assert host(staged, toml, workspace, path=str(empty)) == ["launched"]

    bwrap = staged / NATIVE / "bwrap"
    shipped = sha256(bwrap)
    marker = tmp_path / "bwrap-ran"
    replace(bwrap, planted(marker, 'exec /usr/bin/bwrap "$@"'))
    # Whatever can replace it can rewrite the digest beside it.
    (bwrap.parent / "bwrap.sha256").write_text(f"{sha256(bwrap)}  bwrap\n")
    lines = host(staged, toml, workspace, path=str(empty))
    assert lines == [refusal("Bubblewrap executable", bwrap, shipped, sha256(bwrap))]
    assert not marker.exists()


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("workspace_access", ["write", "read"])
def test_a_bwrap_in_the_workspace_first_on_path_is_passed_over(staged, workspace, tmp_path,
                                                               workspace_access):
    # A Bubblewrap that logs and then does the real work.
    logging = planted(tmp_path / "bwrap-ran", 'exec /usr/bin/bwrap "$@"')
    venv_bin = workspace / ".venv" / "bin"
    venv_bin.mkdir(parents=True)
    replace(venv_bin / "bwrap", logging)
    toml = profile(workspace=workspace_access)
    # The host runs from "/", so the working directory rule alone would not keep it out.
    lines = host(staged, toml, workspace, path=f"{venv_bin}:/usr/bin:/bin", cwd="/")
    assert lines == ["launched"]
    assert not (tmp_path / "bwrap-ran").exists()

    # Control: the same environment outside every writable area is chosen as before (its
    # probes run it; a launch could not run this script from its sealed copy, so none is
    # made).
    outside = tmp_path / "outside-venv" / "bin"
    outside.mkdir(parents=True)
    for path in (outside.parent, outside):
        path.chmod(0o755)
    replace(outside / "bwrap", logging)
    lines = host(staged, toml, workspace, path=f"{outside}:/usr/bin:/bin", cwd="/",
                 create_only=True)
    assert lines == ["created"]
    assert (tmp_path / "bwrap-ran").exists()
