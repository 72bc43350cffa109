"""A view the host changes under a running command. Replacing a file or directory that a
mount of the view covers (an editor's atomic save, a checkout, a build moving its output
into place) detaches that mount in the sandbox; renaming it aside, exchanging it with a
sibling or renaming a directory above it carries the mount along to another name. Either
way the covered name is no longer covered: the sandbox is then killed at once, whether or
not the host is waiting, and the wait fails naming the path. A change beside the covered
paths ends nothing."""

import ctypes
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

from burrowkit import _burrowkit as bk
from launch_support import profile, run, runtime, uninstrumented, workspace  # noqa: F401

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


def killed_by_the_change(ws, rt, script, change, named):
    """Launches `script` in `rt`, makes `change` to the workspace once it runs, and checks
    that the sandbox ends by itself, the wait naming one of the paths `named` (relative to
    the workspace), and that nothing is written once the wait has returned."""
    with rt.launch(["/bin/sh", "-c", "echo started; " + script]) as process:
        started = Started(process)
        # The host neither waits nor polls meanwhile: the sandbox ends by itself.
        changed_at = time.monotonic()
        change(ws)
        started.reader.join(10)
        assert not started.reader.is_alive(), "the sandbox still runs"
        took = (started.ended_at - changed_at) * 1000
        label = named[0] if len(named) == 1 else "a directory above"
        print(f"\n[view watch] {label}: killed {took:.1f} ms after the change")
        paths = "|".join(re.escape(os.path.realpath(ws / path)) for path in named)
        with pytest.raises(bk.BurrowkitProcessError,
                           match=f'Linux sandbox view mount was detached: "({paths})"'):
            process.wait()
    after = snapshot(ws)
    time.sleep(0.3)
    assert snapshot(ws) == after


@pytest.mark.parametrize(("script", "change", "named"), [row[1:] for row in SHAPES],
                         ids=[row[0] for row in SHAPES])
def test_a_replaced_mount_kills_the_sandbox(workspace, script, change, named):
    ws = workspace
    lay_out(ws)
    with runtime(WATCHED, ws) as rt:
        killed_by_the_change(ws, rt, script, change, [named])
        # A later launch of the same runtime works, and its view holds again.
        code, out, err = run(rt.launch(["/bin/sh", "-c",
                                        "cat k.pem sub/x.secret 2>/dev/null;"
                                        " echo later >> ro.txt 2>/dev/null || echo refused"]))
    assert code == 0, err
    assert out == b"refused\n"


# The same kinds of covered names, two directories down, so that the directories above them
# can be renamed too: a read-only file, a denied file, a deny glob's match, a read-only
# directory, and a read-only directory missing at the launch (held by a placeholder).
NESTED = profile(workspace=None, command=COMMAND, extra="""
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "d/e/ro.txt" },
                      { target = "workspace", path = "d/e/rodir" },
                      { target = "workspace", path = "d/e/rop" }]

[[profiles.p.filesystem.rules]]
target = "workspace"
path = "d/e/k.pem"
access = "deny"

[[profiles.p.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.secret"
access = "deny"
""")

# Each covered name, whether the host makes a directory or a file of that name, and what
# the command does with it meanwhile.
COVERED = [
    ("read-only-file", "ro.txt", False, "echo COMMAND >> d/e/ro.txt"),
    ("denied-file", "k.pem", False, "cat d/e/k.pem"),
    ("glob-match", "x.secret", False, "cat d/e/x.secret"),
    ("read-only-directory", "rodir", True, "echo COMMAND >> d/e/rodir/f"),
    ("missing-read-only-directory", "rop", True, "echo COMMAND >> d/e/rop/f"),
]

COVERED_NAMES = [row[1] for row in COVERED]


def lay_out_nested(ws):
    (ws / "d" / "e" / "rodir").mkdir(parents=True)
    (ws / "d" / "e" / "rodir" / "f").write_text("read only\n")
    (ws / "d" / "e" / "ro.txt").write_text("read only\n")
    (ws / "d" / "e" / "k.pem").write_text(KEY)
    (ws / "d" / "e" / "x.secret").write_text(KEY)


def make_new(path, directory):
    """What the host puts at `path`: a directory holding "f", or a file."""
    if directory:
        path.mkdir(parents=True)
        (path / "f").write_text("the host's\n")
    else:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(NEW_KEY)


LIBC = ctypes.CDLL(None, use_errno=True)
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def exchange(a, b):
    if LIBC.renameat2(AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b), RENAME_EXCHANGE):
        errno = ctypes.get_errno()
        raise OSError(errno, os.strerror(errno))


def renamed_aside(ws, name, directory):
    """A backup-by-rename save: the name to "name~", then a new one in its place."""
    os.rename(ws / "d" / "e" / name, ws / "d" / "e" / (name + "~"))
    make_new(ws / "d" / "e" / name, directory)


def exchanged(ws, name, directory):
    make_new(ws / "d" / "e" / (name + ".new"), directory)
    exchange(ws / "d" / "e" / (name + ".new"), ws / "d" / "e" / name)


def parent_renamed(ws, name, directory):
    os.rename(ws / "d" / "e", ws / "d" / "e.old")
    make_new(ws / "d" / "e" / name, directory)


def grandparent_renamed(ws, name, directory):
    os.rename(ws / "d", ws / "d.old")
    make_new(ws / "d" / "e" / name, directory)


# What the host does to a covered name, and whether the wait must name that very path (a
# renamed directory carries every mount in it along, and the first one taken is named).
MOVES = [
    ("renamed-aside", renamed_aside, True),
    ("exchanged", exchanged, True),
    ("parent-renamed", parent_renamed, False),
    ("grandparent-renamed", grandparent_renamed, False),
]


@pytest.mark.parametrize(("move", "exact"), [row[1:] for row in MOVES],
                         ids=[row[0] for row in MOVES])
@pytest.mark.parametrize(("name", "directory", "action"), [row[1:] for row in COVERED],
                         ids=[row[0] for row in COVERED])
def test_a_covered_name_moved_away_kills_the_sandbox(workspace, move, exact, name, directory,
                                                     action):
    ws = workspace
    lay_out_nested(ws)
    # The directories above covered names are pinned by mounts of their own.
    named = [f"d/e/{name}"] if exact else ["d", "d/e", *[f"d/e/{n}" for n in COVERED_NAMES]]
    with runtime(NESTED, ws) as rt:
        killed_by_the_change(ws, rt, f"while :; do {action}; done 2>/dev/null >/dev/null",
                             lambda ws: move(ws, name, directory), named)
        # A later launch of the same runtime works, and its view holds again over whatever
        # the host left (a denied path must exist; the read-only ones may be missing).
        if not (ws / "d" / "e" / "k.pem").exists():
            (ws / "d" / "e" / "k.pem").write_text(NEW_KEY)
        code, out, err = run(rt.launch([
            "/bin/sh", "-c",
            "cat d/e/k.pem d/e/x.secret 2>/dev/null; for p in d/e/ro.txt d/e/rodir/f d/e/rop/f;"
            " do echo later >> $p 2>/dev/null && echo written $p; done; echo done"]))
    assert code == 0, err
    assert out == b"done\n"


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
            # The covered files themselves edited in place, their modes, times and
            # extended attributes changed: each name stays where it is.
            with open(ws / "ro.txt", "a") as file:
                file.write("edited in place\n")
            os.chmod(ws / "k.pem", 0o600)
            os.utime(ws / "sub" / "x.secret")
            try:
                os.setxattr(ws / "ro.txt", "user.note", b"host")
            except OSError:
                pass  # a file system without user attributes
            # Names beside the covered ones, in the directories that hold them, move.
            os.rename(ws / "notes.txt", ws / "ro.txt~")
            (ws / "sub" / "y").write_text("x")
            exchange(ws / "ro.txt~", ws / "sub" / "y")
            (ws / "other").mkdir()
            os.rename(ws / "other", ws / "sub" / "other")
            os.rename(ws / "sub" / "other", ws / "other")
            started.reader.join(30)
            result = process.wait()
    assert result.exit_code == 0
    assert started.output == b"started\ndone\n"


def git(ws, *arguments, must_succeed=True):
    done = subprocess.run(["git", "-c", "user.name=host", "-c", "user.email=host@localhost",
                           "-c", "init.defaultBranch=main", *arguments],
                          cwd=ws, env=uninstrumented(), capture_output=True, text=True,
                          timeout=60, check=False)
    assert done.returncode == 0 or not must_succeed, (arguments, done.stderr)


def emacs_saves(path):
    # Emacs makes no backup under the temporary directory, where the workspace is: told to,
    # its first save renames the file aside as it does anywhere else.
    subprocess.run(["emacs", "--batch", "-Q", "--eval",
                    "(setq backup-enable-predicate (lambda (_name) t))", str(path), "--eval",
                    '(progn (goto-char (point-max)) (insert "the host") (save-buffer))'],
                   env={**uninstrumented(), "HOME": "/"}, check=True, capture_output=True,
                   timeout=60)


def vim_saves(path, *options):
    # Vim makes no backup under the temporary directory either, unless told to.
    commands = ["set backupskip=", *options, "%s/$/ the host/", "wq"]
    subprocess.run(["vim.tiny", "-N", "-u", "NONE", "-i", "NONE", "-n", "-es",
                    *[part for command in commands for part in ("-c", command)], str(path)],
                   env=uninstrumented(), check=True, capture_output=True, timeout=60)


def checked_out(path):
    """A repository's checkout of another version of `path`, made before the launch."""
    ws, name = path.parent, path.name
    if not (ws / ".git").is_dir():
        git(ws, "init", "-q")
        git(ws, "add", "ro.txt", "k.pem")
        git(ws, "commit", "-q", "-m", "first")
        git(ws, "checkout", "-q", "-b", "other")
        (ws / name).write_text("another version\n")
        git(ws, "commit", "-q", "-a", "-m", "second")
        git(ws, "checkout", "-q", "main")
        return
    # git removes the file, then creates it anew: in the moment before the kill, a command
    # that writes to the name may create it first, and git then fails ("File exists").
    git(ws, "checkout", "other", "--", name, must_succeed=False)


# Editors and a checkout, as Debian ships them, saving a read-only and a denied file. Each
# is called once before the launch, where it may prepare, and once while the command runs.
# (Emacs backs up no file that a repository keeps, so the editors save outside one.)
TOOLS = [
    ("emacs", "emacs", lambda path, running: running and emacs_saves(path)),
    ("vim-backup", "vim.tiny", lambda path, running: running and vim_saves(path, "set backup")),
    ("vim", "vim.tiny", lambda path, running: running and vim_saves(path)),
    ("git-checkout", "git", lambda path, running: checked_out(path)),
]


@pytest.mark.parametrize(("tool", "save_with"), [row[1:] for row in TOOLS],
                         ids=[row[0] for row in TOOLS])
@pytest.mark.parametrize(("name", "script"), [
    ("ro.txt", "while :; do echo COMMAND >> ro.txt; done 2>/dev/null"),
    ("k.pem", "while :; do cat k.pem; done 2>/dev/null >/dev/null"),
], ids=["read-only-file", "denied-file"])
def test_a_real_tools_save_kills_the_sandbox(workspace, tool, save_with, name, script):
    if shutil.which(tool) is None:
        if os.environ.get("CI"):
            pytest.fail(f"{tool} is missing: scripts/install-deps installs it")
        pytest.skip(f"{tool} is not installed")
    ws = workspace
    lay_out(ws)
    save_with(ws / name, False)
    with runtime(WATCHED, ws) as rt:
        killed_by_the_change(ws, rt, script, lambda ws: save_with(ws / name, True), [name])
