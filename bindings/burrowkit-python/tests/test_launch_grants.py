"""Launch-scoped grants: each approval serves one launch of its own, however close
together the approvals were issued, and any copy of one approval is the grant already
used."""

import time

import pytest

from burrowkit import _burrowkit as bk
from launch_support import profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

USED = "^permission grant is scoped to one launch and has already been used$"


def same_second(approve, count=4):
    """`count` grants from `approve`, issued within one wall-clock second: they agree in
    every field they carry, issue time included."""
    while True:
        before = int(time.time())
        grants = [approve() for _ in range(count)]
        if int(time.time()) == before:
            return grants


def test_launch_approvals_in_a_row_serve_a_runtime_and_a_launch_each(workspace):
    toml = profile(command='program = "/bin/echo"\nargs = ["granted"]', approval="preflight")
    request = bk.Burrowkit.permission_request(toml, context=bk.RuntimeContext(str(workspace)))
    approver = bk.PermissionApprover()
    grants = same_second(lambda: approver.approve(request, scope="launch"))
    assert len({g.request_digest() for g in grants}) == 1
    runtimes = [runtime(toml, workspace, grant=grant) for grant in grants]
    try:
        assert [run(rt.launch())[:2] for rt in runtimes] == [(0, b"granted\n")] * len(grants)
        # The control: each approval is spent, by the object or through another runtime.
        for rt, grant in zip(runtimes, grants):
            with pytest.raises(bk.BurrowkitPermissionError, match=USED):
                rt.launch()
            with pytest.raises(bk.BurrowkitPermissionError, match=USED):
                runtime(toml, workspace, grant=grant)
    finally:
        for rt in runtimes:
            rt.close()


def test_launch_scoped_escalation_grants_in_a_row_serve_a_launch_each(workspace, tmp_path):
    toml = profile(command='program = "/bin/echo"\nargs = ["granted"]', approval="on-demand")
    approver = bk.PermissionApprover()
    with runtime(toml, workspace) as rt, runtime(toml, workspace) as other:
        escalation = rt.request_escalation([("read", str(tmp_path))], [], "more")
        grants = same_second(lambda: approver.approve_escalation(escalation, scope="launch"))
        assert [run(rt.launch_escalated(escalation, grant))[:2] for grant in grants] == \
            [(0, b"granted\n")] * len(grants)
        # The control: spent, whichever runtime it is given to.
        for owner in (rt, other):
            for grant in grants:
                with pytest.raises(bk.BurrowkitEscalationError, match=USED):
                    owner.launch_escalated(escalation, grant)
