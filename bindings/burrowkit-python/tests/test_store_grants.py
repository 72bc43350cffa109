"""Grants through the store: put and get for exact requests, the refusals of put, closed
and borrowed arguments, and writers in several processes."""

import fcntl
import os
import subprocess
import sys
import threading
import time

import pytest

from burrowkit import _burrowkit as bk
from permission_support import tool_request
from store_support import read_store


@pytest.fixture
def store_path(tmp_path):
    return tmp_path / "state" / "grants.json"


def persistent(request, expires_at=None):
    return bk.PermissionApprover().approve(request, "persistent", expires_at)


def test_put_then_get(store_path):
    request = tool_request()
    store = bk.PermissionStore(store_path)
    assert store.get(request) is None
    store.put(persistent(request, 4102444800), request)
    found = store.get(tool_request())
    assert isinstance(found, bk.PermissionGrant)
    assert (found.request_digest(), found.scope(), found.expires_at()) == (
        request.digest(), "persistent", 4102444800)
    # Created with its directory, owner-only, keyed by the request digest.
    assert os.stat(store_path).st_mode & 0o777 == 0o600
    document = read_store(store_path)
    assert list(document["grants"]) == [request.digest()]
    record = document["grants"][request.digest()]
    assert (record["tool_id"], record["tool_version"], record["scope"]) == (
        "burrowkit-python", "0.7.0", "persistent")
    (entry,) = store.list_page().entries
    assert (entry.id.hex(), entry.tool_id, entry.platform, entry.architecture, entry.scope,
            entry.expires_at) == (request.digest(), "burrowkit-python", "linux", "x86_64",
                                  "persistent", 4102444800)


def test_get_needs_the_exact_request(store_path):
    request = tool_request()
    store = bk.PermissionStore(store_path)
    store.put(persistent(request), request)
    assert store.get(tool_request(tool_version="0.7.1")) is None
    assert store.get(tool_request(profile_name="bare")) is None


def test_expired_grant_is_listed_but_not_returned(store_path):
    request = tool_request()
    store = bk.PermissionStore(store_path)
    store.put(persistent(request, expires_at=1), request)
    assert store.get(request) is None
    assert [e.expires_at for e in store.list_page().entries] == [1]


def test_put_replaces_the_grant_under_the_same_id(store_path):
    request = tool_request()
    store = bk.PermissionStore(store_path)
    store.put(persistent(request, 4102444800), request)
    store.put(persistent(request), request)
    assert store.get(request).expires_at() is None
    assert len(store.list_page().entries) == 1
    # Revoked by the id the request names.
    assert store.revoke(request.grant_id()).value() == "revoked"
    assert store.get(request) is None


@pytest.mark.parametrize("scope", ["launch", "session"])
def test_only_persistent_grants_are_stored(store_path, scope):
    request = tool_request()
    with pytest.raises(bk.BurrowkitStoreError) as info:
        bk.PermissionStore(store_path).put(bk.PermissionApprover().approve(request, scope), request)
    assert type(info.value) is bk.BurrowkitStoreError
    assert info.value.args == ("only persistent grants may be written to the permission store",)
    assert not store_path.exists()


def test_grant_for_another_request_is_refused(store_path):
    with pytest.raises(bk.BurrowkitStoreError) as info:
        bk.PermissionStore(store_path).put(persistent(tool_request()),
                                           tool_request(tool_version="2"))
    assert type(info.value) is bk.BurrowkitStoreError
    assert info.value.args == ("permission grant does not match request",)


def test_closed_arguments_in_the_order_store_grant_request(store_path):
    store = bk.PermissionStore(store_path)
    request, grant = tool_request(), persistent(tool_request())
    request.close()
    with pytest.raises(bk.BurrowkitPermissionError, match="^Burrowkit permission request is "):
        store.put(grant, request)
    with pytest.raises(bk.BurrowkitPermissionError, match="^Burrowkit permission request is "):
        store.get(request)
    grant.close()
    with pytest.raises(bk.BurrowkitPermissionError, match="^Burrowkit permission grant is "):
        store.put(grant, request)
    store.close()
    for call in (lambda: store.put(grant, request), lambda: store.get(request)):
        with pytest.raises(bk.BurrowkitPermissionError, match="^Burrowkit permission store is "):
            call()


@pytest.mark.parametrize("call,fragment", [
    (lambda s, r, g: s.get(g), "get() argument 'request' must be PermissionRequest, "
                               "not PermissionGrant"),
    (lambda s, r, g: s.put(r, g), "put() argument 'grant' must be PermissionGrant, "
                                  "not PermissionRequest"),
    (lambda s, r, g: s.put(g, None), "put() argument 'request' must be PermissionRequest, "
                                     "not NoneType"),
])
def test_argument_types(store_path, call, fragment):
    request = tool_request()
    with pytest.raises(TypeError) as info:
        call(bk.PermissionStore(store_path), request, persistent(request))
    assert str(info.value) == fragment


def test_arguments_cannot_be_closed_while_a_call_holds_them(store_path):
    request = tool_request()
    grant = persistent(request)
    store = bk.PermissionStore(store_path)
    store.put(grant, request)
    outcome = []
    with open(str(store_path) + ".lock", "a") as lock_file:
        fcntl.flock(lock_file, fcntl.LOCK_EX)
        getter = threading.Thread(target=lambda: outcome.append(store.get(request)))
        putter = threading.Thread(target=lambda: outcome.append(store.put(grant, request)))
        getter.start()
        putter.start()
        time.sleep(0.2)
        for closable in (request, grant, store):
            with pytest.raises(RuntimeError, match="borrowed by a call in progress"):
                closable.close()
        fcntl.flock(lock_file, fcntl.LOCK_UN)
    getter.join(timeout=30)
    putter.join(timeout=30)
    assert len(outcome) == 2
    # All three were left open.
    assert request.digest() == grant.request_digest() == store.get(request).request_digest()


CONCURRENT_WRITER = """
import sys
sys.path.insert(0, sys.argv[2])
from burrowkit import _burrowkit as bk
from permission_support import tool_request
store = bk.PermissionStore(sys.argv[1])
approver = bk.PermissionApprover()
for version in sys.argv[3:]:
    request = tool_request(tool_version=version)
    store.put(approver.approve(request, "persistent"), request)
"""


def test_writers_in_several_processes_lose_nothing(store_path):
    tests_dir = os.path.dirname(__file__)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    versions = [[f"{worker}.{n}" for n in range(12)] for worker in range(4)]
    workers = [subprocess.Popen([sys.executable, "-c", CONCURRENT_WRITER, str(store_path),
                                 tests_dir, *mine], env=env) for mine in versions]
    assert [worker.wait(timeout=120) for worker in workers] == [0] * 4
    store = bk.PermissionStore(store_path)
    entries = store.list_page(1000).entries
    assert sorted(e.tool_version for e in entries) == sorted(v for mine in versions for v in mine)
    for mine in versions:
        assert store.get(tool_request(tool_version=mine[-1])) is not None


def test_one_store_object_shared_by_threads(store_path):
    store = bk.PermissionStore(store_path)
    approver = bk.PermissionApprover()
    requests = [tool_request(tool_version=f"t{n}") for n in range(24)]
    errors = []

    def work(mine):
        try:
            for request in mine:
                store.put(approver.approve(request, "persistent"), request)
                store.list_page(1000)
        except Exception as error:  # reported below, with the thread's failure
            errors.append(error)

    threads = [threading.Thread(target=work, args=(requests[n::6],)) for n in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert errors == []
    assert all(store.get(request) is not None for request in requests)
    assert len(store.list_page(1000).entries) == 24
