"""Bubblewrap really gives a command its own user, PID, IPC and network namespaces on
this machine; the sandbox tests of later layers build on that."""

import os

from sandbox_support import run_bubblewrap

NAMESPACES = ("user", "pid", "ipc", "net")

# Prints its PID, the identity of each namespace it runs in, then its network devices.
PROBE = ('echo "pid $$"; '
         f'for ns in {" ".join(NAMESPACES)}; do '
         'echo "ns $ns $(readlink /proc/self/ns/$ns)"; '
         'done; '
         'echo devices; cat /proc/net/dev')


def parse_probe(stdout):
    lines = stdout.decode().splitlines()
    pid = int(lines[0].removeprefix("pid "))
    namespaces = {}
    index = 1
    while lines[index].startswith("ns "):
        _, name, identity = lines[index].split(" ", 2)
        namespaces[name] = identity
        index += 1
    assert lines[index] == "devices"
    # /proc/net/dev: two header lines, then "<interface>: <counters>" per device.
    devices = [line.split(":", 1)[0].strip() for line in lines[index + 3:] if ":" in line]
    return pid, namespaces, devices


def test_command_runs_in_new_namespaces(bubblewrap):
    result = run_bubblewrap(bubblewrap, "/bin/sh", "-c", PROBE)
    stderr = result.stderr.decode(errors="replace")
    assert result.returncode == 0, f"probe exited with {result.returncode}: {stderr}"
    pid, namespaces, devices = parse_probe(result.stdout)

    # Bubblewrap is process 1 of the new PID namespace, or the command when it runs as 1.
    assert pid in (1, 2)
    for name in NAMESPACES:
        outside = os.readlink(f"/proc/self/ns/{name}")
        assert namespaces[name] != outside, f"{name} namespace is shared with the host"
    assert devices == ["lo"]
