"""`SandboxProcess` and `ProcessResult` on real commands under the real Bubblewrap:
streams, exit codes, signals, timeouts, kill, close and calls from several threads."""

import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

from burrowkit import _burrowkit as bk
from launch_support import (PROXY, profile, read_all, run, running, runtime,  # noqa: F401
                            workspace)

pytestmark = pytest.mark.usefixtures("bubblewrap")

# A profile command whose standard input is piped, for the stdin tests.
STDIN_PIPED = ('program = "/bin/cat"\n'
               'stdio = { stdin = "pipe", stdout = "pipe", stderr = "pipe" }')


@pytest.fixture
def rt(workspace):
    with runtime(profile(), workspace) as created:
        yield created


@pytest.fixture
def piped(workspace):
    with runtime(profile(command=STDIN_PIPED), workspace) as created:
        yield created


@pytest.mark.parametrize("script,code,out,err", [
    ("echo out; echo err >&2", 0, b"out\n", b"err\n"),
    ("printf 'no newline'; exit 3", 3, b"no newline", b""),
    ("exit 255", 255, b"", b""),
    # Ended by a signal: no exit code.
    ("kill -KILL $$", None, b"", b""),
    ("kill -TERM $$", None, b"", b""),
])
def test_exit_codes_and_output(rt, script, code, out, err):
    assert run(rt.launch(["/bin/sh", "-c", script])) == (code, out, err)


def test_a_read_returns_at_most_size_and_ends_with_empty_bytes(rt):
    with rt.launch(["/bin/sh", "-c", "printf hello"]) as process:
        process.wait()
        assert process.read_stdout(3) == b"hel"
        assert process.read_stdout(100) == b"lo"
        assert process.read_stdout(100) == b""
        assert process.read_stdout(100) == b""


@pytest.mark.parametrize("size", [2**31, 2**62, 2**64 - 1])
def test_a_huge_read_size_reads_what_is_there(rt, size):
    # The buffer is bounded by what one read can bring, not by the size asked for.
    with rt.launch(["/bin/sh", "-c", "printf small; printf oops >&2"]) as process:
        process.wait()
        assert process.read_stdout(size) == b"small"
        assert process.read_stderr(size) == b"oops"


def test_a_large_output_arrives_in_bounded_chunks(rt):
    with rt.launch(["/bin/sh", "-c", "head -c 3000000 /dev/zero"]) as process:
        chunks = []
        while chunk := process.read_stdout(2**40):
            assert len(chunk) <= 1 << 20
            chunks.append(chunk)
        assert sum(map(len, chunks)) == 3000000
        assert process.wait().exit_code == 0


@pytest.mark.parametrize("size", [-1, 2**64])
def test_read_size_out_of_range_is_the_interpreters_error(rt, size):
    with rt.launch(["/bin/true"]) as process:
        with pytest.raises(OverflowError):
            process.read_stdout(size)


def test_stdin_round_trip(piped):
    with piped.launch() as process:
        assert process.has_stdin() and process.has_stdout() and process.has_stderr()
        assert process.write_stdin(b"") == 0
        assert process.write_stdin(b"abc") == 3
        assert process.write_stdin(bytearray(b"def")) == 3
        assert process.write_stdin([0x67, 0x0a]) == 2
        process.close_stdin()
        process.close_stdin()
        assert not process.has_stdin()
        with pytest.raises(bk.BurrowkitStreamError, match="^stdin is not piped or is closed$"):
            process.write_stdin(b"x")
        assert process.wait().exit_code == 0
        assert read_all(process.read_stdout) == b"abcdefg\n"


def test_write_stdin_refuses_str(piped):
    with piped.launch() as process:
        with pytest.raises(TypeError):
            process.write_stdin("text")


def test_writing_to_a_command_that_closed_its_stdin_is_a_broken_pipe(piped):
    with piped.launch(["/bin/sh", "-c", "exec 0<&-; echo closed"]) as process:
        assert process.read_stdout(100) == b"closed\n"
        process.wait()
        with pytest.raises(bk.BurrowkitStreamError, match=r"^Broken pipe \(os error 32\)$"):
            process.write_stdin(b"late")


def test_a_large_write_takes_what_fits_and_never_blocks_past_a_close(piped):
    # The command never reads: the pipe fills, the first write takes part of the data,
    # the next one blocks until the close ends the sandbox.
    process = piped.launch(["/bin/sleep", "30"])
    written = process.write_stdin(b"x" * (4 << 20))
    assert 0 < written < (4 << 20)
    failures = []

    def write_more():
        try:
            process.write_stdin(b"y" * 65536)
        except bk.BurrowkitError as error:
            failures.append(error)

    writer = threading.Thread(target=write_more)
    writer.start()
    time.sleep(0.2)
    process.close()
    writer.join(10)
    assert not writer.is_alive()
    assert len(failures) == 1 and isinstance(failures[0], bk.BurrowkitStreamError)


def test_streams_that_are_not_piped(workspace):
    command = 'program = "/bin/true"\nstdio = { stdin = "null", stdout = "null", stderr = "null" }'
    with runtime(profile(command=command), workspace) as rt:
        with rt.launch() as process:
            assert (process.has_stdin(), process.has_stdout(), process.has_stderr()) == \
                (False, False, False)
            for call, message in [(lambda: process.read_stdout(1), "stream is not piped or is closed"),
                                  (lambda: process.read_stderr(1), "stream is not piped or is closed"),
                                  (lambda: process.write_stdin(b"x"), "stdin is not piped or is closed")]:
                with pytest.raises(bk.BurrowkitStreamError, match=f"^{message}$"):
                    call()
            assert process.read_stdout(0) == b""
            assert process.wait().exit_code == 0


def test_try_wait_and_the_recorded_result(rt):
    with rt.launch(["/bin/sh", "-c", "read line; exit 7"]) as process:
        assert process.try_wait() is None
    with rt.launch(["/bin/sh", "-c", "exit 7"]) as process:
        first = process.wait()
        assert isinstance(first, bk.ProcessResult) and first.exit_code == 7
        again = [process.try_wait(), process.wait(), process.wait_for()]
        assert [result.exit_code for result in again] == [7, 7, 7]
        assert all(result is not first for result in again)
        # Kill after the result is recorded changes nothing.
        process.kill()
        assert process.try_wait().exit_code == 7


def test_kill_records_a_signal_style_end(rt):
    with rt.launch(["/bin/sleep", "30"]) as process:
        assert process.id() > 0
        started = time.monotonic()
        process.kill()
        assert time.monotonic() - started < 5
        assert process.try_wait().exit_code is None
        assert process.wait().exit_code is None


def test_kill_of_a_command_that_ended_unwaited_records_no_code(rt):
    with rt.launch(["/bin/true"]) as process:
        time.sleep(0.3)
        process.kill()
        assert process.wait().exit_code is None


def test_timeout_fails_the_wait_and_records_nothing(workspace):
    command = 'program = "/bin/sleep"\nargs = ["30"]\ntimeout = { mode = "limit", milliseconds = 300 }'
    with runtime(profile(command=command), workspace) as rt:
        with rt.launch() as process:
            started = time.monotonic()
            with pytest.raises(bk.BurrowkitProcessError,
                               match="sandboxed process exceeded its timeout"):
                process.wait()
            assert time.monotonic() - started < 10


@pytest.mark.parametrize("first", ["wait", "try_wait"])
def test_every_status_query_after_a_timeout_reports_the_timeout_again(workspace, first):
    command = 'program = "/bin/sleep"\nargs = ["30"]\ntimeout = { mode = "limit", milliseconds = 300 }'
    message = "^sandbox status check failed: sandboxed process exceeded its timeout$"
    with runtime(profile(command=command), workspace) as rt:
        with rt.launch() as process:
            if first == "wait":
                with pytest.raises(bk.BurrowkitProcessError, match=message) as timed_out:
                    process.wait()
            else:
                deadline = time.monotonic() + 10
                with pytest.raises(bk.BurrowkitProcessError, match=message) as timed_out:
                    while process.try_wait() is None and time.monotonic() < deadline:
                        time.sleep(0.05)
            # Asked again, before and after a kill, the answer stays the timeout.
            for query in [process.wait, process.try_wait, process.wait_for, process.kill,
                          process.wait, process.try_wait]:
                if query == process.kill:
                    assert query() is None
                    continue
                with pytest.raises(bk.BurrowkitProcessError) as raised:
                    query()
                assert str(raised.value) == str(timed_out.value)


def test_closed_process(rt):
    process = rt.launch(["/bin/sleep", "30"])
    assert process.__enter__() is process
    process.close()
    process.close()
    assert process.__exit__(None, None, None) is False
    assert process.read_stdout(0) == b"" and process.read_stderr(0) == b""
    calls = [process.id, process.has_stdin, process.has_stdout, process.has_stderr,
             lambda: process.read_stdout(1), lambda: process.read_stderr(1),
             lambda: process.write_stdin(b"x"), process.close_stdin, process.try_wait,
             process.wait, process.wait_for, process.kill]
    for call in calls:
        with pytest.raises(bk.BurrowkitProcessError, match="^sandbox process is closed$"):
            call()


def test_with_block_closes_and_lets_the_exception_through(rt):
    with pytest.raises(KeyError):
        with rt.launch(["/bin/sleep", "30"]) as process:
            raise KeyError("from the block")
    with pytest.raises(bk.BurrowkitProcessError, match="^sandbox process is closed$"):
        process.wait()


def in_thread(call):
    """Starts `call` on a thread; returns the thread and a list that gets its outcome."""
    outcome = []

    def target():
        try:
            outcome.append(call())
        except BaseException as error:  # noqa: BLE001 - the test inspects it
            outcome.append(error)

    thread = threading.Thread(target=target)
    thread.start()
    return thread, outcome


def test_close_while_another_thread_waits(rt):
    process = rt.launch(["/bin/sleep", "30"])
    thread, outcome = in_thread(process.wait)
    time.sleep(0.2)
    process.close()
    thread.join(10)
    assert not thread.is_alive()
    assert isinstance(outcome[0], bk.ProcessResult) and outcome[0].exit_code is None


def test_close_while_another_thread_is_blocked_reading(rt):
    process = rt.launch(["/bin/sleep", "30"])
    thread, outcome = in_thread(lambda: process.read_stdout(100))
    time.sleep(0.2)
    # The read has the pipe: a second read and has_stdout see it as taken.
    assert not process.has_stdout()
    with pytest.raises(bk.BurrowkitStreamError, match="^stream is not piped or is closed$"):
        process.read_stdout(1)
    started = time.monotonic()
    process.close()
    thread.join(10)
    assert not thread.is_alive() and time.monotonic() - started < 6
    assert outcome == [b""]


def test_other_streams_and_waits_are_not_held_up_by_a_blocked_read(rt):
    with rt.launch(["/bin/sh", "-c", "echo early >&2; exec sleep 30"]) as process:
        thread, outcome = in_thread(lambda: process.read_stdout(100))
        time.sleep(0.2)
        assert process.read_stderr(100) == b"early\n"
        assert process.try_wait() is None
        process.kill()
        thread.join(10)
        assert outcome == [b""]


def test_freeing_an_unclosed_process_lets_other_threads_run(rt):
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    # The sandboxed command holds a few hundred MB, so its teardown takes long enough for
    # another thread to be scheduled. A long switch interval: the counter gets the
    # interpreter lock only when this thread gives it up, never because it ran too long.
    # A busy machine may still not schedule the counter in time, hence a few attempts;
    # with the lock held throughout, no attempt can ever see it advance.
    hold = "x = bytearray(300 << 20); print('ready', flush=True); import time; time.sleep(30)"
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1.0)
    counter = threading.Thread(target=count)
    counter.start()
    advanced = []
    try:
        for _ in range(3):
            process = rt.launch(["/usr/bin/python3", "-c", hold])
            assert process.read_stdout(100) == b"ready\n"
            before = ticks[0]
            del process  # kills the sandbox and confirms its end
            advanced.append(ticks[0] - before)
            if advanced[-1] > 0:
                break
    finally:
        stop.set()
        counter.join()
        sys.setswitchinterval(interval)
    assert advanced[-1] > 0, advanced


def launched_from_an_ended_thread(launch):
    """Runs `launch` on a thread and returns its process once that thread has ended."""
    thread, outcome = in_thread(launch)
    thread.join(30)
    assert not thread.is_alive()
    if isinstance(outcome[0], BaseException):
        raise outcome[0]
    return outcome[0]


@pytest.mark.parametrize("launching", ["main thread", "ended thread"])
def test_a_sandbox_lives_as_long_as_its_process_object(piped, launching):
    # The command waits for a line: it is still running once the launching thread has
    # ended, and its output is more than a pipe holds.
    argv = ["/bin/sh", "-c", "read x; head -c 300000 /dev/zero; echo end"]
    if launching == "main thread":
        process = piped.launch(argv)
    else:
        process = launched_from_an_ended_thread(lambda: piped.launch(argv))
    time.sleep(0.2)
    process.write_stdin(b"go\n")
    thread, outcome = in_thread(
        lambda: (read_all(process.read_stdout, 1 << 22), process.wait().exit_code))
    thread.join(30)
    assert outcome == [(b"\0" * 300000 + b"end\n", 0)]
    process.close()


# A host that launches one sandbox from a thread that then ends and one from its main
# thread, prints their Bubblewrap process ids and sleeps until it is killed.
DYING_HOST = r"""
import sys, threading, time
from burrowkit import _burrowkit as bk
rt = bk.Burrowkit.from_toml(sys.argv[1], context=bk.RuntimeContext(sys.argv[2]))
argv = ["/bin/sh", "-c", "echo started; exec /bin/sleep " + sys.argv[3]]
processes = []
thread = threading.Thread(target=lambda: processes.append(rt.launch(argv)))
thread.start()
thread.join()
processes.append(rt.launch(argv))
for process in processes:
    assert process.read_stdout(100) == b"started\n"
print(" ".join(str(process.id()) for process in processes), flush=True)
time.sleep(300)
"""


def sleeping_for(seconds):
    """The processes that run `sleep` with the argument `seconds`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if cmdline.read().endswith(b"sleep\0" + seconds.encode() + b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return [pid for pid in found if running(pid)]


def test_ending_the_host_process_ends_its_sandboxes(workspace):
    seconds = f"{300 + random.random():.6f}"  # tells this test's commands from any other
    host = subprocess.Popen(
        [sys.executable, "-c", DYING_HOST, profile(), str(workspace), seconds],
        stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        bubblewraps = [int(pid) for pid in host.stdout.readline().split()]
        assert len(bubblewraps) == 2
        # Each shell said "started" just before it execs sleep.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and len(sleeping_for(seconds)) < 2:
            time.sleep(0.02)
        assert len(sleeping_for(seconds)) == 2
    finally:
        host.kill()
        host.wait()
        host.stdout.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and (any(map(running, bubblewraps)) or sleeping_for(seconds)):
        time.sleep(0.05)
    assert not any(map(running, bubblewraps)) and not sleeping_for(seconds)


@pytest.mark.parametrize("network", [None, PROXY])
def test_closed_processes_hold_no_descriptor(workspace, network):
    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    with runtime(profile(network=network), workspace) as rt:
        run(rt.launch(["/bin/true"]))  # what the runtime keeps for every launch
        before = descriptors()
        kept = []
        for _ in range(20):
            process = rt.launch(["/bin/sh", "-c", "echo out; echo err >&2"])
            assert process.wait().exit_code == 0
            process.close()
            kept.append(process)
        assert descriptors() == before


def test_a_forked_child_does_not_keep_a_commands_input_open(piped):
    process = piped.launch()
    process.write_stdin(b"before the fork\n")
    child = os.fork()
    if child == 0:
        time.sleep(60)
        os._exit(0)
    try:
        # The parent's end is the only one: closing it ends the command's input.
        process.close_stdin()
        deadline = time.monotonic() + 10
        result = process.try_wait()
        while result is None and time.monotonic() < deadline:
            time.sleep(0.02)
            result = process.try_wait()
        assert result is not None and result.exit_code == 0
        assert read_all(process.read_stdout) == b"before the fork\n"
    finally:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
        process.close()


def test_a_forked_child_that_frees_a_process_leaves_the_sandbox_running(rt):
    process = rt.launch(["/bin/sleep", "30"])
    child = os.fork()
    if child == 0:
        del process  # the child's copy: freeing it must not end the parent's sandbox
        os._exit(0)
    _, status = os.waitpid(child, 0)
    assert status == 0
    assert process.try_wait() is None
    process.kill()
    assert process.wait().exit_code is None
    process.close()


def test_process_outlives_its_runtime(workspace):
    rt = runtime(profile(), workspace)
    process = rt.launch(["/bin/sh", "-c", "read x; echo after"])
    rt.close()
    del rt
    process.kill()
    assert process.wait().exit_code is None
    process.close()


def test_result_objects(rt):
    result = run_result(rt, "exit 0")
    assert type(result).__name__ == "ProcessResult"
    with pytest.raises(AttributeError):
        result.exit_code = 1
    with pytest.raises(TypeError):
        bk.ProcessResult()
    with pytest.raises(TypeError):
        bk.SandboxProcess()


def run_result(rt, script):
    with rt.launch(["/bin/sh", "-c", script]) as process:
        return process.wait()


# A host that starts a blocking call on a sandbox process and, unless the signal is
# "none", has the signal sent to itself 0.3 s in. It prints what the call ended with, how
# long after the signal, and whether the process could still be killed, waited and closed.
SIGNAL_HOST = r"""
import json, os, signal, sys, threading, time
from burrowkit import _burrowkit as bk

toml, workspace, call, sent = sys.argv[1:5]

class FromTheHandler(Exception):
    pass

def handler(number, frame):
    raise FromTheHandler("raised by the handler")

if sent == "SIGUSR1":
    signal.signal(signal.SIGUSR1, handler)
# Python leaves SIGINT ignored when it started so (under nohup, or from a background job).
signal.signal(signal.SIGINT, signal.default_int_handler)
rt = bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace))
process = rt.launch()
blocking = {
    "wait": process.wait,
    "read_stdout": lambda: process.read_stdout(100),
    "read_stderr": lambda: process.read_stderr(100),
    # Fills the pipe the command never reads, then blocks on it.
    "write_stdin": lambda: [process.write_stdin(b"x" * 65536) for _ in iter(int, 1)],
}[call]
sent_at = []
if sent != "none":
    def send():
        sent_at.append(time.monotonic())
        os.kill(os.getpid(), getattr(signal, sent))
    threading.Timer(0.3, send).start()
try:
    blocking()
    ended = "returned"
except BaseException as error:
    ended = type(error).__name__
late = time.monotonic() - sent_at[0] if sent_at else None
has_stream = {"wait": process.has_stdout, "read_stdout": process.has_stdout,
              "read_stderr": process.has_stderr, "write_stdin": process.has_stdin}[call]()
process.kill()
code = process.wait().exit_code
process.close()
print(json.dumps({"ended": ended, "late": late, "stream_kept": has_stream, "code": code}))
"""

SILENT_SLEEP = ('program = "/bin/sleep"\nargs = ["4"]\n'
                'stdio = { stdin = "pipe", stdout = "pipe", stderr = "pipe" }')
QUICK_EXIT = ('program = "/bin/sh"\nargs = ["-c", "sleep 0.5"]\n'
              'stdio = { stdin = "pipe", stdout = "pipe", stderr = "pipe" }')
SPEAKS_THEN_SLEEPS = ('program = "/bin/sh"\nargs = ["-c", "echo out; exec sleep 4"]\n'
                      'stdio = { stdin = "pipe", stdout = "pipe", stderr = "pipe" }')


@pytest.mark.parametrize("call,command,sent,ended,code", [
    ("wait", SILENT_SLEEP, "SIGINT", "KeyboardInterrupt", None),
    ("read_stdout", SILENT_SLEEP, "SIGINT", "KeyboardInterrupt", None),
    ("read_stderr", SILENT_SLEEP, "SIGINT", "KeyboardInterrupt", None),
    ("write_stdin", SILENT_SLEEP, "SIGINT", "KeyboardInterrupt", None),
    # Whatever the handler raises is what the call raises.
    ("wait", SILENT_SLEEP, "SIGUSR1", "FromTheHandler", None),
    # The controls: with no signal the calls end as they did.
    ("wait", QUICK_EXIT, "none", "returned", 0),
    ("read_stdout", SPEAKS_THEN_SLEEPS, "none", "returned", None),
])
def test_blocking_calls_raise_what_the_signal_handler_raises(workspace, call, command, sent,
                                                            ended, code):
    result = subprocess.run(
        [sys.executable, "-c", SIGNAL_HOST, profile(command=command), str(workspace), call, sent],
        capture_output=True, text=True, timeout=60, check=False,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    assert outcome["ended"] == ended, outcome
    if sent != "none":
        assert outcome["late"] < 0.5, outcome
    # The process stays usable: its stream is where it was, and it can be killed (an
    # ended one keeps its exit code), waited for and closed.
    assert outcome["stream_kept"] and outcome["code"] == code, outcome
