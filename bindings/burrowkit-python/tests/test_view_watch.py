"""A view the host changes under a running command. Replacing a file or directory that a
mount of the view covers (an editor's atomic save, a checkout, a build moving its output
into place) detaches that mount in the sandbox: the sandbox is then killed at once,
whether or not the host is waiting, and the wait fails naming the path. A change beside
the covered paths ends nothing."""

import os
import re
import threading
import time

import pytest

from burrowkit import _burrowkit as bk
from launch_support import profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

KEY = "-----BEGIN PRIVATE KEY----- workspace key"
NEW_KEY = "-----BEGIN PRIVATE KEY----- the host's new key"

COMMAND = ('program = "/bin/sh"\n'
           'stdio = { stdin = "null", stdout = "pipe", stderr = "pipe" }\n'
           'timeout = { mode = "limit", milliseconds = 60000 }')

# A writable workspace with a read-only file and a read-only directory (missing at the
# launch, so held by a placeholder), a denied file and a deny glob.
WATCHED = profile(workspace=None, command=COMMAND, extra="""
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "ro.txt" },
                      { target = "workspace", path = "rop" }]

[[profiles.p.filesystem.rules]]
target = "workspace"
path = "k.pem"
access = "deny"

[[profiles.p.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.secret"
access = "deny"
""")


def save(path, text):
    """Saves `path` as editors do: the new text to a file beside it, renamed over it."""
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(text)
    os.rename(temporary, path)


def move_real_directory_into_place(ws):
    """The host puts back the directory that was missing, renamed over the empty
    placeholder that held its name."""
    real = ws / "rop.real"
    real.mkdir()
    (real / "f").write_text("host\n")
    os.rename(real, ws / "rop")


# What the command does in a loop, what the host then does to the workspace, and which
# path the wait names. Each command prints "started" once it runs.
SHAPES = [
    ("read-only-file-saved", "while :; do echo COMMAND >> ro.txt; done 2>/dev/null",
     lambda ws: save(ws / "ro.txt", "saved by the host\n"), "ro.txt"),
    ("denied-file-saved", "while :; do cat k.pem; done 2>/dev/null >/dev/null",
     lambda ws: save(ws / "k.pem", NEW_KEY), "k.pem"),
    ("missing-read-only-directory-moved-in",
     "while :; do echo COMMAND >> rop/f; done 2>/dev/null",
     move_real_directory_into_place, "rop"),
    ("glob-match-saved", "while :; do cat sub/x.secret; done 2>/dev/null >/dev/null",
     lambda ws: save(ws / "sub" / "x.secret", NEW_KEY), "sub/x.secret"),
]


def lay_out(ws):
    (ws / "ro.txt").write_text("read only\n")
    (ws / "k.pem").write_text(KEY)
    (ws / "sub").mkdir()
    (ws / "sub" / "x.secret").write_text(KEY)


def snapshot(ws):
    found = {}
    for directory, _, names in os.walk(ws):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as file:
                found[os.path.relpath(path, ws)] = file.read()
    return found


class Started:
    """A launched command whose standard output is read to its end in a thread, which
    notes when it ended: the moment the last process of the sandbox was gone."""

    def __init__(self, process):
        self.process = process
        self.output = b""
        self.started = threading.Event()
        self.ended_at = None
        self.reader = threading.Thread(target=self.read)
        self.reader.start()
        assert self.started.wait(30), "the command never started"

    def read(self):
        while chunk := self.process.read_stdout(65536):
            self.output += chunk
            if b"started" in self.output:
                self.started.set()
        self.ended_at = time.monotonic()
        self.started.set()


@pytest.mark.parametrize(("script", "change", "named"), [row[1:] for row in SHAPES],
                         ids=[row[0] for row in SHAPES])
def test_a_replaced_mount_kills_the_sandbox(workspace, script, change, named):
    ws = workspace
    lay_out(ws)
    with runtime(WATCHED, ws) as rt:
        with rt.launch(["/bin/sh", "-c", "echo started; " + script]) as process:
            started = Started(process)
            # The host neither waits nor polls meanwhile: the sandbox ends by itself.
            replaced_at = time.monotonic()
            change(ws)
            started.reader.join(10)
            assert not started.reader.is_alive(), "the sandbox still runs"
            took = (started.ended_at - replaced_at) * 1000
            print(f"\n[view watch] {named}: killed {took:.1f} ms after the replacement")
            message = f'Linux sandbox view mount was detached: "{os.path.realpath(ws / named)}"'
            with pytest.raises(bk.BurrowkitProcessError, match=re.escape(message)):
                process.wait()
        # Nothing is written once the wait has returned.
        after = snapshot(ws)
        time.sleep(0.3)
        assert snapshot(ws) == after
        # A later launch of the same runtime works, and its view holds again.
        code, out, err = run(rt.launch(["/bin/sh", "-c",
                                        "cat k.pem sub/x.secret 2>/dev/null;"
                                        " echo later >> ro.txt 2>/dev/null || echo refused"]))
    assert code == 0, err
    assert out == b"refused\n"


def test_a_change_beside_the_covered_paths_ends_nothing(workspace):
    ws = workspace
    lay_out(ws)
    with runtime(WATCHED, ws) as rt:
        with rt.launch(["/bin/sh", "-c", "echo started; sleep 1; cat k.pem; echo done"]) as process:
            started = Started(process)
            for i in range(20):
                (ws / f"other{i}.txt").write_text("x")
                (ws / f"other{i}.txt").unlink()
            save(ws / "notes.txt", "saved by the host\n")
            (ws / "new").mkdir()
            (ws / "new").rmdir()
            started.reader.join(30)
            result = process.wait()
    assert result.exit_code == 0
    assert started.output == b"started\ndone\n"
