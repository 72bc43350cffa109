"""A user's state root in /tmp has a fixed name that another local user can take first
(a directory, a link or a file). The owner's launches must still work, from a private
directory of their own that stays hidden from their sandboxes, and nothing may be made
or changed through what the other user put there. Acting as two other users needs root."""

import json
import os
import pathlib
import pwd
import random
import shutil
import stat
import subprocess
import sys
import tempfile

import pytest

from launch_support import is_root, profile

pytestmark = pytest.mark.usefixtures("bubblewrap")

TESTS = pathlib.Path(__file__).parent
BASE = pathlib.Path("/tmp")

# The host program, run as the victim: launches each (profile, argv) pair given as JSON
# in a runtime over the workspace and prints [exit code, stdout, stderr] for each.
HOST = r"""
import json, sys
from launch_support import run, runtime
workspace, requests = sys.argv[1], json.loads(sys.argv[2])
results = []
for toml, argv in requests:
    with runtime(toml, workspace) as rt:
        code, out, err = run(rt.launch(argv))
        results.append([code, out.decode(), err.decode()])
print(json.dumps(results))
"""

# Inside the sandbox: names "lock" if the state root's lock shows, lists the root, and
# names "fixed" if the fixed name is there at all (so /tmp really is bound).
PROBE = ('if [ -e "$1/setup.lock" ]; then echo lock; fi; ls -A "$1" 2>/dev/null; '
         'if [ -e "$2" ] || [ -L "$2" ]; then echo fixed; fi')


def owned_names(uid):
    fixed = f".burrowkit-linux-{uid}"
    return [entry for entry in BASE.iterdir()
            if entry.name == fixed or entry.name.startswith(fixed + "-")]


def fresh_uid(taken=()):
    """An unused id: no account, no state in /tmp."""
    while True:
        uid = 54000 + random.randrange(1000)
        if uid in taken or owned_names(uid):
            continue
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid


def remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()


def describe(path):
    """What must stay as it was: mode, owner, and the link's target, the file's bytes or
    the directory's names."""
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        content = os.readlink(path)
    elif stat.S_ISDIR(info.st_mode):
        content = sorted(os.listdir(path))
    else:
        content = path.read_bytes()
    return info.st_mode, info.st_uid, info.st_gid, content


class Victim:
    def __init__(self):
        self.uid = fresh_uid()
        self.squatter = fresh_uid({self.uid})
        self.fixed = BASE / f".burrowkit-linux-{self.uid}"
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="burrowkit-victim-"))
        os.chown(self.home, self.uid, self.uid)
        self.workspace = self.home / "workspace"
        self.workspace.mkdir()
        os.chown(self.workspace, self.uid, self.uid)
        # Where a squatter's link points; writable, so that following the link would work.
        self.watched = pathlib.Path(tempfile.mkdtemp(prefix="burrowkit-watched-"))
        self.watched.chmod(0o777)

    def squat(self, form):
        if form == "directory":
            self.fixed.mkdir()
            self.fixed.chmod(0o777)
        elif form == "link":
            self.fixed.symlink_to(self.watched)
        else:
            self.fixed.write_text("squatted\n")
            self.fixed.chmod(0o666)
        os.chown(self.fixed, self.squatter, self.squatter, follow_symlinks=False)

    def launch(self, *requests):
        """Runs the host program as the victim and returns its results."""
        import burrowkit
        package_root = pathlib.Path(burrowkit.__file__).parent.parent
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "PYTHONPATH": f"{package_root}:{TESTS}",
            "HOME": str(self.home),
            "TMPDIR": str(self.home),
        }
        # An instrumented build needs its runtime and options in the victim's run too.
        for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]

        def become_victim():
            os.setgroups([])
            os.setresgid(self.uid, self.uid, self.uid)
            os.setresuid(self.uid, self.uid, self.uid)

        result = subprocess.run(
            [sys.executable, "-c", HOST, str(self.workspace), json.dumps(requests)],
            cwd=self.home, env=environment, preexec_fn=become_victim, capture_output=True,
            text=True, timeout=120, check=False)
        assert result.returncode == 0, result.stderr[-4000:]
        return json.loads(result.stdout)

    def state_roots(self):
        """The victim's private directories among its names in /tmp."""
        roots = []
        for entry in owned_names(self.uid):
            info = os.lstat(entry)
            if info.st_uid == self.uid and stat.S_ISDIR(info.st_mode):
                assert stat.S_IMODE(info.st_mode) == 0o700, entry
                roots.append(entry)
        return roots

    def close(self):
        for entry in owned_names(self.uid):
            remove(entry)
        shutil.rmtree(self.home)
        shutil.rmtree(self.watched)


@pytest.fixture
def victim():
    if not is_root():
        pytest.skip("acting as two other users needs root")
    person = Victim()
    yield person
    person.close()


@pytest.mark.parametrize("form", [None, "directory", "link", "file"])
def test_launches_work_whatever_holds_the_fixed_name(victim, form):
    if form:
        victim.squat(form)
        before = describe(victim.fixed)

    assert victim.launch((profile(workspace="write"), ["/bin/true"])) == [[0, "", ""]]
    [root] = victim.state_roots()
    if form:
        assert root.name.startswith(victim.fixed.name + "-")
    else:
        assert root == victim.fixed

    # With /tmp bound, the sandbox sees the fixed name but nothing of the state root.
    with_tmp = profile(workspace="write", extra_rules=[("/tmp", "write")])
    argv = ["/bin/sh", "-c", PROBE, "sh", str(root), str(victim.fixed)]
    assert victim.launch((with_tmp, argv), (with_tmp, ["/bin/true"])) == \
        [[0, "fixed\n", ""], [0, "", ""]]

    # One root throughout, and what the squatter put there is untouched.
    assert victim.state_roots() == [root]
    assert os.listdir(victim.watched) == []
    if form:
        assert describe(victim.fixed) == before
