"""A host under a system call filter that refuses signals through process descriptors, as a
container profile written before them does: each launch runs, kills, times out or fails
clearly, and never hangs. Each host is a separate interpreter, so its filter stays there."""

import json
import subprocess

import pytest

from launch_support import PROXY, PYTHON, profile, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

FILTERED_HOST = r"""
import ctypes, errno, json, struct, sys, time
from burrowkit import _burrowkit as bk

toml, timed_toml, root = sys.argv[1], sys.argv[2], sys.argv[3]
refusal = getattr(errno, sys.argv[4])
proxied_toml = sys.argv[5]

# pidfd_send_signal (424) answered with `refusal` on x86-64, everything else allowed.
LD_ABS_W, JEQ, RET = 0x20, 0x15, 0x06
program = [(LD_ABS_W, 0, 0, 4), (JEQ, 1, 0, 0xC000003E), (RET, 0, 0, 0x7FFF0000),
           (LD_ABS_W, 0, 0, 0), (JEQ, 0, 1, 424), (RET, 0, 0, 0x00050000 | refusal),
           (RET, 0, 0, 0x7FFF0000)]
code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in program))

class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(38, 1, 0, 0, 0) == 0  # no new privileges
fprog = Program(len(program), ctypes.addressof(code))
assert libc.syscall(317, 1, 0, ctypes.byref(fprog)) == 0  # seccomp: set a filter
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
