"""Files the host trusts inside a writable area: a command may not rewrite the profile a
runtime was loaded from, nor plant a grant in a permission store the host opened, nor hold
its lock; and a profile file that is no profile (a FIFO, a device, a huge file, a link to
a host secret) is refused at once without a byte of it in the error."""

import os
import pathlib
import subprocess
import threading
import time

import pytest

from burrowkit import _burrowkit as bk
from launch_support import DIRECT, PYTHON, profile, run, runtime, workspace  # noqa: F401

SECRET = "S3CR3T-7f1c"
UNRESTRICTED = """default_profile = "p"
[profiles.p]
[profiles.p.filesystem]
mode = "unrestricted"
[profiles.p.network]
mode = "enabled"
"""

# The ways a command might put `forged` ($1) in the place of `target` ($2), owner-only as a
# store must be; it stops at the first that works.
REPLACE = """
mkdir -p "$(dirname "$2")" 2>/dev/null
for way in 'cat "$1" > "$2" && chmod 600 "$2"' \\
           'cp "$1" "$2.new" && chmod 600 "$2.new" && mv -f "$2.new" "$2"' \\
           'rm -f "$2" && cp "$1" "$2" && chmod 600 "$2"' \\
           'ln -sf "$1" "$2"' \\
           'd=$(dirname "$2") && mv "$d" "$d.moved" && mkdir "$d" && cp "$1" "$2" \\
            && chmod 600 "$2"'; do
  sh -c "$way" sh "$@" 2>/dev/null && exit 0
done
exit 0
"""


def replace_in_sandbox(rt, forged, target):
    code, out, err = run(rt.launch(["/bin/sh", "-c", REPLACE, "sh", str(forged), str(target)]))
    assert code == 0, err


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("approval", ["disabled", "on-demand"])
def test_a_command_cannot_rewrite_the_profile_it_was_loaded_from(workspace, approval):
    path = workspace / "burrowkit.toml"
    path.write_text(profile(workspace="write", approval=approval))
    original = path.read_bytes()
    forged = workspace / "forged.toml"
    forged.write_text(UNRESTRICTED)
    with bk.Burrowkit.from_toml_file(path) as rt:
        replace_in_sandbox(rt, forged, path)
    assert path.read_bytes() == original
    # The host's next load is the profile it wrote: the secret beside the workspace stays
    # out of reach.
    with bk.Burrowkit.from_toml_file(path) as rt:
        code, _, _ = run(rt.launch(["/bin/cat", "../outside/secret.txt"]))
    assert code != 0


@pytest.mark.usefixtures("bubblewrap")
def test_a_profile_named_through_parent_steps_is_kept_where_it_lies(workspace):
    # Kept as named, the path would fail every later launch of the process ("..").
    path = workspace / "burrowkit.toml"
    path.write_text(profile(workspace="write"))
    original = path.read_bytes()
    forged = workspace / "forged.toml"
    forged.write_text(UNRESTRICTED)
    named = f"{workspace}/../{workspace.name}/./burrowkit.toml"
    with bk.Burrowkit.from_toml_file(named, context=bk.RuntimeContext(str(workspace))) as rt:
        replace_in_sandbox(rt, forged, path)
    assert path.read_bytes() == original


class Unblocker:
    """Opens `fifo` for writing after `limit` seconds, which ends a load that blocked on it."""

    def __init__(self, fifo, limit=30):
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(fifo, limit))
        self.thread.start()

    def run(self, fifo, limit):
        if not self.done.wait(limit):
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))

    def stop(self):
        self.done.set()
        self.thread.join()


def no_profile_cases(tmp_path):
    """(name, path, message) for files that are no profile, made under `tmp_path`."""
    secret = tmp_path / "shadow"
    secret.write_text(f"root:$y$j9T${SECRET}:19000:0:99999:7:::\ndaemon:*:19000::::::\n")
    env = tmp_path / "env"
    env.write_text(f'name = "app"\nTOKEN={SECRET}\n')
    secrets = tmp_path / "secrets"
    secrets.write_text(f'api_key = "{SECRET}"\n')
    binary = tmp_path / "binary"
    binary.write_bytes(b"\x7fELF\x02\x01\x01\xff" + SECRET.encode())
    large = tmp_path / "large.toml"
    with open(large, "wb") as file:
        file.truncate((16 << 20) + 1)
    fifo = tmp_path / "fifo.toml"
    os.mkfifo(fifo)
    links = {"zero.toml": "/dev/zero", "endless.toml": "/proc/self/pagemap",
             "shadow.toml": secret, "env.toml": env, "binary.toml": binary,
             "secrets.toml": secrets}
    for name, target in links.items():
        (tmp_path / name).symlink_to(target)
    directory = tmp_path / "directory.toml"
    directory.mkdir()

    def named(path, what):
        return f'profile file "{path}" {what}'

    return [
        ("fifo", fifo, named(fifo, "is not a regular file")),
        ("link to /dev/zero", tmp_path / "zero.toml",
         named(tmp_path / "zero.toml", "is not a regular file")),
        ("directory", directory, named(directory, "is not a regular file")),
        ("over 16 MiB", large, named(large, "is larger than 16 MiB")),
        ("endless regular file", tmp_path / "endless.toml",
         named(tmp_path / "endless.toml", "is larger than 16 MiB")),
        ("link to a binary", tmp_path / "binary.toml",
         named(tmp_path / "binary.toml", "is not UTF-8 text")),
        # Text that is no TOML document: where it fails, never what it says.
        ("link to a host secret", tmp_path / "shadow.toml",
         "[invalid_toml] invalid TOML: TOML parse error at line 1, column 5\nexpected `=`\n\n"
         "  --> <inline TOML>:1:5"),
        ("link to an environment file", tmp_path / "env.toml",
         "[invalid_toml] invalid TOML: TOML parse error at line 2, column 7\n"
         "expected a value\n\n  --> <inline TOML>:2:7"),
        # A secrets file that is a TOML document fails on its first key, its line unshown.
        ("link to a TOML secrets file", tmp_path / "secrets.toml",
         "[invalid_toml] invalid TOML: TOML parse error at line 1, column 1\n"
         "unknown field `api_key`, expected `default_profile` or `profiles`\n\n"
         "  --> <inline TOML>:1:1"),
    ]


def test_the_next_load_refuses_what_is_no_profile_at_once(tmp_path):
    for name, path, message in no_profile_cases(tmp_path):
        unblocker = Unblocker(tmp_path / "fifo.toml")
        started = time.monotonic()
        try:
            with pytest.raises(bk.BurrowkitConfigurationError) as raised:
                bk.Burrowkit.from_toml_file(path)
        finally:
            elapsed = time.monotonic() - started
            unblocker.stop()
        error = raised.value
        assert elapsed < 10, name
        assert str(error) == message, name
        shown = [str(error)] + [repr(getattr(error, attribute, None)) for attribute in dir(error)
                                if not attribute.startswith("__")]
        assert not any(SECRET in text for text in shown), name



@pytest.mark.usefixtures("bubblewrap")
def test_a_file_no_runtime_came_from_is_not_kept(workspace):
    # Kept, the link would stand in a writable area, and no launch that can write there
    # would start again in this process.
    link = workspace / "burrowkit.toml"
    link.symlink_to(workspace.parent / "outside" / "secret.txt")
    with pytest.raises(bk.BurrowkitConfigurationError):
        bk.Burrowkit.from_toml_file(link)
    with runtime(profile(workspace="write"), workspace) as rt:
        assert run(rt.launch(["/bin/true"]))[0] == 0


def two_profiles():
    """"reader" writes the workspace; "net" adds the network. Both need a preflight grant,
    which binds them to /bin/sh."""
    shell = 'program = "/bin/sh"'
    reader = profile("reader", workspace="write", approval="preflight", command=shell)
    net = profile("net", workspace="write", approval="preflight", network=DIRECT, command=shell)
    return reader + net.split("\n", 1)[1]


def persistent(request):
    return bk.PermissionApprover().approve(request, scope="persistent")


def forge_store(workspace, tmp_path, request):
    """Writes "forged.json" into the workspace, what the command puts in a store's place:
    a store granting `request`, as a host would have written it. Returns its path."""
    forge = bk.PermissionStore(tmp_path / "forge" / "grants.json")
    forge.put(persistent(request), request)
    forged = workspace / "forged.json"
    forged.write_bytes((tmp_path / "forge" / "grants.json").read_bytes())
    forged.chmod(0o600)
    return forged


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("where", ["grants.json", "state/grants.json"])
@pytest.mark.parametrize("existing", [True, False], ids=["existing", "missing"])
def test_a_store_in_the_workspace_hands_out_no_forged_grant(workspace, tmp_path, where,
                                                            existing):
    toml = two_profiles()
    context = bk.RuntimeContext(str(workspace))
    reader = bk.Burrowkit.permission_request(toml, "reader", context=context)
    net = bk.Burrowkit.permission_request(toml, "net", context=context)
    forged = forge_store(workspace, tmp_path, net)

    path = workspace / where
    store = bk.PermissionStore(path)
    if existing:
        store.put(persistent(reader), reader)
        grant = store.get(reader)
    else:
        grant = bk.PermissionApprover().approve(reader)
    before = path.read_bytes() if existing else None
    with bk.Burrowkit.from_toml(toml, "reader", context, grant=grant) as rt:
        replace_in_sandbox(rt, forged, path)

    assert store.get(net) is None
    assert [entry.id.hex() for entry in store.list_page().entries] == \
        ([reader.digest()] if existing else [])
    if existing:
        assert path.read_bytes() == before


@pytest.mark.usefixtures("bubblewrap")
def test_a_command_cannot_hold_the_store_lock(workspace):
    request = bk.Burrowkit.permission_request(two_profiles(), "reader",
                                              context=bk.RuntimeContext(str(workspace)))
    store = bk.PermissionStore(workspace / "grants.json")
    store.put(persistent(request), request)
    hold = ("import fcntl, sys, time\n"
            "try:\n"
            "    lock = open('grants.json.lock')\n"
            "    fcntl.flock(lock, fcntl.LOCK_EX)\n"
            "    print('locked', flush=True)\n"
            "except OSError as error:\n"
            "    print(error.strerror, flush=True)\n"
            "time.sleep(60)\n")
    with runtime(profile(workspace="write"), workspace) as rt:
        with rt.launch([PYTHON, "-c", hold]) as process:
            assert process.read_stdout(100)
            finished = threading.Event()
            writer = threading.Thread(
                target=lambda: (store.revoke_all(), finished.set()), daemon=True)
            writer.start()
            assert finished.wait(30)
            process.kill()
    assert store.list_page().entries == []


@pytest.mark.usefixtures("bubblewrap")
def test_a_store_in_the_workspace_stays_usable_while_a_command_runs(workspace):
    request = bk.Burrowkit.permission_request(two_profiles(), "reader",
                                              context=bk.RuntimeContext(str(workspace)))
    path = workspace / "grants.json"
    store = bk.PermissionStore(path)
    with runtime(profile(workspace="write"), workspace) as rt:
        with rt.launch(["/bin/sh", "-c", "echo started; exec sleep 60"]) as process:
            assert process.read_stdout(100) == b"started\n"
            # The launch made the store it keeps: empty, owner-only.
            assert store.get(request) is None
            assert os.stat(path).st_mode & 0o777 == 0o600
            store.put(persistent(request), request)
            assert store.get(request) is not None
            process.kill()
    assert store.get(request) is not None


HOLD = ("import fcntl, sys, time\n"
        "lock = open(sys.argv[1], 'a')\n"
        "fcntl.flock(lock, fcntl.LOCK_EX)\n"
        "print('locked', flush=True)\n"
        "time.sleep(120)\n")


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("fault", ["lock held", "lock path a link"])
def test_a_store_the_launch_cannot_make_fails_the_launch(workspace, fault):
    path = workspace / "grants.json"
    lock = workspace / "grants.json.lock"
    bk.PermissionStore(path)
    holder = None
    if fault == "lock held":
        # Another host of the same store that never lets go.
        holder = subprocess.Popen([PYTHON, "-c", HOLD, str(lock)], stdout=subprocess.PIPE)
        assert holder.stdout.readline() == b"locked\n"
        cause = "permission store lock failed: timed out after 15000 ms"
    else:
        lock.symlink_to(workspace / "elsewhere")
        cause = "cannot write permission store: Too many levels of symbolic links (os error 40)"
    try:
        started = time.monotonic()
        with runtime(profile(workspace="write"), workspace) as rt:
            with pytest.raises(bk.BurrowkitLaunchError) as raised:
                rt.launch(["/bin/true"])
        elapsed = time.monotonic() - started
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        # This process keeps the store for good: a later launch that may write here must
        # be able to make it.
        lock.unlink()
    assert (f'filesystem lowering failed for "{path}": cannot create a file the host keeps '
            f"from the command: {cause}") in str(raised.value)
    assert elapsed < 60
    assert not path.exists()


# Polls the workspace for the host's temporary store files, in the old place beside the
# store and in the directory that now holds them, and opens each for writing. Once the
# host is done (the file "stop" appears) it writes the forged store ($1) through every
# descriptor it got, which would be the live store after the host's rename.
POLL = """
import os, sys, time
forged = open(sys.argv[1], "rb").read()
held = {}
print("polling", flush=True)
deadline = time.monotonic() + 120
while not os.path.exists("stop") and time.monotonic() < deadline:
    names = []
    for directory in (".", "grants.json.tmp"):
        try:
            names += [os.path.join(directory, name) for name in os.listdir(directory)
                      if directory != "." or name.startswith("grants.json.tmp.")]
        except OSError:
            pass
    for name in names:
        if name in held:
            continue
        try:
            held[name] = os.open(name, os.O_WRONLY)
        except OSError:
            pass
for fd in held.values():
    try:
        os.pwrite(fd, forged, 0)
        os.ftruncate(fd, len(forged))
    except OSError:
        pass
print("opened", len(held), flush=True)
"""


@pytest.mark.usefixtures("bubblewrap")
def test_a_command_cannot_open_the_temporary_file_of_a_store_write(workspace, tmp_path):
    toml = two_profiles()
    context = bk.RuntimeContext(str(workspace))
    reader = bk.Burrowkit.permission_request(toml, "reader", context=context)
    net = bk.Burrowkit.permission_request(toml, "net", context=context)
    forged = forge_store(workspace, tmp_path, net)

    store = bk.PermissionStore(workspace / "grants.json")
    store.put(persistent(reader), reader)
    with runtime(profile(workspace="write"), workspace) as rt:
        process = rt.launch([PYTHON, "-c", POLL, str(forged)])
        assert process.read_stdout(100) == b"polling\n"
        # Each write passes through a fresh temporary file.
        for _ in range(300):
            store.revoke_all()
            store.put(persistent(reader), reader)
        (workspace / "stop").touch()
        # The first write renamed a new store over the one the view keeps read-only: the
        # sandbox was killed then, whatever it had opened.
        with pytest.raises(bk.BurrowkitProcessError, match="view mount was detached"):
            run(process)
    assert store.get(net) is None
    assert [entry.id.hex() for entry in store.list_page().entries] == [reader.digest()]
    assert store.get(reader) is not None


# ---- controls ----

@pytest.mark.usefixtures("bubblewrap")
def test_a_profile_reached_through_a_link_outside_the_workspace_loads(workspace, tmp_path):
    real = workspace / "real.toml"
    real.write_text(profile(workspace="write"))
    link = tmp_path / "links" / "burrowkit.toml"
    link.parent.mkdir()
    link.symlink_to(real)
    try:
        with bk.Burrowkit.from_toml_file(link, context=bk.RuntimeContext(str(workspace))) as rt:
            assert run(rt.launch(["/bin/cat", "notes.txt"]))[:2] == (0, b"inside the workspace\n")
            # Kept where the link leads.
            code, _, _ = run(rt.launch(["/bin/sh", "-c", "echo forged >> real.toml"]))
    finally:
        # This process keeps the link's path for good, and a later test of it that lets its
        # command write /tmp could not launch while a link stood there.
        link.unlink()
        link.parent.rmdir()
    assert code != 0
    assert real.read_text() == profile(workspace="write")


@pytest.mark.usefixtures("bubblewrap")
def test_a_store_outside_any_writable_area_works_as_before(workspace, tmp_path):
    request = bk.Burrowkit.permission_request(two_profiles(), "reader",
                                              context=bk.RuntimeContext(str(workspace)))
    path = tmp_path / "state" / "grants.json"
    store = bk.PermissionStore(path)
    with runtime(profile(workspace="write"), workspace) as rt:
        with rt.launch(["/bin/sh", "-c", "echo started; exec sleep 60"]) as process:
            assert process.read_stdout(100) == b"started\n"
            # No launch makes a store it need not keep.
            assert not path.parent.exists()
            store.put(persistent(request), request)
            process.kill()
        assert run(rt.launch(["/bin/true"]))[0] == 0
    assert store.get(request) is not None
    assert sorted(os.listdir(path.parent)) == ["grants.json", "grants.json.lock",
                                                "grants.json.tmp"]
    assert pathlib.Path(path).stat().st_mode & 0o777 == 0o600
