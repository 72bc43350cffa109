"""The shapes of view a launch makes below a writable workspace, as the command sees them
and as the host finds them afterwards: file and directory masks, read-only files and
directories (present and missing), a protected ".git" and a glob with hundreds of
matches; mounts the host already has in a workspace (below a read-only path, or a
read-only volume holding what a rule names); and a denied file a neighbour keeps
replacing while launches look at it. Every shape must launch on the oldest kernel the
project supports as well as on a new one: scripts/kernel-lane runs there one case of each
kernel path these shapes take, and `make test` runs them all."""

import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest

import burrowkit
from burrowkit import _burrowkit as bk
from launch_support import PYTHON, carried_over, is_root, profile, run, runtime

pytestmark = pytest.mark.usefixtures("bubblewrap")

PACKAGE_ROOT = os.path.dirname(os.path.dirname(burrowkit.__file__))

KEY = "-----BEGIN PRIVATE KEY----- workspace key"
CHANGED = "it changed while the sandbox was set up"
DETACHED = "Linux sandbox view mount was detached"

# Run in the sandbox: each argument is "op:path", and one line "op:path result" is printed
# for it, the result "ok" (with what was read, its inner line breaks as "\n") or the
# errno's name. "count" reads every file of a directory and gives the number of names
# and of files with content. It needs nothing of `site` (run with -S, it starts sooner on
# a slow kernel).
PROBE = r"""
import errno, os, sys
for step in sys.argv[1:]:
    op, path = step.split(":", 1)
    try:
        if op == "read":
            with open(path, "rb") as f:
                got = "ok " + f.read().decode(errors="replace")
        elif op == "append":
            with open(path, "ab") as f:
                f.write(b"appended\n")
            got = "ok"
        elif op == "create":
            with open(path, "xb"):
                got = "ok"
        elif op == "mkdir":
            os.mkdir(path)
            got = "ok"
        elif op == "list":
            got = "ok " + " ".join(sorted(os.listdir(path)))
        elif op == "count":
            names, full = os.listdir(path), 0
            for name in names:
                try:
                    with open(os.path.join(path, name), "rb") as f:
                        full += bool(f.read())
                except OSError:
                    pass
            got = f"ok {len(names)} {full}"
    except OSError as error:
        got = errno.errorcode.get(error.errno, str(error.errno))
    print(step, got.rstrip("\n").replace("\n", "\\n"), flush=True)
"""

# What a hidden file or directory may give: nothing, or a refusal.
HIDDEN = {"ok ", "EACCES"}
GONE = {"ENOENT", "EACCES"}
REFUSED = {"EACCES", "EPERM", "EROFS"}


def probe_lines(out):
    """The probe's printed lines as {step: result}."""
    return dict(line.split(" ", 1) if " " in line else (line, "")
                for line in out.splitlines())


def verdict(expected, seen):
    """The steps whose result is not what `expected` allows (a string or a set)."""
    wrong = {}
    for step, allowed in expected.items():
        allowed = {allowed} if isinstance(allowed, str) else allowed
        if seen.get(step) not in allowed:
            wrong[step] = (seen.get(step), sorted(allowed))
    return wrong


def tree(root):
    """Every entry below `root`, links not followed: a file's text, "dir" or "link"."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            if os.path.islink(path):
                kind = "link"
            elif os.path.isdir(path):
                kind = "dir"
            else:
                kind = pathlib.Path(path).read_text()
            found[os.path.relpath(path, root)] = kind
    return found


def rule(target, access, path=None, read_only=(), pattern=None):
    lines = ["", "[[profiles.p.filesystem.rules]]", f'target = "{target}"',
             f'access = "{access}"']
    if path is not None:
        lines.append(f'path = "{path}"')
    if pattern is not None:
        lines.append(f'pattern = "{pattern}"')
    if read_only:
        entries = ", ".join(f'{{ target = "workspace", path = "{p}" }}' for p in read_only)
        lines.append(f"read_only_subpaths = [{entries}]")
    return "\n".join(lines) + "\n"


# Every command here ends within seconds; one that hangs is ended well before the default.
BOUNDED = ('program = "/bin/true"\n'
           'stdio = { stdin = "pipe", stdout = "pipe", stderr = "pipe" }\n'
           'timeout = { mode = "limit", milliseconds = 120000 }')


def writable(read_only=(), extra=""):
    """A writable workspace with `read_only` paths in it, and `extra` rules after."""
    return profile(workspace=None, command=BOUNDED,
                   extra=rule("workspace-root", "write", read_only=read_only) + extra)


KEY_GLOB = rule("workspace-glob", "deny", pattern="**/*.pem")


@pytest.fixture
def places():
    """A directory every user may enter, holding "ws", the workspace, with "notes.txt"."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="burrowkit-views-"))
    base.chmod(0o755)
    ws = base / "ws"
    ws.mkdir()
    (ws / "notes.txt").write_text("notes\n")
    yield base
    shutil.rmtree(base)


def lay_out(root, files, host="this user"):
    """Writes `files` ({relative path: text}) below `root`, directories made on the way;
    all of it is handed to `nobody` when `host` launches as `nobody` and this is root (a
    sandbox keeps no capability to write another user's files)."""
    for relative, text in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    if is_root() and host in ("nobody-in-root-namespace", "user-namespace"):
        for directory, dirs, names in os.walk(root):
            for name in [".", *dirs, *names]:
                os.chown(os.path.join(directory, name), 65534, 65534)


# Below a writable workspace that also holds "notes.txt": the files laid out, the profile,
# what each probe step must give in the sandbox, and what must be
# different on the host afterwards (everything else is as it was, so a placeholder
# made for the launch is gone). Every row also appends to notes.txt and creates "made",
# which the host then holds.
MASKS = [
    ("deny-glob", {"k.pem": KEY, "sub/deep/x.pem": KEY}, writable(extra=KEY_GLOB),
     {"read:k.pem": HIDDEN, "read:sub/deep/x.pem": HIDDEN, "append:k.pem": REFUSED,
      "append:sub/deep/x.pem": REFUSED, "create:sub/deep/y.txt": "ok"},
     {"sub/deep/y.txt": ""}),
    ("deny-file", {"config/secret": KEY},
     writable(extra=rule("workspace", "deny", path="config/secret")),
     {"read:config/secret": HIDDEN, "append:config/secret": REFUSED,
      "create:config/other": "ok"},
     {"config/other": ""}),
    ("read-only-missing", {}, writable(read_only=["a/b/c"]),
     {"create:a/b/c": "EEXIST", "mkdir:a/b/c": "EEXIST", "append:a/b/c": REFUSED},
     {}),
    ("read-only-file", {"vendor/lib.c": "vendored"}, writable(read_only=["vendor/lib.c"]),
     {"read:vendor/lib.c": "ok vendored", "append:vendor/lib.c": "EROFS",
      "create:vendor/other.c": "ok"},
     {"vendor/other.c": ""}),
    ("deny-directory", {"secrets/id.txt": KEY},
     writable(extra=rule("workspace", "deny", path="secrets")),
     {"list:secrets": HIDDEN, "read:secrets/id.txt": GONE, "create:secrets/new": REFUSED},
     {}),
    ("read-only-directory", {"vendor/lib.c": "vendored"}, writable(read_only=["vendor"]),
     {"read:vendor/lib.c": "ok vendored", "append:vendor/lib.c": "EROFS",
      "create:vendor/new.c": "EROFS", "mkdir:vendor/new": "EROFS"},
     {}),
    ("protected-git", {".git/config": "[core]\n"}, writable(),
     {"read:.git/config": "ok [core]", "append:.git/config": "EROFS",
      "create:.git/hooks-new": "EROFS"},
     {}),
    ("protected-git-missing", {}, writable(),
     {"mkdir:.git": "EEXIST", "create:.git/config": "EROFS"},
     {}),
    ("deny-glob-hundreds", {f"certs/{n}.pem": KEY for n in range(300)},
     writable(extra=KEY_GLOB),
     {"count:certs": "ok 300 0", "read:certs/7.pem": HIDDEN},
     {}),
]


@pytest.mark.parametrize(("files", "toml", "expected", "added"), [row[1:] for row in MASKS],
                         ids=[row[0] for row in MASKS])
def test_each_mask_below_a_writable_workspace(places, files, toml, expected, added):
    ws = places / "ws"
    lay_out(ws, files)
    before = tree(ws)
    steps = [*expected, "append:notes.txt", "create:made"]
    with runtime(toml, ws) as rt:
        code, out, err = run(rt.launch([PYTHON, "-S", "-c", PROBE, *steps]))
    out = out.decode()
    assert code == 0, (out, err)
    seen = probe_lines(out)
    assert verdict({**expected, "append:notes.txt": "ok", "create:made": "ok"}, seen) == {}
    assert KEY not in out
    assert tree(ws) == {**before, **added, "notes.txt": "notes\nappended\n", "made": ""}


# A host in a mount namespace of its own: `argv[1]` the profile, `argv[2]` the workspace,
# `argv[3]` the probe's steps, `argv[4]` the paths to look at afterwards. Prints one line of
# JSON: the launch's error (or null), the probe's results, and what the paths then hold as
# this namespace sees them (a file's text, "dir", or null when absent).
NAMESPACE_HOST = r"""
import json, os, sys
from burrowkit import _burrowkit as bk
toml, ws, steps, after = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
report = {"error": None, "steps": {}}
with bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(ws)) as rt:
    try:
        with rt.launch([sys.executable, "-S", "-c", sys.argv[5], *steps]) as process:
            process.wait()
            out = b""
            while chunk := process.read_stdout(65536):
                out += chunk
        report["steps"] = dict(line.split(" ", 1) for line in out.decode().splitlines())
    except bk.BurrowkitError as error:
        report["error"] = str(error).splitlines()[0]

def seen(path):
    if os.path.isdir(path):
        return "dir"
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None

report["after"] = {path: seen(os.path.join(ws, path)) for path in after}
print(json.dumps(report))
"""

# Where the launching host runs, its mounts made for the test alone:
# "root": root makes the mounts in a private mount namespace and launches;
# "nobody-in-root-namespace": root makes them there, then `nobody` launches, so they are
#   mounts of a more privileged namespace, whose read-only state `nobody` cannot clear;
# "user-namespace": `nobody` makes a user and mount namespace, the mounts and the launch.
# The first two need root: an unprivileged run of the suite does not collect them (its
# root run already covers them, and it must not skip), and runs the third.
HOSTS = ["root", "nobody-in-root-namespace", "user-namespace"] if is_root() else [
    "user-namespace"]


def in_own_namespace(host, mounts, toml, ws, steps, after):
    """Runs the shell lines `mounts` (with $WS the workspace and $BASE the directory above
    it) and then NAMESPACE_HOST, in a mount namespace made for the call, as `host` says;
    returns its report."""
    launcher = [PYTHON, "-c", NAMESPACE_HOST, toml, str(ws), json.dumps(steps),
                json.dumps(after), PROBE]
    script = "set -e\n" + mounts + '\nexec "$@"'
    if host == "root":
        command = ["unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                   script, "sh", *launcher]
    elif host == "nobody-in-root-namespace":
        command = ["unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
                   script, "sh", "runuser", "-u", "nobody", "--", *launcher]
    else:
        command = [*(["runuser", "-u", "nobody", "--"] if is_root() else []),
                   "unshare", "-Urm", "--propagation", "private", "--", "/bin/sh", "-c",
                   script, "sh", *launcher]
    environment = carried_over({"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                                "PYTHONPATH": PACKAGE_ROOT, "HOME": "/nonexistent",
                                "WS": str(ws), "BASE": str(ws.parent)})
    result = subprocess.run(command, cwd="/", env=environment, capture_output=True, text=True,
                            timeout=180, check=False)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.splitlines()[-1])


# The mounts the host has below "lib", each holding "f": an in-memory file system at
# "lib/t", and at "lib/b" a bind of a directory outside the workspace. Every user may
# write them, so that only a read-only mount can refuse the command.
HOST_MOUNTS = ('mount -t tmpfs -o mode=0777 lib-t "$WS/lib/t"\n'
               'echo original > "$WS/lib/t/f"; chmod 666 "$WS/lib/t/f"\n'
               'mount --bind "$BASE/src" "$WS/lib/b"')
# How "lib" is kept read-only: a read-only path of the writable workspace, or a rule.
READ_ONLY_LIB = [
    ("read-only-subpath", writable(read_only=["lib"])),
    ("read-rule", writable(extra=rule("workspace", "read", path="lib"))),
]


@pytest.mark.parametrize("host", HOSTS)
@pytest.mark.parametrize("toml", [row[1] for row in READ_ONLY_LIB],
                         ids=[row[0] for row in READ_ONLY_LIB])
def test_a_host_mount_below_a_read_only_path_is_read_only(places, toml, host):
    ws = places / "ws"
    lay_out(places, {"ws/lib/t/.keep": "", "ws/lib/b/.keep": "", "ws/lib/top.c": "top",
                     "src/f": "original\n"}, host)
    for path in (places / "src", places / "src" / "f", ws / "lib" / "t", ws / "lib" / "b"):
        path.chmod(0o777 if path.is_dir() else 0o666)
    steps = {}
    for mount in ("lib/t", "lib/b"):
        steps |= {f"append:{mount}/f": "EROFS", f"create:{mount}/new": "EROFS",
                  f"read:{mount}/f": "ok original"}
    steps |= {"append:lib/top.c": "EROFS", "create:made": "ok"}
    after = {"lib/t/f": "original\n", "lib/t/new": None, "lib/b/f": "original\n",
             "lib/b/new": None, "made": ""}
    report = in_own_namespace(host, HOST_MOUNTS, toml, ws, list(steps), list(after))
    assert report["error"] is None, report
    # What the command got, and what the host's namespace holds afterwards.
    assert (report["steps"], report["after"]) == (steps, after)
    assert tree(places / "src") == {"f": "original\n"}


# Mounts the host has below "lib/out", a writable path of a read-only "lib": a writable
# in-memory file system at "cache", one the host keeps read-only at "ro" (holding "f"),
# and a writable one at "kept" that a rule of the view makes read-only. Each is as a bind
# straight from the host would show it, unless the view says otherwise.
MOUNTS_BELOW_OUT = ('mount -t tmpfs -o mode=0777 out-cache "$WS/lib/out/cache"\n'
                    'mount -t tmpfs -o mode=0777 out-ro "$WS/lib/out/ro"\n'
                    'echo original > "$WS/lib/out/ro/f"\n'
                    'mount -o remount,ro,bind "$WS/lib/out/ro"\n'
                    'mount -t tmpfs -o mode=0777 out-kept "$WS/lib/out/kept"')
OUT_RULES = rule("workspace", "write", path="lib/out") + rule("workspace", "read",
                                                              path="lib/out/kept")
WRITABLE_BELOW_READ_ONLY_LIB = [
    ("read-only-subpath", writable(read_only=["lib"], extra=OUT_RULES)),
    ("read-rule", writable(extra=rule("workspace", "read", path="lib") + OUT_RULES)),
]


@pytest.mark.parametrize("host", HOSTS)
@pytest.mark.parametrize("toml", [row[1] for row in WRITABLE_BELOW_READ_ONLY_LIB],
                         ids=[row[0] for row in WRITABLE_BELOW_READ_ONLY_LIB])
def test_host_mounts_below_a_writable_path_of_a_read_only_one_keep_their_state(places, toml,
                                                                              host):
    ws = places / "ws"
    lay_out(places, {"ws/lib/out/cache/.keep": "", "ws/lib/out/ro/.keep": "",
                     "ws/lib/out/kept/.keep": ""}, host)
    for path in (ws / "lib", ws / "lib" / "out"):
        path.chmod(0o777)
    steps = {"create:lib/out/cache/y": "ok", "create:lib/out/y": "ok",
             "create:lib/out/ro/y": "EROFS", "read:lib/out/ro/f": "ok original",
             "create:lib/out/kept/y": "EROFS", "create:lib/y": "EROFS", "create:made": "ok"}
    after = {"lib/out/cache/y": "", "lib/out/y": "", "lib/out/ro/y": None,
             "lib/out/kept/y": None, "lib/y": None, "made": ""}
    report = in_own_namespace(host, MOUNTS_BELOW_OUT, toml, ws, list(steps), list(after))
    assert report["error"] is None, report
    assert (report["steps"], report["after"]) == (steps, after)


# A read-only volume the host binds at "data" in the workspace, as a container runtime
# binds a ":ro" volume, holding a key: a rule that names something below it, and what the
# command must see of it. "data" stays read-only and the rest of the workspace writable.
VOLUME = ('mount --bind "$BASE/volume" "$WS/data"\n'
          'mount -o remount,ro,bind "$WS/data"')
READ_ONLY_VOLUME = [
    ("deny-glob", writable(extra=KEY_GLOB),
     {"read:data/k.pem": HIDDEN, "append:data/k.pem": REFUSED}),
    ("read-only-file", writable(read_only=["data/k.pem"]),
     {"read:data/k.pem": f"ok {KEY}", "append:data/k.pem": "EROFS"}),
]


@pytest.mark.parametrize("host", HOSTS)
@pytest.mark.parametrize(("toml", "expected"), [row[1:] for row in READ_ONLY_VOLUME],
                         ids=[row[0] for row in READ_ONLY_VOLUME])
def test_a_read_only_volume_in_the_workspace_keeps_launching(places, toml, expected, host):
    ws = places / "ws"
    lay_out(places, {"ws/data/.keep": "", "volume/k.pem": KEY, "volume/plain.txt": "plain"},
            host)
    report = in_own_namespace(host, VOLUME, toml, ws,
                              [*expected, "create:data/new", "read:data/plain.txt",
                               "create:made"],
                              ["data/new", "made"])
    assert report["error"] is None, report
    allowed = {**expected, "create:data/new": "EROFS", "read:data/plain.txt": "ok plain",
               "create:made": "ok"}
    assert verdict(allowed, report["steps"]) == {}, report
    assert report["after"] == {"data/new": None, "made": ""}
    assert tree(places / "volume") == {"k.pem": KEY, "plain.txt": "plain"}


# Replaces sub/k.pem (by renaming a new file over it, so the name is always there, but the
# file a launch looked at is gone) about every tenth of a millisecond, until "stop" appears
# in the directory it is given, or 60 s have passed. Prints "replacing" after the first
# replacement.
REPLACER = r"""
import os, sys, time
os.chdir(sys.argv[1])
end = time.monotonic() + 60
first = True
while time.monotonic() < end and not os.path.exists("stop"):
    with open("sub/k.new", "w") as f:
        f.write("replacement")
    os.replace("sub/k.new", "sub/k.pem")
    if first:
        print("replacing", flush=True)
        first = False
    time.sleep(0.0001)
"""

# At least the first count of launches, then more until the seconds have passed or the
# second count is reached: a slow kernel still gets a few, a fast one a few dozen.
RACE_SECONDS = 4
RACE_LAUNCHES = (3, 40)


def replacer(where, ws):
    """The replacing loop as a process of this host, or as a command in a sandbox of its
    own that may write the workspace; returns its process and the runtime to close."""
    if where == "host":
        process = subprocess.Popen([PYTHON, "-c", REPLACER, str(ws)], stdout=subprocess.PIPE)
        return process, process.stdout.readline, None
    rt = runtime(profile(workspace="write", command=BOUNDED), ws)
    process = rt.launch([PYTHON, "-c", REPLACER, str(ws)])
    return process, lambda: process.read_stdout(10), rt


# A denied file another process keeps replacing: every launch beside it either starts or
# fails for the change it met, never for the file being gone; a command that is running
# when the file is replaced is killed, its mask being gone. Once the replacing has
# stopped, the file is hidden again. The denial (a glob or a rule naming the file), and
# where the replacing process runs.
NEIGHBOURS = [
    ("glob-host-process", KEY_GLOB, "host"),
    ("rule-host-process", rule("workspace", "deny", path="sub/k.pem"), "host"),
    ("glob-second-sandbox", KEY_GLOB, "sandbox"),
]


@pytest.mark.parametrize(("rules", "where"), [row[1:] for row in NEIGHBOURS],
                         ids=[row[0] for row in NEIGHBOURS])
def test_a_denied_file_replaced_beside_the_launches(places, rules, where):
    ws = places / "ws"
    lay_out(ws, {"sub/k.pem": KEY})
    process, started, neighbour_rt = replacer(where, ws)
    outcomes = {}
    try:
        assert started().strip() == b"replacing"
        with runtime(writable(extra=rules), ws) as rt:
            deadline = time.monotonic() + RACE_SECONDS
            for n in range(RACE_LAUNCHES[1]):
                if n >= RACE_LAUNCHES[0] and time.monotonic() > deadline:
                    break
                try:
                    code, out, err = run(rt.launch(["/bin/true"]))
                    outcome = code if code == 0 else (code, out, err)
                except bk.BurrowkitError as error:
                    first = str(error).splitlines()[0]
                    outcome = (CHANGED if first.endswith(CHANGED)
                               else DETACHED if DETACHED in first else first)
                outcomes[outcome] = outcomes.get(outcome, 0) + 1
    finally:
        (ws / "stop").write_text("")
        if neighbour_rt is None:
            process.wait(timeout=30)
            process.stdout.close()
        else:
            run(process)
            neighbour_rt.close()
    # A file replaced this often may fail every launch: the retries are few, and that is
    # the documented way to fail.
    assert set(outcomes) <= {0, CHANGED, DETACHED}, outcomes
    assert sum(outcomes.values()) > 0
    (ws / "sub" / "k.pem").write_text(KEY)
    with runtime(writable(extra=rules), ws) as rt:
        assert run(rt.launch(["/bin/sh", "-c", "cat sub/k.pem; echo ran"]))[1] == b"ran\n"
