"""Deny globs over workspaces as they are in use: a virtual environment's links, a build
that makes and removes files beside the launches, and the errors that must still fail a
launch."""

import shutil
import subprocess
import sys
import threading
import time

import pytest

from burrowkit import _burrowkit as bk
from launch_support import PYTHON, is_root, profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

KEY_GLOB = """
[[profiles.p.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.pem"
access = "deny"
"""

SECRET = "-----BEGIN PRIVATE KEY----- host secret"


def readable(rt, paths):
    """Whether the sandbox can read each of `paths`, as a list of bools; no secret may
    show in what it printed."""
    script = "; ".join(f"if cat '{path}' >/dev/null 2>&1; then echo yes; else echo no; fi"
                       for path in paths)
    code, out, err = run(rt.launch(["/bin/sh", "-c", script]))
    assert code == 0, (out, err)
    assert SECRET.encode() not in out + err
    return [line == "yes" for line in out.decode().split()]


@pytest.mark.parametrize("access", ["write", "read"])
def test_a_key_in_a_virtual_environment_is_hidden_under_both_names(workspace, access):
    # The environment links lib64 to lib, so the walk meets every file in it twice.
    subprocess.run([PYTHON, "-m", "venv", "--without-pip", str(workspace / ".venv")],
                   check=True)
    assert (workspace / ".venv" / "lib64").is_symlink()
    site = next((workspace / ".venv" / "lib").glob("python3*")) / "site-packages"
    certifi = site / "pip" / "_vendor" / "certifi"
    certifi.mkdir(parents=True)
    (certifi / "cacert.pem").write_text(SECRET)
    (certifi / "core.py").write_text("plain")
    (workspace / "keys").mkdir()
    (workspace / "keys" / "id.pem").write_text(SECRET)
    inner = certifi.relative_to(workspace / ".venv" / "lib")
    with runtime(profile(workspace=access, extra=KEY_GLOB), workspace) as rt:
        seen = readable(rt, [f".venv/lib/{inner}/cacert.pem", f".venv/lib64/{inner}/cacert.pem",
                             f".venv/lib64/{inner}/core.py", "keys/id.pem", "notes.txt"])
    assert seen == [False, False, True, False, True]
    # The link is left as it was, and no mask was made on the host.
    assert sorted(p.name for p in certifi.iterdir()) == ["cacert.pem", "core.py"]
    assert (certifi / "cacert.pem").read_text() == SECRET


def test_a_link_in_the_workspace_to_a_key_elsewhere(workspace):
    outside = workspace.parent / "outside"
    (outside / "id.pem").write_text(SECRET)
    (outside / "readme.txt").write_text("plain")
    (workspace / "key.pem").symlink_to(outside / "id.pem")
    (workspace / "certs").symlink_to(outside)
    toml = profile(workspace="write", extra_rules=[(outside, "read")], extra=KEY_GLOB)
    with runtime(toml, workspace) as rt:
        seen = readable(rt, ["key.pem", "certs/id.pem", outside / "id.pem", "certs/readme.txt"])
    # Hidden where it lives, so under every name that leads there.
    assert seen == [False, False, False, True]
    assert (workspace / "key.pem").is_symlink() and (workspace / "certs").is_symlink()


# A build beside the launches: object files and whole directories made and removed as
# fast as it can, and files replaced by directories, while the keys stay.
CHURN = r"""
import os, shutil, sys
root = sys.argv[1]
n = 0
while True:
    d = os.path.join(root, f"cc{n % 7}")
    os.makedirs(os.path.join(d, "sub"), exist_ok=True)
    for name in ("cc1.o", "cc1.s", "sub/cc2.o", "x"):
        with open(os.path.join(d, name), "w") as f:
            f.write("tmp")
    os.remove(os.path.join(d, "x"))
    os.mkdir(os.path.join(d, "x"))
    if n % 2:
        shutil.rmtree(d)
    else:
        for name in ("cc1.o", "cc1.s", "sub/cc2.o"):
            os.remove(os.path.join(d, name))
        os.rmdir(os.path.join(d, "x"))
    n += 1
"""


@pytest.mark.parametrize("access", ["write", "read"])
def test_files_coming_and_going_beside_launches_fail_none(workspace, access):
    build = workspace / "build"
    (build / "keys").mkdir(parents=True)
    (build / "keys" / "id.pem").write_text(SECRET)
    # Enough for each walk to take a while among the churn.
    for i in range(300):
        (build / f"stable{i}.o").write_text("o")
    churn = subprocess.Popen([sys.executable, "-c", CHURN, str(build)])
    failures = []
    try:
        time.sleep(0.2)
        with runtime(profile(workspace=access, extra=KEY_GLOB), workspace) as rt:
            for _ in range(100):
                try:
                    code, out, err = run(rt.launch(["/bin/sh", "-c", "cat build/keys/id.pem"]))
                    assert code != 0 and SECRET.encode() not in out + err
                    if b"Permission denied" not in err:
                        failures.append(err.decode(errors="replace"))
                except bk.BurrowkitLaunchError as error:
                    failures.append(str(error))
        assert churn.poll() is None, "the churn stopped early"
    finally:
        churn.kill()
        churn.wait()
    assert failures == []


def test_a_match_removed_while_the_view_is_built_starts_the_launch_again(workspace):
    # Bubblewrap makes "made/" for a missing read-only path, then mounts hundreds of key
    # masks, then pins "zz/deep" above a key: the host removes that directory in between,
    # once, as a package manager or `git gc` would.
    for i in range(300):
        (workspace / "pad" / f"k{i}.pem").parent.mkdir(exist_ok=True)
        (workspace / "pad" / f"k{i}.pem").write_text(SECRET)
    deep = workspace / "zz" / "deep"
    deep.mkdir(parents=True)
    (deep / "k.pem").write_text(SECRET)
    toml = profile(workspace=None, extra=KEY_GLOB + """
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "made/x" }]
""")
    removed = threading.Event()

    def remove_once():
        while not (workspace / "made").exists():
            if removed.is_set():
                return
        shutil.rmtree(deep)
        removed.set()

    with runtime(toml, workspace) as rt:
        remover = threading.Thread(target=remove_once)
        remover.start()
        try:
            code, out, err = run(rt.launch(["/bin/sh", "-c", "cat pad/k0.pem; ls zz"]))
        finally:
            removed.set()
            remover.join()
    assert not deep.exists()
    assert code == 0, err
    assert SECRET.encode() not in out + err


def test_other_errors_of_the_walk_still_fail_the_launch(workspace):
    # A matching link that leads round in a circle names no place to hide.
    (workspace / "loop.pem").symlink_to("loop.pem")
    with runtime(profile(workspace="write", extra=KEY_GLOB), workspace) as rt:
        with pytest.raises(bk.BurrowkitLaunchError) as raised:
            rt.launch(["/bin/true"])
    assert (f'failed to expand deny-glob "**/*.pem" at "{workspace / "loop.pem"}": '
            "Too many levels of symbolic links (os error 40)") in str(raised.value)


def test_an_unreadable_directory_still_fails_the_launch(workspace):
    if is_root():
        pytest.skip("root reads a directory whatever its mode; the unprivileged run covers this")
    closed = workspace / "closed"
    closed.mkdir()
    closed.chmod(0)
    try:
        with runtime(profile(workspace="write", extra=KEY_GLOB), workspace) as rt:
            with pytest.raises(bk.BurrowkitLaunchError) as raised:
                rt.launch(["/bin/true"])
    finally:
        closed.chmod(0o755)
    assert (f'failed to expand deny-glob "**/*.pem" at "{closed}": '
            "Permission denied (os error 13)") in str(raised.value)
