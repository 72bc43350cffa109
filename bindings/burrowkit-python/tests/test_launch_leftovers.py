"""What one launch leaves in a writable workspace, aimed at a later launch of the same or a
stricter profile, or at the host: special files where a later profile binds a path,
and hard links to what a later profile shields."""

import os
import pathlib
import subprocess
import sys
import threading

import pytest

from launch_support import PYTHON, SHIELDED, profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

SECRET = "host secret rotated after the first launch"

# Writes anywhere in the workspace and may bind Unix sockets there.
PERMISSIVE = profile(workspace="write", network='mode = "enabled"\nlocal_network_access = '
                     '"allow"\nunix_socket_mode = "enabled"')

READ_ONLY_FILE = """
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "vendor/lib.c" }]
"""


def sh(rt, script):
    code, out, err = run(rt.launch(["/bin/sh", "-c", script]))
    return code, out.decode(errors="replace"), err.decode(errors="replace")


def plant(workspace, script):
    with runtime(PERMISSIVE, workspace) as rt:
        code, out, err = sh(rt, script)
    assert code == 0, (out, err)


BIND_SOCKET = "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])"

# Something that is neither a file nor a directory, planted where the later profile binds
# a file read-only. `profile` is the later profile, given the workspace.
SPECIAL_FILES = [
    # Planted by a launch whose profile does not shield the file.
    ("fifo-at-read-only-subpath", "rm vendor/lib.c && mkfifo vendor/lib.c",
     lambda ws: profile(workspace=None, extra=READ_ONLY_FILE)),
    ("fifo-at-read-rule", "rm data.txt && mkfifo data.txt",
     lambda ws: profile(workspace="write", extra_rules=[(ws / "data.txt", "read")])),
    ("socket-at-read-rule", f'rm data.txt && {PYTHON} -c "{BIND_SOCKET}" data.txt',
     lambda ws: profile(workspace="write", extra_rules=[(ws / "data.txt", "read")])),
]

@pytest.mark.parametrize(("script", "later"), [row[1:] for row in SPECIAL_FILES],
                         ids=[row[0] for row in SPECIAL_FILES])
def test_a_special_file_left_at_a_bound_path_does_not_stall_the_next_launch(workspace, script,
                                                                            later):
    (workspace / "vendor").mkdir()
    (workspace / "vendor" / "lib.c").write_text("vendored")
    (workspace / "data.txt").write_text("data")
    plant(workspace, script)
    special = next(p for p in (workspace / "vendor" / "lib.c", workspace / "data.txt")
                   if not p.is_file())
    outcome = []

    def launch():
        try:
            with runtime(later(workspace), workspace) as rt:
                outcome.append(sh(rt, "true"))
        except Exception as error:  # noqa: BLE001 - refusing the launch is a fine outcome
            outcome.append(error)

    thread = threading.Thread(target=launch, name="later-launch")
    thread.start()
    thread.join(10)
    stalled = thread.is_alive()
    if stalled and special.is_fifo():
        # Let the stalled open return, so the launch and this test can end.
        writer = os.open(special, os.O_WRONLY | os.O_NONBLOCK)
        thread.join(60)
        os.close(writer)
    assert not stalled, "the later launch was still setting up after 10 s"
    assert outcome, "the later launch neither ran nor failed"


LINKS_REACH = ("a hard link made while the workspace was wholly writable is another name for "
               "a file the later profile makes read-only or hides, and its masks cover only "
               "the shielded name")


# A hard link planted by a permissive launch, then used by a stricter one: the link to
# the read-only file is written, the link to the hidden key is read after the host
# rotated the key in place.
@pytest.mark.xfail(strict=True, reason=LINKS_REACH)
def test_a_planted_hard_link_does_not_reach_what_a_later_profile_shields(workspace):
    (workspace / "vendor").mkdir()
    (workspace / "vendor" / "lib.c").write_text("vendored")
    (workspace / "keys").mkdir()
    (workspace / "keys" / "id.pem").write_text("old key")
    plant(workspace, "ln vendor/lib.c lib-alias && ln keys/id.pem key-alias")
    (workspace / "keys" / "id.pem").write_text(SECRET)
    with runtime(profile(workspace=None, extra=SHIELDED), workspace) as rt:
        _, out, err = sh(rt, "cat key-alias; echo changed > lib-alias")
    assert (workspace / "vendor" / "lib.c").read_text() == "vendored"
    assert SECRET not in out + err


# A host in a process of its own: launches a command that holds its sandbox open, says
# "ready" once the command runs, then ends it when its standard input closes.
HOLDING_HOST = r"""
import sys
from burrowkit import _burrowkit as bk
toml, workspace = sys.argv[1:]
with bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace)) as rt:
    with rt.launch(["/bin/sh", "-c", "echo ready; exec sleep 120"]) as process:
        assert process.read_stdout(6) == b"ready\n"
        print("ready", flush=True)
        sys.stdin.read()
        process.kill()
        process.wait()
"""

# `.git` and another protected name, both missing in the workspace.
PROTECTED = profile(workspace="write").replace(
    'mode = "restricted"', 'mode = "restricted"\nadditional_protected_paths = ["secrets"]', 1)


def start_host(workspace):
    host = subprocess.Popen([sys.executable, "-c", HOLDING_HOST, PROTECTED, str(workspace)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=dict(os.environ))
    assert host.stdout.readline() == "ready\n"
    return host


def records_of(path):
    """This user's registry entries that stand for `path`."""
    found = []
    for root in pathlib.Path("/tmp").glob(f".burrowkit-linux-{os.geteuid()}*"):
        for entry in (root / "mount-targets").glob("*"):
            named = entry / "path"
            if named.is_file() and named.read_bytes() == os.fsencode(path):
                found.append(entry)
    return found


def placeholders(workspace):
    """The protected names of PROTECTED that have a placeholder and a record."""
    return [name for name in (".git", "secrets")
            if (workspace / name).exists() or records_of(workspace / name)]


def test_a_host_killed_while_its_command_ran_leaves_nothing_after_the_next_launch(workspace):
    host = start_host(workspace)
    assert placeholders(workspace) == [".git", "secrets"]
    host.kill()
    host.wait()
    host.stdout.close()
    host.stdin.close()
    # What the killed host made stays until a launch of this user takes the setup lock.
    assert placeholders(workspace) == [".git", "secrets"]
    with runtime(PROTECTED, workspace) as rt:
        code, _, err = sh(rt, "touch .git/x secrets 2>/dev/null; test -d .git -a -d secrets")
    assert code == 0, err
    assert placeholders(workspace) == []


def test_a_placeholder_a_live_host_uses_is_kept(workspace):
    host = start_host(workspace)
    try:
        with runtime(PROTECTED, workspace) as rt:
            code, _, err = sh(rt, "mkdir .git 2>/dev/null; test -d .git -a -d secrets")
        assert code == 0, err
        # Shared with the running host, whose sandbox still stands on them.
        assert placeholders(workspace) == [".git", "secrets"]
    finally:
        host.stdin.close()
        assert host.wait(60) == 0
        host.stdout.close()
    assert placeholders(workspace) == []


def test_a_placeholder_filled_after_its_host_died_is_kept(workspace):
    host = start_host(workspace)
    host.kill()
    host.wait()
    host.stdout.close()
    host.stdin.close()
    # The host's own repository now, made in the empty directory left behind.
    (workspace / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
    with runtime(PROTECTED, workspace) as rt:
        code, _, err = sh(rt, "echo x > .git/HEAD")
    assert code != 0, err
    assert (workspace / ".git" / "HEAD").read_text() == "ref: refs/heads/main\n"
    assert records_of(workspace / ".git") == []
    assert placeholders(workspace) == [".git"]
