"""Escalated relaunches end to end: a runtime asks for more, a trusted host approves all
or part of it, and only a new sandbox gets what was approved; the runtime's own sandbox,
and what an earlier partial grant declined, stay as they were."""

import pytest

from burrowkit import _burrowkit as bk
from launch_support import profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")


@pytest.fixture
def dirs(workspace):
    """Three directories outside the workspace, each holding "f" with its own name."""
    made = {}
    for name in ("alpha", "beta", "gamma"):
        path = workspace.parent / name
        path.mkdir()
        path.chmod(0o755)
        (path / "f").write_text(name + "\n")
        made[name] = path
    return made


def cat(launch, *paths):
    """Exit status of `cat` for each path, in one sandbox each."""
    return [run(launch(["/bin/cat", f"{path}/f"]))[0] == 0 for path in paths]


def test_escalated_relaunch_gets_exactly_what_was_approved(workspace, dirs):
    approver = bk.PermissionApprover()
    with runtime(profile(approval="on-demand"), workspace) as rt:
        assert cat(rt.launch, dirs["alpha"]) == [False]
        escalation = rt.request_escalation([("read", str(dirs["alpha"])),
                                            ("read", str(dirs["beta"]))], [], "compare files")
        grant = approver.approve_escalation(escalation)
        assert cat(lambda argv: rt.launch_escalated(escalation, grant, argv),
                   dirs["alpha"], dirs["beta"], dirs["gamma"]) == [True, True, False]
        # Part of it only.
        partial = approver.approve_escalation(escalation, [("read", str(dirs["alpha"]))])
        assert cat(lambda argv: rt.launch_escalated(escalation, partial, argv),
                   dirs["alpha"], dirs["beta"]) == [True, False]
        # The runtime's own sandbox is unchanged.
        assert cat(rt.launch, dirs["alpha"]) == [False]


def test_a_partial_grant_is_never_regained_by_a_later_escalation(workspace, dirs):
    """A runtime created with a grant that declined "beta" escalates from what was
    granted: asking for "gamma" must not bring "beta" back."""
    context = bk.RuntimeContext(str(workspace))
    approver = bk.PermissionApprover()
    narrow = profile(approval="on-demand")
    wide = profile(approval="on-demand",
                   extra_rules=[(dirs["alpha"], "read"), (dirs["beta"], "read")])
    # A grant for the wide profile that approves only "alpha": the host approved part of
    # an escalation whose combined request is exactly what the wide profile asks for.
    with runtime(narrow, workspace) as base:
        asked = base.request_escalation([("read", str(dirs["alpha"])),
                                         ("read", str(dirs["beta"]))], [], "wide profile")
        only_alpha = approver.approve_escalation(asked, [("read", str(dirs["alpha"]))])
    identity = bk.Burrowkit.permission_request(narrow, context=context)
    with runtime(wide, workspace, grant=only_alpha, request=identity) as rt:
        assert cat(rt.launch, dirs["alpha"], dirs["beta"]) == [True, False]
        escalation = rt.request_escalation([("read", str(dirs["gamma"]))], [], "one more")
        grant = approver.approve_escalation(escalation)
        relaunch = lambda argv: rt.launch_escalated(escalation, grant, argv)  # noqa: E731
        assert cat(relaunch, dirs["alpha"], dirs["beta"], dirs["gamma"]) == [True, False, True]
        # What the escalation asks the host for does not mention "beta" either.
        assert str(dirs["beta"]) not in escalation.json()
        assert str(dirs["gamma"]) in escalation.json()


def test_a_grant_for_the_base_request_does_not_authorize_an_escalation(workspace, dirs):
    toml = profile(approval="on-demand")
    base = bk.Burrowkit.permission_request(toml, context=bk.RuntimeContext(str(workspace)))
    base_grant = bk.PermissionApprover().approve(base)
    with runtime(toml, workspace, grant=base_grant) as rt:
        escalation = rt.request_escalation([("read", str(dirs["alpha"]))], [], "more")
        with pytest.raises(bk.BurrowkitEscalationError):
            rt.launch_escalated(escalation, base_grant, ["/bin/true"])


@pytest.mark.parametrize("filesystem,network,reason,message", [
    ([("deny", "/x")], [], "r", 'unsupported filesystem operation "deny"'),
    ([("Read", "/x")], [], "r", 'unsupported filesystem operation "Read"'),
    ([("read", "   ")], [], "r", "filesystem path must be non-empty and NUL-free"),
    # The pair's failure is reported before the endpoint's.
    ([("write", "\0")], ["unix:"], "r", "filesystem path must be non-empty and NUL-free"),
    ([("read", "/x")], [], "", None),
])
def test_request_escalation_refusals(workspace, filesystem, network, reason, message):
    with runtime(profile(approval="on-demand"), workspace) as rt:
        with pytest.raises(bk.BurrowkitEscalationError) as raised:
            rt.request_escalation(filesystem, network, reason)
    if message:
        assert message in str(raised.value)


def test_escalation_needs_a_plan(workspace):
    with runtime(profile(), workspace) as rt:
        with pytest.raises(bk.BurrowkitEscalationError,
                           match="^dynamic escalation is disabled for this runtime$"):
            rt.request_escalation([("read", "/x")], [], "more")


def test_escalation_arguments_are_type_checked(workspace):
    with runtime(profile(approval="on-demand"), workspace) as rt:
        for args in [("read", [], "r"), ([("read", "/x")], "unix:/s", "r"),
                     ([("read", "/x")], [], b"r"), ([["read", "/x", "y"]], [], "r")]:
            with pytest.raises(TypeError):
                rt.request_escalation(*args)
        with pytest.raises(TypeError):
            rt.launch_escalated("escalation", "grant")


@pytest.mark.parametrize("argv", [None, []])
def test_launch_escalated_without_argv_runs_the_profile_command(workspace, dirs, argv):
    toml = profile(approval="on-demand",
                   command=f'program = "/bin/cat"\nargs = ["{dirs["alpha"]}/f"]')
    with runtime(toml, workspace) as rt:
        escalation = rt.request_escalation([("read", str(dirs["alpha"]))], [], "read alpha")
        grant = bk.PermissionApprover().approve_escalation(escalation)
        process = rt.launch_escalated(escalation, grant) if argv is None else \
            rt.launch_escalated(escalation, grant, argv)
        assert run(process)[:2] == (0, b"alpha\n")
    with runtime(profile(approval="on-demand"), workspace) as rt:
        escalation = rt.request_escalation([("read", str(dirs["alpha"]))], [], "read alpha")
        grant = bk.PermissionApprover().approve_escalation(escalation)
        with pytest.raises(bk.BurrowkitEscalationError,
                           match="^profile has no command; pass a non-empty argv$"):
            rt.launch_escalated(escalation, grant, argv)


def test_bound_runtime_escalates_only_its_program(workspace, dirs):
    toml = profile(approval="preflight-and-on-demand", command='program = "/bin/cat"')
    context = bk.RuntimeContext(str(workspace))
    approver = bk.PermissionApprover()
    grant = approver.approve(bk.Burrowkit.permission_request(toml, context=context))
    with runtime(toml, workspace, grant=grant) as rt:
        escalation = rt.request_escalation([("read", str(dirs["alpha"]))], [], "read alpha")
        more = approver.approve_escalation(escalation)
        process = rt.launch_escalated(escalation, more, ["/bin/cat", f"{dirs['alpha']}/f"])
        assert run(process)[:2] == (0, b"alpha\n")
        with pytest.raises(bk.BurrowkitEscalationError,
                           match="^escalation grants are bound to the profile command$"):
            rt.launch_escalated(escalation, more, ["/bin/sh", "-c", "true"])


def test_closed_runtime_escalation_and_grant(workspace, dirs):
    rt = runtime(profile(approval="on-demand"), workspace)
    escalation = rt.request_escalation([("read", str(dirs["alpha"]))], [], "read alpha")
    grant = bk.PermissionApprover().approve_escalation(escalation)
    argv = ["/bin/cat", f"{dirs['alpha']}/f"]
    grant.close()
    with pytest.raises(bk.BurrowkitPermissionError,
                       match="^Burrowkit permission grant is closed$"):
        rt.launch_escalated(escalation, grant, argv)
    escalation.close()
    with pytest.raises(bk.BurrowkitPermissionError,
                       match="^Burrowkit permission escalation request is closed$"):
        rt.launch_escalated(escalation, grant, argv)
    rt.close()
    with pytest.raises(bk.BurrowkitEscalationError, match="^runtime is closed$"):
        rt.launch_escalated(escalation, grant, argv)


def test_escalated_process_is_independent_of_the_objects_it_came_from(workspace, dirs):
    rt = runtime(profile(approval="on-demand"), workspace)
    escalation = rt.request_escalation([("read", str(dirs["alpha"]))], [], "read alpha")
    grant = bk.PermissionApprover().approve_escalation(escalation)
    process = rt.launch_escalated(escalation, grant,
                                  ["/bin/sh", "-c", f"sleep 0.3; cat {dirs['alpha']}/f"])
    for owner in (grant, escalation, rt):
        owner.close()
    assert run(process)[:2] == (0, b"alpha\n")


@pytest.mark.parametrize("mode,message", [
    ("preflight", '^profile approval mode "preflight" does not allow escalation$'),
    # The control: an on-demand mode escalates.
    ("preflight-and-on-demand", None),
])
def test_escalation_needs_an_on_demand_approval_mode(workspace, mode, message):
    toml = profile(approval=mode, command='program = "/bin/cat"')
    context = bk.RuntimeContext(str(workspace))
    grant = bk.PermissionApprover().approve(bk.Burrowkit.permission_request(toml, context=context))
    with runtime(toml, workspace, grant=grant) as rt:
        if message is None:
            assert rt.request_escalation([("read", "/x")], [], "more") is not None
            return
        with pytest.raises(bk.BurrowkitEscalationError, match=message):
            rt.request_escalation([("read", "/x")], [], "more")


def test_an_escalated_sandbox_that_would_lack_an_approved_capability_is_not_started(
        workspace, dirs):
    """The profile denies "beta": an escalation that asks to read it composes a sandbox
    where the deny still wins, so a grant of it must refuse the launch rather than start
    a sandbox without what was approved."""
    toml = profile(approval="on-demand", extra_rules=[(dirs["beta"], "deny")])
    approver = bk.PermissionApprover()
    with runtime(toml, workspace) as rt:
        escalation = rt.request_escalation([("read", str(dirs["alpha"])),
                                            ("read", str(dirs["beta"]))], [], "both")
        with pytest.raises(bk.BurrowkitEscalationError) as raised:
            rt.launch_escalated(escalation, approver.approve_escalation(escalation),
                                ["/bin/true"])
        assert str(raised.value) == ("escalated sandbox would not hold the approved capability "
                                     f'read "{dirs["beta"]}"')
        # The control: a grant of what the sandbox keeps launches.
        only_alpha = approver.approve_escalation(escalation, [("read", str(dirs["alpha"]))])
        assert cat(lambda argv: rt.launch_escalated(escalation, only_alpha, argv),
                   dirs["alpha"], dirs["beta"]) == [True, False]
