"""A host program in a few lines: load the example profiles, approve what the
"quickstart" profile asks for, and launch commands in its sandbox.

The sandboxed command reads a file in its workspace and is refused one outside it, then
fetches two URLs from an HTTP server this program starts on 127.0.0.1: the allowed name
goes through the sandbox's gateway, the address that no rule allows is refused there.

Run it with `make example`.
"""

import http.server
import pathlib
import tempfile
import threading

from burrowkit import Burrowkit, PermissionApprover, RuntimeContext

PROFILES = pathlib.Path(__file__).with_name("profiles.toml")

# Each launch runs this interpreter inside the sandbox with a short script.
READ = """
import sys
for path in sys.argv[1:]:
    try:
        with open(path) as file:
            print(f"read {path}: {file.read().strip()!r}")
    except OSError as error:
        print(f"refused {path}: {error.strerror}")
"""
FETCH = """
import sys, urllib.request, urllib.error
for url in sys.argv[1:]:
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            print(f"fetched {url}: {response.status} {response.read().decode().strip()!r}")
    except urllib.error.HTTPError as error:
        print(f"refused {url}: {error.code} {error.reason}")
    except OSError as error:
        print(f"refused {url}: {error}")
"""


class Notes(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = f"release notes for {self.path}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def drain(read, into):
    """Reads one stream to its end."""
    while chunk := read(65536):
        into.append(chunk)


def run(runtime, argv):
    """Launches `argv` and returns its exit code and standard output. Both streams are
    read to their end, each in its own thread, before the wait: a command whose output
    nobody reads stops once its pipe is full."""
    with runtime.launch(argv) as process:
        out: list[bytes] = []
        err: list[bytes] = []
        readers = [threading.Thread(target=drain, args=(process.read_stdout, out)),
                   threading.Thread(target=drain, args=(process.read_stderr, err))]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
        result = process.wait()
        return result.exit_code, b"".join(out).decode()


def main():
    with tempfile.TemporaryDirectory() as scratch:
        workspace = pathlib.Path(scratch, "workspace")
        workspace.mkdir()
        (workspace / "notes.txt").write_text("hello from the workspace\n")
        outside = pathlib.Path(scratch, "outside.txt")
        outside.write_text("not for the sandbox\n")

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Notes)
        server.daemon_threads = False  # so that server_close() waits for every request
        serving = threading.Thread(target=server.serve_forever)
        serving.start()
        port = server.server_address[1]
        try:
            # --- what a host needs ---
            toml = PROFILES.read_text()
            context = RuntimeContext(workspace)
            request = Burrowkit.permission_request(toml, "quickstart", context)
            grant = PermissionApprover().approve(request)  # a real host asks a person here
            with Burrowkit.from_toml(toml, "quickstart", context, grant) as runtime:
                code, out = run(runtime, None)  # the profile's own command
                # --- end ---
                print(f"profile command (exit {code}): {out.strip()!r}")

                code, out = run(runtime, ["/usr/bin/python3", "-c", READ, "notes.txt",
                                          str(outside)])
                print(f"reading (exit {code}):")
                print("".join(f"  {line}\n" for line in out.splitlines()), end="")

                code, out = run(runtime, ["/usr/bin/python3", "-c", FETCH,
                                          f"http://localhost:{port}/v1.2",
                                          f"http://127.0.0.1:{port}/v1.2"])
                print(f"fetching through the gateway (exit {code}):")
                print("".join(f"  {line}\n" for line in out.splitlines()), end="")
        finally:
            # No thread of this program outlives main(): the server's are joined here.
            server.shutdown()
            serving.join()
            server.server_close()


if __name__ == "__main__":
    main()
