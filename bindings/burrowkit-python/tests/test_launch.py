"""`Burrowkit.launch`: which command starts with which settings, the rule of a runtime
bound to a preflight grant, and launch failures as located diagnostics."""

import time

import pytest

from burrowkit import _burrowkit as bk
from launch_support import profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

# A profile command with its own environment, working directory and stream modes.
SHOWING_COMMAND = """program = "/bin/sh"
args = ["-c", "echo profile command"]
working_directory = "sub"
stdio = { stdin = "pipe", stdout = "pipe", stderr = "pipe" }

[profiles.p.command.environment]
inherit = "none"
set = { MARK = "from-profile" }
"""


@pytest.fixture
def showing(workspace):
    (workspace / "sub").mkdir()
    with runtime(profile(command=SHOWING_COMMAND), workspace) as rt:
        yield rt


@pytest.mark.parametrize("argv", [None, []])
def test_without_argv_the_profile_command_runs(showing, argv):
    process = showing.launch() if argv is None else showing.launch(argv)
    assert run(process) == (0, b"profile command\n", b"")


def test_argv_keeps_the_profile_commands_settings(showing, workspace):
    script = 'echo "$MARK $(pwd) ${HOME:-no-home}"'
    process = showing.launch(["/bin/sh", "-c", script])
    assert process.has_stdin()
    assert run(process) == (0, f"from-profile {workspace}/sub no-home\n".encode(), b"")


def test_argv_without_profile_command_gets_the_defaults(workspace, monkeypatch):
    monkeypatch.setenv("HOME", "/home/host")
    monkeypatch.setenv("NOT_CORE", "x")
    with runtime(profile(), workspace) as rt:
        process = rt.launch(["/bin/sh", "-c", 'echo "$HOME ${NOT_CORE:-unset} $(pwd)"'])
        assert (process.has_stdin(), process.has_stdout(), process.has_stderr()) == \
            (False, True, True)
        assert run(process) == (0, f"/home/host unset {workspace}\n".encode(), b"")


@pytest.mark.parametrize("argv,message", [
    (["", "x"], "command program must not be empty"),
    (["/bin/echo", "a\0b"], "NUL"),
    (["/bin/e\0cho"], "NUL"),
])
def test_invalid_argv(workspace, argv, message):
    with runtime(profile(), workspace) as rt:
        with pytest.raises(bk.BurrowkitLaunchError, match=message):
            rt.launch(argv)


@pytest.mark.parametrize("argv", ["/bin/true", [b"/bin/true"], 3])
def test_argv_of_the_wrong_type(workspace, argv):
    with runtime(profile(), workspace) as rt:
        with pytest.raises(TypeError):
            rt.launch(argv)


def test_no_argv_and_no_profile_command(workspace):
    with runtime(profile(), workspace) as rt:
        for call in (rt.launch, lambda: rt.launch([])):
            with pytest.raises(bk.BurrowkitLaunchError,
                               match="^profile has no command; pass a non-empty argv$"):
                call()


def bound_runtime(workspace, command):
    toml = profile(command=command, approval="preflight")
    context = bk.RuntimeContext(str(workspace))
    grant = bk.PermissionApprover().approve(bk.Burrowkit.permission_request(toml, context=context))
    return runtime(toml, workspace, grant=grant)


BOUND = ("preflight grant is bound to the profile command; prepare and authorize the "
         "requested argv first")


def test_a_bound_runtime_launches_only_its_program(workspace):
    with bound_runtime(workspace, 'program = "/bin/echo"\nargs = ["bound"]') as rt:
        assert run(rt.launch())[:2] == (0, b"bound\n")
        assert run(rt.launch(["/bin/echo", "other", "args"]))[:2] == (0, b"other args\n")
        for argv in (["/bin/sh", "-c", "echo escaped"], ["/bin//echo"], ["echo"]):
            with pytest.raises(bk.BurrowkitPermissionError, match=f"^{BOUND}$"):
                rt.launch(argv)


def test_an_on_demand_runtime_launches_any_program(workspace):
    toml = profile(command='program = "/bin/echo"', approval="on-demand")
    with runtime(toml, workspace) as rt:
        assert run(rt.launch(["/bin/sh", "-c", "echo free"]))[:2] == (0, b"free\n")


def test_launch_failures_are_located_diagnostics(workspace):
    toml = profile(command='program = "/no/such/program"')
    with runtime(toml, workspace) as rt:
        with pytest.raises(bk.BurrowkitLaunchError) as raised:
            run(rt.launch())
        error = raised.value
        assert error.code == "linux_native_error"
        assert error.profile == "p"
        assert error.platform == "linux"
        assert error.command == "/no/such/program"
        assert (error.line, error.column) == (3, 1)
        assert "  --> <inline TOML>:3:1" in str(error)
        # The command shown is the one launched, not the profile's.
        with pytest.raises(bk.BurrowkitLaunchError) as raised:
            rt.launch(["/no/other", "arg"])
        assert raised.value.command == "/no/other arg"


def test_working_directory_outside_the_policy_is_a_diagnostic(tmp_path):
    toml = profile(workspace=None)
    with pytest.raises(bk.BurrowkitLaunchError) as raised:
        with runtime(toml, tmp_path) as rt:
            rt.launch(["/bin/true"])
    assert raised.value.code == "linux_native_error"
    assert "is denied by the effective filesystem policy" in str(raised.value)



USED = "^permission grant is scoped to one launch and has already been used$"
EXPIRED = "^permission grant has expired$"


@pytest.mark.parametrize("scope,steps", [
    # Session: as many launches and runtimes as the host likes.
    ("session", [("launch", None), ("launch", None), ("runtime", None)]),
    # Launch: one launch; the grant is bound to the runtime created first.
    ("launch", [("launch", None), ("launch", USED), ("runtime", USED)]),
    ("launch", [("runtime", USED), ("launch", None), ("launch", USED)]),
])
def test_a_launch_scoped_grant_authorizes_one_launch(workspace, scope, steps):
    toml = profile(command='program = "/bin/echo"\nargs = ["granted"]', approval="preflight")
    context = bk.RuntimeContext(str(workspace))
    grant = bk.PermissionApprover().approve(bk.Burrowkit.permission_request(toml, context=context),
                                            scope=scope)
    with runtime(toml, workspace, grant=grant) as rt:
        for step, refused in steps:
            call = rt.launch if step == "launch" else \
                lambda: runtime(toml, workspace, grant=grant).close()
            if refused is None:
                outcome = call()
                if step == "launch":
                    assert run(outcome)[:2] == (0, b"granted\n")
            else:
                with pytest.raises(bk.BurrowkitPermissionError, match=refused):
                    call()


def test_a_runtime_launches_nothing_once_its_grant_has_expired(workspace, tmp_path):
    toml = profile(command='program = "/bin/echo"\nargs = ["granted"]',
                   approval="preflight-and-on-demand")
    context = bk.RuntimeContext(str(workspace))
    approver = bk.PermissionApprover()
    expires_at = int(time.time()) + 2
    grant = approver.approve(bk.Burrowkit.permission_request(toml, context=context),
                             expires_at=expires_at)
    with runtime(toml, workspace, grant=grant) as rt:
        # Before the expiry, the control: both launches start.
        escalation = rt.request_escalation([("read", str(tmp_path))], [], "more")
        escalated_grant = approver.approve_escalation(escalation)
        assert run(rt.launch())[:2] == (0, b"granted\n")
        assert run(rt.launch_escalated(escalation, escalated_grant))[:2] == (0, b"granted\n")
        while time.time() < expires_at:
            time.sleep(0.05)
        with pytest.raises(bk.BurrowkitPermissionError, match=EXPIRED):
            rt.launch()
        # The escalation's own grant has no expiry; the runtime's still bounds it.
        with pytest.raises(bk.BurrowkitPermissionError, match=EXPIRED):
            rt.launch_escalated(escalation, escalated_grant)
