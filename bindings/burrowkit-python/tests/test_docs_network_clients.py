"""The network-client section of docs/profiles.md, run as written: its registry profile,
taken from the document itself and launched with HOME and TMPDIR where it puts them,
sends curl through the gateway to a server on 127.0.0.1, and the section's advice on
proxy variables and the request limit holds for a real client."""

import json
import os
import pathlib
import re
import shutil
import subprocess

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


# A server the command starts itself on 127.0.0.1, inside the sandbox, reached in each
# way the section names. The profile sets NO_PROXY too: the sandbox drops it.
HTTP_VARIABLES = ["-u", "http_proxy", "-u", "HTTP_PROXY", "-u", "all_proxy", "-u", "ALL_PROXY"]
PIP_VARIABLES = ["-u", "PIP_PROXY", "-u", "pip_proxy"]

#   (what the command does, the status curl reports)
OWN_SERVER = [
    ("through the gateway", [], "403"),
    ("with curl's own option", ["--noproxy", "*"], "200"),
    ("with NO_PROXY set by the command", ["env", "NO_PROXY=127.0.0.1"], "200"),
    # curl falls back to ALL_PROXY, the gateway's SOCKS5 side, which refuses it.
    ("without the HTTP variables", ["env", "-u", "http_proxy", "-u", "HTTP_PROXY"], "000"),
    ("without the HTTP and ALL variables", ["env", *HTTP_VARIABLES], "200"),
]

# pip sends every request to PIP_PROXY whatever NO_PROXY says, and without it follows the
# HTTP variables: it needs its own variable gone (or --proxy '') and one of the above.
#   (what the command does: before pip, pip's options; whether pip found the package)
PIP_OWN_SERVER = [
    ("through the gateway", [], [], False),
    ("with NO_PROXY set by the command", ["env", "NO_PROXY=127.0.0.1"], [], False),
    ("without the HTTP and ALL variables", ["env", *HTTP_VARIABLES], [], False),
    ("without pip's variable", ["env", *PIP_VARIABLES], [], False),
    ("without pip's variable, with NO_PROXY",
     ["env", *PIP_VARIABLES, "NO_PROXY=127.0.0.1"], [], True),
    ("without pip's, the HTTP and ALL variables", ["env", *PIP_VARIABLES, *HTTP_VARIABLES],
     [], True),
    ("with --proxy '' and NO_PROXY", ["env", "NO_PROXY=127.0.0.1"], ["--proxy", ""], True),
    ("with --proxy '' without the HTTP and ALL variables", ["env", *HTTP_VARIABLES],
     ["--proxy", ""], True),
]

# Serves a package index with one package, "demo", on 127.0.0.1 and runs each command of
# argv[1] (a JSON list, "{url}" in an argument standing for the server's), printing a
# JSON list of each one's exit code and output.
OWN_SERVER_SCRIPT = r"""
import http.server, json, subprocess, sys, threading

class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b""
        if self.path == "/simple/demo/":
            body = b'<html><body><a href="demo-1.0.tar.gz">demo-1.0.tar.gz</a></body></html>'
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{server.server_address[1]}"
results = []
for command in json.loads(sys.argv[1]):
    done = subprocess.run([part.replace("{url}", url) for part in command],
                          capture_output=True, text=True, timeout=60)
    results.append([done.returncode, done.stdout])
print(json.dumps(results))
"""


def from_own_server(workspace, commands):
    """Runs `commands` beside a server of the command's own (see OWN_SERVER_SCRIPT) under
    the documented profile, which also sets NO_PROXY, and returns each one's exit code
    and output."""
    toml = registry_profile(workspace)
    assert toml.count("set = { HOME = ") == 1
    toml = toml.replace("set = { HOME = ", 'set = { NO_PROXY = "127.0.0.1", HOME = ')
    code, out, err = launch(toml, workspace, [PYTHON, "-c", OWN_SERVER_SCRIPT,
                                              json.dumps(commands)])
    assert code == 0, err
    return json.loads(out)


def test_a_command_reaches_its_own_server_only_around_the_gateway(curl, workspace):
    commands = []
    for _, way, _ in OWN_SERVER:
        before = way if way and way[0] == "env" else []
        options = [] if before else way
        commands.append([*before, curl, "--silent", "--output", "/dev/null",
                         "--write-out", "%{http_code}", *options, "{url}/own"])
    got = {name: out for (name, _, _), (_, out) in zip(OWN_SERVER,
                                                      from_own_server(workspace, commands))}
    assert got == {name: status for name, _, status in OWN_SERVER}


@pytest.fixture(scope="module")
def pip():
    """Debian's pip for the Python the sandbox runs."""
    found = subprocess.run([PYTHON, "-m", "pip", "--version"], capture_output=True,
                           timeout=60, check=False)
    if found.returncode != 0:
        message = "pip is needed to check what the section says of it"
        if os.environ.get("CI") == "true":
            pytest.fail(message, pytrace=False)
        pytest.skip(message)


@pytest.mark.usefixtures("pip")
def test_pip_reaches_the_commands_own_server_only_without_its_own_variable(workspace):
    # No retries, no cache and no look for a newer pip: one request to the index per call.
    commands = [[*before, PYTHON, "-m", "pip", "--disable-pip-version-check", "--no-cache-dir",
                 "--retries", "0", "--timeout", "20", *options, "index", "versions", "demo",
                 "--index-url", "{url}/simple/"]
                for _, before, options, _ in PIP_OWN_SERVER]
    got = {name: (code, out.splitlines()[:1])
           for (name, _, _, _), (code, out) in zip(PIP_OWN_SERVER,
                                                   from_own_server(workspace, commands))}
    assert got == {name: (0, ["demo (1.0)"]) if found else (1, [])
                   for name, _, _, found in PIP_OWN_SERVER}


def test_both_spellings_of_a_variable_are_refused(workspace):
    toml = registry_profile(workspace).replace(
        "set = { HOME = ", 'set = { NO_PROXY = "127.0.0.1", no_proxy = "127.0.0.1", HOME = ')
    with pytest.raises(BurrowkitConfigurationError,
                       match='duplicate set variable ignoring case "no_proxy"'):
        Burrowkit.from_toml(toml, "registry", RuntimeContext(str(workspace)))
