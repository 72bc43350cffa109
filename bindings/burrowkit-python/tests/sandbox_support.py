"""Running commands under Bubblewrap in tests, and the one rule for a host where it
cannot: skip locally, fail in CI."""

import os
import shutil
import subprocess

import pytest

UNAVAILABLE = "Bubblewrap cannot create user, PID, IPC and network namespaces on this machine"

# The namespaces every sandbox needs, with the smallest view that lets a command run.
NAMESPACE_ARGS = ["--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-net",
                  "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"]


def bubblewrap_unavailable(detail):
    """Skips locally; fails in CI, where a skipped sandbox test would hide a broken host."""
    message = f"{UNAVAILABLE}: {detail}"
    if os.environ.get("CI") == "true":
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


def run_bubblewrap(bwrap, *command, timeout=30):
    """Runs `command` in new user, PID, IPC and network namespaces; output captured."""
    return subprocess.run([bwrap, *NAMESPACE_ARGS, "--", *command], capture_output=True,
                          timeout=timeout, check=False)


def find_working_bubblewrap():
    """The path of a `bwrap` that can create the sandbox namespaces, or skip/fail."""
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        bubblewrap_unavailable("bwrap was not found on PATH")
    try:
        probe = run_bubblewrap(bwrap, "/bin/true")
    except (OSError, subprocess.TimeoutExpired) as error:
        bubblewrap_unavailable(f"{bwrap} could not be run: {error}")
    if probe.returncode != 0:
        stderr = probe.stderr.decode(errors="replace").strip()
        bubblewrap_unavailable(f"{bwrap} exited with status {probe.returncode}: {stderr}")
    return bwrap
