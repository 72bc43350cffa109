"""Packaging: `pip install --no-build-isolation .` into a fresh virtual environment gives
an importable, typed, versioned package with a stripped module, whose native resource
directory launches sandboxes."""

import os
import pathlib
import subprocess
import sys

import pytest

import burrowkit

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
BUILD = pathlib.Path(burrowkit.__file__).resolve().parents[2]

# Run by the virtual environment's interpreter, outside the source tree.
CHECK = r"""
import os, pathlib, sys, tempfile
import burrowkit
from burrowkit import Burrowkit, RuntimeContext
package = pathlib.Path(burrowkit.__file__).parent
assert package.is_relative_to(sys.prefix), (package, sys.prefix)
native = package / "native" / Burrowkit.native_target()
for name in ("burrowkit-linux-helper", "bwrap", "bwrap.sha256", "bubblewrap-COPYING"):
    assert (native / name).is_file(), name
assert os.access(native / "burrowkit-linux-helper", os.X_OK)
# Type information, and one version for the package and its metadata.
for name in ("py.typed", "_burrowkit.pyi"):
    assert (package / name).is_file(), name
import importlib.metadata
assert importlib.metadata.version("burrowkit") == burrowkit.__version__
# Stripped: with its debug information the module took some 90 MB.
module = pathlib.Path(burrowkit._burrowkit.__file__)
assert module.stat().st_size < 10_000_000, module.stat().st_size
toml = '''
default_profile = "p"
[profiles.p]
workspace_roots = { "." = true }
[profiles.p.filesystem]
mode = "restricted"
[[profiles.p.filesystem.rules]]
target = "minimal"
access = "read"
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "read"
'''
with tempfile.TemporaryDirectory() as workspace:
    with Burrowkit.from_toml(toml, context=RuntimeContext(workspace)) as runtime:
        with runtime.launch(["/bin/echo", "installed"]) as process:
            assert process.wait().exit_code == 0
            print(process.read_stdout(100).decode(), end="")
"""


@pytest.mark.usefixtures("bubblewrap")
def test_pip_install_into_a_virtual_environment(tmp_path):
    if not BUILD.is_relative_to(REPOSITORY):
        pytest.skip("the module under test was not built in this repository")
    if "LD_PRELOAD" in os.environ:
        pytest.skip("an instrumented build is not packaged")
    cache = BUILD / "CMakeCache.txt"
    configured = cache.read_text() if cache.exists() else None
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "BURROWKIT_NATIVE_DIR")}
    # Reuse the build tree under test: the install then only copies what it staged.
    environment.update(BURROWKIT_BUILD_DIR=str(BUILD), BURROWKIT_BUILD_JOBS="2",
                       PIP_DISABLE_PIP_VERSION_CHECK="1")
    install = subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation",
         "--no-index", "--no-deps", str(REPOSITORY)],
        capture_output=True, text=True, timeout=900, env=environment, check=False)
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]
    # The build tree keeps its configuration (not the virtual environment's interpreter).
    assert (cache.read_text() if cache.exists() else None) == configured
    check = subprocess.run([str(venv / "bin" / "python"), "-c", CHECK], cwd=tmp_path,
                           capture_output=True, text=True, timeout=120, env=environment,
                           check=False)
    assert check.returncode == 0, check.stderr
    assert check.stdout == "installed\n"
