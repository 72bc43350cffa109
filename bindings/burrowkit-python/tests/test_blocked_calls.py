"""Hosts with a thread blocked in a sandbox call when something ends that call from
outside it: the interpreter exiting under a daemon thread, or a signal handler that
closes the process the main thread waits on. Each host runs in its own interpreter."""

import json
import os
import random
import subprocess
import sys
import time

import pytest

from launch_support import profile, running, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

# The blocking calls, as a host writes them.
CALLS = r"""
blocking = {"wait": process.wait,
            "read_stdout": lambda: process.read_stdout(100),
            "read_stderr": lambda: process.read_stderr(100)}[call]
"""

# A host whose daemon thread is blocked in `call` when the host exits with status 3.
# "holding" keeps the interpreter lock from before the thread next asks for it until
# finalization has begun, so the thread is one that waits for the lock when the
# interpreter ends it; "plain" leaves the timing as it falls.
EXITING_HOST = r"""
import atexit, sys, threading, time
from burrowkit import _burrowkit as bk

toml, workspace, call, shape = sys.argv[1:5]
rt = bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace))
process = rt.launch()
""" + CALLS + r"""
threading.Thread(target=blocking, daemon=True).start()
time.sleep(0.1)
print(process.id(), flush=True)
if shape == "holding":
    # Called from the interpreter's own exit code, with no Python frame that would let
    # the lock go on the way.
    atexit.register(sum, range(3 * 10**7))
sys.exit(3)
"""


def silent(seconds):
    """A command that prints nothing and runs until it is ended; `seconds` tells this
    test's sandboxes from any other."""
    return (f'program = "/bin/sleep"\nargs = ["{seconds}"]\n'
            'stdio = { stdin = "pipe", stdout = "pipe", stderr = "pipe" }')


def leftovers(token):
    """The live processes whose command line holds `token`: the sandbox's Bubblewrap,
    helper and command."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if token.encode() in cmdline.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return [pid for pid in found if running(pid)]


def run_host(script, *args):
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    if "ASAN_OPTIONS" in environment:
        # An instrumented run: the interpreter never frees what a daemon thread's frames
        # still hold at exit (the process object, its runtime), which a leak check at exit
        # would report as lost.
        environment["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=30, check=False, env=environment)


def assert_no_sandbox_left(token):
    # Teardown follows the host's end closely, not at once.
    deadline = time.monotonic() + 10
    while leftovers(token) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not leftovers(token)


RUNS = 5


@pytest.mark.parametrize("shape", ["plain", "holding"])
@pytest.mark.parametrize("call", ["wait", "read_stdout", "read_stderr"])
def test_a_daemon_thread_blocked_in_a_call_at_exit(workspace, call, shape):
    # Each run: the host's own status, no crash, and the sandbox ends with the host.
    for run in range(RUNS):
        seconds = f"{300 + random.random():.6f}"
        host = run_host(EXITING_HOST, profile(command=silent(seconds)), str(workspace), call,
                        shape)
        assert (host.returncode, host.stderr) == (3, ""), f"run {run}"
        assert host.stdout.strip().isdigit(), host.stdout
        assert_no_sandbox_left(seconds)


# A host whose main thread is blocked in `call` when `sent` arrives, sent only once the
# call is seen waiting in poll(2). With the closer "handler", the signal's handler closes
# the process itself; with "thread", it has another thread close it and stays 0.5 s in the
# handler, so the call it interrupted is still in flight. The host prints what the call
# ended with, how long after the signal, when the close finished and the handler returned
# (monotonic seconds) and what the process says afterwards.
CLOSING_HOST = r"""
import json, os, signal, sys, threading, time
from burrowkit import _burrowkit as bk

toml, workspace, call, sent, closer = sys.argv[1:6]
rt = bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace))
process = rt.launch()
""" + CALLS + r"""
closed_at = []
handler_returned = []

def close():
    process.close()
    closed_at.append(time.monotonic())

def handler(number, frame):
    if closer == "handler":
        close()
    else:
        threading.Thread(target=close).start()
        time.sleep(0.5)
    handler_returned.append(time.monotonic())

signal.signal(getattr(signal, sent), handler)
sent_at = []

def in_the_call():
    # Before the call the main thread runs Python, or waits for its lock on a futex; it
    # polls only inside the call (poll or ppoll, as the C library makes it).
    task = threading.main_thread().native_id
    with open(f"/proc/self/task/{task}/syscall") as status:
        return status.read().split()[0] in ("7", "271")

def send():
    deadline = time.monotonic() + 20
    while not in_the_call() and time.monotonic() < deadline:
        time.sleep(0.01)
    sent_at.append(time.monotonic())
    os.kill(os.getpid(), getattr(signal, sent))

threading.Thread(target=send).start()
try:
    ended = repr(blocking())
except Exception as error:
    ended = f"{type(error).__name__}: {error}"
late = time.monotonic() - sent_at[0]
while not closed_at:
    time.sleep(0.01)
try:
    after = repr(process.try_wait())
except bk.BurrowkitProcessError as error:
    after = str(error)
print(json.dumps({"ended": ended, "late": late, "closed_at": closed_at[0],
                  "handler_returned": handler_returned[0], "after": after}))
"""

ENDED = {"wait": "<ProcessResult exit_code=None>", "read_stdout": "b''", "read_stderr": "b''"}


@pytest.mark.parametrize("call,sent", [
    ("wait", "SIGINT"), ("wait", "SIGALRM"),
    ("read_stdout", "SIGINT"), ("read_stdout", "SIGALRM"),
    ("read_stderr", "SIGALRM"),
])
def test_a_signal_handler_closes_the_process_its_thread_waits_on(workspace, call, sent):
    # The call the handler interrupted goes on once the handler returns and sees the
    # sandbox ended; the process is closed.
    seconds = f"{300 + random.random():.6f}"
    host = run_host(CLOSING_HOST, profile(command=silent(seconds)), str(workspace), call, sent,
                    "handler")
    assert (host.returncode, host.stderr) == (0, "")
    outcome = json.loads(host.stdout)
    assert outcome["ended"] == ENDED[call], outcome
    # Ended by the close, not by the command's 300 s.
    assert outcome["late"] < 20, outcome
    assert outcome["after"] == "sandbox process is closed", outcome
    assert_no_sandbox_left(seconds)


@pytest.mark.parametrize("call", ["wait", "read_stdout"])
def test_a_close_on_another_thread_waits_for_the_call_in_flight(workspace, call):
    # The control: the handler stays 0.5 s inside the call it interrupted, and the other
    # thread's close returns only once that call has ended.
    seconds = f"{300 + random.random():.6f}"
    host = run_host(CLOSING_HOST, profile(command=silent(seconds)), str(workspace), call,
                    "SIGUSR1", "thread")
    assert (host.returncode, host.stderr) == (0, "")
    outcome = json.loads(host.stdout)
    assert outcome["ended"] == ENDED[call], outcome
    assert outcome["closed_at"] > outcome["handler_returned"], outcome
    assert outcome["after"] == "sandbox process is closed", outcome
    assert_no_sandbox_left(seconds)
