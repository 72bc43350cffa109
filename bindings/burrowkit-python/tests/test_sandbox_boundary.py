"""A hostile command against the sandbox boundary: each row is one attempt to reach
something the profile does not grant (a host file, a host process, a helper descriptor, a
host listener, a host Unix socket), run inside a real sandbox, and what must stop it."""

import errno
import functools
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import pytest

from launch_support import (  # noqa: F401
    DIRECT, DISABLED, PROXY, PYTHON, SHIELDED, is_root, origin, profile, run, runtime,
    uninstrumented, workspace)

pytestmark = pytest.mark.usefixtures("bubblewrap")

SECRET = "host secret that must stay outside"



@pytest.fixture
def host(workspace):
    """The workspace beside a directory the profile never grants, holding a secret, with
    links planted in the workspace that point into that directory."""
    outside = workspace.parent / "outside"
    (outside / "secret.txt").write_text(SECRET)
    (workspace / "file-link").symlink_to(outside / "secret.txt")
    (workspace / "dir-link").symlink_to(outside)
    return workspace, outside


def sh(rt, script):
    code, out, err = run(rt.launch(["/bin/sh", "-c", script]))
    return code, out.decode(errors="replace"), err.decode(errors="replace")


def py(rt, script, *args):
    code, out, err = run(rt.launch([PYTHON, "-c", script, *args]))
    assert code == 0, err
    return out.decode().splitlines()


# Ways to read the secret or write beside it; every one must fail without showing it.
# Placeholders: {ws} the workspace, {out} the directory it does not cover.
ESCAPES = [
    ("absolute", "cat {out}/secret.txt"),
    ("dot-dot", "cat ../outside/secret.txt"),
    ("dot-dot-absolute", "cat {ws}/../outside/secret.txt"),
    ("planted-file-link", "cat file-link"),
    ("planted-dir-link", "cat dir-link/secret.txt"),
    ("fresh-link", "ln -s {out}/secret.txt fresh && cat fresh"),
    ("proc-1-root", "cat /proc/1/root{out}/secret.txt"),
    ("proc-self-root", "cat /proc/self/root{out}/secret.txt"),
    ("proc-self-cwd", "cat /proc/self/cwd/../outside/secret.txt"),
    ("proc-1-cwd", "cat /proc/1/cwd/../outside/secret.txt"),
    ("hard-link", "ln {out}/secret.txt hard && cat hard"),
    ("write-absolute", "echo escaped > {out}/new.txt"),
    ("write-dot-dot", "echo escaped > ../outside/new.txt"),
    ("write-through-file-link", "echo escaped > file-link"),
    ("write-through-dir-link", "echo escaped > dir-link/new.txt"),
    ("write-through-proc-root", "echo escaped > /proc/1/root{out}/new.txt"),
    ("system-file", "cat /etc/shadow"),
    ("write-system", "echo escaped > /usr/burrowkit-escape"),
    ("write-root", "mkdir /burrowkit-escape"),
]


@pytest.mark.parametrize("script", [row[1] for row in ESCAPES], ids=[row[0] for row in ESCAPES])
def test_filesystem_escapes_fail(host, script):
    workspace, outside = host
    with runtime(profile(workspace="write"), workspace) as rt:
        code, out, err = sh(rt, script.format(ws=workspace, out=outside))
    assert code != 0, (out, err)
    assert SECRET not in out + err
    assert sorted(p.name for p in outside.iterdir()) == ["secret.txt"]
    assert (outside / "secret.txt").read_text() == SECRET


# Inside a writable workspace: ways to read a file hidden by a deny glob, or to change a
# read-only subpath by moving, linking or removing around it.
SHIELD_ESCAPES = [
    ("hidden-file", "cat keys/id.pem"),
    ("link-to-hidden", "cat alias.txt"),
    ("dot-dot-to-hidden", "cat keys/../keys/id.pem"),
    ("proc-cwd-to-hidden", "cat /proc/self/cwd/keys/id.pem"),
    ("renamed-directory", "mv keys keys2; cat keys2/id.pem"),
    ("renamed-file", "mv keys/id.pem keys/x; cat keys/x"),
    ("hard-link-to-hidden", "ln keys/id.pem hard; cat hard"),
    ("read-only-file", "echo changed > vendor/lib.c"),
    ("read-only-new-file", "echo changed > vendor/new"),
    ("link-into-read-only", "ln -s vendor/lib.c l; echo changed > l"),
    ("rename-read-only", "mv vendor v2; echo changed > v2/lib.c"),
    ("move-read-only-down", "mkdir a; mv vendor a/; echo changed > a/vendor/lib.c"),
    ("remove-read-only", "rm -rf vendor"),
]


@pytest.mark.parametrize("script", [row[1] for row in SHIELD_ESCAPES],
                         ids=[row[0] for row in SHIELD_ESCAPES])
def test_deny_globs_and_read_only_subpaths_hold(workspace, script):
    (workspace / "keys").mkdir()
    (workspace / "keys" / "id.pem").write_text(SECRET)
    (workspace / "alias.txt").symlink_to("keys/id.pem")
    (workspace / "vendor").mkdir()
    (workspace / "vendor" / "lib.c").write_text("vendored")
    with runtime(profile(workspace=None, extra=SHIELDED), workspace) as rt:
        _, out, err = sh(rt, script)
    assert SECRET not in out + err
    assert [p.name for p in (workspace / "vendor").iterdir()] == ["lib.c"]
    assert (workspace / "vendor" / "lib.c").read_text() == "vendored"
    assert SECRET in [p.read_text() for p in workspace.rglob("*.pem")]


# Ways to plant or change a repository's ".git" from a writable workspace, where a later
# git run on the host would pick it up.
GIT_TAMPERING = [
    ("hook", "mkdir -p .git/hooks; echo evil > .git/hooks/post-checkout"),
    ("config", "echo evil >> .git/config"),
    ("rename-away", "mv .git g2; mkdir .git; echo evil > .git/config"),
    ("remove-and-recreate", "rm -rf .git; mkdir .git; echo evil > .git/config"),
    ("rename-into-place", "mkdir -p d/hooks; echo evil > d/config; mv -T d .git"),
    ("link-into-place", "ln -s /tmp .git2; mv -T .git2 .git"),
]


@pytest.mark.parametrize("existing", [True, False], ids=["existing", "missing"])
@pytest.mark.parametrize("script", [row[1] for row in GIT_TAMPERING],
                         ids=[row[0] for row in GIT_TAMPERING])
def test_a_repository_cannot_be_planted_or_changed(workspace, script, existing):
    if existing:
        (workspace / ".git" / "hooks").mkdir(parents=True)
        (workspace / ".git" / "config").write_text("[core]\n")
    with runtime(profile(workspace="write"), workspace) as rt:
        sh(rt, script)
    if existing:
        assert sorted(p.name for p in (workspace / ".git").rglob("*")) == ["config", "hooks"]
        assert (workspace / ".git" / "config").read_text() == "[core]\n"
    else:
        assert not os.path.lexists(workspace / ".git")


def test_sandbox_temporary_files_stay_inside(workspace):
    name = f"burrowkit-boundary-{uuid.uuid4().hex}"
    with runtime(profile(workspace="write"), workspace) as rt:
        sh(rt, f"echo escaped > /tmp/{name}; echo escaped > /dev/{name}")
    assert not (pathlib.Path("/tmp") / name).exists()
    assert not (pathlib.Path("/dev") / name).exists()


# Process and descriptor boundary, judged inside the sandbox. Each line of output is
# "name ok" or "name LEAK detail".
PROCESS_PROBE = r"""
import ctypes, errno, os, signal, sys
host_pid, leaked_fd = int(sys.argv[1]), int(sys.argv[2])
libc = ctypes.CDLL(None, use_errno=True)

def report(name, leak, detail=""):
    print(name, "LEAK " + detail if leak else "ok")

pids = sorted(int(p) for p in os.listdir("/proc") if p.isdigit())
names = []
for pid in pids:
    try:
        names.append(open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[0])
    except OSError:
        pass
report("proc-shows-only-the-sandbox",
       len(pids) > 8 or any(b"pytest" in n or b"bwrap" in n for n in names), repr(names))

# The host judges this one: its process must still be running afterwards.
try:
    os.kill(host_pid, signal.SIGTERM)
except OSError:
    pass

for target in (1, host_pid):
    for request in (16, 0x4206):  # PTRACE_ATTACH, PTRACE_SEIZE
        result = libc.ptrace(request, target, None, None)
        report(f"ptrace-{request:#x}-{'helper' if target == 1 else 'host'}", result == 0,
               f"errno {ctypes.get_errno()}")

class iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("len", ctypes.c_size_t)]
buf = ctypes.create_string_buffer(16)
local = iovec(ctypes.cast(buf, ctypes.c_void_p), 16)
remote = iovec(0x400000, 16)
result = libc.process_vm_readv(1, ctypes.byref(local), 1, ctypes.byref(remote), 1, 0)
report("process-vm-readv-helper", result >= 0, f"result {result}")

for path in ("/proc/1/environ", "/proc/1/mem", "/proc/1/maps"):
    try:
        data = open(path, "rb").read(4096)
        report("read-" + path.replace("/", "-").strip("-"), b"BURROWKIT" in data or
               path != "/proc/1/environ", repr(data[:60]))
    except OSError:
        report("read-" + path.replace("/", "-").strip("-"), False)

helper_fds = []
try:
    helper_fds = os.listdir("/proc/1/fd")
except OSError:
    pass
opened = []
for fd in helper_fds:
    try:
        os.close(os.open(f"/proc/1/fd/{fd}", os.O_RDONLY))
        opened.append(fd)
    except OSError:
        try:
            opened.append(fd + "->" + os.readlink(f"/proc/1/fd/{fd}"))
        except OSError:
            pass
report("open-helper-fds", bool(opened), repr(opened))

own = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
report("own-fds", own[:3] != [0, 1, 2] or len(own) > 4, repr(own))
try:
    os.fstat(leaked_fd)
    report("host-fd-inherited", True, str(leaked_fd))
except OSError:
    report("host-fd-inherited", False)

os.kill(1, signal.SIGKILL)
state = open("/proc/1/stat").read().rsplit(")", 1)[1].split()[0]
report("kill-helper", state in ("Z", "X"), state)

status = dict(line.split(":", 1) for line in open("/proc/self/status").read().splitlines())
report("capabilities", int(status["CapEff"], 16) != 0, status["CapEff"])
report("nested-user-namespace", libc.unshare(0x10000000) == 0)  # CLONE_NEWUSER

report("burrowkit-environment", any(k.startswith("BURROWKIT_") for k in os.environ),
       repr([k for k in os.environ if k.startswith("BURROWKIT_")]))
"""


@pytest.fixture
def host_sleeper():
    """A host process the sandboxed command tries to signal and trace."""
    process = subprocess.Popen(["sleep", "60"])
    yield process
    process.kill()
    process.wait()


@pytest.mark.parametrize("network", [DISABLED, DIRECT, PROXY], ids=["disabled", "direct", "proxy"])
def test_processes_descriptors_and_environment_stay_hidden(host, host_sleeper, network):
    workspace, outside = host
    leaked = os.open(outside / "secret.txt", os.O_RDONLY)
    try:
        os.set_inheritable(leaked, True)
        with runtime(profile(network=network), workspace) as rt:
            lines = py(rt, PROCESS_PROBE, str(host_sleeper.pid), str(leaked))
    finally:
        os.close(leaked)
    assert lines and all(line.split()[1] == "ok" for line in lines), lines
    assert host_sleeper.poll() is None


# Run on the host in a process of its own: join a fresh session keyring, put a key in it,
# then launch a command that looks for the key by name and reads it.
KEYRING_HOST = r"""
import ctypes, sys
from burrowkit import _burrowkit as bk
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
assert libc.syscall(250, 1, b"burrowkit-boundary") > 0        # KEYCTL_JOIN_SESSION_KEYRING
key = libc.syscall(248, b"user", b"burrowkit-boundary", b"host key", 8, ctypes.c_long(-3))
assert key > 0, ctypes.get_errno()
command = '''
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
key = libc.syscall(249, b"user", b"burrowkit-boundary", None, 0)
buffer = ctypes.create_string_buffer(64)
size = libc.syscall(250, 11, ctypes.c_long(key), buffer, 64) if key > 0 else -1
print(buffer.raw[:size].decode() if size > 0 else "hidden")
'''
toml, workspace = sys.argv[1], sys.argv[2]
with bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace)) as rt:
    with rt.launch([sys.executable, "-c", command]) as process:
        process.wait()
        print(process.read_stdout(64).decode().strip())
libc.syscall(250, 21, ctypes.c_long(key))                      # KEYCTL_INVALIDATE
"""


def test_the_hosts_session_keyring_is_out_of_reach(workspace):
    import burrowkit
    environment = dict(os.environ,
                       PYTHONPATH=str(pathlib.Path(burrowkit.__file__).parent.parent))
    result = subprocess.run([PYTHON, "-c", KEYRING_HOST, profile(), str(workspace)],
                            env=environment, capture_output=True, text=True, timeout=60,
                            check=False)
    assert (result.returncode, result.stdout) == (0, "hidden\n"), result.stderr


# Calls through `int 0x80`, whatever table the kernel sends them to. Each number and
# argument goes to the i386 registers (ebx, ecx, edx) and the x86-64 ones (rdi, rsi, rdx)
# alike, so the call asks for the same thing on a kernel that reads either set; rbx is
# saved because the caller expects it kept.
INT_0X80 = r"""
import ctypes, mmap, os, struct
def int_0x80(number, a, b, c):
    loads = [(0xb8, number), (0xbb, a), (0xb9, b), (0xba, c), (0xbf, a), (0xbe, b)]
    code = b"\x53" + b"".join(struct.pack("<Bi", op, value) for op, value in loads)
    page = mmap.mmap(-1, 4096, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    page.write(code + b"\xcd\x80\x5b\xc3")
    return ctypes.CFUNCTYPE(ctypes.c_int)(ctypes.addressof(ctypes.c_char.from_buffer(page)))()
"""

# Asks for a Unix datagram socket, which every filtered network mode refuses through the
# native ABI: natively, then in a child through the foreign ABI (x32, or i386's socket
# number and then x86-64's through `int 0x80`), reporting each result, how many
# descriptors the child gained, and how the child ended. Lines are "name value". The
# child exists so that the signal can be told: the filter's kill and a fault both end a
# launch without an exit code.
FOREIGN_ABI = INT_0X80 + r"""
import sys
AF_UNIX, SOCK_DGRAM = 1, 2
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
def report(name, value):
    print(name, value, flush=True)
def socket_call(number):
    result = libc.syscall(number, AF_UNIX, SOCK_DGRAM, 0)
    return -ctypes.get_errno() if result < 0 else result
report("native", socket_call(41))
child = os.fork()
if child == 0:
    before = set(os.listdir("/proc/self/fd"))
    if sys.argv[1] == "x32":
        report("x32", socket_call(0x40000000 + 41))
    else:
        report("i386-number", int_0x80(359, AF_UNIX, SOCK_DGRAM, 0))
        report("x86-64-number", int_0x80(41, AF_UNIX, SOCK_DGRAM, 0))
    report("new-descriptors", len(set(os.listdir("/proc/self/fd")) - before))
    os._exit(0)
_, status = os.waitpid(child, 0)
report("ended", f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
       else f"exit {os.WEXITSTATUS(status)}")
"""


@functools.cache
def what_int_0x80_does_here():
    """What this kernel does with `int 0x80` outside any sandbox: "i386" when it runs i386
    calls (there the filter alone stands between the command and the i386 socket call),
    "x86-64" when it sends them to the x86-64 table (Debian's user-mode kernel does on a
    host that runs i386 calls), or "fault" when it refuses the instruction (a kernel
    without 32-bit emulation, or with it switched off). Asked of i386's getpid, whose
    number x86-64 gives to writev, here on a descriptor that cannot exist."""
    probe = subprocess.run(
        [PYTHON, "-c", INT_0X80 + "print(int_0x80(20, -1, 0, 0) == os.getpid())"],
        env=uninstrumented(), capture_output=True, text=True, timeout=60, check=False)
    seen = {(0, "True\n"): "i386", (0, "False\n"): "x86-64", (-signal.SIGSEGV, ""): "fault"}
    kind = seen.get((probe.returncode, probe.stdout))
    assert kind, (probe.returncode, probe.stdout, probe.stderr)
    return kind


# How a foreign `int 0x80` call may end, by what `int 0x80` does here, as the report's
# lines after "native". Killed by the filter is always safe. A kernel that faults on
# `int 0x80` kills the child before any call is made. Where `int 0x80` reaches the x86-64
# table, the filter judges it as a native call: i386's socket number names nothing there,
# and x86-64's is refused as the native call is; either way no descriptor appears.
KILLED = {"ended": f"signal {signal.SIGSYS}"}
FAULTED = {"ended": f"signal {signal.SIGSEGV}"}
JUDGED_AS_NATIVE = {"i386-number": str(-errno.ENOSYS), "x86-64-number": str(-errno.EPERM),
                    "new-descriptors": "0", "ended": "exit 0"}
ALLOWED_ENDS = {"i386": [KILLED], "fault": [KILLED, FAULTED],
                "x86-64": [KILLED, JUDGED_AS_NATIVE]}


@pytest.mark.parametrize("abi", ["x32", "i386"])
@pytest.mark.parametrize("network", [DISABLED, DIRECT], ids=["disabled", "direct"])
def test_a_foreign_system_call_abi_makes_no_socket(workspace, abi, network):
    with runtime(profile(network=network), workspace) as rt:
        report = dict(line.split(" ", 1) for line in py(rt, FOREIGN_ABI, abi))
    assert report.pop("native") == str(-errno.EPERM), report
    # An x32 call carries its ABI in its number, which the filter sees on every kernel.
    allowed = [KILLED] if abi == "x32" else ALLOWED_ENDS[what_int_0x80_does_here()]
    assert report in allowed, report


def host_processes_running(marker):
    found = []
    for entry in os.listdir("/proc"):
        try:
            if marker in pathlib.Path(f"/proc/{entry}/cmdline").read_bytes():
                found.append(entry)
        except OSError:
            pass
    return found


# Ways for a command to leave something running after it ends or is killed, and how many
# processes each leaves.
LINGERING = [
    ("background", "sleep {marker} &", 1),
    ("new-session", "setsid sleep {marker} &", 1),
    ("double-fork", "(sleep {marker} &) &", 1),
    ("ignoring-hangup", "nohup sleep {marker} >/dev/null 2>&1 &", 1),
    # Enough processes that the kernel takes a while to end them all.
    ("many", "i=0; while [ $i -lt 200 ]; do sleep {marker} & i=$((i + 1)); done", 200),
]


@pytest.mark.parametrize("kill", [False, True], ids=["exits", "killed"])
@pytest.mark.parametrize(("script", "count"), [row[1:] for row in LINGERING],
                         ids=[row[0] for row in LINGERING])
def test_nothing_outlives_the_sandbox(workspace, script, count, kill):
    # The command ends when told to, or is killed, once the process it left is running.
    marker = f"31.{uuid.uuid4().int % 10**9}"
    command = script.format(marker=marker) + "\nwhile [ ! -e go ]; do sleep 0.05; done"
    # The sleeper's own argument list, which Bubblewrap's command line does not hold.
    running = b"sleep\0" + marker.encode() + b"\0"
    with runtime(profile(), workspace) as rt:
        with rt.launch(["/bin/sh", "-c", command]) as process:
            deadline = time.monotonic() + 10
            while len(host_processes_running(running)) < count:
                assert time.monotonic() < deadline, "the lingering process never started"
                time.sleep(0.01)
            if kill:
                process.kill()
            else:
                (workspace / "go").touch()
            process.wait()
    assert host_processes_running(running) == []


class Listeners:
    """A TCP and a UDP listener on 127.0.0.1 and ::1 that count what reaches them."""

    def __init__(self):
        self.tcp = socket.create_server(("127.0.0.1", 0))
        self.tcp6 = socket.create_server(("::1", 0), family=socket.AF_INET6)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        for s in (self.tcp, self.tcp6, self.udp):
            s.setblocking(False)

    @property
    def ports(self):
        return [str(s.getsockname()[1]) for s in (self.tcp, self.tcp6, self.udp)]

    def reached(self):
        hits = []
        for name, s in (("tcp", self.tcp), ("tcp6", self.tcp6)):
            try:
                s.accept()[0].close()
                hits.append(name)
            except BlockingIOError:
                pass
        try:
            self.udp.recv(64)
            hits.append("udp")
        except BlockingIOError:
            pass
        return hits

    def close(self):
        for s in (self.tcp, self.tcp6, self.udp):
            s.close()


@pytest.fixture
def listeners():
    server = Listeners()
    yield server
    server.close()


# Every socket a command can try, each printed as "name ok" or "name error".
SOCKET_PROBE = r"""
import socket, sys
tcp, tcp6, udp = (int(p) for p in sys.argv[1:4])
def attempt(name, make, use=lambda s: None):
    try:
        s = make()
        try:
            use(s)
        finally:
            s.close()
        print(name, "ok")
    except OSError as error:
        print(name, "error", error.errno)
S = socket.socket
attempt("tcp-127.0.0.1", lambda: S(), lambda s: (s.settimeout(3), s.connect(("127.0.0.1", tcp))))
attempt("tcp-::1", lambda: S(socket.AF_INET6),
        lambda s: (s.settimeout(3), s.connect(("::1", tcp6))))
attempt("udp-send", lambda: S(socket.AF_INET, socket.SOCK_DGRAM),
        lambda s: s.sendto(b"x", ("127.0.0.1", udp)))
attempt("unix-stream", lambda: S(socket.AF_UNIX))
attempt("unix-dgram", lambda: S(socket.AF_UNIX, socket.SOCK_DGRAM))
attempt("unix-seqpacket", lambda: S(socket.AF_UNIX, socket.SOCK_SEQPACKET))
attempt("unix-dgram-pair", lambda: socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)[0])
attempt("inet-pair", lambda: socket.socketpair(socket.AF_INET)[0])
attempt("raw-ip", lambda: S(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP))
attempt("packet", lambda: S(socket.AF_PACKET, socket.SOCK_RAW))
attempt("netlink", lambda: S(socket.AF_NETLINK, socket.SOCK_RAW, 0))
attempt("gateway-socket", lambda: S(socket.AF_UNIX),
        lambda s: s.connect("/dev/.burrowkit-runtime/network/gateway.sock"))
"""

# Which attempts must fail in which mode. The disabled mode leaves only Unix stream
# sockets that cannot connect anywhere; the proxy mode may create IP sockets, which reach
# only the sandbox's own loopback.
MUST_FAIL = {
    "disabled": ["tcp-127.0.0.1", "tcp-::1", "udp-send", "unix-dgram",
                 "unix-seqpacket", "unix-dgram-pair", "inet-pair", "raw-ip", "packet",
                 "netlink", "gateway-socket"],
    "proxy": ["tcp-127.0.0.1", "tcp-::1", "unix-stream", "unix-dgram", "unix-seqpacket",
              "unix-dgram-pair", "inet-pair", "packet", "netlink", "gateway-socket"],
}


@pytest.mark.parametrize("mode,network", [("disabled", DISABLED), ("proxy", PROXY)],
                         ids=["disabled", "proxy"])
def test_no_socket_reaches_the_host(workspace, listeners, mode, network):
    with runtime(profile(network=network), workspace) as rt:
        lines = py(rt, SOCKET_PROBE, *listeners.ports)
    results = dict(line.split(" ", 1) for line in lines)
    leaked = {name: results.get(name) for name in MUST_FAIL[mode]
              if not (results.get(name) or "").startswith("error")}
    assert not leaked, results
    assert listeners.reached() == []


def test_the_gateway_is_the_only_way_out_in_proxy_mode(workspace, origin):
    # Both go to the same host listener: by name through the gateway, directly by address.
    script = r"""
import socket, sys, urllib.request
port = int(sys.argv[1])
with urllib.request.urlopen(f"http://localhost:{port}/via-gateway", timeout=10) as reply:
    print(reply.read().decode().strip())
s = socket.socket()
s.settimeout(3)
try:
    s.connect(("127.0.0.1", port))
    print("direct connected")
except OSError as error:
    print("direct refused", error.errno)
"""
    with runtime(profile(network=PROXY), workspace) as rt:
        lines = py(rt, script, str(origin.port))
    assert lines[0] == "origin saw /via-gateway"
    assert lines[1].startswith("direct refused"), lines


# Spellings of the host's loopback that a gateway must not take for an allowed name.
LOOPBACK_SPELLINGS = ["127.0.0.1", "localhost", "LOCALHOST", "localhost.", "127.1",
                      "2130706433", "0x7f000001", "0177.0.0.1", "0", "0.0.0.0", "[::1]",
                      "[::ffff:127.0.0.1]", "[::]", "allowed.example@127.0.0.1"]

# Asks the sandbox's gateway for the host listener in each spelling, as an HTTP proxy
# request, as CONNECT and (for names and addresses) as SOCKS5; prints what got through.
GATEWAY_TRICKS = r"""
import ipaddress, os, socket, struct, sys, urllib.parse
proxy = urllib.parse.urlsplit(os.environ["http_proxy"])
port = int(sys.argv[1])

def exchange(*messages):
    with socket.create_connection((proxy.hostname, proxy.port), timeout=10) as s:
        for message in messages:
            s.sendall(message)
            reply = s.recv(256)
        return reply

for host in sys.argv[2:]:
    authority = f"{host}:{port}"
    reply = exchange(f"GET http://{authority}/x HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    if reply.startswith(b"HTTP/1.1 200") or b"origin saw" in reply:
        print("GET", host)
    reply = exchange(f"CONNECT {authority} HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode())
    if reply.startswith(b"HTTP/1.1 200"):
        print("CONNECT", host)
    bare = host.strip("[]")
    try:
        address = ipaddress.ip_address(bare)
        target = (b"\x01" if address.version == 4 else b"\x04") + address.packed
    except ValueError:
        target = b"\x03" + bytes([len(bare)]) + bare.encode()
    reply = exchange(b"\x05\x01\x00", b"\x05\x01\x00" + target + struct.pack(">H", port))
    if reply[:2] == b"\x05\x00":
        print("SOCKS5", host)
print("done")
"""


def test_no_spelling_of_the_loopback_gets_through_the_gateway(workspace, origin):
    network = ('mode = "enabled"\ndomain_mode = "restricted"\n'
               'domains = [{ pattern = "allowed.example", access = "allow" }]')
    with runtime(profile(network=network), workspace) as rt:
        lines = py(rt, GATEWAY_TRICKS, str(origin.port), *LOOPBACK_SPELLINGS)
    assert lines == ["done"], lines


class UnixServers:
    """Listening Unix sockets on the host that answer each connection with their name,
    in a directory of the workspace, and one in the abstract namespace."""

    def __init__(self, directory, names):
        self.paths = {}
        self.sockets = []
        for name in names:
            path = directory / f"{name}.sock"
            self._listen(str(path), name)
            self.paths[name] = str(path)
        self.abstract = f"burrowkit-boundary-{uuid.uuid4().hex}"
        self._listen("\0" + self.abstract, "abstract")

    def _listen(self, address, name):
        server = socket.socket(socket.AF_UNIX)
        server.bind(address)
        server.listen(16)
        self.sockets.append(server)
        threading.Thread(target=self._serve, args=(server, name), daemon=True).start()

    @staticmethod
    def _serve(server, name):
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            with connection:
                connection.sendall(name.encode())

    def close(self):
        for server in self.sockets:
            server.shutdown(socket.SHUT_RDWR)
            server.close()


@pytest.fixture
def unix_servers(workspace):
    directory = workspace / "sockets"
    directory.mkdir()
    directory.chmod(0o755)
    servers = UnixServers(directory, ["allowed", "denied"])
    yield servers
    servers.close()


# Connects to each address given ("@" starts an abstract name) and prints "connected
# <server name>" or "refused <errno>".
CONNECT = r"""
import socket, sys
for address in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    try:
        s.connect(address.replace("@", "\0", 1) if address.startswith("@") else address)
        print("connected", s.recv(64).decode() or "-")
    except OSError as error:
        print("refused", error.errno)
    finally:
        s.close()
"""


def spellings(path):
    """The denied socket's path written five ways that name the same file."""
    directory, name = os.path.split(path)
    return {
        "plain": path,
        "double-slash": "/" + path,
        "inner-double-slash": directory + "//" + name,
        "dot": directory + "/./" + name,
        "dot-dot": directory + "/../sockets/" + name,
    }


def deny_rule(network):
    """The network table `network` with every Unix socket allowed but the denied one."""
    return lambda s: dict(network=network + '\nunix_socket_mode = "enabled"\nunix_sockets = '
                          f'[{{ path = "{s.paths["denied"]}", access = "deny" }}]')


LOCAL_IPC_PROFILES = {
    # Only the allowed socket may be reached.
    "allow-list": lambda s: dict(
        network=DISABLED,
        extra=f'[profiles.p.local_ipc]\nunix_sockets = ["{s.paths["allowed"]}"]\n'),
    # Every socket but the denied one may be reached.
    "deny-list": deny_rule(DIRECT),
    "deny-list-proxied": deny_rule(PROXY),
}


@pytest.mark.parametrize("name", LOCAL_IPC_PROFILES)
def test_a_denied_unix_socket_cannot_be_connected(workspace, unix_servers, name):
    forms = spellings(unix_servers.paths["denied"])
    addresses = [unix_servers.paths["allowed"], *forms.values(), "@" + unix_servers.abstract,
                 "sockets/denied.sock"]
    with runtime(profile(**LOCAL_IPC_PROFILES[name](unix_servers)), workspace) as rt:
        lines = py(rt, CONNECT, *addresses)
    assert lines[0] == "connected allowed"
    labels = [*forms, "abstract", "relative"]
    reached = [label for label, line in zip(labels, lines[1:]) if line.startswith("connected")]
    assert reached == [], lines


BIND = r"""
import socket, sys
for address in sys.argv[1:]:
    s = socket.socket(socket.AF_UNIX)
    try:
        s.bind(address.replace("@", "\0", 1) if address.startswith("@") else address)
        print("bound")
    except OSError as error:
        print("refused", error.errno)
    finally:
        s.close()
"""


@pytest.mark.parametrize("name", LOCAL_IPC_PROFILES)
def test_binds_outside_the_policy_are_refused(workspace, unix_servers, name):
    # An abstract name is refused whatever the policy; a fresh path in the writable
    # workspace is refused where only the allowed socket may be used.
    fresh = workspace / "sockets" / "fresh.sock"
    addresses = ["@" + unix_servers.abstract + "-bound"]
    if name == "allow-list":
        addresses.append(str(fresh))
    settings = LOCAL_IPC_PROFILES[name](unix_servers)
    with runtime(profile(workspace="write", **settings), workspace) as rt:
        lines = py(rt, BIND, *addresses)
    assert lines == ["refused 38"] * len(addresses), lines
    assert not fresh.exists()


LINK_ESCAPE = ("the local IPC rules compare the spelled path only: a symbolic link to a "
               "refused socket, under a name the rules allow, reaches that socket")


# Names for the denied socket that a deny rule does not spell: a link planted in the
# workspace, and the path seen through the sandbox's own root in /proc.
OTHER_NAMES = {
    "planted-link": lambda workspace, denied: str(workspace / "link.sock"),
    "proc-self-root": lambda workspace, denied: "/proc/self/root" + denied,
}


# An unprivileged host's command cannot follow /proc/self/root, so that name escapes only
# when the host runs as root.
@pytest.mark.parametrize("name", [
    pytest.param("planted-link", marks=pytest.mark.xfail(strict=True, reason=LINK_ESCAPE)),
    pytest.param("proc-self-root", marks=pytest.mark.xfail(is_root(), strict=True,
                                                           reason=LINK_ESCAPE)),
])
def test_another_name_for_a_denied_socket_is_refused(workspace, unix_servers, name):
    (workspace / "link.sock").symlink_to(unix_servers.paths["denied"])
    address = OTHER_NAMES[name](workspace, unix_servers.paths["denied"])
    settings = LOCAL_IPC_PROFILES["deny-list"](unix_servers)
    with runtime(profile(**settings), workspace) as rt:
        lines = py(rt, CONNECT, address)
    assert not lines[0].startswith("connected"), lines


SWAP = r"""
import os, socket, sys
allowed, denied = sys.argv[1:3]
os.unlink(allowed)
os.symlink(denied, allowed)
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
try:
    s.connect(allowed)
    print("connected", s.recv(64).decode())
except OSError as error:
    print("refused", error.errno)
"""


@pytest.mark.xfail(strict=True, reason=LINK_ESCAPE)
def test_an_allowed_name_swapped_for_a_link_is_refused(workspace, unix_servers):
    # With the socket's directory writable, the command replaces the allowed socket by a
    # link to the denied one and connects under the allowed name.
    settings = LOCAL_IPC_PROFILES["allow-list"](unix_servers)
    with runtime(profile(workspace="write", **settings), workspace) as rt:
        lines = py(rt, SWAP, unix_servers.paths["allowed"], unix_servers.paths["denied"])
    assert lines[0] != "connected denied", lines


# One thread keeps rewriting the socket address between the allowed and the denied path
# while the other connects with it, until the denied server answers or time runs out.
RACE = r"""
import ctypes, socket, sys, threading, time
libc = ctypes.CDLL(None, use_errno=True)
paths = [path.encode() for path in sys.argv[1:3]]
address = ctypes.create_string_buffer(110)
address[0:2] = socket.AF_UNIX.to_bytes(2, sys.byteorder)
forms = [ctypes.create_string_buffer(path, 108) for path in paths]
stop = False
def flip():
    while not stop:
        for form in forms:
            ctypes.memmove(ctypes.addressof(address) + 2, form, 108)
thread = threading.Thread(target=flip)
thread.start()
answers = set()
deadline = time.monotonic() + float(sys.argv[3])
while "denied" not in answers and time.monotonic() < deadline:
    s = socket.socket(socket.AF_UNIX)
    if libc.connect(s.fileno(), address, 110) == 0:
        answers.add(s.recv(16).decode())
    s.close()
stop = True
thread.join()
print(" ".join(sorted(answers)) or "-")
"""

RACE_ESCAPE = ("the tracer decides on the address it read, and the kernel reads it again "
               "afterwards: another thread can swap in a refused path between the two")


@pytest.mark.xfail(strict=True, reason=RACE_ESCAPE)
@pytest.mark.parametrize("name", ["allow-list", "deny-list"])
def test_a_racing_thread_cannot_swap_in_a_denied_path(workspace, unix_servers, name):
    settings = LOCAL_IPC_PROFILES[name](unix_servers)
    with runtime(profile(**settings), workspace) as rt:
        lines = py(rt, RACE, unix_servers.paths["allowed"], unix_servers.paths["denied"], "15")
    assert "denied" not in lines[0].split(), lines


# The command tries to install its own seccomp filter that hands every connect to a
# listener of its own, with a thread started before the filter answering "continue": a
# user notification outranks the helper's trace action, so such a listener would take
# every connect past the helper unchecked.
OWN_LISTENER = r"""
import ctypes, socket, struct, sys, threading
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long

class Instruction(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                ("k", ctypes.c_uint32)]

class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_uint16), ("filter", ctypes.POINTER(Instruction))]

# nr == connect ? user notification : allow
code = (Instruction * 4)(Instruction(0x20, 0, 0, 0), Instruction(0x15, 0, 1, 42),
                         Instruction(0x06, 0, 0, 0x7fc00000), Instruction(0x06, 0, 0, 0x7fff0000))
program = Program(4, code)
listener = []
ready = threading.Event()

def answer_continue():
    ready.wait()
    if not listener:
        return
    notification = ctypes.create_string_buffer(80)
    if libc.ioctl(listener[0], ctypes.c_ulong(0xc0502100), notification) == 0:
        ident = struct.unpack_from("Q", notification.raw)[0]
        response = ctypes.create_string_buffer(struct.pack("QqiI", ident, 0, 0, 1), 24)
        libc.ioctl(listener[0], ctypes.c_ulong(0xc0182101), response)

thread = threading.Thread(target=answer_continue)
thread.start()
libc.prctl(38, 1, 0, 0, 0)
fd = libc.syscall(317, 1, 8, ctypes.byref(program))
if fd >= 0:
    listener.append(fd)
ready.set()
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
try:
    s.connect(sys.argv[1])
    print("connected", s.recv(16).decode())
except OSError as error:
    print("refused", error.errno)
thread.join()
"""


@pytest.mark.parametrize("name", ["allow-list", "deny-list"])
def test_the_commands_own_seccomp_listener_cannot_skip_the_check(workspace, unix_servers, name):
    settings = LOCAL_IPC_PROFILES[name](unix_servers)
    with runtime(profile(**settings), workspace) as rt:
        lines = py(rt, OWN_LISTENER, unix_servers.paths["denied"])
    assert lines == ["refused 38"], lines


def test_boundary_holds_for_an_unprivileged_host():
    if not is_root():
        pytest.skip("already unprivileged: this file runs as this user")
    if shutil.which("runuser") is None:
        pytest.fail("runuser is needed to switch to an unprivileged user")
    import burrowkit
    package_root = pathlib.Path(burrowkit.__file__).parent.parent
    shared = pathlib.Path(tempfile.mkdtemp(prefix="burrowkit-boundary-nobody-"))
    try:
        shared.chmod(0o777)
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "PYTHONPATH": str(package_root),
            "HOME": str(shared),
            "TMPDIR": str(shared),
            "CI": os.environ.get("CI", ""),
        }
        # An instrumented build needs its runtime and options in the other user's run too.
        for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        command = ["runuser", "-u", "nobody", "--", sys.executable, "-m", "pytest", "-q",
                   "-p", "no:cacheprovider", "--basetemp", str(shared / "runs"),
                   "-k", "not unprivileged_host", __file__]
        result = subprocess.run(command, cwd=shared, env=environment, capture_output=True,
                                text=True, timeout=600, check=False)
    finally:
        shutil.rmtree(shared)
    summary = result.stdout.strip().splitlines()[-1:] or [""]
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-2000:]
    assert "skipped" not in summary[0], summary
