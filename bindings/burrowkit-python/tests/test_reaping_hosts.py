"""Hosts that reap every child they have: a SIGCHLD handler looping over
os.waitpid(-1, WNOHANG), a master process's os.wait(). Such a host may reap Bubblewrap
before the process object's own wait. Each host runs as a separate interpreter, so its
handler reaps nothing of pytest's."""

import json
import subprocess

import pytest

from launch_support import PYTHON, profile, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

# The runtime is made before the handler is installed: a probe that the host reaps
# first has an unknown status and fails the runtime's creation.
REAPING_HOST = r"""
import json, os, signal, sys, threading, time
from burrowkit import _burrowkit as bk

toml, root, launches = sys.argv[1], sys.argv[2], int(sys.argv[3])
runtime = bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(root))
reaped = set()


def reap(signum, frame):
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return
        reaped.add(pid)


signal.signal(signal.SIGCHLD, reap)
results = []


def launch_all():
    for index in range(launches):
        # Each way of ending a process, at once (racing the handler) and after the
        # handler has had its time.
        operation = ("wait", "kill", "close")[index % 3]
        late = index % 2 == 1
        process = runtime.launch(["/bin/sh", "-c", "exit 3"])
        pid = process.id()
        if late:
            time.sleep(0.1)
        try:
            if operation == "wait":
                outcome = process.wait().exit_code
            elif operation == "kill":
                process.kill()
                outcome = "killed"
            process.close()
            outcome = outcome if operation != "close" else "closed"
        except bk.BurrowkitError as error:
            outcome = f"{type(error).__name__}: {error}"
        results.append([operation, pid, outcome])


worker = threading.Thread(target=launch_all)
worker.start()
# The main thread stays free to run the handler.
while worker.is_alive():
    time.sleep(0.005)
# A recovery thread would retry once a second.
time.sleep(1.5)
threads = []
for task in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{task}/comm") as comm:
        threads.append(comm.read().strip())
print(json.dumps({"results": results, "reaped": sorted(reaped), "threads": threads}))
"""

# The kernel reaps every child of a host that ignores SIGCHLD: no status ever reaches a
# wait. Runtime creation fails there (its probes need statuses); a runtime made before
# the host ignored SIGCHLD launches, but its waits fail. Either way clearly, and nothing
# is left to a recovery thread.
IGNORING_HOST = r"""
import json, os, signal, sys, time
from burrowkit import _burrowkit as bk

toml, root = sys.argv[1], sys.argv[2]
report = {}
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
try:
    bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(root))
    report["creation"] = "created"
except bk.BurrowkitError as error:
    report["creation"] = str(error)
signal.signal(signal.SIGCHLD, signal.SIG_DFL)
runtime = bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(root))
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
process = runtime.launch(["/bin/sh", "-c", "exit 3"])
try:
    report["wait"] = process.wait().exit_code
except bk.BurrowkitError as error:
    report["wait"] = f"{type(error).__name__}: {error}"
process.close()
with runtime.launch(["/bin/sleep", "30"]) as process:
    process.kill()
time.sleep(1.5)
report["threads"] = []
for task in os.listdir("/proc/self/task"):
    with open(f"/proc/self/task/{task}/comm") as comm:
        report["threads"].append(comm.read().strip())
print(json.dumps(report))
"""


def run_host(script, *arguments):
    result = subprocess.run([PYTHON, "-c", script, *arguments], capture_output=True, text=True,
                            timeout=300, check=False)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return json.loads(result.stdout.splitlines()[-1])


def test_a_host_that_reaps_every_child_gets_each_end_and_no_recovery_thread(workspace):
    report = run_host(REAPING_HOST, profile(), str(workspace), "30")
    results = report["results"]
    assert len(results) == 30
    expected = {"wait": 3, "kill": "killed", "close": "closed"}
    for operation, pid, outcome in results:
        assert outcome == expected[operation], (operation, pid, outcome)
    # The handler did take Bubblewrap before each way of ending a process, for the late
    # operations at least.
    taken = {operation for operation, pid, _ in results if pid in report["reaped"]}
    assert taken == {"wait", "kill", "close"}, report
    assert "burrowkit-linux" not in report["threads"]


def test_a_host_that_ignores_child_signals_fails_clearly(workspace):
    report = run_host(IGNORING_HOST, profile(), str(workspace))
    assert "No child processes" in report["creation"]
    assert report["wait"].startswith("BurrowkitProcessError: "), report["wait"]
    assert report["wait"].endswith("failed while waiting for sandboxed process: No child "
                                   "processes (os error 10)"), report["wait"]
    assert "burrowkit-linux" not in report["threads"]
