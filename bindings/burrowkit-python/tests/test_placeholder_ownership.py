"""Placeholders a launch makes on the host for paths that do not exist (a read-only path
that is missing), when the host changes them while commands run, and when another host of
the same user, in a PID namespace of its own, looks at who still uses them.

What the host changed is its own: it stays as the host left it, and neither the end of the
command that used it nor any later launch fails over it. A placeholder whose host still
runs is never taken from it, whatever PID namespace the other host runs in."""

import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

import burrowkit
from launch_support import is_root, profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

PACKAGE_ROOT = os.path.dirname(os.path.dirname(burrowkit.__file__))
MOUNT_TARGET = "temporary Bubblewrap mount target"


def read_only(*paths):
    """A writable workspace whose `paths` are read-only, and whose *.pem files are denied."""
    subpaths = ", ".join(f'{{ target = "workspace", path = "{path}" }}' for path in paths)
    return profile(workspace=None, extra=f"""
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "write"
read_only_subpaths = [{subpaths}]

[[profiles.p.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.pem"
access = "deny"
""")


def until_go(workspace):
    """A command that runs until the test says so: a file "go" in the workspace (30 s at
    most), so that a slow kernel does not end it early."""
    return f"for i in $(seq 600); do [ -e '{workspace}/go' ] && break; sleep 0.05; done"


def entry_name(path):
    """The registry's name for a placeholder at `path`: FNV-1a of its bytes."""
    value = 0xcbf29ce484222325
    for byte in os.fsencode(path):
        value = ((value ^ byte) * 0x100000001b3) & 0xffffffffffffffff
    return f"{value:016x}"


def registered(*paths):
    """Which of `paths` the registry of this user still records."""
    registry = pathlib.Path(f"/tmp/.burrowkit-linux-{os.geteuid()}/mount-targets")
    return [path for path in paths if (registry / entry_name(path)).exists()]


def launches_cleanly(toml, workspace):
    """A later launch, from the same runtime or a new one, runs and ends cleanly."""
    code, _, err = run(runtime(toml, workspace).launch(["/bin/true"]))
    assert (code, err) == (0, b"")


def ended_without_a_target_failure(process):
    """Waits for `process`: it ends, or fails over something other than a placeholder (the
    sandbox may end a command whose view the host took away)."""
    with process:
        try:
            process.wait()
        except Exception as error:  # noqa: BLE001 (the module's failures have classes of their own)
            assert MOUNT_TARGET not in str(error), error


def test_directory_moved_over_a_placeholder_while_the_command_runs(workspace):
    toml = read_only("rop")
    placeholder = workspace / "rop"
    rt = runtime(toml, workspace)
    process = rt.launch(["/bin/sh", "-c", until_go(workspace)])
    assert placeholder.is_dir() and not any(placeholder.iterdir())
    # The host puts its own directory in place, as a checkout or a build does.
    real = workspace / "rop.real"
    real.mkdir()
    (real / "f").write_text("host\n")
    os.rename(real, placeholder)
    (workspace / "go").touch()
    ended_without_a_target_failure(process)
    # The host's directory stays as it left it, and nothing records it any more.
    assert (placeholder / "f").read_text() == "host\n"
    assert registered(str(placeholder)) == []
    for _ in range(2):
        code, _, err = run(rt.launch(["/bin/true"]))
        assert (code, err) == (0, b"")
    launches_cleanly(toml, workspace)
    assert (placeholder / "f").read_text() == "host\n"


def test_placeholder_removed_while_the_command_runs(workspace):
    toml = read_only("rop")
    placeholder = workspace / "rop"
    rt = runtime(toml, workspace)
    process = rt.launch(["/bin/sh", "-c", until_go(workspace)])
    placeholder.rmdir()
    (workspace / "go").touch()
    ended_without_a_target_failure(process)
    assert not placeholder.exists()
    assert registered(str(placeholder)) == []
    code, _, err = run(rt.launch(["/bin/true"]))
    assert (code, err) == (0, b"")
    # That launch made and removed a placeholder of its own.
    assert not placeholder.exists()


def test_launches_beside_a_neighbour_that_keeps_changing_places(workspace):
    """A neighbour removes and recreates, without pause, what the launches make
    placeholders for or mask: a read-only directory, a missing read-only path that keeps
    appearing, and deny-glob matches. Launches from several threads then run or fail over
    the changes themselves, never over a placeholder, and afterwards nothing is recorded
    and launches run."""
    toml = read_only("rop", "missing/x")
    rt = runtime(toml, workspace)
    stop = threading.Event()

    def neighbour():
        real = workspace / "rop.real"
        while not stop.is_set():
            for action in (
                lambda: (real.mkdir(), (real / "f").write_text("host\n"),
                         os.rename(real, workspace / "rop")),
                lambda: shutil.rmtree(workspace / "rop"),
                lambda: (workspace / "missing").mkdir(),
                lambda: shutil.rmtree(workspace / "missing"),
                lambda: (workspace / "k.pem").write_text("key\n"),
                lambda: (workspace / "k.pem").unlink(),
            ):
                try:
                    action()
                except OSError:
                    pass
            time.sleep(0.001)

    failures, ran = [], []

    def launcher():
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            try:
                code, _, _ = run(rt.launch(["/bin/sh", "-c", "sleep 0.02"]))
                ran.append(code)
            except Exception as error:  # noqa: BLE001
                failures.append(str(error))

    changer = threading.Thread(target=neighbour, name="neighbour")
    launchers = [threading.Thread(target=launcher, name=f"launcher-{i}") for i in range(4)]
    changer.start()
    for thread in launchers:
        thread.start()
    for thread in launchers:
        thread.join(timeout=60)
    stop.set()
    changer.join(timeout=10)
    # (On a slow kernel every launch may fail over the changes, and none run.)
    assert ran or failures
    assert [text for text in failures if MOUNT_TARGET in text] == [], "\n".join(failures)
    for name in ("rop", "missing"):
        shutil.rmtree(workspace / name, ignore_errors=True)
    paths = [str(workspace / "rop"), str(workspace / "missing")]
    assert registered(*paths) == []
    launches_cleanly(toml, workspace)
    assert registered(*paths) == []


# --- hosts in different PID namespaces --------------------------------------------------

# Host A: launches a command that runs over a missing read-only path until told to end,
# says so, and reports how its wait ended and whether the placeholder went with its teardown.
HOST_A = r"""
import os, sys
from burrowkit import _burrowkit as bk
workspace, toml, script = sys.argv[1], sys.argv[2], sys.argv[3]
rt = bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace))
process = rt.launch(["/bin/sh", "-c", script + "; echo done"])
print("ready" if os.path.isdir(os.path.join(workspace, "missing")) else "no placeholder",
      flush=True)
with process:
    try:
        result = process.wait()
        print("ended", result.exit_code, process.read_stdout(100).decode().strip(), flush=True)
    except Exception as error:
        print("failed", error, flush=True)
print("left" if os.path.exists(os.path.join(workspace, "missing")) else "gone", flush=True)
"""

# Host B: its own runtime and launch (which sweeps the registry first).
HOST_B = r"""
import sys
from burrowkit import _burrowkit as bk
workspace, toml = sys.argv[1], sys.argv[2]
rt = bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace))
with rt.launch(["/bin/true"]) as process:
    print("launched", process.wait().exit_code, flush=True)
"""


def own_pid_namespace():
    """The prefix that starts a command in its own PID namespace and /proc, as this user
    (an unprivileged user needs a user namespace of its own for that, mapped to itself)."""
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    return ["unshare", "-fp", "--mount-proc"] if is_root() else \
        ["unshare", "-cfp", "--mount-proc"]


def python(script, *args, prefix=()):
    environment = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    return [*prefix, sys.executable, "-c", script, *map(str, args)], environment


@pytest.mark.parametrize("inside", ["sweeper", "live host"])
def test_host_in_another_pid_namespace_keeps_its_placeholders(workspace, inside):
    """A live host's placeholder survives the sweep of a host in another PID namespace,
    whichever of the two runs inside it: its command runs to its end, its wait succeeds,
    and the placeholder goes at its own teardown."""
    namespace = own_pid_namespace()
    toml = read_only("missing/x")
    quiet = profile(workspace="read")
    command, environment = python(HOST_A, workspace, toml, until_go(workspace),
                                  prefix=namespace if inside == "live host" else ())
    host_a = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert host_a.stdout.readline().strip() == "ready", host_a.stderr.read()
        command, environment = python(HOST_B, workspace, quiet,
                                      prefix=namespace if inside == "sweeper" else ())
        host_b = subprocess.run(command, env=environment, capture_output=True, text=True,
                                timeout=60, check=False)
        assert (workspace / "missing").is_dir()
        (workspace / "go").touch()
        out, err = host_a.communicate(timeout=60)
    finally:
        if host_a.poll() is None:
            host_a.kill()
            host_a.wait()
    assert host_b.stdout.strip() == "launched 0", host_b.stderr
    assert out.splitlines() == ["ended 0 done", "gone"], err
    assert registered(str(workspace / "missing")) == []


def test_a_host_taken_for_ended_still_ends_cleanly(workspace):
    """Someone removes a running host's mark (a /tmp cleaner): the next launch of another
    host takes it for ended and clears its placeholders and records. The host's wait then
    ends with its command's status, or with the watch of its view, which sees a placeholder
    under a mount of the view go; never over the registry. Its teardown succeeds, and
    nothing stays behind."""
    toml = read_only("missing/x")
    command, environment = python(HOST_A, workspace, toml, until_go(workspace))
    host_a = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert host_a.stdout.readline().strip() == "ready", host_a.stderr.read()
        # The mark its owner records name.
        root = pathlib.Path(f"/tmp/.burrowkit-linux-{os.geteuid()}")
        entry = root / "mount-targets" / entry_name(str(workspace / "missing"))
        marks = {record.read_text() for record in entry.glob("owner-*")}
        assert len(marks) == 1, marks
        (root / "owners" / marks.pop()).unlink()
        command, environment = python(HOST_B, workspace, profile(workspace="read"))
        host_b = subprocess.run(command, env=environment, capture_output=True, text=True,
                                timeout=60, check=False)
        assert not entry.exists()
        (workspace / "go").touch()
        out, err = host_a.communicate(timeout=60)
    finally:
        if host_a.poll() is None:
            host_a.kill()
            host_a.wait()
    assert host_b.stdout.strip() == "launched 0", host_b.stderr
    said = out.splitlines()
    assert len(said) == 2 and said[1] == "gone", out + err
    assert said[0] == "ended 0 done" or (said[0].startswith("failed ") and
                                         "view mount was detached" in said[0]), said[0]
    assert registered(str(workspace / "missing"), str(workspace / "missing" / "x")) == []
