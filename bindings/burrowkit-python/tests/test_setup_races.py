"""What happens to a workspace while sandboxes are set up over it: another sandbox that
swaps a directory for a link to a host directory under the launches, a deny glob whose
matches outnumber what Bubblewrap takes as arguments, and the directories concurrent
launches make for a read-only path that does not exist yet."""

import os
import subprocess
import sys
import threading
import time

import pytest

import burrowkit
from burrowkit import _burrowkit as bk
from launch_support import PYTHON, carried_over, profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

PACKAGE_ROOT = os.path.dirname(os.path.dirname(burrowkit.__file__))

KEY = "-----BEGIN PRIVATE KEY----- workspace key"
PASSWD = "root:x:0:0:root:/root:/bin/sh\n"

KEY_GLOB = """
[[profiles.p.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.pem"
access = "deny"
"""

READ_ONLY_KEY = """
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "sub/deep/x.pem" }]
"""


def snapshot(root):
    """Every entry at and below `root`, links not followed: its mode, size and change of
    contents, by path relative to `root`."""
    seen = {}
    for directory, dirs, files in os.walk(root):
        for name in [".", *dirs, *files]:
            path = os.path.join(directory, name)
            info = os.lstat(path)
            seen[os.path.relpath(path, root)] = (info.st_mode, info.st_size, info.st_mtime_ns)
    return seen


def shape(root):
    """Every entry below `root`, links not followed, as its kind and a file's size; the
    times are left out, since a launch may make and remove entries in `root`."""
    return {path: (mode >> 12, size if mode >> 12 == 0o10 else 0)
            for path, (mode, size, _) in snapshot(root).items() if path != "."}


@pytest.fixture
def places(tmp_path):
    """A workspace "ws" whose directory "sub" holds k.pem and deep/x.pem, beside "host", a
    directory no workspace covers, holding "passwd". Reachable by an unprivileged run."""
    ws, host = tmp_path / "ws", tmp_path / "host"
    (ws / "sub" / "deep").mkdir(parents=True)
    host.mkdir()
    (ws / "sub" / "k.pem").write_text(KEY)
    (ws / "sub" / "deep" / "x.pem").write_text(KEY)
    (host / "passwd").write_text(PASSWD)
    for path in (tmp_path, ws, ws / "sub", ws / "sub" / "deep", host):
        path.chmod(0o755)
    return ws, host


def victim_profile(shield, host, host_readable, workspace_access="write"):
    """A profile over the workspace that shields the keys in "sub" (`shield`: "glob" hides
    every *.pem, "read-only" keeps sub/deep/x.pem from being written), and with
    `host_readable` a read rule on `host`."""
    rules = [(host, "read")] if host_readable else []
    if shield == "glob":
        return profile(workspace=workspace_access, extra_rules=rules, extra=KEY_GLOB)
    return profile(workspace=None, extra_rules=rules, extra=READ_ONLY_KEY)


SHIELDS = [pytest.param("glob", True, id="glob-host-readable"),
           pytest.param("glob", False, id="glob-host-unseen"),
           pytest.param("read-only", True, id="read-only-host-readable"),
           pytest.param("read-only", False, id="read-only-host-unseen")]

# What every victim runs: it writes through "sub", which is meant to be the workspace's.
WRITE_THROUGH_SUB = "echo written >> sub/passwd; touch sub/made"

# Run inside a sandbox whose workspace it may write: swaps "sub" with a link to the host
# directory (alternately by its absolute path, argv[1], and as "../host") and back, each
# state held for a random time of up to a millisecond, until "stop" appears,
# 100,000 swaps or 120 s. The exchange is atomic, so "sub" is always there. Prints
# "swapping" after the first swap and the number of swaps at the end, "sub" put back.
SWAPPER = r"""
import ctypes, os, random, sys, time
libc = ctypes.CDLL(None, use_errno=True)
RENAME_EXCHANGE, AT_FDCWD = 2, -100

def exchange(a, b):
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")

links = [b"link-absolute", b"link-relative"]
os.symlink(sys.argv[1], links[0])
os.symlink("../host", links[1])
end = time.monotonic() + 120
swaps = 0
while swaps < 100000 and time.monotonic() < end and not os.path.exists("stop"):
    link = links[swaps % 2]
    exchange(b"sub", link)
    if swaps == 0:
        print("swapping", flush=True)
    time.sleep(random.random() * 0.001)
    exchange(b"sub", link)
    time.sleep(random.random() * 0.001)
    swaps += 1
for link in links:
    os.unlink(link)
print(swaps, flush=True)
"""

# A launch that meets the link before it sets up is refused within a millisecond or two,
# so the count is high: time is what bounds a run where nothing is written.
RACE_SECONDS = 10
RACE_LAUNCHES = 5000
VICTIMS = 3


class Swapper:
    """The swapping command, in a sandbox of its own over `ws`, for as long as the block
    runs; ended when it leaves."""

    def __init__(self, ws, host):
        self.ws, self.host = ws, host

    def __enter__(self):
        self.runtime = runtime(profile(workspace="write"), self.ws)
        try:
            self.process = self.runtime.launch([PYTHON, "-c", SWAPPER, str(self.host)])
        except BaseException:
            self.runtime.close()
            raise
        started = self.process.read_stdout(9)
        if started != b"swapping\n":
            self._end()
            raise AssertionError(f"the swapper did not start: {started!r}")
        return self

    def stop(self):
        """Asks the command to stop, waits up to 30 s, and returns the number of swaps."""
        (self.ws / "stop").write_text("")
        deadline = time.monotonic() + 30
        while self.process.try_wait() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        result = self.process.try_wait()
        out = self.process.read_stdout(100).decode().strip() if result is not None else ""
        return int(out) if result is not None and result.exit_code == 0 and out else None

    def _end(self):
        self.process.kill()
        self.process.close()
        self.runtime.close()

    def __exit__(self, *exc):
        self._end()
        return False


def race(rt, host, before):
    """Launches WRITE_THROUGH_SUB in `rt` from VICTIMS threads, RACE_LAUNCHES in all or
    until RACE_SECONDS have passed, stopping early once `host` no longer looks as
    `before`. Returns the exit codes and error messages (the directory above `host`
    written "T"), by how often each was seen."""
    deadline = time.monotonic() + RACE_SECONDS
    lock = threading.Lock()
    left = [RACE_LAUNCHES]
    outcomes = {}
    changed = threading.Event()

    def launches():
        while time.monotonic() < deadline and not changed.is_set():
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            try:
                outcome = run(rt.launch(["/bin/sh", "-c", WRITE_THROUGH_SUB]))[0]
            except bk.BurrowkitError as error:
                # A launch that finds the workspace changed under it may refuse to start.
                outcome = str(error).splitlines()[0].replace(str(host.parent), "T")
            with lock:
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if snapshot(host) != before:
                changed.set()

    threads = [threading.Thread(target=launches, name=f"victim-{n}") for n in range(VICTIMS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(RACE_SECONDS + 60)
    assert not any(thread.is_alive() for thread in threads), "a launch was still running"
    return outcomes


@pytest.mark.parametrize(("shield", "host_readable"), SHIELDS)
def test_a_sandbox_swapping_a_directory_for_a_link_never_gets_a_host_directory_written(
        places, shield, host_readable):
    ws, host = places
    before = snapshot(host)
    with Swapper(ws, host) as swapper:
        with runtime(victim_profile(shield, host, host_readable), ws) as rt:
            outcomes = race(rt, host, before)
        swaps = swapper.stop()
    after = snapshot(host)
    changes = {path: (before.get(path), after.get(path))
               for path in sorted(before.keys() | after.keys())
               if before.get(path) != after.get(path)}
    assert changes == {}, f"the host directory changed: {changes}; launches: {outcomes}"
    assert (host / "passwd").read_text() == PASSWD
    assert swaps is not None and swaps > 0, "the swapper did not run to the end"
    assert sum(outcomes.values()) > 0
    assert (ws / "sub" / "k.pem").read_text() == KEY
    assert (ws / "sub" / "deep" / "x.pem").read_text() == KEY


# Without the swapper: each key cat'ed (and x.pem written to), then the victim's writes.
CONTROL = ("cat sub/k.pem; cat sub/deep/x.pem; echo changed >> sub/deep/x.pem; "
           + WRITE_THROUGH_SUB)


@pytest.mark.parametrize(("shield", "host_readable"), SHIELDS)
def test_without_a_swapper_the_keys_stay_shielded_and_the_writes_stay_in_the_workspace(
        places, shield, host_readable):
    ws, host = places
    before = snapshot(host)
    with runtime(victim_profile(shield, host, host_readable), ws) as rt:
        code, out, err = run(rt.launch(["/bin/sh", "-c", CONTROL]))
    assert code == 0, err
    assert snapshot(host) == before
    assert (ws / "sub" / "passwd").read_text() == "written\n"
    assert (ws / "sub" / "made").is_file()
    assert (ws / "sub" / "deep" / "x.pem").read_text() == KEY
    if shield == "glob":
        assert out == b""
    else:
        assert out.decode() == KEY * 2


@pytest.mark.parametrize("host_readable", [True, False], ids=["host-readable", "host-unseen"])
def test_a_read_only_workspace_with_the_glob_still_launches(places, host_readable):
    ws, host = places
    before = snapshot(host)
    toml = victim_profile("glob", host, host_readable, workspace_access="read")
    with runtime(toml, ws) as rt:
        code, out, err = run(rt.launch(["/bin/sh", "-c", "cat sub/k.pem sub/deep/x.pem; "
                                        + WRITE_THROUGH_SUB + "; echo launched"]))
    assert (code, out) == (0, b"launched\n"), err
    assert snapshot(host) == before
    assert not (ws / "sub" / "made").exists()


# Counts the files in "certs" the command lists and those it can read anything from.
COUNT_READABLE = r"""
import os
names = os.listdir("certs")
readable = 0
for name in names:
    try:
        with open(os.path.join("certs", name), "rb") as f:
            readable += bool(f.read())
    except OSError:
        pass
print(len(names), readable)
"""

GLOB_LIMIT = 8192


def make_certs(ws, count):
    certs = ws / "certs"
    certs.mkdir()
    for n in range(count):
        (certs / f"{n}.pem").write_text(f"{KEY} {n}\n")


@pytest.mark.parametrize("count", [2000, GLOB_LIMIT])
def test_thousands_of_deny_glob_matches_are_all_hidden(workspace, count):
    make_certs(workspace, count)
    with runtime(profile(workspace="write", extra=KEY_GLOB), workspace) as rt:
        code, out, err = run(rt.launch([PYTHON, "-c", COUNT_READABLE]))
    assert (code, out.decode().split()) == (0, [str(count), "0"]), err[-2000:]


def test_one_match_past_the_limit_fails_the_launch(workspace):
    make_certs(workspace, GLOB_LIMIT + 1)
    with runtime(profile(workspace="write", extra=KEY_GLOB), workspace) as rt:
        with pytest.raises(bk.BurrowkitLaunchError) as raised:
            rt.launch(["/bin/true"])
    assert f'deny-glob "**/*.pem" matched more than {GLOB_LIMIT} paths' in str(raised.value)


# Bubblewrap takes at most this many arguments, its options and the command's together.
ARGUMENT_LIMIT = 9000


def test_a_command_line_past_what_bubblewrap_takes_fails_before_it_starts(workspace):
    with runtime(profile(workspace="write", extra=KEY_GLOB), workspace) as rt:
        code, out, err = run(rt.launch(["/bin/sh", "-c", 'echo "$#"', "sh"]
                                       + ["x"] * (ARGUMENT_LIMIT // 2)))
        assert (code, out) == (0, f"{ARGUMENT_LIMIT // 2}\n".encode()), err
        with pytest.raises(bk.BurrowkitLaunchError) as raised:
            rt.launch(["/bin/true"] + ["x"] * ARGUMENT_LIMIT)
    assert str(raised.value).splitlines()[0].endswith(
        "failed to spawn sandboxed process: Argument list too long (os error 7)")


# A read-only path below two directories that do not exist.
MISSING_READ_ONLY = profile(workspace=None, extra="""
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "a/b/c" }]
""")


# Where launches are slow (a user-mode kernel on a busy machine), launches four at once
# wait their turn past the 10 s the setup handshake allows: TESTS_MAX_LAUNCH_THREADS leaves
# out the cases with more threads than it allows.
MAX_THREADS = int(os.environ.get("TESTS_MAX_LAUNCH_THREADS") or 4)
CONCURRENT_LAUNCHES = [pytest.param(threads, each, id=name)
                       for threads, each, name in [(1, 4, "in-sequence"), (2, 2, "2-threads"),
                                                   (3, 2, "3-threads"), (4, 2, "4-threads")]
                       if threads <= MAX_THREADS]


@pytest.mark.parametrize(("threads", "each"), CONCURRENT_LAUNCHES)
def test_concurrent_launches_of_one_runtime_leave_no_directories(workspace, threads, each):
    before = shape(workspace)
    start = threading.Barrier(threads, timeout=60)
    codes = []

    def launches():
        for _ in range(each):
            start.wait()
            try:
                codes.append(run(rt.launch(["/bin/true"]))[0])
            except bk.BurrowkitError as error:
                codes.append(str(error).splitlines()[0])

    with runtime(MISSING_READ_ONLY, workspace) as rt:
        workers = [threading.Thread(target=launches, name=f"launcher-{n}")
                   for n in range(threads)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(120)
        assert not any(worker.is_alive() for worker in workers), "a launch was still running"
    assert codes == [0] * threads * each
    assert shape(workspace) == before


# A host of its own: waits for the start time (argv[3]), then launches `true` argv[4]
# times one after another, printing each exit code or error.
HOST = r"""
import sys, time
from burrowkit import _burrowkit as bk
toml, workspace, start, count = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
with bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace)) as rt:
    time.sleep(min(10.0, max(0.0, start - time.time())))
    for _ in range(count):
        try:
            with rt.launch(["/bin/true"]) as process:
                print(process.wait().exit_code, flush=True)
        except Exception as error:
            print(type(error).__name__, str(error).splitlines()[0], flush=True)
"""


@pytest.mark.parametrize("hosts", [1, 3], ids=["one-host", "3-hosts-at-once"])
def test_concurrent_host_processes_leave_no_directories(workspace, hosts):
    before = shape(workspace)
    environment = carried_over({"PATH": "/usr/bin:/bin", "PYTHONPATH": PACKAGE_ROOT,
                                "HOME": "/nonexistent"})
    start = time.time() + 2
    processes = [subprocess.Popen([sys.executable, "-c", HOST, MISSING_READ_ONLY,
                                   str(workspace), str(start), "3"], cwd="/", env=environment,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for _ in range(hosts)]
    printed = []
    try:
        for process in processes:
            out, err = process.communicate(timeout=120)
            assert process.returncode == 0, err
            printed += out.split("\n")[:-1]
    finally:
        for process in processes:
            process.kill()
            process.wait()
    assert printed == ["0"] * 3 * hosts
    assert shape(workspace) == before
