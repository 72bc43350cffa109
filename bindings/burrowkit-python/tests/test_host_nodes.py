"""The host's device nodes and kernel entries inside a sandbox. They are the host's own
inodes, and a root host's sandbox runs as the host's uid 0, their owner: a chmod, chown
or utimes there would change them for the whole machine (a /dev/null of mode 000 breaks
every program on it), and the tables only root may read would be open. Every change is
tried with the current value, never a new one: the test must not change this machine."""

import inspect
import json
import os
import pty
import shutil
import subprocess
import sys

import pytest

from launch_support import (  # noqa: F401
    DIRECT, DISABLED, PROXY, PYTHON, is_root, profile, run, runtime, unrestricted_profile,
    workspace)

pytestmark = pytest.mark.usefixtures("bubblewrap")


# The tables only root may read.
ROOT_ONLY = ["kcore", "keys", "kpagecgroup", "kpagecount", "kpageflags", "pagetypeinfo",
             "sched_debug", "slabinfo", "timer_list", "vmallocinfo"]

# Prints one JSON object: for every node Bubblewrap binds from the host and every kernel
# entry of /proc, each change that went through ("changed") or the error that refused it
# ("refused"); the root-only tables that gave any content ("readable"); and the outcome of
# the writes and reads programs need ("controls").
PROBE = r"""
import errno, json, os, stat, sys

tables = sys.argv[1:]
paths = ["/dev/" + name for name in ("null", "zero", "full", "random", "urandom", "tty")]
paths += ["/proc/" + name for name in sorted(os.listdir("/proc"))
          if not name.isdigit() and name not in ("self", "thread-self")
          and not os.path.islink("/proc/" + name)]
changes = {
    "chmod": lambda path, info: os.chmod(path, stat.S_IMODE(info.st_mode)),
    "chown": lambda path, info: os.chown(path, info.st_uid, info.st_gid),
    "utime": lambda path, info: os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns)),
}
changed, refused = [], {}
for path in paths:
    info = os.stat(path)
    for change, apply in changes.items():
        try:
            apply(path, info)
            changed.append(f"{change} {path}")
        except OSError as error:
            refused[f"{change} {path}"] = errno.errorcode[error.errno]

READABLE
def control(action):
    try:
        return "ok" if action() else "empty"
    except OSError as error:
        return errno.errorcode[error.errno]

def read(path, size=4096):
    with open(path, "rb") as file:
        return file.read(size)

def write(path, data):
    with open(path, "wb") as file:
        return file.write(data) == len(data)

controls = {
    "/dev/null": control(lambda: write("/dev/null", b"discarded\n")),
    "/dev/urandom": control(lambda: len(read("/dev/urandom", 16)) == 16),
    "/proc/self/status": control(lambda: b"Name:" in read("/proc/self/status")),
    "/proc/meminfo": control(lambda: b"MemTotal:" in read("/proc/meminfo")),
    "/proc/cpuinfo": control(lambda: read("/proc/cpuinfo") != b""),
    "/proc/self/oom_score_adj":
        control(lambda: write("/proc/self/oom_score_adj", read("/proc/self/oom_score_adj"))),
}
print(json.dumps({"changed": changed, "refused": refused, "controls": controls,
                  "readable": [name for name in tables if readable("/proc/" + name)]}))
"""


def readable(path):
    """Whether the table at `path` gives any content; also run inside the sandbox."""
    try:
        with open(path, "rb") as table:
            return table.read(8) != b""
    except OSError:
        return False


def probe(rt):
    probe_text = PROBE.replace("READABLE", inspect.getsource(readable))
    code, out, err = run(rt.launch([PYTHON, "-c", probe_text, *ROOT_ONLY]))
    assert code == 0, err
    return json.loads(out)


@pytest.mark.parametrize("filesystem", ["restricted", "unrestricted"])
@pytest.mark.parametrize("network", [DISABLED, DIRECT, PROXY], ids=["disabled", "direct", "proxy"])
def test_host_nodes_and_kernel_entries_cannot_be_changed(workspace, network, filesystem):
    if filesystem == "restricted":
        toml = profile(workspace="write", network=network)
    else:
        toml = unrestricted_profile(network)
    with runtime(toml, workspace) as rt:
        result = probe(rt)

    # The probe looked at the nodes and at the kernel's entries, files and directories.
    for path in ("/dev/null", "/dev/tty", "/proc/meminfo", "/proc/sys", "/proc/sysvipc"):
        assert f"chmod {path}" in result["refused"], path
    assert result["changed"] == []
    if is_root():
        # A root host's command owns them all: only read-only mounts stop it, and only
        # masks keep it from the root-only tables.
        assert set(result["refused"].values()) == {"EROFS"}, result["refused"]
        assert result["readable"] == []
    else:
        # An unprivileged host's owns none of them, and reads no more inside than outside.
        here = [name for name in ROOT_ONLY if readable("/proc/" + name)]
        assert set(result["readable"]) <= set(here)
    assert result["controls"] == {
        "/dev/null": "ok", "/dev/urandom": "ok", "/proc/self/status": "ok",
        "/proc/meminfo": "ok", "/proc/cpuinfo": "ok", "/proc/self/oom_score_adj": "ok"}


# The source of a probe function giving "changed" or the name of the error that refused a
# change.
RESULT = ("def result(change):\n"
          "    try:\n"
          "        change()\n"
          "        return 'changed'\n"
          "    except OSError as error:\n"
          "        return errno.errorcode[error.errno]\n")


def host_program(probe):
    """A host program, run as `python -c PROGRAM toml workspace`, that launches `probe` (with
    `result` defined) in the profile's sandbox over the workspace and exits with its code."""
    source = "import errno, json, os, stat\n" + RESULT + probe
    return ("import sys\n"
            "from burrowkit import _burrowkit as bk\n"
            "toml, workspace = sys.argv[1:]\n"
            "with bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace)) as rt:\n"
            f"    with rt.launch(['/usr/bin/python3', '-c', {source!r}]) as process:\n"
            "        sys.exit(process.wait().exit_code)\n")


# Runs in a process whose standard output is a terminal, as a host in a terminal would:
# the sandboxed command inherits it, and Bubblewrap binds it as /dev/console. The probe
# writes into the workspace what a chmod of the console gave, and a chmod of the terminal
# through the command's own standard output.
CONSOLE_HOST = host_program(
    "mode = stat.S_IMODE(os.stat('/dev/console').st_mode)\n"
    "console = result(lambda: os.chmod('/dev/console', mode))\n"
    "stream = result(lambda: os.fchmod(1, mode))\n"
    "open('console.txt', 'w').write(console + ' ' + stream)\n")


def test_console_of_a_terminal_host(workspace):
    toml = profile(workspace="write", network=DISABLED,
                   command=('program = "/bin/true"\n'
                            'stdio = { stdin = "null", stdout = "inherit", stderr = "null" }'))
    controller, terminal = pty.openpty()
    try:
        host = subprocess.Popen([sys.executable, "-c", CONSOLE_HOST, toml, str(workspace)],
                                stdin=subprocess.DEVNULL, stdout=terminal,
                                stderr=subprocess.PIPE, env=dict(os.environ))
        os.close(terminal)
        terminal = None
        _, err = host.communicate(timeout=60)
    finally:
        if terminal is not None:
            os.close(terminal)
        os.close(controller)
    assert host.returncode == 0, err
    console, stream = (workspace / "console.txt").read_text().split()
    if is_root():
        assert console == "EROFS"
    else:
        # The host's own terminal, which the command holds as its standard output anyway:
        # the console gives it nothing more.
        assert console == stream


# A host whose own streams are /dev/null, launching a command that inherits two of them
# and gets the launch's "null" stream as the third: each is the host's /dev/null, opened
# on the host's /dev, unless the sandbox opens it again through its own. The probe writes
# into the workspace, per stream, what a chmod to its current mode gave and whether it
# still reads or writes as /dev/null does.
NULL_STREAMS_HOST = host_program(
    "streams = {}\n"
    "for fd in (0, 1, 2):\n"
    "    mode = stat.S_IMODE(os.fstat(fd).st_mode)\n"
    "    streams[fd] = [result(lambda: os.fchmod(fd, mode)),\n"
    "                   result(lambda: os.chmod(f'/proc/self/fd/{fd}', mode))]\n"
    "works = [os.read(0, 16) == b'', os.write(1, b'out') == 3, os.write(2, b'err') == 3]\n"
    "json.dump({'streams': streams, 'works': works}, open('streams.json', 'w'))\n")


@pytest.mark.parametrize("filesystem", ["restricted", "unrestricted"])
def test_null_streams_cannot_change_the_host_node(workspace, filesystem):
    stdio = 'stdio = { stdin = "inherit", stdout = "null", stderr = "inherit" }'
    if filesystem == "restricted":
        toml = profile(workspace="write", network=DISABLED,
                       command=f'program = "/bin/true"\n{stdio}')
    else:
        toml = (unrestricted_profile(DISABLED) +
                f'[profiles.p.command]\nprogram = "/bin/true"\n{stdio}\n')
    host = subprocess.run([sys.executable, "-c", NULL_STREAMS_HOST, toml, str(workspace)],
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, env=dict(os.environ), timeout=60,
                          check=False)
    assert host.returncode == 0
    result = json.loads((workspace / "streams.json").read_text())
    # A root host's command owns the node: only the sandbox's read-only node refuses it.
    refusal = "EROFS" if is_root() else "EPERM"
    assert result["streams"] == {fd: [refusal, refusal] for fd in ("0", "1", "2")}
    assert result["works"] == [True, True, True]


# A root host without CAP_SYS_ADMIN, as in a container started without it or a service
# with a capability bounding set: it owns the sandbox's user namespace all the same, and
# covers its files from there. The host first confirms that it lacks the capability (an
# unprivileged host never has it, and runs as it is).
NO_SYS_ADMIN_HOST = (
    "status = open('/proc/self/status').read()\n"
    "assert not int(status.split('CapEff:')[1].split()[0], 16) & (1 << 21), status\n" +
    host_program("mode = stat.S_IMODE(os.stat('/dev/null').st_mode)\n"
                 "open('null.txt', 'w').write(result(lambda: os.chmod('/dev/null', mode)))\n"))


@pytest.mark.parametrize("filesystem", ["restricted", "unrestricted"])
def test_host_without_sys_admin(workspace, filesystem):
    if filesystem == "restricted":
        toml = profile(workspace="write", network=DISABLED)
    else:
        toml = unrestricted_profile(DISABLED)
    command = [sys.executable, "-c", NO_SYS_ADMIN_HOST, toml, str(workspace)]
    if is_root():
        if shutil.which("setpriv") is None:
            pytest.fail("setpriv (util-linux) is needed to drop CAP_SYS_ADMIN")
        command = ["setpriv", "--bounding-set=-sys_admin", "--", *command]
    host = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ),
                          timeout=60, check=False)
    assert host.returncode == 0, host.stderr
    assert (workspace / "null.txt").read_text() == ("EROFS" if is_root() else "EPERM")
