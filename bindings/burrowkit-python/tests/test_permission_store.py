"""`PermissionStore` on real files, `GrantId` and the listing values: opening and the
refused files, paging through snapshots, revoking, closed stores, a close during a
blocked call, a signal during the wait for another process's lock, and writers in several
processes."""

import fcntl
import inspect
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from burrowkit import _burrowkit as bk
from permission_support import tool_request
from store_support import grant_ids, read_store, record, write_store


@pytest.fixture
def store_path(tmp_path):
    return tmp_path / "grants.json"


# ---- GrantId ----

@pytest.mark.parametrize("text,expected", [
    ("ab" * 32, "ab" * 32),
    ("AB" * 32, "ab" * 32),
    ("0123456789ABCDEFabcdef" * 2 + "0" * 20, ("0123456789abcdefabcdef" * 2 + "0" * 20)),
])
def test_grant_id_from_hex_lower_cases(text, expected):
    grant_id = bk.GrantId.from_hex(text)
    assert grant_id.hex() == expected
    assert str(grant_id) == expected
    assert bk.GrantId.from_hex(value=text).hex() == expected


@pytest.mark.parametrize("text", [
    "a" * 63, "a" * 65, "", "g" * 64, " " + "a" * 63, "a" * 63 + "\0", "+" + "1" * 63,
    "\u0661" * 64,  # Arabic-Indic digits are digits to Python, not hexadecimal digits
])
def test_grant_id_from_hex_refuses_malformed_text(text):
    with pytest.raises(bk.BurrowkitInvalidGrantIdError) as info:
        bk.GrantId.from_hex(text)
    assert info.value.args == ("invalid grant id",)
    assert isinstance(info.value, bk.BurrowkitStoreError)


@pytest.mark.parametrize("value,error", [
    (b"a" * 64, TypeError), (None, TypeError), (42, TypeError), ("a" * 63 + "\ud800", ValueError),
])
def test_grant_id_from_hex_argument_types(value, error):
    with pytest.raises(error, match="from_hex\\(\\) argument 'value'"):
        bk.GrantId.from_hex(value)


def test_grant_id_has_no_value_equality():
    first, second = bk.GrantId.from_hex("a" * 64), bk.GrantId.from_hex("a" * 64)
    assert first != second and first == first
    assert first.hex() == second.hex()
    with pytest.raises(TypeError):
        bk.GrantId()


# ---- opening ----

def test_missing_file_is_an_empty_store_and_nothing_is_created(store_path):
    store = bk.PermissionStore(str(store_path))
    page = store.list_page()
    assert (page.entries, page.next_cursor) == ([], None)
    result = store.revoke(bk.GrantId.from_hex("a" * 64))
    assert (result.value(), str(result)) == ("not-found", "not-found")
    assert store.revoke_all() is None
    assert list(store_path.parent.iterdir()) == []


def test_missing_directory_is_not_created(tmp_path):
    store = bk.PermissionStore(tmp_path / "a" / "b" / "grants.json")
    store.revoke_all()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("path,shown", [
    ("relative.json", '"relative.json"'),
    (pathlib.Path("dir/grants.json"), '"dir/grants.json"'),
    ("", '""'),
    ("./x\n.json", '"./x\\n.json"'),
])
def test_relative_path_is_refused_and_creates_nothing(path, shown, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for open_store in (bk.PermissionStore, bk.PermissionStore.open):
        with pytest.raises(bk.BurrowkitStorePathError) as info:
            open_store(path)
        assert info.value.args == ("permission store path must be absolute: " + shown,)
        for catcher in (bk.BurrowkitStoreError, bk.BurrowkitPermissionError, bk.BurrowkitError):
            assert isinstance(info.value, catcher)
    assert list(tmp_path.iterdir()) == []


def test_path_with_nul_is_refused_not_truncated(tmp_path):
    with pytest.raises(bk.BurrowkitStoreError) as info:
        bk.PermissionStore(str(tmp_path / "grants") + "\0.json")
    assert info.value.args[0].endswith(": Invalid argument (os error 22)")
    assert list(tmp_path.iterdir()) == []


def test_path_is_returned_as_given(store_path):
    store = bk.PermissionStore(store_path)
    assert store.path() == store_path
    assert isinstance(store.path(), pathlib.Path)
    assert bk.PermissionStore.open(path=str(store_path)).path() == store_path


# (how the file is spoiled, exception class, message or its beginning)
REFUSED_FILES = [
    ("group_readable", bk.BurrowkitStoreWriteError,
     "cannot write permission store: permission store is accessible by group or other users"),
    ("not_json", bk.BurrowkitStoreFormatError, "invalid permission store: "),
    ("schema_3", bk.BurrowkitStoreError, "unsupported permission store schema version 3"),
    ("key_is_not_the_digest", bk.BurrowkitStoreFormatError, "invalid permission store: "),
    ("directory", bk.BurrowkitStoreReadError,
     "cannot read permission store: Is a directory (os error 21)"),
]


def spoil(path, how):
    ids = grant_ids(2)
    if how == "group_readable":
        write_store(path, [record(ids[0])], mode=0o640)
    elif how == "not_json":
        write_store(path, text='{"schema_version": 2, "grants": {')
    elif how == "schema_3":
        write_store(path, schema_version=3)
    elif how == "key_is_not_the_digest":
        write_store(path, text='{"schema_version": 2, "grants": {"%s": %s}}'
                    % (ids[1], json.dumps(record(ids[0]))))
    elif how == "directory":
        os.mkdir(path, 0o700)


@pytest.mark.parametrize("how,error,message", REFUSED_FILES, ids=[c[0] for c in REFUSED_FILES])
def test_refused_files(store_path, how, error, message):
    spoil(store_path, how)
    with pytest.raises(error) as info:
        bk.PermissionStore(store_path)
    assert type(info.value) is error
    assert info.value.args[0].startswith(message)
    if message.endswith(": "):
        assert len(info.value.args[0]) > len(message)


def test_file_refused_after_opening_fails_the_next_operation(store_path):
    write_store(store_path, [record(grant_ids(1)[0])])
    store = bk.PermissionStore(store_path)
    spoil(store_path, "not_json")
    with pytest.raises(bk.BurrowkitStoreFormatError, match="^invalid permission store: "):
        store.list_page()
    with pytest.raises(bk.BurrowkitStoreFormatError):
        store.revoke_all()
    # The store object stays usable once the file is sound again.
    write_store(store_path)
    assert store.list_page().entries == []


def test_lock_file_that_cannot_be_opened(store_path):
    write_store(store_path, [record(grant_ids(1)[0])])
    store = bk.PermissionStore(store_path)
    (store_path.parent / "grants.json.lock").mkdir()
    with pytest.raises(bk.BurrowkitStoreWriteError) as info:
        store.revoke_all()
    assert info.value.args == ("cannot write permission store: Is a directory (os error 21)",)
    assert len(read_store(store_path)["grants"]) == 1


# ---- listing ----

def test_summary_fields(store_path):
    grant_id = grant_ids(1)[0]
    write_store(store_path, [record(grant_id, tool_id="t\u00e9", tool_version="2.1",
                                    platform="macos", architecture="aarch64",
                                    expires_at=18446744073709551615, issued_at=7)])
    (entry,) = bk.PermissionStore(store_path).list_page().entries
    assert isinstance(entry.id, bk.GrantId) and entry.id is not entry.id
    assert (entry.id.hex(), entry.tool_id, entry.tool_version, entry.platform,
            entry.architecture, entry.scope, entry.issued_at, entry.expires_at) == (
        grant_id, "t\u00e9", "2.1", "macos", "aarch64", "persistent", 7, 18446744073709551615)
    with pytest.raises(AttributeError):
        entry.tool_id = "x"


def test_pages_follow_ascending_ids_across_one_snapshot(store_path):
    ids = grant_ids(5)
    # Written out of order: the listing sorts by id, not by file order.
    write_store(store_path, [record(i) for i in reversed(ids)])
    store = bk.PermissionStore(store_path)
    seen, cursor, tokens = [], None, []
    while True:
        page = store.list_page(2, cursor)
        seen.append([entry.id.hex() for entry in page.entries])
        cursor = page.next_cursor
        if cursor is None:
            break
        tokens.append(cursor.token())
    assert seen == [ids[0:2], ids[2:4], ids[4:5]]
    for token, last in zip(tokens, (ids[1], ids[3])):
        version, snapshot, after = token.split(".")
        assert (version, len(snapshot), after, len(token)) == ("v1", 64, last, 132)
    # Both cursors belong to the same snapshot.
    assert tokens[0].split(".")[1] == tokens[1].split(".")[1]


def test_exact_page_has_no_cursor_and_expired_grants_are_listed(store_path):
    ids = grant_ids(2)
    write_store(store_path, [record(ids[0], expires_at=1), record(ids[1])])
    page = bk.PermissionStore(store_path).list_page(page_size=2)
    assert [e.expires_at for e in page.entries] == [1, None]
    assert page.next_cursor is None


def test_a_changed_store_expires_the_cursor(store_path):
    ids = grant_ids(3)
    write_store(store_path, [record(i) for i in ids])
    store = bk.PermissionStore(store_path)
    cursor = store.list_page(2).next_cursor
    # A cursor parsed back from its token is the same cursor.
    assert len(store.list_page(2, bk.GrantPageCursor.from_token(cursor.token())).entries) == 1
    assert store.revoke(bk.GrantId.from_hex(ids[2])).value() == "revoked"
    with pytest.raises(bk.BurrowkitListingSnapshotExpiredError) as info:
        store.list_page(2, cursor)
    assert info.value.args == ("permission grant listing snapshot expired",)
    # A change by another writer (here: the file rewritten) expires it just the same.
    cursor = store.list_page(1).next_cursor
    write_store(store_path, [record(i, issued_at=1) for i in ids[:2]])
    with pytest.raises(bk.BurrowkitListingSnapshotExpiredError):
        store.list_page(1, cursor=cursor)


@pytest.mark.parametrize("size", [1, 1000])
def test_page_size_bounds_accepted(store_path, size):
    write_store(store_path, [record(i) for i in grant_ids(2)])
    assert len(bk.PermissionStore(store_path).list_page(size).entries) == min(size, 2)


@pytest.mark.parametrize("size,error,message", [
    (0, bk.BurrowkitInvalidPageSizeError, "invalid permission grant page size 0; maximum is 1000"),
    (1001, bk.BurrowkitInvalidPageSizeError,
     "invalid permission grant page size 1001; maximum is 1000"),
    (18446744073709551615, bk.BurrowkitInvalidPageSizeError,
     "invalid permission grant page size 18446744073709551615; maximum is 1000"),
    (-1, OverflowError, "list_page() argument 'page_size' must be between 0 and "
                        "18446744073709551615"),
    (2 ** 64, OverflowError, "list_page() argument 'page_size' must be between 0 and "
                             "18446744073709551615"),
    ("2", TypeError, "list_page() argument 'page_size' must be int, not str"),
    (2.0, TypeError, "list_page() argument 'page_size' must be int, not float"),
])
def test_page_size_refusals(store_path, size, error, message):
    with pytest.raises(error) as info:
        bk.PermissionStore(store_path).list_page(size)
    assert str(info.value) == message


def test_cursor_argument_must_be_a_cursor(store_path):
    store = bk.PermissionStore(store_path)
    with pytest.raises(TypeError, match="list_page\\(\\) argument 'cursor' must be "
                                        "GrantPageCursor, not str"):
        store.list_page(2, "v1." + "a" * 64 + "." + "b" * 64)


@pytest.mark.parametrize("token,expected", [
    ("v1." + "A" * 64 + "." + "0F" * 32, "v1." + "a" * 64 + "." + "0f" * 32),
])
def test_cursor_token_round_trip(token, expected):
    assert bk.GrantPageCursor.from_token(token).token() == expected
    assert bk.GrantPageCursor.from_token(value=expected).token() == expected


@pytest.mark.parametrize("token", [
    "v2." + "a" * 64 + "." + "b" * 64,
    "V1." + "a" * 64 + "." + "b" * 64,
    "v1." + "a" * 64,
    "v1." + "a" * 64 + "." + "b" * 64 + ".",
    "v1." + "a" * 63 + "." + "b" * 65,
    "v1." + "a" * 64 + "." + "g" * 64,
    "",
    "v1..",
])
def test_malformed_cursor_tokens(token):
    with pytest.raises(bk.BurrowkitInvalidCursorError) as info:
        bk.GrantPageCursor.from_token(token)
    assert info.value.args == ("invalid permission grant listing cursor",)


def test_cursor_has_no_value_equality():
    token = "v1." + "a" * 64 + "." + "b" * 64
    assert bk.GrantPageCursor.from_token(token) != bk.GrantPageCursor.from_token(token)


# ---- revoking ----

def test_revoke_removes_one_grant_once(store_path):
    ids = grant_ids(3)
    write_store(store_path, [record(i) for i in ids])
    store = bk.PermissionStore(store_path)
    results = [store.revoke(bk.GrantId.from_hex(ids[1])) for _ in range(2)]
    assert [(r.value(), str(r)) for r in results] == [("revoked", "revoked"),
                                                      ("not-found", "not-found")]
    assert sorted(read_store(store_path)["grants"]) == [ids[0], ids[2]]
    assert os.stat(store_path).st_mode & 0o777 == 0o600


def test_revoke_takes_only_a_grant_id(store_path):
    store = bk.PermissionStore(store_path)
    with pytest.raises(TypeError, match="revoke\\(\\) argument 'id' must be GrantId, not str"):
        store.revoke("a" * 64)


def test_revoke_all_keeps_the_file(store_path):
    write_store(store_path, [record(i) for i in grant_ids(2)])
    store = bk.PermissionStore(store_path)
    store.revoke_all()
    assert read_store(store_path) == {"schema_version": 2, "grants": {}}
    before = os.stat(store_path).st_mtime_ns
    time.sleep(0.01)
    store.revoke_all()  # rewritten even when already empty
    assert read_store(store_path) == {"schema_version": 2, "grants": {}}
    assert os.stat(store_path).st_mtime_ns != before


WRITE_LIMITED = """
import resource, signal, sys
from burrowkit import _burrowkit as bk
store = bk.PermissionStore(sys.argv[1])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    store.revoke_all()
except bk.BurrowkitStoreWriteError as error:
    print(type(error).__name__, error)
"""


def test_failed_write_leaves_the_store_unchanged(store_path):
    write_store(store_path, [record(i) for i in grant_ids(2)])
    before = store_path.read_bytes()
    result = subprocess.run([sys.executable, "-c", WRITE_LIMITED, str(store_path)],
                            capture_output=True, text=True, timeout=60, check=False,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == ("BurrowkitStoreWriteError cannot write permission store: "
                             "File too large (os error 27)\n")
    assert store_path.read_bytes() == before
    assert sorted(os.listdir(store_path.parent)) == ["grants.json", "grants.json.lock",
                                                      "grants.json.tmp"]
    assert os.listdir(store_path.parent / "grants.json.tmp") == []


CONCURRENT_REVOKER = """
import sys
from burrowkit import _burrowkit as bk
store = bk.PermissionStore(sys.argv[1])
for grant_id in sys.argv[2:]:
    assert store.revoke(bk.GrantId.from_hex(grant_id)).value() == "revoked", grant_id
"""


def test_writers_in_several_processes_lose_nothing(store_path):
    ids = grant_ids(48)
    keep = grant_ids(4, start=200)
    write_store(store_path, [record(i) for i in ids + keep])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    workers = [subprocess.Popen([sys.executable, "-c", CONCURRENT_REVOKER, str(store_path),
                                 *ids[n::4]], env=env) for n in range(4)]
    # This process revokes nothing but keeps listing meanwhile; every page it sees is
    # a whole document.
    while any(worker.poll() is None for worker in workers):
        entries = bk.PermissionStore(store_path).list_page(1000).entries
        assert {e.id.hex() for e in entries} >= set(keep)
    assert [worker.wait(timeout=60) for worker in workers] == [0, 0, 0, 0]
    assert sorted(read_store(store_path)["grants"]) == keep


# Holds the store's lock until its input ends, for a minute at most: a call that a signal
# failed to end then gets the lock and the test fails instead of hanging.
LOCK_HOLDER = """
import fcntl, select, sys
with open(sys.argv[1], "a") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    select.select([sys.stdin], [], [], 60)
"""

STORE_CALLS = {
    "get": lambda store: store.get(tool_request()),
    "put": lambda store: store.put(
        bk.PermissionApprover().approve(tool_request(), "persistent"), tool_request()),
    "revoke": lambda store: store.revoke(bk.GrantId.from_hex(grant_ids(1)[0])),
    "revoke_all": lambda store: store.revoke_all(),
    "list_page": lambda store: store.list_page(),
}

FLOCK_SYSCALL = "73"  # x86-64


def wait_until(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


@pytest.mark.parametrize("name", STORE_CALLS)
def test_a_signal_ends_the_wait_for_another_process_lock(store_path, name):
    write_store(store_path, [record(i) for i in grant_ids(2)])
    before = store_path.read_bytes()
    store = bk.PermissionStore(store_path)
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, f"{store_path}.lock"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        # Three SIGINTs, as from Ctrl-C, each once this thread waits in flock: the first two
        # handler runs return and the wait goes on; the third raises, as the default
        # handler does, and ends the call.
        handled = []

        def third_interrupts(signum, frame):
            handled.append(signum)
            if len(handled) == 3:
                signal.default_int_handler(signum, frame)

        waiting = pathlib.Path(f"/proc/self/task/{threading.get_native_id()}/syscall")
        main = threading.get_ident()

        def interrupt_three_times():
            for sent in range(3):
                wait_until(lambda: len(handled) == sent
                           and waiting.read_text().split()[0] == FLOCK_SYSCALL)
                signal.pthread_kill(main, signal.SIGINT)

        previous = signal.signal(signal.SIGINT, third_interrupts)
        sender = threading.Thread(target=interrupt_three_times)
        sender.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                STORE_CALLS[name](store)
        finally:
            sender.join()
            signal.signal(signal.SIGINT, previous)
        assert len(handled) == 3
        assert store_path.read_bytes() == before
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0
    # The control: with the lock free, the same call goes through.
    STORE_CALLS[name](store)


# ---- closing ----

def test_closed_store(store_path):
    store = bk.PermissionStore(store_path)
    assert store.close() is None
    assert store.close() is None
    assert store.path() == store_path
    for call in (lambda: store.list_page(), lambda: store.revoke_all(),
                 lambda: store.revoke(bk.GrantId.from_hex("a" * 64))):
        with pytest.raises(bk.BurrowkitPermissionError) as info:
            call()
        assert info.value.args == ("Burrowkit permission store is closed",)
        assert type(info.value) is bk.BurrowkitPermissionError


def test_store_as_context_manager(store_path):
    with bk.PermissionStore(store_path) as store:
        assert isinstance(store, bk.PermissionStore)
    with pytest.raises(bk.BurrowkitPermissionError, match="store is closed"):
        store.list_page()
    assert store.__enter__() is store
    other = bk.PermissionStore(store_path)
    with pytest.raises(KeyError):
        with other:
            raise KeyError("passes through")
    with pytest.raises(bk.BurrowkitPermissionError):
        other.revoke_all()
    assert other.__exit__(None, None, None) is False


def run_blocked(call):
    """Runs `call` on a thread; returns the thread and a list that receives its result."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(call()))
    thread.start()
    return thread, outcome


def test_close_during_a_call_without_the_interpreter_lock(store_path):
    write_store(store_path, [record(i) for i in grant_ids(3)])
    store = bk.PermissionStore(store_path)
    lock_path = store_path.parent / "grants.json.lock"
    with open(lock_path, "a") as lock_file:
        fcntl.flock(lock_file, fcntl.LOCK_EX)
        thread, outcome = run_blocked(lambda: len(store.list_page().entries))
        time.sleep(0.2)  # the call waits for the file lock, without the interpreter lock
        assert thread.is_alive()
        for close in (store.close, lambda: store.__exit__(None, None, None)):
            with pytest.raises(RuntimeError, match="borrowed by a call in progress"):
                close()
        fcntl.flock(lock_file, fcntl.LOCK_UN)
    thread.join(timeout=30)
    assert outcome == [3]
    # Left open by the refused close.
    assert len(store.list_page().entries) == 3
    store.close()


# The store file is a FIFO, so reading it waits until this process writes to it: that can
# only happen while the reading thread has released the interpreter lock (a separate
# process, so a regression hangs only itself until the timeout).
OPEN_WITHOUT_LOCK = """
import sys, threading
from burrowkit import _burrowkit as bk
opened = []
reader = threading.Thread(target=lambda: opened.append(bk.PermissionStore(sys.argv[1])))
reader.start()
with open(sys.argv[1], "w") as fifo:
    fifo.write('{"schema_version": 2, "grants": {}}')
reader.join()
print(type(opened[0]).__name__)
"""


def test_opening_reads_without_the_interpreter_lock(store_path):
    os.mkfifo(store_path, 0o600)
    result = subprocess.run([sys.executable, "-c", OPEN_WITHOUT_LOCK, str(store_path)],
                            capture_output=True, text=True, timeout=60, check=False,
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (result.returncode, result.stdout, result.stderr) == (0, "PermissionStore\n", "")


def test_class_surface():
    assert str(inspect.signature(bk.PermissionStore)) == "(path)"
    for name, signature in [("open", "(path)"), ("path", "(self, /)"),
                            ("get", "(self, /, request)"), ("put", "(self, /, grant, request)"),
                            ("list_page", "(self, /, page_size=50, cursor=None)"),
                            ("revoke", "(self, /, id)"), ("revoke_all", "(self, /)"),
                            ("close", "(self, /)"),
                            ("__exit__", "(self, /, _ty, _value, _traceback)")]:
        assert str(inspect.signature(getattr(bk.PermissionStore, name))) == signature, name
    docs = {
        (bk.PermissionStore, "open"): "Opens a host-owned permission store at an absolute path.",
        (bk.PermissionStore, "path"): "Returns the configured store path.",
        (bk.PermissionStore, "get"):
            "Returns a valid persisted grant for the exact request, if present.",
        (bk.PermissionStore, "put"):
            "Persists a persistent grant after validating it against the request.",
        (bk.PermissionStore, "list_page"):
            "Lists one bounded page of safe persistent-grant summaries.",
        (bk.PermissionStore, "revoke"): "Revokes one persistent grant for future launches.",
        (bk.PermissionStore, "revoke_all"):
            "Revokes all persistent grants while retaining the store file.",
        (bk.PermissionStore, "close"): "Releases the store and makes later operations fail closed.",
        (bk.PermissionStore, "__enter__"): None,
        (bk.PermissionStore, "__exit__"): None,
        (bk.GrantPageCursor, "token"): "Returns the opaque cursor token.",
        (bk.GrantPageCursor, "from_token"): "Parses a cursor token returned by a previous page.",
        (bk.RevokeResult, "value"): "Returns `revoked` or `not-found`.",
        (bk.GrantId, "from_hex"): "Parses a stable hexadecimal grant ID.",
        (bk.GrantId, "hex"): "Returns the canonical lowercase hexadecimal ID.",
        (bk.GrantPage, "entries"): "Page entries.",
        (bk.GrantPage, "next_cursor"): "Cursor for the next page, if any.",
    }
    for (cls, name), doc in docs.items():
        assert getattr(cls, name).__doc__ == doc, name
    summary_docs = ["Stable grant ID.", "Tool identifier.", "Tool version.", "Target platform.",
                    "Target architecture.", "Grant scope.", "Issuance timestamp.",
                    "Optional expiration timestamp."]
    names = ["id", "tool_id", "tool_version", "platform", "architecture", "scope", "issued_at",
             "expires_at"]
    assert [getattr(bk.GrantSummary, n).__doc__ for n in names] == summary_docs
    for cls in (bk.GrantPageCursor, bk.GrantSummary, bk.GrantPage, bk.RevokeResult):
        with pytest.raises(TypeError):
            cls()
