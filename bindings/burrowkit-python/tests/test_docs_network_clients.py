"""The network-client section of docs/profiles.md, run as written: its registry profile,
taken from the document itself and launched with HOME and TMPDIR where it puts them,
sends curl through the gateway to a server on 127.0.0.1, and the section's advice on
proxy variables and the request limit holds for a real client."""

import json
import os
import pathlib
import re
import shutil

import pytest

from burrowkit import Burrowkit, BurrowkitConfigurationError, RuntimeContext
from launch_support import EchoPath, Origin, PYTHON, run

pytestmark = pytest.mark.usefixtures("bubblewrap")

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]
DOCUMENT = REPOSITORY / "docs" / "profiles.md"
REGISTRY = "registry.example.org"
LIMIT_LINE = "max_requests_per_connection = 100000\n"


def registry_profile(workspace, registry="localhost"):
    """The TOML block under "A profile for a registry", for `workspace` and `registry`."""
    section = DOCUMENT.read_text().split("### A profile for a registry", 1)[1]
    toml = re.search(r"```toml\n(.*?)```", section, re.S).group(1)
    assert toml.count("/path/to/workspace") == 2 and toml.count(REGISTRY) == 1, toml
    return toml.replace("/path/to/workspace", str(workspace)).replace(REGISTRY, registry)


def launch(toml, workspace, argv):
    context = RuntimeContext(str(workspace))
    with Burrowkit.from_toml(toml, "registry", context) as runtime:
        return run(runtime.launch(argv))


@pytest.fixture(scope="module")
def curl():
    path = shutil.which("curl")
    if path is None:
        message = "curl is needed to run the documented registry profile"
        if os.environ.get("CI") == "true":
            pytest.fail(message, pytrace=False)
        pytest.skip(message)
    return path


@pytest.fixture
def workspace(tmp_path):
    """A workspace with the HOME and TMPDIR directories the host makes before a launch."""
    root = tmp_path / "workspace"
    for directory in (root, root / ".home", root / ".tmp"):
        directory.mkdir()
    # An unprivileged run reaches the workspace through tmp_path.
    for path in (tmp_path, root):
        path.chmod(0o755)
    return root


class KeepAlive(EchoPath):
    """Answers every GET with its path and keeps the connection open for the next."""

    protocol_version = "HTTP/1.1"


@pytest.fixture
def registry():
    server = Origin(KeepAlive, daemon_threads=True)
    yield server
    server.close()


def test_the_registry_is_reached_by_its_name_and_refused_by_another(curl, workspace,
                                                                    registry):
    toml = registry_profile(workspace)
    fetch = [curl, "--silent", "--show-error", "--write-out", " %{http_code}"]
    # The same server by the allowed name, then by its address, which no rule allows.
    code, out, err = launch(toml, workspace, [*fetch, f"http://localhost:{registry.port}/pkg"])
    assert (code, out) == (0, b"origin saw /pkg\n 200"), err
    code, out, err = launch(toml, workspace, [*fetch, f"http://127.0.0.1:{registry.port}/pkg"])
    assert (code, out) == (0, b"destination denied\n 403"), err

    # npm's cache and logs and apt's temporary files go where the profile points.
    code, out, err = launch(toml, workspace, [
        "/bin/sh", "-c", 'echo "$HOME $TMPDIR" && touch "$HOME/cache" "$TMPDIR/scratch"'])
    assert (code, out) == (0, f"{workspace}/.home {workspace}/.tmp\n".encode()), err
    assert (workspace / ".home" / "cache").is_file()
    assert (workspace / ".tmp" / "scratch").is_file()

    # The certificate store HTTPS clients read is the host's.
    code, out, err = launch(toml, workspace, ["/bin/ls", "-A", "/etc/ssl"])
    assert (code, out.decode().split()) == (0, sorted(os.listdir("/etc/ssl"))), err


# 100 plain-HTTP requests that curl sends over one connection to the gateway.
#   (gateway table, status of each request in order, connections curl made)
REQUEST_LIMITS = [
    # The profile as the section shows it: every request on the first connection.
    ("raised", ["200"] * 100, 1),
    # Without its gateway table: the 65th is refused, and curl goes on over a new one.
    ("default", ["200"] * 64 + ["429"] + ["200"] * 35, 2),
]


@pytest.mark.parametrize("gateway,statuses,connections", REQUEST_LIMITS,
                         ids=[row[0] for row in REQUEST_LIMITS])
def test_many_requests_on_one_connection(curl, workspace, registry, gateway, statuses,
                                         connections):
    toml = registry_profile(workspace)
    if gateway == "default":
        assert LIMIT_LINE in toml
        toml = toml.replace(LIMIT_LINE, "")
    code, out, err = launch(toml, workspace, [
        curl, "--silent", "--show-error", "--output", "/dev/null",
        "--write-out", "%{http_code} %{num_connects}\n",
        f"http://localhost:{registry.port}/files/[1-100]"])
    assert code == 0, err
    lines = [line.split() for line in out.decode().splitlines()]
    assert [status for status, _ in lines] == statuses
    assert sum(int(made) for _, made in lines) == connections


# A server the command starts itself on 127.0.0.1, inside the sandbox, reached by curl
# in each way the section names. The profile sets NO_PROXY too: the sandbox drops it.
#   (what the command does, the status curl reports)
OWN_SERVER = [
    ("through the gateway", [], "403"),
    ("with curl's own option", ["--noproxy", "*"], "200"),
    ("with NO_PROXY set by the command", ["env", "NO_PROXY=127.0.0.1"], "200"),
    # curl falls back to ALL_PROXY, the gateway's SOCKS5 side, which refuses it.
    ("without the HTTP variables", ["env", "-u", "http_proxy", "-u", "HTTP_PROXY"], "000"),
    ("without the HTTP and ALL variables",
     ["env", "-u", "http_proxy", "-u", "HTTP_PROXY", "-u", "all_proxy", "-u", "ALL_PROXY"],
     "200"),
]

OWN_SERVER_SCRIPT = r"""
import http.server, json, subprocess, sys, threading

class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
threading.Thread(target=server.serve_forever, daemon=True).start()
curl, ways = sys.argv[1], json.loads(sys.argv[2])
url = f"http://127.0.0.1:{server.server_address[1]}/own"
for way in ways:
    before = way if way and way[0] == "env" else []
    options = [] if before else way
    done = subprocess.run([*before, curl, "--silent", "--output", "/dev/null",
                           "--write-out", "%{http_code}", *options, url],
                          capture_output=True, text=True, timeout=30)
    print(done.stdout)
"""


def test_a_command_reaches_its_own_server_only_around_the_gateway(curl, workspace):
    toml = registry_profile(workspace)
    assert toml.count("set = { HOME = ") == 1
    toml = toml.replace("set = { HOME = ", 'set = { NO_PROXY = "127.0.0.1", HOME = ')
    ways = json.dumps([way for _, way, _ in OWN_SERVER])
    code, out, err = launch(toml, workspace, [PYTHON, "-c", OWN_SERVER_SCRIPT, curl, ways])
    assert code == 0, err
    got = dict(zip((name for name, _, _ in OWN_SERVER), out.decode().split()))
    assert got == {name: status for name, _, status in OWN_SERVER}


def test_both_spellings_of_a_variable_are_refused(workspace):
    toml = registry_profile(workspace).replace(
        "set = { HOME = ", 'set = { NO_PROXY = "127.0.0.1", no_proxy = "127.0.0.1", HOME = ')
    with pytest.raises(BurrowkitConfigurationError,
                       match='duplicate set variable ignoring case "no_proxy"'):
        Burrowkit.from_toml(toml, "registry", RuntimeContext(str(workspace)))
