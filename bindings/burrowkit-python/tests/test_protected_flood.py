"""A writable workspace inside an enclosing git checkout, where the host watches for a
".git" being created at its top: a command that creates and removes entries there without
pause must not keep the host's watch thread busy, a ".git" it creates in the middle of
that flood is still removed and ends the sandbox, and one it keeps swapping under the
name is gone once the sandbox has ended."""

import os
import pathlib
import time

import pytest

from burrowkit import _burrowkit as bk
from launch_support import PYTHON, profile, runtime

pytestmark = pytest.mark.usefixtures("bubblewrap")

# The host's thread that watches the protected paths, by the 15 bytes of its name Linux
# keeps.
WATCH_THREAD = "burrowkit-prote"

FLOOD_SECONDS = 3.0
# Share of one processor the watch thread may use while the command floods.
MOST_BUSY = 0.25

# Creates and removes entries in the workspace until it is ended, in two processes: one
# under a single name, whose events the kernel folds into one while they wait to be read,
# and one under ever new long names, whose events it cannot fold. "flooding" once both
# run; on a line of input, a ".git" is created beside them.
FLOOD = r"""
import itertools, os, sys

def churn(names):
    for name in names:
        os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o600))
        os.unlink(name)

for names in (itertools.repeat("churn"), ("churn-%0200d" % n for n in itertools.count())):
    if os.fork() == 0:
        churn(names)
print("flooding", flush=True)
sys.stdin.readline()
os.mkdir(".git")
os.wait()
"""

# Swaps two directories under the name ".git" until it is ended (or for 60 s), putting
# back whichever one the host took away.
SWAP = r"""
import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE = 2
AT_FDCWD = -100
end = time.monotonic() + 60
while time.monotonic() < end:
    if libc.renameat2(AT_FDCWD, b"other", AT_FDCWD, b".git", RENAME_EXCHANGE) != 0:
        for name in (".git", "other"):
            os.makedirs(name + "/hooks", exist_ok=True)
"""

COMMAND = ('program = "/bin/true"\n'
           'stdio = { stdin = "pipe", stdout = "pipe", stderr = "pipe" }\n'
           'timeout = { mode = "limit", milliseconds = 120000 }')


@pytest.fixture
def checkout(tmp_path):
    """A git checkout with a workspace directory in it that has no ".git" of its own."""
    root = tmp_path / "checkout"
    for directory in ("objects", "refs/heads"):
        (root / ".git" / directory).mkdir(parents=True)
    (root / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    workspace = root / "workspace"
    workspace.mkdir()
    for path in (tmp_path, root, workspace):
        path.chmod(0o755)
    return workspace


def watch_thread_seconds():
    """The processor time the watch thread has used so far, in seconds."""
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().rstrip("\n") != WATCH_THREAD:
                continue
            # utime and stime are the 12th and 13th fields after the parenthesised name.
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    raise AssertionError("the watch thread is not running")


def read_line(process):
    line = b""
    while not line.endswith(b"\n"):
        chunk = process.read_stdout(1)
        assert chunk, f"the command ended early: {line!r}"
        line += chunk
    return line.decode().rstrip("\n")


def test_a_flood_keeps_the_watch_cheap_and_a_created_git_still_ends_the_sandbox(checkout):
    with runtime(profile(workspace="write", command=COMMAND), checkout) as rt:
        with rt.launch([PYTHON, "-c", FLOOD]) as process:
            assert read_line(process) == "flooding"
            before, started = watch_thread_seconds(), time.monotonic()
            time.sleep(FLOOD_SECONDS)
            used = watch_thread_seconds() - before
            share = used / (time.monotonic() - started)
            print(f"watch thread: {used:.2f} s of processor in {FLOOD_SECONDS} s ({share:.1%})")
            assert share < MOST_BUSY
            # The control: the watch still sees a ".git" appear in the middle of the flood.
            process.write_stdin(b"go\n")
            with pytest.raises(bk.BurrowkitProcessError,
                               match="sandboxed command created protected path"):
                process.wait()
    assert not os.path.lexists(checkout / ".git")
    assert [p.name for p in checkout.iterdir() if not p.name.startswith("churn")] == []


def test_a_git_swapped_under_the_name_is_gone_once_the_sandbox_ends(checkout):
    with runtime(profile(workspace="write", command=COMMAND), checkout) as rt:
        with rt.launch([PYTHON, "-c", SWAP]) as process:
            # Whichever the host saw first: the path created, or changed while checked.
            with pytest.raises(bk.BurrowkitProcessError, match="protected"):
                process.wait()
    assert not os.path.lexists(checkout / ".git")
