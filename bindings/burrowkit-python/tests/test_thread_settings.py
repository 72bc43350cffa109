"""A sandbox starts with what a plain child of its launching thread gets: nice value,
scheduling policy, CPU affinity, I/O priority and the thread's own namespaces, whichever
thread of the host launched first. Each sequence runs in a fresh interpreter, so that its
first launch is the process's first."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from launch_support import DIRECT, PYTHON, is_root, unrestricted_profile, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

TESTS = pathlib.Path(__file__).parent

# Prints the settings of its own process as JSON. Only what the sandbox shares with its
# launching thread by design is compared: Bubblewrap gives it its own IPC, mount and PID
# namespaces, and with the host's network its network namespace is Bubblewrap's.
PROBE = r"""
import ctypes, json, os
libc = ctypes.CDLL(None)
print(json.dumps({
    "nice": os.getpriority(os.PRIO_PROCESS, 0),
    "policy": os.sched_getscheduler(0),
    "cpus": sorted(os.sched_getaffinity(0)),
    "io": libc.syscall(252, 1, 0),
    "net": os.readlink("/proc/self/ns/net"),
    "uts": os.readlink("/proc/self/ns/uts"),
    "cgroup": os.readlink("/proc/self/ns/cgroup"),
    "hostname": os.uname().nodename,
}))
"""

# Runs in the fresh interpreter: each of the steps is (name, set-up code, or None for the
# main thread); each launches the probe in a sandbox and as a plain subprocess from the
# same thread, and the host prints both.
HOST = r"""
import ctypes, json, os, subprocess, sys, threading
sys.path.insert(0, {tests!r})
from launch_support import run, runtime

libc = ctypes.CDLL(None, use_errno=True)

def check(result):
    if result != 0:
        raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))

def io_priority(io_class, level):
    check(libc.syscall(251, 1, 0, (io_class << 13) | level))

# Descriptors that keep each worker's namespaces alive after the worker ends: a network
# namespace freed early hands its inode number to the next one made, and two namespaces
# would then look alike.
held = []

def own(flags, hostname=None):
    check(libc.unshare(flags))
    if hostname:
        check(libc.sethostname(hostname.encode(), len(hostname)))
    for kind in ("net", "uts"):
        held.append(os.open(f"/proc/thread-self/ns/{{kind}}", os.O_RDONLY))

cpus = sorted(os.sched_getaffinity(0))
results = []
with runtime({toml!r}, {workspace!r}) as rt:
    def step(name, set_up):
        if set_up:
            exec(set_up)
        code, out, err = run(rt.launch([{python!r}, "-c", {probe!r}]))
        plain = subprocess.run([{python!r}, "-c", {probe!r}], capture_output=True, check=True)
        results.append({{"name": name, "code": code, "err": err.decode(),
                         "sandbox": json.loads(out or b"null"),
                         "plain": json.loads(plain.stdout)}})
    for name, set_up in {steps!r}:
        if set_up is None:
            step(name, None)
        else:
            worker = threading.Thread(target=step, args=(name, set_up))
            worker.start()
            worker.join()
print(json.dumps(results))
"""


def launch_in_order(workspace, steps, wrapper=()):
    script = HOST.format(tests=str(TESTS), toml=unrestricted_profile(DIRECT),
                         workspace=str(workspace), python=PYTHON, probe=PROBE, steps=steps)
    result = subprocess.run([*wrapper, sys.executable, "-c", script], capture_output=True,
                            text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr[-4000:]
    outcomes = json.loads(result.stdout)
    assert [outcome["name"] for outcome in outcomes] == [name for name, _ in steps], \
        result.stderr[-4000:]
    for outcome in outcomes:
        assert outcome["code"] == 0, outcome
    return {outcome["name"]: outcome for outcome in outcomes}


def test_each_sandbox_gets_its_launching_threads_scheduling(workspace):
    # Idle I/O class (3) for the first worker, best effort (2) level 2 for the second.
    steps = [
        ("first worker", "os.sched_setaffinity(0, {cpus[-1]}); os.nice(7); "
                         "os.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0)); "
                         "io_priority(3, 0)"),
        ("main", None),
        ("second worker", "os.sched_setaffinity(0, {cpus[0]}); os.nice(9); io_priority(2, 2)"),
    ]
    # The runtime is made on the main thread, which starts the library's spawner there: a
    # worker that launches first lends it nothing, so an unprivileged host's main thread
    # gets its own nice value back as well.
    outcomes = launch_in_order(workspace, steps)
    for name, outcome in outcomes.items():
        assert outcome["sandbox"] == outcome["plain"], name
    first = outcomes["first worker"]["sandbox"]
    assert (first["nice"], first["policy"], first["io"]) == (7, os.SCHED_BATCH, 3 << 13)
    assert first["cpus"] == [max(os.sched_getaffinity(0))]
    assert outcomes["second worker"]["sandbox"]["nice"] == 9


def user_namespace_wrapper():
    """What runs the host with the privileges to make namespaces: nothing for root, a user
    namespace of its own otherwise, with namespaces of the other kinds that it owns (a
    sandbox may not join one that an ancestor user namespace owns); None where there is
    neither."""
    if is_root():
        return ()
    wrapper = ("unshare", "--user", "--map-root-user", "--net", "--uts", "--ipc", "--mount",
               "--cgroup")
    probe = subprocess.run([*wrapper, "true"], capture_output=True, check=False)
    return wrapper if probe.returncode == 0 else None


def test_each_direct_network_sandbox_gets_its_launching_threads_namespaces(workspace):
    wrapper = user_namespace_wrapper()
    if wrapper is None:
        pytest.skip("this user may make no user namespace, so no thread can hold its own")
    # CLONE_NEWNET | CLONE_NEWUTS (the first worker), CLONE_NEWNET (the second).
    steps = [
        ("first worker", "own(0x40000000 | 0x04000000, 'first-worker')"),
        ("main", None),
        ("second worker", "own(0x40000000)"),
    ]
    outcomes = launch_in_order(workspace, steps, wrapper)
    for name, outcome in outcomes.items():
        assert outcome["sandbox"] == outcome["plain"], name
    first, main, second = (outcomes[name]["sandbox"] for name, _ in steps)
    assert first["hostname"] == "first-worker" != main["hostname"]
    assert len({first["net"], main["net"], second["net"]}) == 3
    assert second["uts"] == main["uts"]
