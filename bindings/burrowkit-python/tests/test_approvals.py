"""`PermissionApprover.approve` and the `PermissionGrant` it issues: scopes, expiries,
the order of checks, closed requests and grants."""

import copy
import inspect
import pickle
import time

import pytest

from burrowkit import _burrowkit as bk
from permission_support import tool_request


@pytest.fixture
def request_():
    return tool_request()


def test_default_approval(request_):
    before = int(time.time())
    grant = bk.PermissionApprover().approve(request_)
    assert isinstance(grant, bk.PermissionGrant)
    assert (grant.request_digest(), grant.scope(), grant.expires_at()) == (
        request_.digest(), "session", None)
    assert before <= int(time.time())


@pytest.mark.parametrize("scope", ["launch", "session", "persistent"])
@pytest.mark.parametrize("expires_at", [None, 1, 1700000000, 18446744073709551615])
def test_scopes_and_expiries(request_, scope, expires_at):
    grant = bk.PermissionApprover().approve(request_, scope, expires_at=expires_at)
    assert (grant.scope(), grant.expires_at()) == (scope, expires_at)


@pytest.mark.parametrize("scope,shown", [
    ("Session", '"Session"'), ("", '""'), ("persistent ", '"persistent "'),
    ('la"unch\n', '"la\\"unch\\n"'), ("s\0", '"s\\0"'),
])
def test_unknown_scope(request_, scope, shown):
    with pytest.raises(bk.BurrowkitPermissionError) as info:
        bk.PermissionApprover().approve(request_, scope=scope)
    assert type(info.value) is bk.BurrowkitPermissionError
    assert info.value.args == ("invalid permission scope: " + shown,)


def test_zero_expiry(request_):
    with pytest.raises(bk.BurrowkitPermissionError) as info:
        bk.PermissionApprover().approve(request_, expires_at=0)
    assert info.value.args == ("grant expiration must be a non-zero Unix timestamp",)


@pytest.mark.parametrize("kwargs,error,fragment", [
    ({"expires_at": -1}, OverflowError, "argument 'expires_at' must be between 0 and"),
    ({"expires_at": 2 ** 64}, OverflowError, "argument 'expires_at' must be between 0 and"),
    ({"expires_at": "1"}, TypeError, "argument 'expires_at' must be int or None, not str"),
    ({"expires_at": 1.5}, TypeError, "argument 'expires_at' must be int or None, not float"),
    ({"scope": None}, TypeError, "argument 'scope' must be str, not NoneType"),
    ({"scope": b"session"}, TypeError, "argument 'scope' must be str, not bytes"),
    ({"scope": "\udc80"}, ValueError, "argument 'scope' must not contain surrogate"),
])
def test_bad_arguments(request_, kwargs, error, fragment):
    with pytest.raises(error) as info:
        bk.PermissionApprover().approve(request_, **kwargs)
    assert str(info.value).startswith("approve()") and fragment in str(info.value)


def test_request_must_be_a_request():
    with pytest.raises(TypeError, match="approve\\(\\) argument 'request' must be "
                                        "PermissionRequest, not str"):
        bk.PermissionApprover().approve("{}")


def test_closed_request_scope_first(request_):
    request_.close()
    with pytest.raises(bk.BurrowkitPermissionError) as info:
        bk.PermissionApprover().approve(request_, "Session")
    assert info.value.args == ('invalid permission scope: "Session"',)
    with pytest.raises(bk.BurrowkitPermissionError) as info:
        bk.PermissionApprover().approve(request_, "launch")
    assert info.value.args == ("Burrowkit permission request is closed",)


def test_each_approval_is_a_new_grant(request_):
    approver = bk.PermissionApprover()
    first, second = approver.approve(request_), approver.approve(request_, "launch")
    assert first is not second
    assert first.scope() == "session"


@pytest.mark.parametrize("duplicate", [
    copy.copy, copy.deepcopy, lambda grant: pickle.loads(pickle.dumps(grant))])
def test_a_grant_cannot_be_duplicated(request_, duplicate):
    """A launch-scoped grant serves one launch from whichever reference to it: a
    duplicate would be a second approval nobody gave."""
    grant = bk.PermissionApprover().approve(request_, "launch")
    with pytest.raises(TypeError, match="cannot pickle"):
        duplicate(grant)


def test_closed_grant(request_):
    grant = bk.PermissionApprover().approve(request_)
    with grant as entered:
        assert entered is grant
    grant.close()
    for name in ("request_digest", "scope", "expires_at"):
        with pytest.raises(bk.BurrowkitPermissionError) as info:
            getattr(grant, name)()
        assert info.value.args == ("Burrowkit permission grant is closed",)
    assert grant.__enter__() is grant
    assert grant.__exit__(None, None, None) is False


def test_approver_and_escalation_argument_checks(request_):
    with pytest.raises(TypeError):
        bk.PermissionApprover(1)
    # An ordinary request is not an escalation request.
    with pytest.raises(TypeError, match="approve_escalation\\(\\) argument 'request' must be "
                                        "PermissionEscalationRequest, not PermissionRequest"):
        bk.PermissionApprover().approve_escalation(request_)


def test_class_surface():
    assert str(inspect.signature(bk.PermissionApprover)) == "()"
    assert (str(inspect.signature(bk.PermissionApprover.approve))
            == "(self, /, request, scope='session', expires_at=None)")
    assert (str(inspect.signature(bk.PermissionApprover.approve_escalation))
            == "(self, /, request, filesystem=None, network=None, scope='session', "
               "expires_at=None)")
    docs = {
        (bk.PermissionApprover, "approve"):
            "Approves the complete request through the trusted host capability.",
        (bk.PermissionApprover, "approve_escalation"):
            "Approves all additional capabilities, or an explicit subset, for a\n"
            "new sandbox relaunch.",
        (bk.PermissionGrant, "request_digest"):
            "Returns the digest of the request this grant authorizes.",
        (bk.PermissionGrant, "scope"):
            "Returns the grant lifetime as `launch`, `session`, or `persistent`.",
        (bk.PermissionGrant, "expires_at"): "Returns the optional Unix expiration timestamp.",
        (bk.PermissionGrant, "close"): "Releases the grant and makes later operations fail closed.",
    }
    for (cls, name), doc in docs.items():
        assert getattr(cls, name).__doc__ == doc, name
    with pytest.raises(TypeError):
        bk.PermissionGrant()
