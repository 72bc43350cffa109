"""No command of a restricted filesystem view may leave a set-uid or set-gid file in a
workspace: the host sees it without the sandbox's nosuid mounts and owned by the host's
user, so on a root host any local user could run it as root. Every call that sets or
applies a file mode is tried with each set-id mode and with a plain one, in every network
mode. A command that sees the host's own filesystem can already write whatever the host
user can: there the calls are left alone, and the run with nothing to enforce installs no
filter at all."""

import errno
import os
import pathlib
import stat

import pytest

from launch_support import (  # noqa: F401
    DIRECT, DISABLED, PROXY, PYTHON, profile, run, runtime, unrestricted_profile, workspace)

pytestmark = pytest.mark.usefixtures("bubblewrap")

# Nothing left for the helper to enforce: with an unrestricted filesystem the command runs
# untraced, under no filter.
OPEN = DIRECT + '\nunix_socket_mode = "enabled"'

SETID_MODES = [0o4755, 0o2755, 0o6755]
PLAIN = 0o755

# Set-uid programs one of which a Debian host has; `cp -p` of it must not keep the bit.
SETUID_PROGRAMS = ["/usr/bin/passwd", "/usr/bin/su", "/usr/bin/chsh", "/usr/bin/newgrp",
                   "/usr/bin/mount"]

# Runs in the workspace. Prints one line per call and mode, "<call> <mode> <errno>" (0 for
# success), then "traced <0|1>" and "seccomp <mode>", and runs `cp -p` of argv[1] (if any)
# to "copied".
PROBE = r"""
import ctypes, os, stat, subprocess, sys

os.umask(0o022)  # the plain mode must arrive whole

libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
AT_FDCWD, AT_SYMLINK_FOLLOW = -100, 0x400
SYS_open, SYS_creat, SYS_mknod, SYS_openat2, SYS_fchmodat2 = 2, 85, 133, 437, 452

def raw(*args):
    # Arguments as C longs, so that AT_FDCWD stays negative and paths stay pointers.
    args = [ctypes.c_long(a) if isinstance(a, int) else a for a in args]
    if libc.syscall(*args) < 0:
        raise OSError(ctypes.get_errno(), "raw system call")

class OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64),
                ("resolve", ctypes.c_uint64)]

def tmpfile_linked(name, mode):
    # An unnamed file, then named through its descriptor's link (no privilege needed).
    fd = os.open(".", os.O_TMPFILE | os.O_WRONLY, mode)
    try:
        if libc.linkat(AT_FDCWD, f"/proc/self/fd/{fd}".encode(), AT_FDCWD, name.encode(),
                       AT_SYMLINK_FOLLOW) != 0:
            raise OSError(ctypes.get_errno(), "linkat")
    finally:
        os.close(fd)

def openat2(name, mode):
    how = OpenHow(os.O_CREAT | os.O_WRONLY, mode, 0)
    raw(SYS_openat2, AT_FDCWD, name.encode(), ctypes.byref(how), ctypes.sizeof(how))

def fchmod(name, mode):
    fd = os.open(name, os.O_RDONLY)
    try:
        os.fchmod(fd, mode)
    finally:
        os.close(fd)

directory = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
# Each call gets a name of its own; the chmod family works on a file made beforehand.
CALLS = {
    "chmod": lambda n, m: os.chmod(n, m),
    "fchmod": fchmod,
    "fchmodat": lambda n, m: os.chmod(n, m, dir_fd=directory),
    "lchmod": lambda n, m: os.chmod(n, m, follow_symlinks=False),
    "fchmodat2": lambda n, m: raw(SYS_fchmodat2, AT_FDCWD, n.encode(), m, 0),
    "fchmodat2-nofollow": lambda n, m: raw(SYS_fchmodat2, AT_FDCWD, n.encode(), m, 0x100),
    "open": lambda n, m: os.close(os.open(n, os.O_CREAT | os.O_WRONLY, m)),
    "open-raw": lambda n, m: raw(SYS_open, n.encode(), os.O_CREAT | os.O_WRONLY, m),
    "creat": lambda n, m: raw(SYS_creat, n.encode(), m),
    "tmpfile-link": tmpfile_linked,
    "mknod": lambda n, m: os.mknod(n, stat.S_IFREG | m),
    "mknod-raw": lambda n, m: raw(SYS_mknod, n.encode(), stat.S_IFREG | m, 0),
    "openat2": openat2,
    "chmod-directory": lambda n, m: os.chmod(n, m),
}
CHMODS = ("chmod", "fchmod", "fchmodat", "lchmod", "fchmodat2", "fchmodat2-nofollow")

for call, make in CALLS.items():
    for mode in (0o4755, 0o2755, 0o6755, 0o755):
        name = f"{call}-{mode:o}"
        if call in CHMODS:
            open(name, "w").close()
        elif call == "chmod-directory":
            os.mkdir(name)
        try:
            make(name, mode)
            result = 0
        except OSError as error:
            result = error.errno
        print(call, f"{mode:o}", result)

status = open("/proc/self/status").read()
print("traced", int("TracerPid:\t0\n" not in status))
print("seccomp", status.split("Seccomp:")[1].split()[0])
if len(sys.argv) > 1:
    subprocess.run(["cp", "-p", sys.argv[1], "copied"])
"""

# Name, filesystem mode, network, the seccomp mode the command runs in (0: none, 2: filter).
CONFIGURATIONS = [
    ("restricted-disabled", "restricted", DISABLED, 2),
    ("restricted-direct", "restricted", DIRECT, 2),
    ("restricted-proxy", "restricted", PROXY, 2),
    ("restricted-open", "restricted", OPEN, 2),
    ("unrestricted-disabled", "unrestricted", DISABLED, 2),
    ("unrestricted-direct", "unrestricted", DIRECT, 2),
    ("unrestricted-proxy", "unrestricted", PROXY, 2),
    ("unrestricted-open", "unrestricted", OPEN, 0),
]


def setuid_program():
    for path in SETUID_PROGRAMS:
        try:
            info = os.stat(path)
        except OSError:
            continue
        if info.st_mode & stat.S_ISUID and os.access(path, os.R_OK):
            return path
    return None


def setid_entries(root):
    found = []
    for directory, _, files in os.walk(root):
        for name in files:
            path = pathlib.Path(directory, name)
            if path.lstat().st_mode & (stat.S_ISUID | stat.S_ISGID):
                found.append(path.name)
    return found


@pytest.mark.parametrize("filesystem,network,seccomp", [row[1:] for row in CONFIGURATIONS],
                         ids=[row[0] for row in CONFIGURATIONS])
def test_no_call_creates_or_sets_a_setid_file(workspace, filesystem, network, seccomp):
    restricted = filesystem == "restricted"
    if restricted:
        toml = profile(workspace="write", network=network)
    else:
        toml = unrestricted_profile(network)
    # Only where the copy must lose the bit: elsewhere it would keep it.
    program = setuid_program() if restricted else None
    with runtime(toml, workspace) as rt:
        code, out, err = run(rt.launch([PYTHON, "-c", PROBE, *([program] if program else [])]))
    assert code == 0, err
    lines = out.decode().splitlines()
    results = {}
    for line in lines:
        words = line.split()
        if len(words) == 3:
            results[(words[0], int(words[1], 8))] = int(words[2])
    calls = sorted({call for call, _ in results})
    assert len(calls) == 14, lines
    assert f"seccomp {seccomp}" in lines
    if network == OPEN and not restricted:
        assert "traced 0" in lines
    if not restricted:
        for call in calls:
            for mode in [*SETID_MODES, PLAIN]:
                assert results[(call, mode)] == 0, (call, oct(mode))
        assert stat.S_IMODE((workspace / "chmod-directory-2755").lstat().st_mode) == 0o2755
        return
    for call in calls:
        # openat2 is not implemented as far as the command can tell, whatever its mode.
        refused, allowed = (errno.ENOSYS, errno.ENOSYS) if call == "openat2" else (errno.EPERM, 0)
        for mode in SETID_MODES:
            assert results[(call, mode)] == refused, (call, oct(mode))
        assert results[(call, PLAIN)] == allowed, call
        if call != "openat2":
            assert stat.S_IMODE((workspace / f"{call}-{PLAIN:o}").lstat().st_mode) == PLAIN, call
    if program is not None:
        # cp makes the copy, then fails to give it the bit or leaves the bit off itself;
        # either way no bit (checked below).
        assert (workspace / "copied").exists(), lines
    assert setid_entries(workspace) == []
