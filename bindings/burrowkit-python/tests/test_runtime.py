"""Runtime creation and the checks that need no backend: `Burrowkit.from_toml`,
`from_toml_file`, `check_toml`, `profile_names`, the native resource directory, approval
modes and grants at creation, and the runtime's lifecycle."""

import contextlib
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

from burrowkit import _burrowkit as bk
from launch_support import profile, run, runtime, workspace  # noqa: F401

NATIVE = pathlib.Path(bk.__file__).parent / "native" / "linux-x86_64"
NATIVE_FILES = ["burrowkit-linux-helper", "bwrap", "bwrap.sha256", "bubblewrap-COPYING"]
SYNTAX_ERROR = 'default_profile = "p"\n[profiles.p]\nx = \n'


def configuration_error(call):
    with pytest.raises(bk.BurrowkitConfigurationError) as raised:
        call()
    return raised.value


# ---- checks without a backend ----

def test_empty_text_is_refused_before_loading_but_blanks_are_loaded():
    for call in (bk.Burrowkit.from_toml, bk.Burrowkit.profile_names):
        error = configuration_error(lambda: call(""))
        assert str(error) == "TOML must not be empty"
        assert getattr(error, "code", None) is None
    # check_toml has no emptiness rule: the loader reports the missing default profile.
    assert configuration_error(lambda: bk.Burrowkit.check_toml("")).code == \
        "missing_default_profile"
    assert configuration_error(lambda: bk.Burrowkit.from_toml("  \n ")).code == \
        "missing_default_profile"


@pytest.mark.parametrize("call", [bk.Burrowkit.from_toml, bk.Burrowkit.check_toml,
                                  bk.Burrowkit.profile_names])
def test_syntax_errors_are_located(call):
    error = configuration_error(lambda: call(SYNTAX_ERROR))
    assert error.code == "invalid_toml"
    assert (error.line, error.column) == (3, 5)
    assert error.config_path is None
    assert str(error).endswith("  --> <inline TOML>:3:5")


def test_unknown_profile_is_a_diagnostic():
    for call in (bk.Burrowkit.from_toml, bk.Burrowkit.check_toml):
        error = configuration_error(lambda: call(profile(), profile_name="nope"))
        assert error.code == "unknown_profile"
        assert str(error).startswith("[unknown_profile] unknown profile: nope")


def test_check_toml_resolves_and_composes_without_native_resources(monkeypatch, tmp_path):
    monkeypatch.setenv("BURROWKIT_NATIVE_DIR", str(tmp_path / "empty"))
    toml = profile() + '\n[profiles.q]\ninherits = ["p"]\n'
    assert bk.Burrowkit.check_toml(toml, context=bk.RuntimeContext("/w")) is None
    # The empty name is the default profile, like None.
    assert bk.Burrowkit.check_toml(toml, "", bk.RuntimeContext("/w")) is None
    assert bk.Burrowkit.check_toml(toml, profile_name="q", context=bk.RuntimeContext("/w")) is None


def test_profile_names_in_byte_order_and_validated():
    toml = ('default_profile = "b"\n[profiles.b]\n[profiles.a]\n[profiles."Z"]\n'
            '[profiles.a_1]\n[profiles.a-1]\n')
    assert bk.Burrowkit.profile_names(toml) == ["Z", "a", "a-1", "a_1", "b"]
    # A broken profile anywhere fails the whole document.
    broken = toml + '[profiles."with blank"]\n'
    assert configuration_error(lambda: bk.Burrowkit.profile_names(broken)).code == \
        "invalid_profile_name"


@pytest.mark.parametrize("call,args", [
    (bk.Burrowkit.from_toml, (b"bytes",)),
    (bk.Burrowkit.check_toml, ("x", 3)),
    (bk.Burrowkit.from_toml, ("x", None, "/not/a/context")),
    (bk.Burrowkit.from_toml, ("x", None, None, "not a grant")),
    (bk.Burrowkit.profile_names, (None,)),
])
def test_wrong_argument_types_are_type_errors(call, args):
    with pytest.raises(TypeError):
        call(*args)


def test_signatures_and_docstrings():
    expected = {
        "from_toml": "(toml, profile_name=None, context=None, grant=None, request=None)",
        "from_toml_file": "(file, profile_name=None, context=None, grant=None, request=None)",
        "check_toml": "(toml, profile_name=None, context=None)",
        "profile_names": "(toml)",
        "launch": "(self, /, argv=None)",
        "request_escalation": "(self, /, filesystem, network, reason)",
        "launch_escalated": "(self, /, escalation, grant, argv=None)",
        "close": "(self, /)",
    }
    for name, signature in expected.items():
        assert str(inspect.signature(getattr(bk.Burrowkit, name))) == signature, name
    assert bk.Burrowkit.from_toml.__doc__ == \
        "Creates a native runtime from TOML and the selected profile."
    assert bk.Burrowkit.__doc__ == "A reusable resolved Burrowkit runtime."
    assert bk.Burrowkit.native_target() == bk.native_target() == "linux-x86_64"
    with pytest.raises(TypeError):
        bk.Burrowkit()


# ---- the native resource directory ----

@pytest.mark.parametrize("value", ["relative/dir", ""])
def test_native_dir_must_be_absolute(monkeypatch, value):
    monkeypatch.setenv("BURROWKIT_NATIVE_DIR", value)
    error = configuration_error(lambda: bk.Burrowkit.from_toml(profile()))
    assert str(error) == f'BURROWKIT_NATIVE_DIR must be absolute: "{value}"'


@pytest.mark.parametrize("present,missing", [
    (["burrowkit-linux-helper", "bwrap", "bubblewrap-COPYING"], "bwrap.sha256"),
    (["bwrap.sha256"], "burrowkit-linux-helper"),
    (NATIVE_FILES[:3], "bubblewrap-COPYING"),
])
def test_the_first_missing_native_file_is_named(monkeypatch, tmp_path, present, missing):
    for name in present:
        shutil.copy(NATIVE / name, tmp_path / name)
    monkeypatch.setenv("BURROWKIT_NATIVE_DIR", str(tmp_path))
    with pytest.raises(bk.BurrowkitInitializationError) as raised:
        bk.Burrowkit.from_toml(profile())
    assert str(raised.value) == f"missing Burrowkit native resource: {tmp_path}/{missing}"


def test_a_directory_in_place_of_a_native_file_is_missing(monkeypatch, tmp_path):
    for name in NATIVE_FILES:
        shutil.copy(NATIVE / name, tmp_path / name)
    (tmp_path / "bwrap.sha256").unlink()
    (tmp_path / "bwrap.sha256").mkdir()
    monkeypatch.setenv("BURROWKIT_NATIVE_DIR", str(tmp_path))
    with pytest.raises(bk.BurrowkitInitializationError, match="bwrap.sha256$"):
        bk.Burrowkit.from_toml(profile())


@pytest.mark.usefixtures("bubblewrap")
def test_native_dir_from_the_environment_is_used(monkeypatch, tmp_path, workspace):
    for name in NATIVE_FILES:
        shutil.copy(NATIVE / name, tmp_path / name)
    monkeypatch.setenv("BURROWKIT_NATIVE_DIR", str(tmp_path))
    with runtime(profile(), workspace) as rt:
        assert run(rt.launch(["/bin/echo", "ok"]))[:2] == (0, b"ok\n")


# Creates a runtime over the workspace ($2) from the profile ($1) and closes it, four
# times, changing the time of the Bubblewrap ($3) after the second, and prints the
# number of probes logged ($4) after each.
PROBES_AFTER_CREATIONS = r"""
import os, sys
from burrowkit import _burrowkit as bk
toml, workspace, bwrap, log = sys.argv[1:5]
for turn in range(4):
    if turn == 2:
        status = os.stat(bwrap)
        os.utime(bwrap, ns=(status.st_atime_ns, status.st_mtime_ns + 1_000_000_000))
    bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace)).close()
    with open(log) as file:
        print(len(file.read().splitlines()))
"""


def test_a_later_runtime_probes_bubblewrap_again_only_when_it_changed(tmp_path, bubblewrap,
                                                                     workspace):
    # The Bubblewrap on PATH (the resource copy runs only as the file this build shipped):
    # a script that notes each probe and runs Bubblewrap.
    host_bin = tmp_path / "host-bin"
    host_bin.mkdir()
    log = tmp_path / "probes"
    bwrap = host_bin / "bwrap"
    bwrap.write_text(f'#!/bin/sh\necho probe >> "{log}"\nexec "{bubblewrap}" "$@"\n')
    bwrap.chmod(0o755)
    # A host of its own: one that gave an earlier sandbox write access where this
    # Bubblewrap lies (a temporary directory) would pass over it for good.
    environment = dict(os.environ, PATH=str(host_bin))
    result = subprocess.run([sys.executable, "-c", PROBES_AFTER_CREATIONS, profile(),
                             str(workspace), str(bwrap), str(log)], env=environment,
                            capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["8", "8", "16", "16"]


# ---- approval modes and grants at creation ----

def approved(toml, **kwargs):
    request = bk.Burrowkit.permission_request(toml, **kwargs)
    return bk.PermissionApprover().approve(request), request


@pytest.mark.usefixtures("bubblewrap")
def test_preflight_requires_a_grant_after_the_configuration_loads(workspace):
    toml = profile(approval="preflight", command='program = "/bin/echo"')
    with pytest.raises(bk.BurrowkitPermissionError) as raised:
        runtime(toml, workspace)
    assert str(raised.value) == ("preflight approval is required; call permission_request and "
                                 "pass its trusted grant")
    # A configuration error in the same text is what gets reported.
    assert configuration_error(lambda: runtime(toml + "oops =", workspace)).code == "invalid_toml"
    grant, _ = approved(toml, context=bk.RuntimeContext(str(workspace)))
    with runtime(toml, workspace, grant=grant) as rt:
        assert run(rt.launch(["/bin/echo", "granted"]))[:2] == (0, b"granted\n")


@pytest.mark.usefixtures("bubblewrap")
def test_a_grant_for_another_request_is_refused(workspace):
    toml = profile(approval="preflight")
    other, _ = approved(profile(workspace="write", approval="preflight"),
                        context=bk.RuntimeContext(str(workspace)))
    with pytest.raises(bk.BurrowkitPermissionError):
        runtime(toml, workspace, grant=other)


@pytest.mark.usefixtures("bubblewrap")
def test_line_ends_do_not_change_the_request_a_grant_is_for(workspace):
    toml = profile(approval="preflight", command='program = "/bin/true"')
    grant, _ = approved(toml, context=bk.RuntimeContext(str(workspace)))
    for text in (toml, toml.replace("\n", "\r\n"), toml.replace("\n", "\r")):
        runtime(text, workspace, grant=grant).close()


@pytest.mark.usefixtures("bubblewrap")
def test_disabled_mode_ignores_open_grants_but_not_closed_ones(workspace):
    grant, request = approved(profile(approval="preflight"),
                              context=bk.RuntimeContext(str(workspace)))
    toml = profile(approval="disabled")
    runtime(toml, workspace, grant=grant, request=request).close()
    request.close()
    with pytest.raises(bk.BurrowkitPermissionError, match="^Burrowkit permission request is closed$"):
        runtime(toml, workspace, request=request)
    grant.close()
    with pytest.raises(bk.BurrowkitPermissionError, match="^Burrowkit permission grant is closed$"):
        runtime(toml, workspace, grant=grant)


@pytest.mark.usefixtures("bubblewrap")
def test_a_given_request_supplies_the_identity(workspace):
    toml = profile(approval="preflight")
    context = bk.RuntimeContext(str(workspace))
    request = bk.Burrowkit.permission_request(toml, context=context, tool_id="my-tool",
                                              tool_version="2.0")
    grant = bk.PermissionApprover().approve(request)
    runtime(toml, workspace, grant=grant, request=request).close()
    # Without the request the default identity is used, which the grant does not match.
    with pytest.raises(bk.BurrowkitPermissionError):
        runtime(toml, workspace, grant=grant)


# ---- from_toml_file ----

@pytest.mark.usefixtures("bubblewrap")
def test_from_toml_file_uses_the_files_directory(workspace):
    path = workspace / "burrowkit.toml"
    path.write_text(profile())
    with bk.Burrowkit.from_toml_file(path) as rt:
        assert run(rt.launch(["/bin/cat", "notes.txt"]))[:2] == (0, b"inside the workspace\n")
    with bk.Burrowkit.from_toml_file(str(path), context=bk.RuntimeContext(str(workspace))) as rt:
        assert run(rt.launch(["/bin/cat", "notes.txt"]))[0] == 0
    # A path through ".." names the same directory.
    (workspace / "sub").mkdir()
    roundabout = f"{workspace}/sub/../{path.name}"
    with bk.Burrowkit.from_toml_file(roundabout) as rt:
        assert run(rt.launch(["/bin/cat", "notes.txt"]))[:2] == (0, b"inside the workspace\n")


@pytest.mark.parametrize("content,code,message", [
    ("", None, "TOML must not be empty"),
    (SYNTAX_ERROR, "invalid_toml", None),
])
def test_from_toml_file_failures_name_the_file(tmp_path, content, code, message):
    path = tmp_path / "cfg.toml"
    path.write_text(content)
    error = configuration_error(lambda: bk.Burrowkit.from_toml_file(path))
    assert error.config_path == str(path)
    assert getattr(error, "code", None) == code
    if message:
        assert str(error) == message


def test_from_toml_file_read_failures(tmp_path):
    missing = configuration_error(lambda: bk.Burrowkit.from_toml_file(tmp_path / "none.toml"))
    assert str(missing) == "No such file or directory (os error 2)"
    assert getattr(missing, "config_path", None) is None
    latin = tmp_path / "latin.toml"
    latin.write_bytes(b"x = '\xe9'\n")
    invalid = configuration_error(lambda: bk.Burrowkit.from_toml_file(latin))
    assert getattr(invalid, "config_path", None) is None
    relative = configuration_error(lambda: bk.Burrowkit.from_toml_file("cfg.toml"))
    assert str(relative) == 'file must be absolute: "cfg.toml"'


# ---- lifecycle ----

@pytest.mark.usefixtures("bubblewrap")
def test_close_and_with(workspace):
    rt = runtime(profile(), workspace)
    assert rt.__enter__() is rt
    rt.close()
    rt.close()
    with pytest.raises(bk.BurrowkitLaunchError, match="^runtime is closed$"):
        rt.launch(["/bin/true"])
    with pytest.raises(bk.BurrowkitEscalationError, match="^runtime is closed$"):
        rt.request_escalation([], [], "more")
    with pytest.raises(ValueError):
        with runtime(profile(), workspace) as inside:
            raise ValueError("block")
    with pytest.raises(bk.BurrowkitLaunchError, match="^runtime is closed$"):
        inside.launch(["/bin/true"])


@pytest.mark.usefixtures("bubblewrap")
def test_one_runtime_launches_from_several_threads(workspace):
    from concurrent.futures import ThreadPoolExecutor
    with runtime(profile(), workspace) as rt:
        def launch(index):
            return run(rt.launch(["/bin/sh", "-c", f"echo {index}"]))

        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(launch, range(8)))
    assert results == [(0, f"{index}\n".encode(), b"") for index in range(8)]


def test_creation_failure_in_the_backend_is_an_initialization_error(monkeypatch, tmp_path):
    # A helper that is not the real one cannot be sealed and started: nothing is kept.
    for name in NATIVE_FILES:
        shutil.copy(NATIVE / name, tmp_path / name)
    (tmp_path / "burrowkit-linux-helper").write_text("not a program")
    (tmp_path / "bwrap.sha256").write_text("0" * 64 + "  bwrap\n")
    monkeypatch.setenv("BURROWKIT_NATIVE_DIR", str(tmp_path))
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    with pytest.raises(bk.BurrowkitInitializationError,
                       match="^native sandbox initialization failed: "):
        bk.Burrowkit.from_toml(profile(), context=bk.RuntimeContext("/w"))
    assert sorted(os.listdir(tmp_path)) == sorted(NATIVE_FILES)


# ---- the interpreter lock ----

@contextlib.contextmanager
def unforced_switches():
    """The interpreter never takes the lock from a thread on a timer while inside: it
    changes hands only when its holder gives it up, as a call into the module does."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(300)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def released_during_one_of(call, finish, seconds=30):
    """Whether another thread ran during a call of `call`, repeated for up to `seconds`
    until one did; each result is given to `finish` once its call has been measured. The
    other thread counts each time it gets the lock and then sleeps briefly, so it only
    ever waits for the lock: the count moves while a call has given the lock up, and
    never otherwise. A busy machine often leaves that thread unscheduled through a call
    of a millisecond or two, and sometimes through dozens in a row; a call that keeps
    the lock never lets it count."""
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.wait(0.0002):
            ticks[0] += 1

    def attempt():
        # The result is finished and freed here, before the next count is read: freeing
        # one may give the lock up too.
        before = ticks[0]
        result = call()
        moved = ticks[0] > before
        finish(result)
        return moved

    counter = threading.Thread(target=count, name="test-lock-count")
    with unforced_switches():
        counter.start()
        try:
            deadline = time.monotonic() + seconds
            while not attempt():
                if time.monotonic() > deadline:
                    return False
            return True
        finally:
            stop.set()
            counter.join()


@pytest.mark.usefixtures("bubblewrap")
def test_creation_and_launch_let_other_threads_run(workspace):
    toml, context = profile(), bk.RuntimeContext(str(workspace))
    assert released_during_one_of(lambda: bk.Burrowkit.from_toml(toml, context=context),
                                  lambda created: created.close())
    with bk.Burrowkit.from_toml(toml, context=context) as rt:
        assert released_during_one_of(lambda: rt.launch(["/bin/true"]), run)


@pytest.mark.usefixtures("bubblewrap")
def test_a_wait_lets_another_thread_end_the_command(workspace):
    # No scheduling luck here: the command ends only once another thread has closed its
    # stdin, and that thread can take the lock it needs for that only from inside wait().
    toml = profile(command='program = "/bin/cat"\nstdio = { stdin = "pipe" }\n'
                           'timeout = { mode = "limit", milliseconds = 60000 }')
    may_close = threading.Event()
    with runtime(toml, workspace) as rt, rt.launch() as process:
        def close_stdin():
            may_close.wait()
            process.close_stdin()

        closer = threading.Thread(target=close_stdin, name="test-stdin-closer")
        closer.start()
        try:
            with unforced_switches():
                may_close.set()
                result = process.wait()
        finally:
            closer.join()
    assert result.exit_code == 0
