"""Hosts killed in the middle of their launches: whatever moment a host dies at, nothing it
started outlives it. Each host is an interpreter whose three threads launch short commands
over a shielded workspace (a read-only subpath and a deny glob, so every launch has steps)
until it is killed after a random moment; a second later no process may still name the
workspace, by its command line, its working directory or an open descriptor.

BURROWKIT_KILLED_HOSTS sets the number of kills (30 by default) and
BURROWKIT_KILLED_HOSTS_AT_ONCE how many hosts live side by side (5 by default): a slow
kernel lane may choose fewer of both. BURROWKIT_KILLED_HOSTS_SETTLE is the seconds a killed
host's processes have to end (1 by default; a user-mode kernel needs several)."""

import os
import pathlib
import pwd
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from launch_support import SHIELDED, is_root, profile

pytestmark = pytest.mark.usefixtures("bubblewrap")

KILLS = int(os.environ.get("BURROWKIT_KILLED_HOSTS", "30"))
# How long the processes of a killed host have to end. A user-mode kernel, whose calls cost
# several times what they cost natively, takes longer than the second a real one needs.
SETTLE = float(os.environ.get("BURROWKIT_KILLED_HOSTS_SETTLE", "1"))
# Hosts alive at once: the kills land side by side, as on a busy machine, and the whole
# run stays short.
AT_ONCE = int(os.environ.get("BURROWKIT_KILLED_HOSTS_AT_ONCE", "5"))

HOST = r"""
import sys, threading
from burrowkit import _burrowkit as bk

runtime = bk.Burrowkit.from_toml(sys.argv[1], context=bk.RuntimeContext(sys.argv[2]))
said = threading.Lock()

def say(line):
    # One whole line at a time: print() writes its parts apart, and three threads interleave.
    with said:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

def launch_in_a_loop():
    while True:
        try:
            with runtime.launch(["/bin/sh", "-c", "sleep 0.02"]) as process:
                say(f"ran {process.wait().exit_code}")
        except bk.BurrowkitError as error:
            say("failed: " + str(error).replace("\n", " "))

for _ in range(3):
    threading.Thread(target=launch_in_a_loop, daemon=True).start()
print("launching", flush=True)
threading.Event().wait()
"""


def naming(places):
    """(pid, place, where) for every process but this one that names one of `places` in
    its command line, its working directory or an open descriptor."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            seen = [entry.joinpath("cmdline").read_bytes().replace(b"\0", b" ").decode(
                errors="replace")]
            seen.append(os.readlink(entry / "cwd"))
            for descriptor in (entry / "fd").iterdir():
                seen.append(os.readlink(descriptor))
        except (FileNotFoundError, ProcessLookupError, PermissionError, NotADirectoryError):
            # Ended meanwhile, or another user's: what can be read of it was read.
            pass
        for place in places:
            hits = [text for text in seen if place in text]
            if hits:
                found.append((int(entry.name), place, hits[0][:120]))
                break
    return found


@pytest.fixture
def shared_tmp():
    """A directory an unprivileged host can reach and write (pytest's own are root's)."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="burrowkit-killed-"))
    path.chmod(0o777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def as_user(user):
    """Popen's arguments that start the host as `user`: switched in the child itself, so
    that the process killed is the host and not a switching program above it."""
    if user == "nobody" and is_root():
        nobody = pwd.getpwnam("nobody")
        return {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}
    return {}


@pytest.mark.parametrize("user", ["root", "nobody"])
def test_a_host_killed_mid_launch_leaves_no_process(shared_tmp, user):
    if user == "root" and not is_root():
        pytest.skip("a root host needs a root test run")
    import burrowkit
    # The test run's own environment (a sanitizer build's preloaded runtime among it), with
    # the host's paths its own.
    environment = {
        **os.environ,
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "PYTHONPATH": str(pathlib.Path(burrowkit.__file__).parent.parent),
        "HOME": str(shared_tmp),
        "TMPDIR": str(shared_tmp),
    }
    toml = profile(workspace=None, extra=SHIELDED)
    generator = random.Random()
    leftovers, said = [], []
    kills = 0
    while kills < KILLS:
        batch, deadlines = [], []
        try:
            for index in range(min(AT_ONCE, KILLS - kills)):
                workspace = shared_tmp / f"workspace-{kills + index}"
                (workspace / "vendor").mkdir(parents=True)
                (workspace / "key.pem").write_text("secret\n")
                for path in (workspace, workspace / "vendor"):
                    path.chmod(0o777)
                host = subprocess.Popen([sys.executable, "-c", HOST, toml, str(workspace)],
                                        cwd=shared_tmp, env=environment, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, **as_user(user))
                batch.append((host, workspace))
                # One at a time past its creation, whose probes of Bubblewrap are bounded.
                line = host.stdout.readline()
                assert line == b"launching\n", line + host.stdout.read(4096)
                if kills + index == 0:
                    # The first host shows that these hosts launch at all, on a kernel as
                    # slow as it may be, before its kill: the others may die in their first.
                    line = host.stdout.readline()
                    assert line.startswith(b"ran "), line + host.stdout.read(4096)
                    said.append(line.decode().strip())
                # Killed a random moment after its threads began to launch, or, where the
                # hosts after it took longer to start, as soon as they have.
                deadlines.append((time.monotonic() + generator.uniform(0.02, 0.6), host))
            for deadline, host in sorted(deadlines, key=lambda pair: pair[0]):
                time.sleep(max(0.0, deadline - time.monotonic()))
                host.send_signal(signal.SIGKILL)
        finally:
            for host, _ in batch:
                host.kill()
                said += host.communicate(timeout=10)[0].decode(errors="replace").splitlines()
        kills += len(batch)
        time.sleep(SETTLE)
        found = naming([str(workspace) for _, workspace in batch])
        leftovers += found
        # What the test's own hosts left is ended, so a failure leaves the machine as it was.
        for pid, _, _ in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    assert leftovers == [], leftovers
    # The hosts did launch, and none of their launches failed before it was killed.
    assert [line for line in said if line != "ran 0"] == []
    assert said
