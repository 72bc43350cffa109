"""A host whose sandboxes hold proxied downloads they stopped reading: two sandboxes with
128 each, under the common descriptor limit of 1,024, leave the host able to open its
own files and to launch a third sandbox, and a download that resumes arrives whole."""

import hashlib
import http.server
import json
import os
import pathlib
import subprocess

import pytest

from launch_support import PYTHON, Origin, profile, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")

NETWORK = ('mode = "enabled"\ndomain_mode = "restricted"\n'
           'domains = [{ pattern = "localhost", access = "allow" }]')
COMMAND = (f'program = "{PYTHON}"\n'
           'stdio = { stdin = "pipe", stdout = "pipe", stderr = "pipe" }')

WHOLE = bytes(range(256)) * (32 << 10)  # 8 MiB


class Downloads(http.server.BaseHTTPRequestHandler):
    """Answers "/endless" until its reader goes away, "/whole" with WHOLE, anything else
    with a few bytes."""

    timeout = 300  # a stalled write ends the thread at the latest then

    def do_GET(self):
        body = WHOLE if self.path == "/whole" else b"small\n"
        endless = self.path == "/endless"
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 40 if endless else len(body)))
        self.end_headers()
        try:
            while True:
                self.wfile.write(WHOLE[:1 << 16] if endless else body)
                if not endless:
                    return
        except OSError:
            pass  # the reader went away

    def log_message(self, *args):
        pass


@pytest.fixture
def origin():
    server = Origin(Downloads, daemon_threads=True)
    yield server
    server.close()


# In the sandbox: opens `count` downloads of "/endless" through CONNECT tunnels of the
# gateway, reads 64 KiB of each and stops reading; with "resume", one more of "/whole"
# that stops the same way. Says how many it holds, then waits for a line on stdin, after
# which it reads the rest of "/whole" and prints its digest.
HOLDER = r"""
import hashlib, os, socket, sys, urllib.parse
proxy = urllib.parse.urlsplit(os.environ["http_proxy"])
port, count, resume = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "resume"

def head(s):
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        byte = s.recv(1)
        if not byte:
            sys.exit(f"closed after {data!r}")
        data += byte
    return data

def receive(s, size):
    data = bytearray()
    while len(data) < size:
        chunk = s.recv(min(size - len(data), 1 << 16))
        if not chunk:
            sys.exit(f"closed after {len(data)} of {size} bytes")
        data += chunk
    return bytes(data)

def download(path):
    s = socket.create_connection((proxy.hostname, proxy.port), timeout=60)
    s.sendall(f"CONNECT localhost:{port} HTTP/1.1\r\n\r\n".encode())
    if not head(s).startswith(b"HTTP/1.1 200"):
        sys.exit("tunnel refused")
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
    fields = head(s).decode().lower().split("\r\n")
    length = next(int(f.split(":")[1]) for f in fields if f.startswith("content-length:"))
    return s, length, receive(s, 1 << 16)

held = [download("/endless")[0] for _ in range(count)]
if resume:
    whole, length, first = download("/whole")
print("holding", len(held) + resume, flush=True)
sys.stdin.readline()
if resume:
    print("whole", hashlib.sha256(first + receive(whole, length - len(first))).hexdigest())
"""

# The host, in a process of its own with a soft descriptor limit of 1,024: two holders,
# then its own files and a third sandbox while they hold; prints what it saw as JSON.
HOST = r"""
import json, os, resource, sys
from burrowkit import _burrowkit as bk

toml, workspace, port, holder = sys.argv[1:5]
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))

def line(process):
    text = b""
    while not text.endswith(b"\n"):
        byte = process.read_stdout(1)
        if not byte:
            break
        text += byte
    return text.decode().strip()

def errors(process):
    text = b""
    while chunk := process.read_stderr(1 << 16):
        text += chunk
    return text.decode(errors="replace")

report = {}
with bk.Burrowkit.from_toml(toml, context=bk.RuntimeContext(workspace)) as rt:
    first = rt.launch([sys.executable, "-c", holder, port, "127", "resume"])
    report["first"] = line(first)
    second = rt.launch([sys.executable, "-c", holder, port, "128", "hold"])
    report["second"] = line(second)
    report["descriptors"] = len(os.listdir("/proc/self/fd"))
    files = []
    try:
        while len(files) < 100:
            files.append(open("/dev/null", "rb"))
    except OSError as error:
        report["open_error"] = str(error)
    report["opened"] = len(files)
    for file in files:
        file.close()
    fetch = ("import urllib.request, sys; "
             "print(urllib.request.urlopen(sys.argv[1], timeout=30).read().decode().strip())")
    try:
        with rt.launch([sys.executable, "-c", fetch, f"http://localhost:{port}/small"]) as third:
            report["third"] = [third.wait().exit_code, line(third), errors(third)]
    except Exception as error:
        report["third"] = str(error)
    for process in (first, second):
        try:
            process.write_stdin(b"go\n")
        except bk.BurrowkitStreamError:
            pass  # it has ended: its errors tell why
    report["resumed"] = line(first)
    report["ended"] = [process.wait().exit_code for process in (first, second)]
    report["errors"] = [errors(process) for process in (first, second)]
    for process in (first, second):
        process.close()
print(json.dumps(report))
"""


def test_two_sandboxes_holding_stalled_downloads_leave_the_host_its_descriptors(
        workspace, origin):
    import burrowkit
    environment = dict(os.environ,
                       PYTHONPATH=str(pathlib.Path(burrowkit.__file__).parent.parent))
    toml = profile(network=NETWORK, command=COMMAND)
    result = subprocess.run([PYTHON, "-c", HOST, toml, str(workspace), str(origin.port), HOLDER],
                            env=environment, capture_output=True, text=True, timeout=300,
                            check=False)
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert (report["first"], report["second"]) == ("holding 128", "holding 128"), report
    assert report["opened"] == 100, report
    assert report["third"] == [0, "small", ""], report
    assert report["resumed"] == "whole " + hashlib.sha256(WHOLE).hexdigest(), report
    assert report["ended"] == [0, 0], report
