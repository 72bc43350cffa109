"""/dev and the other in-memory filesystems of a restricted view. Files in a tmpfs belong
to no process: the out-of-memory killer cannot free them by ending the command, so a
sandbox that may write nothing must not be able to fill one with the host's memory. /dev
is read-only once its nodes are in place, /dev/shm is a tmpfs of its own with a fixed
size, and every other tmpfs of the view is sized and read-only."""

import json

import pytest

from launch_support import PYTHON, profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

SHARED_MEMORY = 256 << 20

# Prints one JSON object: what writes into /dev gave, how much /dev/shm took before it
# refused, the tmpfs mounts of the view with their size and writability, and the outcome
# of what programs need of /dev.
PROBE = r"""
import errno, json, multiprocessing, os, sys

def outcome(action):
    try:
        action()
        return "ok"
    except OSError as error:
        return errno.errorcode[error.errno]

def fill(path, cap):
    # Stops at `cap` bytes: an unbounded tmpfs would take half the host's memory.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    chunk, total = b"\0" * (1 << 20), 0
    try:
        while total < cap:
            total += os.write(fd, chunk)
        return total, "no error"
    except OSError as error:
        return total, errno.errorcode[error.errno]
    finally:
        os.close(fd)
        os.unlink(path)

def echo(queue):
    queue.put(queue.get() * 2)

def queue_round_trip():
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    worker = context.Process(target=echo, args=(queue,))
    worker.start()
    queue.put(21)
    worker.join(30)
    assert queue.get(timeout=30) == 42 and worker.exitcode == 0

def terminal():
    controller, follower = os.openpty()
    os.write(follower, b"x")
    assert os.read(controller, 1) == b"x"
    os.close(controller)
    os.close(follower)

tmpfs = {}
for line in open("/proc/self/mountinfo"):
    fields = line.split()
    separator = fields.index("-")
    if fields[separator + 1] == "tmpfs" and fields[3] == "/":
        options = fields[separator + 3].split(",")
        size = [option for option in options if option.startswith("size=")]
        tmpfs[fields[4]] = {"read_only": "ro" in fields[5].split(","),
                            "size": size[0] if size else None}

print(json.dumps({
    "writes": {"/dev/x": outcome(lambda: open("/dev/x", "w").close()),
               "/dev/d": outcome(lambda: os.mkdir("/dev/d"))},
    "shared_memory": fill("/dev/shm/fill", int(sys.argv[1])),
    "tmpfs": tmpfs,
    "controls": {"/dev/null": outcome(lambda: open("/dev/null", "w").write("discarded")),
                 "queue": outcome(queue_round_trip),
                 "/dev/pts": outcome(terminal)},
}))
"""


@pytest.mark.parametrize("access", ["read", "write"])
def test_restricted_dev_is_read_only_and_shared_memory_bounded(workspace, access):
    (workspace / "hidden").mkdir()
    toml = profile(workspace=access, extra_rules=[(workspace / "hidden", "deny")])
    with runtime(toml, workspace) as rt:
        code, out, err = run(rt.launch([PYTHON, "-c", PROBE, str(2 * SHARED_MEMORY)]))
    assert code == 0, err
    result = json.loads(out)

    assert result["writes"] == {"/dev/x": "EROFS", "/dev/d": "EROFS"}
    assert result["shared_memory"] == [SHARED_MEMORY, "ENOSPC"]
    assert result["controls"] == {"/dev/null": "ok", "queue": "ok", "/dev/pts": "ok"}

    # /dev/shm is the one writable tmpfs; the root (with nothing granted on "/") and the
    # mask over the denied directory are small and read-only, and so is Bubblewrap's
    # /dev, whose size it does not let us choose.
    tmpfs = result["tmpfs"]
    assert {point for point, mount in tmpfs.items() if not mount["read_only"]} == {"/dev/shm"}
    assert tmpfs["/dev/shm"]["size"] == f"size={SHARED_MEMORY >> 10}k"
    for point in ("/", str(workspace / "hidden")):
        assert tmpfs[point] == {"read_only": True, "size": "size=64k"}, point
    assert tmpfs["/dev"]["read_only"]
