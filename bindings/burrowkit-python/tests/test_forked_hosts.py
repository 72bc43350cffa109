"""Hosts that fork (a worker pool with the default start method, a pre-forking server):
a child forked while another thread launches holds copies of every descriptor that launch
held at that moment, the per-user setup lock's among them, for as long as it lives."""

import os
import signal
import threading
import time

import pytest

from launch_support import profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

# Many missing protected names: each launch holds the setup lock while it makes and
# removes their placeholders, so forks often land while it is held.
NAMES = [f"protected-{index}" for index in range(24)]


def protected_profile(command=None):
    names = ", ".join(f'"{name}"' for name in NAMES)
    return profile(workspace="write", command=command).replace(
        'mode = "restricted"', f'mode = "restricted"\nadditional_protected_paths = [{names}]', 1)


TOML = protected_profile()
# No stream pipes: a child forked while one is being set up keeps a copy of its write end,
# which is not the setup lock's concern.
QUIET = protected_profile('program = "/bin/true"\n'
                          'stdio = { stdin = "null", stdout = "null", stderr = "null" }')


def wait_child(pid, timeout=60):
    """The child's exit code; a child still running at `timeout` is killed and fails."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail(f"child {pid} still running after {timeout} s")


def test_children_forked_during_launches_do_not_stall_later_launches(workspace):
    # The children live until `gate` closes: each closes its copy of the write end first.
    gate_read, gate_write = os.pipe()
    durations, errors, children = [], [], []
    stop = threading.Event()
    with runtime(QUIET, workspace) as rt:
        def launch_in_a_loop():
            try:
                while not stop.is_set():
                    started = time.monotonic()
                    with rt.launch(["/bin/true"]) as process:
                        assert process.wait().exit_code == 0
                    durations.append(time.monotonic() - started)
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)

        launcher = threading.Thread(target=launch_in_a_loop, name="launcher")
        launcher.start()
        try:
            until = time.monotonic() + 4
            while time.monotonic() < until and launcher.is_alive():
                pid = os.fork()
                if pid == 0:
                    os.close(gate_write)
                    os.read(gate_read, 1)
                    os._exit(0)
                children.append(pid)
                time.sleep(0.02)
            # Launches after the last fork, while every child still lives.
            settled = len(durations)
            until = time.monotonic() + 30
            while (len(durations) < settled + 3 and launcher.is_alive()
                   and time.monotonic() < until):
                time.sleep(0.05)
            after_forks = len(durations) - settled
        finally:
            stop.set()
            os.close(gate_write)
            for pid in children:
                wait_child(pid)
            launcher.join(60)
            os.close(gate_read)
    assert not errors, errors[0]
    assert after_forks >= 3, durations
    assert max(durations) < 5, max(durations)


def test_a_child_launches_with_the_runtime_it_inherited(workspace):
    with runtime(TOML, workspace) as rt:
        assert run(rt.launch(["/bin/true"]))[0] == 0
        pid = os.fork()
        if pid == 0:
            try:
                code, out, _ = run(rt.launch(["/bin/sh", "-c", "echo child"]))
                os._exit(0 if (code, out) == (0, b"child\n") else 1)
            except BaseException:  # noqa: BLE001 - the exit code tells
                os._exit(2)
        assert wait_child(pid) == 0
        assert run(rt.launch(["/bin/true"]))[0] == 0
    assert not any((workspace / name).exists() for name in NAMES + [".git"])
