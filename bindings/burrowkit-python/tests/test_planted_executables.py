"""Executables a command could plant for the host to run: a replaced helper or bundled
Bubblewrap in the package's native directory (where the package sits in a writable area,
as a virtual environment or a build tree in a workspace does), and a `bwrap` in a
workspace that comes first on the host's PATH. Nothing planted runs, neither on the host
nor as the sandbox's helper; the untouched package launches. A `bwrap` a sandbox could
plant on PATH is passed over by every later runtime of the host, and one no sandbox
could write is still used."""

import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import burrowkit
from launch_support import carried_over, profile, uninstrumented, workspace  # noqa: F401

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
    environment = carried_over(
        {"PATH": path, "PYTHONPATH": str(staged.parent), "HOME": str(workspace)})
    if create_only:
        environment["CREATE_ONLY"] = "1"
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
def test_a_bwrap_in_the_workspace_first_on_path_is_passed_over(staged, workspace, tmp_path):
    # A Bubblewrap that logs and then does the real work.
    logging = planted(tmp_path / "bwrap-ran", 'exec /usr/bin/bwrap "$@"')
    venv_bin = workspace / ".venv" / "bin"
    venv_bin.mkdir(parents=True)
    replace(venv_bin / "bwrap", logging)
    toml = profile(workspace="write")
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


# ---- a Bubblewrap one sandbox leaves on PATH for the host's next runtime ----

# A host that runs the steps ($1, JSON) in turn, each in a runtime of its own: the
# profile over the workspace, the command (none: the runtime is only created), and for
# an escalated launch the directory the escalation lets it write. Prints one line per
# step: the exit code and the output ("created" without a command), or the error.
STEP = r"""
import json, os, sys
from burrowkit import _burrowkit as bk
# Each line leaves before any fork, so no child prints its parent's again.
sys.stdout.reconfigure(line_buffering=True)

def run(step):
    try:
        context = bk.RuntimeContext(step["workspace"])
        with bk.Burrowkit.from_toml(step["toml"], context=context) as runtime:
            if step.get("argv") is None:
                print("created")
                return
            if "write" in step:
                escalation = runtime.request_escalation([("write", step["write"])], [], "tools")
                grant = bk.PermissionApprover().approve_escalation(escalation)
                process = runtime.launch_escalated(escalation, grant, step["argv"])
            else:
                process = runtime.launch(step["argv"])
            with process:
                code = process.wait().exit_code
                print(code, process.read_stdout(100).decode().strip())
    except Exception as error:
        print(type(error).__name__, error)
"""
STEPS = STEP + """
for step in json.loads(sys.argv[1]):
    run(step)
"""

# A forking host (a worker pool): an optional step of its own, then a sibling forked
# early that waits, a worker that takes the second step and ends, then the third step
# in the sibling and after it in the host.
FORK_POOL = STEP + """
own, worker_step, later = json.loads(sys.argv[1])
if own:
    run(own)
go_read, go_write = os.pipe()
sibling = os.fork()
if sibling == 0:
    os.close(go_write)
    os.read(go_read, 1)
    run(later)
    os._exit(0)
os.close(go_read)
worker = os.fork()
if worker == 0:
    run(worker_step)
    os._exit(0)
os.waitpid(worker, 0)
os.write(go_write, b"g")
os.waitpid(sibling, 0)
run(later)
"""

WRAPPER = r"""
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  int fd = open(MARKER, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, "ran\n", 4);
    close(fd);
  }
  argv[0] = "/usr/bin/bwrap";
  execv("/usr/bin/bwrap", argv);
  return 127;
}
"""


def logging_wrapper(directory, marker):
    """`directory`/bwrap: a program that leaves `marker` and runs the real Bubblewrap. A
    launch runs Bubblewrap from a sealed copy, which a script cannot be run from, so it is
    compiled: its marker proves it was used, for the probes and the launches alike."""
    compiler = shutil.which("cc")
    assert compiler is not None, "a C compiler builds the logging Bubblewrap"
    source = directory / "bwrap.c"
    source.write_text(WRAPPER)
    # The compiler is no part of what is tested.
    subprocess.run([compiler, "-O", f'-DMARKER="{marker}"', "-o", str(directory / "bwrap"),
                    str(source)], env=uninstrumented(), check=True)
    source.unlink()


def steps(path, *taken, host=STEPS):
    environment = carried_over(
        {"PATH": path, "PYTHONPATH": str(PACKAGE.parent), "HOME": "/nonexistent"})
    result = subprocess.run([sys.executable, "-c", host, json.dumps(list(taken))], cwd="/",
                            env=environment, capture_output=True, text=True, timeout=120,
                            check=False)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


def plant_bwrap(directory, marker):
    """A command that leaves in `directory` a `bwrap` that would leave `marker` on the
    host and then do the real work, as a script (a probe runs one)."""
    return ["/bin/sh", "-c", 'mkdir -p "$1" && printf "%s" "$2" > "$1/bwrap" && chmod 755 "$1/bwrap"',
            "sh", str(directory), planted(marker, 'exec /usr/bin/bwrap "$@"')]


@pytest.fixture
def workspaces(tmp_path):
    """Two workspaces side by side: "project", which sandboxes write, and "other"."""
    project, other = tmp_path / "project", tmp_path / "other"
    for directory in (project, other):
        directory.mkdir()
        directory.chmod(0o755)
    return project, other


@pytest.fixture
def outside(tmp_path):
    """A directory no sandbox writes, holding the logging Bubblewrap, and its marker."""
    directory = tmp_path / "outside-bin"
    directory.mkdir()
    marker = tmp_path / "outside-bwrap-ran"
    logging_wrapper(directory, marker)
    for path in (tmp_path, directory):
        path.chmod(0o755)
    return directory, marker


@pytest.mark.usefixtures("bubblewrap")
def test_a_bwrap_one_runtime_plants_on_path_never_runs_for_the_next(tmp_path, workspaces,
                                                                    outside):
    project, other = workspaces
    wrapper, used = outside
    marker = tmp_path / "planted-bwrap-ran"
    toml = profile(workspace="write")
    lines = steps(f"{project / 'tools'}:{wrapper}:/usr/bin:/bin",
                  {"toml": toml, "workspace": str(project),
                   "argv": plant_bwrap(project / "tools", marker)},
                  {"toml": toml, "workspace": str(other), "argv": ["/bin/echo", "launched"]})
    assert lines == ["0 ", "0 launched"]
    assert (project / "tools" / "bwrap").exists()
    assert not marker.exists()
    # Control: the Bubblewrap outside every writable place is what both runtimes used.
    assert used.exists()


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("host_made_a_runtime", [False, True])
def test_a_bwrap_a_forked_worker_plants_on_path_never_runs_for_its_parent_or_sibling(
        tmp_path, workspaces, outside, host_made_a_runtime):
    """The places sandboxes could write are shared with the processes the host forks,
    whether or not the host made a runtime before forking."""
    project, other = workspaces
    wrapper, used = outside
    marker = tmp_path / "planted-bwrap-ran"
    read_other = {"toml": profile(workspace="read"), "workspace": str(other)}
    lines = steps(f"{project / 'tools'}:{wrapper}:/usr/bin:/bin",
                  read_other if host_made_a_runtime else None,
                  {"toml": profile(workspace="write"), "workspace": str(project),
                   "argv": plant_bwrap(project / "tools", marker)},
                  {**read_other, "argv": ["/bin/echo", "launched"]}, host=FORK_POOL)
    assert lines == ["created"] * host_made_a_runtime + ["0 ", "0 launched", "0 launched"]
    assert (project / "tools" / "bwrap").exists()
    assert not marker.exists()
    # Control: the Bubblewrap outside every writable place is what every runtime used.
    assert used.exists()


@pytest.mark.usefixtures("bubblewrap")
def test_a_bwrap_an_escalated_launch_plants_on_path_never_runs_for_the_next(workspace, tmp_path,
                                                                            outside):
    tools = tmp_path / "tools"
    tools.mkdir()
    tools.chmod(0o755)
    wrapper, used = outside
    marker = tmp_path / "planted-bwrap-ran"
    toml = profile(workspace="write", approval="on-demand")
    lines = steps(f"{tools}:{wrapper}:/usr/bin:/bin",
                  {"toml": toml, "workspace": str(workspace), "write": str(tools),
                   "argv": plant_bwrap(tools, marker)},
                  {"toml": toml, "workspace": str(workspace), "argv": ["/bin/echo", "launched"]})
    assert lines == ["0 ", "0 launched"]
    assert (tools / "bwrap").exists()
    assert not marker.exists()
    assert used.exists()


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("access, used", [("read", True), ("write", False)])
def test_a_workspace_root_of_slash_passes_over_a_bwrap_only_when_writable(tmp_path, outside,
                                                                         access, used):
    """With the working directory "/", a `bwrap` on PATH is used unless a sandbox may
    write where it lies: a read-only workspace root of "/" is no such place."""
    wrapper, marker = outside
    lines = steps(f"{wrapper}:/usr/bin:/bin", {"toml": profile(workspace=access), "workspace": "/"})
    assert lines == ["created"]
    assert marker.exists() == used
