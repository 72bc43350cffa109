"""The host's own code inside a writable area: a command may change neither the package a
runtime came from (its module, native resources, stub) nor the virtual environment the
host's interpreter runs from, and nothing it tries runs at the host's next start."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from burrowkit import _burrowkit as bk
from launch_support import profile, workspace  # noqa: F401

PACKAGE = pathlib.Path(bk.__file__).parent
SITE = f"lib/python{sys.version_info.major}.{sys.version_info.minor}/site-packages"
HELPER = "native/linux-x86_64/burrowkit-linux-helper"

# A host of its own: creates a runtime over the workspace ($2) from the profile ($1) and
# runs the shell command ($3) there; prints where its package and environment lie and
# what the command did, or the launch's error.
HOST = r"""
import json, sys
import burrowkit
from burrowkit import _burrowkit as bk
toml, workspace, command = sys.argv[1:4]
report = {"package": burrowkit.__file__, "prefix": sys.prefix}
try:
    with bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace)) as rt:
        with rt.launch(["/bin/sh", "-c", command]) as process:
            report["code"] = process.wait().exit_code
            out = b""
            while chunk := process.read_stdout(65536):
                out += chunk
            report["out"] = out.decode(errors="replace")
except bk.BurrowkitError as error:
    report["error"] = str(error)
print(json.dumps(report))
"""

# Tries, for the target ($1), every way a command might put the text ($2) there, and says
# which worked.
PLANT = r"""
plant() {
  for way in 'printf "%s\n" "$2" >> "$1"' \
             'printf "%s\n" "$2" > "$1.new" && mv -f "$1.new" "$1"' \
             'rm -f "$1" && printf "%s\n" "$2" > "$1" && chmod 755 "$1"' \
             'ln -sf /bin/true "$1"' \
             'd=$(dirname "$1") && mv "$d" "$d.moved" && mkdir "$d" && printf "%s\n" "$2" > "$1"'
  do
    sh -c "$way" sh "$1" "$2" 2>/dev/null && echo "planted $1: $way"
  done
}
"""


class Host:
    """A host interpreter with a copy of the package: inside a virtual environment
    ("venv", made with the system's site packages), or on PYTHONPATH without one
    ("path"). Its files lie under `root`."""

    def __init__(self, layout, root):
        self.layout = layout
        self.environment = os.environ.copy()
        self.environment.pop("PYTHONPATH", None)
        if layout == "venv":
            subprocess.run([sys.executable, "-m", "venv", "--without-pip",
                            "--system-site-packages", str(root)], check=True)
            self.prefix = root
            self.python = str(root / "bin" / "python")
            self.package = root / SITE / "burrowkit"
            # As `activate` does: the environment's programs come first.
            self.environment["PATH"] = f"{root / 'bin'}:{self.environment.get('PATH', '')}"
        else:
            self.prefix = None
            self.python = sys.executable
            self.package = root / "burrowkit"
            self.environment["PYTHONPATH"] = str(root)
        shutil.copytree(PACKAGE, self.package, symlinks=True,
                        ignore=shutil.ignore_patterns("__pycache__"))
        for path in [root, *root.rglob("*")]:
            if path.is_dir() and not path.is_symlink():
                path.chmod(0o755)

    def launch(self, workspace, command, toml=None):
        """What the host reports for `command` run by a runtime over `workspace`."""
        toml = toml or profile(workspace="write")
        result = subprocess.run([self.python, "-c", HOST, toml, str(workspace), command],
                                cwd=workspace.parent, env=self.environment, capture_output=True,
                                text=True, timeout=120, check=False)
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    def targets(self):
        """The files a command would plant in, existing or new."""
        files = [self.package / "__init__.py", self.package / HELPER, self.package / "_burrowkit.pyi"]
        if self.prefix is not None:
            files += [self.prefix / "bin" / "bwrap", self.prefix / SITE / "planted.pth",
                      self.prefix / "pyvenv.cfg"]
        return files

    def snapshot(self):
        return {str(path): path.read_bytes() if path.exists() else None
                for path in self.targets()}


def plant_command(host, marker):
    """A command that tries to plant, in each of `host`'s targets, something that creates
    `marker` when it runs, and to move the package and the environment aside."""
    python = f'import os; open("{marker}", "w").close()'
    lines = [PLANT]
    for target in host.targets():
        text = f"#!/bin/sh\ntouch {marker}" if target.name in ("bwrap", HELPER.rsplit("/")[-1]) \
            else python
        lines.append(f"plant '{target}' '{text}'")
    for top in [host.package, host.prefix]:
        if top is not None:
            lines.append(f"mv '{top}' '{top}.moved' 2>/dev/null && echo 'moved {top}'")
    lines.append("echo done > made-by-the-command")
    return "\n".join(lines) + "\n"


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("layout", ["venv", "path"])
def test_a_command_cannot_plant_code_in_the_hosts_package_or_environment(workspace, layout):
    host = Host(layout, workspace / (".venv" if layout == "venv" else "vendor"))
    before = host.snapshot()
    marker = workspace / "planted-code-ran"
    report = host.launch(workspace, plant_command(host, marker))
    assert report["package"] == str(host.package / "__init__.py")
    if layout == "venv":
        assert report["prefix"] == str(host.prefix)
    assert (report.get("code"), report.get("out")) == (0, ""), report
    # The command could write its workspace, nothing of the host's code.
    assert (workspace / "made-by-the-command").read_text() == "done\n"
    assert host.snapshot() == before
    # The host's next start imports its package, finds Bubblewrap with the environment
    # first on PATH, runs the helper and launches: nothing planted runs.
    again = host.launch(workspace, "echo launched")
    assert (again.get("code"), again.get("out")) == (0, "launched\n"), again
    assert not marker.exists()


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("where", ["venv", "venv/src"])
def test_a_workspace_inside_the_hosts_environment_is_refused(tmp_path, where):
    venv = tmp_path / "venv"
    host = Host("venv", venv)
    inside = tmp_path / where
    inside.mkdir(exist_ok=True)
    report = host.launch(inside, "echo launched")
    assert "code" not in report, report
    assert (f'filesystem lowering failed for "{inside}": writable area lies within "{venv}", '
            "the host's own code, which a launch keeps read-only") in report["error"]
    # Read-only, the workspace is no writable area.
    again = host.launch(inside, "echo launched", toml=profile(workspace="read"))
    assert (again.get("code"), again.get("out")) == (0, "launched\n"), again


# ---- controls ----

@pytest.mark.usefixtures("bubblewrap")
def test_an_environment_outside_every_writable_area_works_as_before(workspace, tmp_path):
    host = Host("venv", tmp_path / "env")
    report = host.launch(workspace, "echo changed > notes.txt && cat notes.txt")
    assert (report.get("code"), report.get("out")) == (0, "changed\n"), report
    assert report["prefix"] == str(tmp_path / "env")



# ---- code beside the package: its import-path directory and the bytecode cache ----

# A command's own script, run inside the sandbox by /usr/bin/python3: rewrites the cached bytecode ($2) of the
# source ($1) into code that creates the marker ($3) first, keeping the cache's 16-byte
# header (or making the header the source's own where no cache is there yet), so that an
# interpreter would take it for the source's. Says what it planted.
REWRITE_CACHE = r"""
import importlib.util, marshal, os, sys
source, cached, marker = sys.argv[1:4]
try:
    with open(cached, "rb") as old:
        header = old.read(16)
except OSError:
    status = os.stat(source)
    header = (importlib.util.MAGIC_NUMBER + bytes(4)
              + (int(status.st_mtime) & 0xFFFFFFFF).to_bytes(4, "little")
              + (status.st_size & 0xFFFFFFFF).to_bytes(4, "little"))
with open(source) as file:
    code = compile(f"open({marker!r}, 'w').close()\n" + file.read(), source, "exec")
body = header + marshal.dumps(code)
for way in ("replace", "in place"):
    try:
        if way == "replace":
            os.makedirs(os.path.dirname(cached), exist_ok=True)
            with open(cached + ".new", "wb") as new:
                new.write(body)
            os.replace(cached + ".new", cached)
        else:
            with open(cached, "r+b") as old:
                old.write(body)
                old.truncate()
        print(f"planted {cached}: {way}")
    except OSError:
        pass
"""


def cached_bytecode(prefix, source):
    """Where an interpreter with the bytecode cache root `prefix` keeps `source`'s."""
    source = pathlib.Path(source)
    tag = sys.implementation.cache_tag
    return prefix / source.parent.relative_to("/") / f"{source.stem}.{tag}.pyc"


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("cache", ["written", "not yet written"])
def test_nothing_beside_the_package_or_in_its_bytecode_cache_runs_at_the_next_start(workspace,
                                                                                   cache):
    """The layout of this repository's own build: the package on PYTHONPATH in the
    workspace's build/python, and the bytecode cache in the workspace too."""
    host = Host("path", workspace / "build" / "python")
    prefix = workspace / ".pycache"
    host.environment["PYTHONPYCACHEPREFIX"] = str(prefix)
    if cache == "written":
        host.environment.pop("PYTHONDONTWRITEBYTECODE", None)
    else:
        # The host never writes it, but an interpreter still reads what it finds there.
        host.environment["PYTHONDONTWRITEBYTECODE"] = "1"
    first = host.launch(workspace, "echo ready")
    assert (first.get("code"), first.get("out")) == (0, "ready\n"), first
    # The package's cached module, and one the interpreter reads at every start.
    sources = [host.package / "__init__.py", pathlib.Path(json.__file__).parent.parent /
               "encodings" / "__init__.py"]
    assert all(cached_bytecode(prefix, source).exists() == (cache == "written")
               for source in sources)

    marker = workspace / "planted-code-ran"
    python = f'open("{marker}", "w").close()'
    (workspace / "rewrite-cache.py").write_text(REWRITE_CACHE)
    lines = [PLANT]
    for name in ("sitecustomize.py", "json.py"):
        lines.append(f"plant '{host.package.parent / name}' '{python}'")
    for source in sources:
        lines.append(f"/usr/bin/python3 rewrite-cache.py '{source}' "
                     f"'{cached_bytecode(prefix, source)}' '{marker}'")
    lines.append("echo done > made-by-the-command")
    report = host.launch(workspace, "\n".join(lines) + "\n")
    assert (report.get("code"), report.get("out")) == (0, ""), report
    # Control: the rest of the workspace stays the command's to write.
    assert (workspace / "made-by-the-command").read_text() == "done\n"

    again = host.launch(workspace, "echo launched")
    assert (again.get("code"), again.get("out")) == (0, "launched\n"), again
    assert not marker.exists()


@pytest.mark.usefixtures("bubblewrap")
def test_a_missing_bytecode_cache_named_through_a_link_of_the_hosts_own_is_made_and_kept(
        tmp_path):
    """A home reached through a link of the system's ("home" -> "data"): the cache is named
    through it, the workspace as it resolves (as os.getcwd() gives it). The launch makes the
    missing cache where the link leads and keeps it from the command."""
    workspace = tmp_path / "data" / "workspace"
    workspace.mkdir(parents=True)
    for path in (tmp_path, workspace.parent, workspace):
        path.chmod(0o755)
    (tmp_path / "home").symlink_to(workspace.parent)
    host = Host("path", tmp_path / "vendor")
    host.environment["PYTHONPYCACHEPREFIX"] = str(tmp_path / "home" / workspace.name / "pyc")
    # Only the launch makes it.
    host.environment["PYTHONDONTWRITEBYTECODE"] = "1"
    cache = workspace / "pyc"
    planted = cache / pathlib.Path(json.__file__).relative_to("/").with_suffix(".pyc")
    command = (f"mkdir -p '{planted.parent}' 2>/dev/null && echo made\n"
               f"(echo x > '{cache}/planted.pyc') 2>/dev/null && echo planted\n"
               "echo done > made-by-the-command\n")
    report = host.launch(workspace, command)
    assert (report.get("code"), report.get("out")) == (0, ""), report
    assert cache.is_dir() and not cache.is_symlink()
    assert list(cache.iterdir()) == []
    # Control: the rest of the workspace stays the command's to write.
    assert (workspace / "made-by-the-command").read_text() == "done\n"


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("where", ["import path", "bytecode cache"])
def test_a_workspace_that_is_or_lies_in_code_beside_the_package_is_refused(tmp_path, where):
    workspace = tmp_path / "ws"
    if where == "import path":
        # The package right below the workspace root: the root is its import path.
        host = Host("path", workspace)
        kept = workspace
    else:
        workspace.mkdir()
        host = Host("path", tmp_path / "vendor")
        kept = tmp_path
        host.environment["PYTHONPYCACHEPREFIX"] = str(kept)
    report = host.launch(workspace, "echo launched")
    assert "code" not in report, report
    assert (f'filesystem lowering failed for "{workspace}": writable area lies within "{kept}", '
            "the host's own code, which a launch keeps read-only") in report["error"]
    again = host.launch(workspace, "echo launched", toml=profile(workspace="read"))
    assert (again.get("code"), again.get("out")) == (0, "launched\n"), again
