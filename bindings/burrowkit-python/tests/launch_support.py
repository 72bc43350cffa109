"""Profiles and fixtures for tests that launch real commands: a restricted view with the
system's minimal paths readable and a workspace, written as TOML the way a host would."""

import http.server
import os
import threading

import pytest

from burrowkit import _burrowkit as bk

PYTHON = "/usr/bin/python3"

# Rules to add to `profile(workspace=None)`: a writable workspace whose "vendor" is
# read-only and whose *.pem files are denied.
SHIELDED = """
[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "vendor" }]

[[profiles.p.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.pem"
access = "deny"
"""


def profile(name="p", *, workspace="read", network=None, command=None, approval=None,
            extra_rules=(), extra=""):
    """A profile named `name` over a restricted filesystem: minimal paths readable, the
    workspace root with `workspace` access ("read", "write" or None), then `extra_rules`
    as (path, access) pairs. `network` is the body of the network table, `command` of the
    command table, `approval` the approval mode."""
    lines = [f'default_profile = "{name}"', "", f"[profiles.{name}]",
             'workspace_roots = { "." = true }', "",
             f"[profiles.{name}.filesystem]", 'mode = "restricted"', "",
             f"[[profiles.{name}.filesystem.rules]]", 'target = "minimal"', 'access = "read"']
    if workspace:
        lines += ["", f"[[profiles.{name}.filesystem.rules]]", 'target = "workspace-root"',
                  f'access = "{workspace}"']
    for path, access in extra_rules:
        lines += ["", f"[[profiles.{name}.filesystem.rules]]", 'target = "absolute"',
                  f'path = "{path}"', f'access = "{access}"']
    if network is not None:
        lines += ["", f"[profiles.{name}.network]", network]
    if command is not None:
        lines += ["", f"[profiles.{name}.command]", command]
    if approval is not None:
        lines += ["", f"[profiles.{name}.approval]", f'mode = "{approval}"']
    return "\n".join(lines) + "\n" + extra


# Network table bodies for tests that cover every network mode: none, the host's network
# directly, and the gateway (open to localhost only).
DISABLED = 'mode = "disabled"'
DIRECT = 'mode = "enabled"\nlocal_network_access = "allow"'
PROXY = ('mode = "enabled"\ndomain_mode = "restricted"\n'
         'domains = [{ pattern = "localhost", access = "allow" }]')


def unrestricted_profile(network):
    """A profile named "p" over the unrestricted filesystem, `network` the body of its
    network table."""
    return (f'default_profile = "p"\n[profiles.p]\nworkspace_roots = {{ "." = true }}\n'
            f'[profiles.p.filesystem]\nmode = "unrestricted"\n[profiles.p.network]\n{network}\n')


@pytest.fixture
def workspace(tmp_path):
    """A workspace directory holding "notes.txt", beside a directory it does not cover."""
    root = tmp_path / "workspace"
    root.mkdir()
    (root / "notes.txt").write_text("inside the workspace\n")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("outside the workspace\n")
    # An unprivileged run reaches the directories through tmp_path's parents.
    for path in (tmp_path, root, outside):
        path.chmod(0o755)
    return root


def runtime(toml, workspace, **kwargs):
    return bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(str(workspace)), **kwargs)


def run(process, limit=1 << 20):
    """Waits for `process` and returns (exit code, stdout, stderr), closing it."""
    with process:
        result = process.wait()
        out = read_all(process.read_stdout, limit) if process.has_stdout() else b""
        err = read_all(process.read_stderr, limit) if process.has_stderr() else b""
        return result.exit_code, out, err


def read_all(read, limit=1 << 20):
    data = b""
    while len(data) < limit:
        chunk = read(65536)
        if not chunk:
            break
        data += chunk
    return data


class EchoPath(http.server.BaseHTTPRequestHandler):
    """Answers every GET with its path."""

    def do_GET(self):
        body = f"origin saw {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Origin:
    """An HTTP server on 127.0.0.1, by default answering every GET with its path.
    `daemon_threads` lets a request a reader abandoned end with the process."""

    def __init__(self, handler=EchoPath, daemon_threads=False):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = daemon_threads
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, name="test-origin")
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


@pytest.fixture
def origin():
    server = Origin()
    yield server
    server.close()


# Fetches each URL given as an argument and prints one line per URL: the body, or the
# error class and text. Proxy variables set by the sandbox are honoured; "direct:" before
# a URL bypasses them.
FETCH = r"""
import sys, urllib.request
for url in sys.argv[1:]:
    handlers = []
    if url.startswith("direct:"):
        url = url[len("direct:"):]
        handlers.append(urllib.request.ProxyHandler({}))
    try:
        body = urllib.request.build_opener(*handlers).open(url, timeout=10).read()
        print("ok", body.decode().strip())
    except Exception as error:
        print("error", type(error).__name__, error)
"""


def is_root():
    return os.geteuid() == 0


def running(pid):
    """Whether process `pid` exists and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


SANITIZER_NAMES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def uninstrumented():
    """This environment without an instrumented run's sanitizer runtime and options, for
    programs a test starts that are not ours (an editor, git, a probe of the kernel): the
    runtime would report their leaks and catch their faults as its own."""
    return {name: value for name, value in os.environ.items() if name not in SANITIZER_NAMES}


def carried_over(environment):
    """`environment` with what a host started by a test needs of this one: an
    instrumented run's sanitizer runtime and options, and the temporary directory."""
    for name in (*SANITIZER_NAMES, "TMPDIR"):
        if name in os.environ:
            environment[name] = os.environ[name]
    return environment
