"""A host under a system call filter that refuses signals through process descriptors, as a
container profile written before them does: each launch runs, kills, times out or fails
clearly, and never hangs. Each host is a separate interpreter, so its filter stays there."""

import json
import subprocess

import pytest

from launch_support import PROXY, PYTHON, SHIELDED, profile, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

# Both hosts below start with this: `set_filter(program)` makes `program`, classic BPF as
# (code, jt, jf, k) tuples, this process's system call filter, and returns the C library.
SET_FILTER = r"""
import ctypes, struct


class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def set_filter(program):
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in program))
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(38, 1, 0, 0, 0) == 0  # no new privileges
    fprog = Program(len(program), ctypes.addressof(code))
    assert libc.syscall(317, 1, 0, ctypes.byref(fprog)) == 0  # seccomp: set a filter
    return libc
"""

FILTERED_HOST = SET_FILTER + r"""
import ctypes, errno, json, sys, time
from burrowkit import _burrowkit as bk

toml, timed_toml, root = sys.argv[1], sys.argv[2], sys.argv[3]
refusal = getattr(errno, sys.argv[4])
proxied_toml = sys.argv[5]

# pidfd_send_signal (424) answered with `refusal` on x86-64, everything else allowed.
LD_ABS_W, JEQ, RET = 0x20, 0x15, 0x06
program = [(LD_ABS_W, 0, 0, 4), (JEQ, 1, 0, 0xC000003E), (RET, 0, 0, 0x7FFF0000),
           (LD_ABS_W, 0, 0, 0), (JEQ, 0, 1, 424), (RET, 0, 0, 0x00050000 | refusal),
           (RET, 0, 0, 0x7FFF0000)]
libc = set_filter(program)
assert libc.syscall(424, -1, 0, None, 0) == -1 and ctypes.get_errno() == refusal

runtime = bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(root))
report = {}
with runtime.launch(["/bin/sh", "-c", "cat keys/k.pem 2>/dev/null || echo hidden"]) as process:
    report["status"] = process.wait().exit_code
    report["read"] = process.read_stdout(65536).decode()
with runtime.launch(["/bin/sleep", "30"]) as process:
    started = time.monotonic()
    process.kill()
    report["kill"] = time.monotonic() - started < 5
timed = bk.Burrowkit.from_toml(timed_toml, context=bk.RuntimeContext(root))
with timed.launch() as process:
    try:
        process.wait()
    except bk.BurrowkitError as error:
        report["timeout"] = str(error)
# The filter reaches the helper too, which must still end its gateway bridge once the
# command has ended.
proxied = bk.Burrowkit.from_toml(proxied_toml, context=bk.RuntimeContext(root))
with proxied.launch(["/bin/true"]) as process:
    report["proxied"] = process.wait().exit_code
print(json.dumps(report))
"""


@pytest.mark.parametrize("refusal", ["EPERM", "ENOSYS"])
def test_a_host_that_cannot_signal_through_descriptors_never_hangs(workspace, refusal):
    (workspace / "keys").mkdir()
    (workspace / "keys" / "k.pem").write_text("secret\n")
    rules = [(workspace / "keys", "deny")]
    timed = ('program = "/bin/sleep"\nargs = ["30"]\n'
             'timeout = { mode = "limit", milliseconds = 300 }')
    result = subprocess.run([PYTHON, "-c", FILTERED_HOST,
                             profile(workspace="write", extra_rules=rules),
                             profile(workspace="write", extra_rules=rules, command=timed),
                             str(workspace), refusal, profile(workspace="write", network=PROXY)],
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])
    assert report == {
        "read": "hidden\n", "status": 0, "kill": True,
        "timeout": "sandbox status check failed: sandboxed process exceeded its timeout",
        "proxied": 0,
    }, report


ONE_CALL_REFUSED = SET_FILTER + r"""
import errno, json, sys
from burrowkit import _burrowkit as bk

number, flag = int(sys.argv[1]), int(sys.argv[2])
with_steps, without_steps, timed, root = sys.argv[3:7]

# `number` answered EPERM on x86-64 (only where its first argument has `flag` set, when one
# is given); a refused clone comes with clone3 answered ENOSYS, as container profiles have
# it, so that the C library falls back to clone, whose flags a filter sees.
LD_ABS_W, JEQ, JSET, RET = 0x20, 0x15, 0x45, 0x06
ALLOW, REFUSE, MISSING = 0x7FFF0000, 0x00050000 | errno.EPERM, 0x00050000 | errno.ENOSYS
program = [(LD_ABS_W, 0, 0, 4), (JEQ, 1, 0, 0xC000003E), (RET, 0, 0, ALLOW),
           (LD_ABS_W, 0, 0, 0)]
if number == 56:
    program += [(JEQ, 0, 1, 435), (RET, 0, 0, MISSING)]
if flag:
    program += [(JEQ, 0, 3, number), (LD_ABS_W, 0, 0, 16), (JSET, 0, 1, flag)]
else:
    program += [(JEQ, 0, 1, number)]
program += [(RET, 0, 0, REFUSE), (RET, 0, 0, ALLOW)]
set_filter(program)

report = {}
for name, toml in (("steps", with_steps), ("plain", without_steps), ("timed", timed)):
    try:
        runtime = bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(root))
        with runtime.launch() as process:
            report[name] = process.wait().exit_code
    except bk.BurrowkitError as error:
        report[name] = str(error).splitlines()[0]
print(json.dumps(report))
"""

VIEW = "this host cannot set up the Linux sandbox's filesystem view: "
PROCESSES = "this host cannot start or await the Linux sandbox's processes: "
WATCH = "this host cannot watch the Linux sandbox's view: "
BY_FILTER = " is refused by the host's system call filter"


# One call at a time refused by the host's filter: each failure names the call before
# anything starts, and what does not need the call still runs. The mount calls are refused
# to a root host too, whom the kernel lets mount; pidfd_open is needed by the steps, not by a
# plain view (a root host's cover included) nor by the timeouts; the calls every process of
# the backend is made and awaited with are needed by the runtime itself.
@pytest.mark.parametrize("name, number, flag, steps, plain, timed", [
    ("move_mount", 429, 0, f"{VIEW}move_mount (Linux 5.2){BY_FILTER}", 0, 0),
    ("fsopen", 430, 0, f"{VIEW}fsopen (Linux 5.2){BY_FILTER}", 0, 0),
    ("fsmount", 432, 0, f"{VIEW}fsmount (Linux 5.2){BY_FILTER}", 0, 0),
    ("pidfd_open", 434, 0, f"{VIEW}pidfd_open (Linux 5.3){BY_FILTER}", 0, 0),
    ("waitid", 247, 0, *[f"{PROCESSES}waitid on a process descriptor (Linux 5.4){BY_FILTER}"] * 3),
    ("clone", 56, 0x1000, *[f"{PROCESSES}clone with CLONE_PIDFD (Linux 5.2){BY_FILTER}"] * 3),
    # The view watch follows the names its mounts stand on; a plain view has none.
    ("statx", 332, 0, f"{WATCH}statx (Linux 5.8){BY_FILTER}", 0, 0),
    ("inotify_add_watch", 254, 0, f"{WATCH}inotify_add_watch (Linux 2.6.13){BY_FILTER}", 0, 0),
])
def test_a_refused_call_is_named(workspace, name, number, flag, steps, plain, timed):
    (workspace / "vendor").mkdir()
    (workspace / "key.pem").write_text("secret\n")
    # Untimed, but for the timed case, which has the backend's default timeout: a timeout
    # needs the backend's timeouts, and so the calls every process is made and awaited with.
    command = 'program = "/bin/true"\ntimeout = { mode = "disabled" }'
    timed_command = 'program = "/bin/true"'
    result = subprocess.run([PYTHON, "-c", ONE_CALL_REFUSED, str(number), str(flag),
                             profile(workspace=None, extra=SHIELDED, command=command),
                             profile(workspace="read", command=command),
                             profile(workspace="read", command=timed_command), str(workspace)],
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    report = json.loads(result.stdout.splitlines()[-1])

    def said(outcome):
        return outcome if isinstance(outcome, int) else outcome.split(": ", 1)[-1]

    expected = {"steps": steps, "plain": plain, "timed": timed}
    assert {key: said(value) for key, value in report.items()} == expected, report
