#!/usr/bin/python3
"""What a launch costs a Python host: `launch(["/bin/true"])` then `wait()` through the
module, against Bubblewrap started directly with the module's own command line, the same
descriptors, the helper's handshake and the look for the sandbox's first process, so that
only the module's own work differs.

    bench/launch_wait.py [--rounds 40] [BUILD ...]

Each BUILD is a build tree (default: build) whose staged package is used; the first one
also supplies the command line and the files of the direct runs. The rounds alternate
between every build and the direct run, so a loaded machine slows all of them alike.
Prints each median and its ratio to the direct run's median from the same run. Not part
of `make test`: run it by hand.
"""

import argparse
import json
import os
import pathlib
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent

PROFILE = """default_profile = "p"

[profiles.p]
workspace_roots = { "." = true }

[profiles.p.filesystem]
mode = "restricted"

[[profiles.p.filesystem.rules]]
target = "minimal"
access = "read"

[[profiles.p.filesystem.rules]]
target = "workspace-root"
access = "read"
"""


# --- a worker: one build's module in a process of its own -------------------------------

def descendants(pid):
    """Every process below `pid`, by the kernel's children lists."""
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        try:
            text = pathlib.Path(f"/proc/{current}/task/{current}/children").read_text()
        except OSError:
            continue
        for child in map(int, text.split()):
            found.append(child)
            queue.append(child)
    return found


def capture(bk, rt):
    """Bubblewrap's command line and environment and the command's environment, from a
    launch that sleeps until it is killed."""
    process = rt.launch(["/bin/sleep", "30"])
    pid = process.id()
    argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[:-1]
    bwrap_env = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")[:-1]
    command_env = None
    deadline = time.monotonic() + 10
    while command_env is None and time.monotonic() < deadline:
        for child in descendants(pid):
            try:
                exe = os.readlink(f"/proc/{child}/exe")
                if exe.endswith("/sleep"):
                    command_env = pathlib.Path(f"/proc/{child}/environ").read_bytes()
            except OSError:
                pass
        time.sleep(0.01)
    process.kill()
    process.close()
    decode = lambda items: [os.fsdecode(item) for item in items]
    return {"argv": decode(argv), "bwrap_env": decode(bwrap_env),
            "command_env": decode((command_env or b"").split(b"\0")[:-1])}


def worker(python_dir, workspace):
    sys.path.insert(0, python_dir)
    from burrowkit import _burrowkit as bk

    rt = bk.Burrowkit.from_toml(PROFILE, context=bk.RuntimeContext(workspace))
    for line in sys.stdin:
        if line.strip() == "capture":
            answer = capture(bk, rt)
        else:
            start = time.perf_counter()
            process = rt.launch(["/bin/true"])
            result = process.wait()
            elapsed = time.perf_counter() - start
            process.close()
            assert result.exit_code == 0, result.exit_code
            answer = elapsed
        print(json.dumps(answer), flush=True)


class Worker:
    def __init__(self, build, workspace):
        python_dir = str((ROOT / build / "python").resolve())
        self.name = build
        self.native = pathlib.Path(python_dir, "burrowkit", "native", "linux-x86_64")
        self.process = subprocess.Popen(
            [sys.executable, __file__, "--worker", python_dir, workspace],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, request):
        self.process.stdin.write(request + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


# --- the direct run ----------------------------------------------------------------------

def helper_token(build):
    """The helper's authentication token as the build set it."""
    cache = ROOT / build / "CMakeCache.txt"
    for line in cache.read_text().splitlines():
        if line.startswith("BURROWKIT_HELPER_AUTH_TOKEN:"):
            return line.split("=", 1)[1].encode()
    raise SystemExit(f"no helper token in {cache}")


def environment_frame(variables):
    """The environment as the helper reads it: magic, count, then length-prefixed names
    and values, in name order."""
    pairs = sorted(os.fsencode(entry).split(b"=", 1) for entry in variables)
    frame = b"BKENV\x01" + struct.pack(">Q", len(pairs))
    for name, value in pairs:
        frame += struct.pack(">Q", len(name)) + name + struct.pack(">Q", len(value)) + value
    return frame


class Direct:
    """Bubblewrap from the staged copy with the captured command line; every descriptor
    it names is opened again for each run, as the module does."""

    def __init__(self, captured, native, token):
        self.argv = captured["argv"]
        self.env = dict(entry.split("=", 1) for entry in captured["bwrap_env"])
        self.token = token
        self.frame = environment_frame(captured["command_env"])
        self.bwrap = str(native / "bwrap")
        self.helper = str(native / "burrowkit-linux-helper")
        self.socket_number = int(self.env["BURROWKIT_LINUX_HELPER_AUTH_FD"])
        # Which file each descriptor number of the command line stands for.
        self.opens = {int(self.argv[0].rsplit("/", 1)[1]): (self.bwrap, os.O_RDONLY)}
        for i, option in enumerate(self.argv):
            if option in ("--ro-bind-fd", "--bind-fd"):
                self.opens[int(self.argv[i + 1])] = (self.argv[i + 2], os.O_PATH)
            elif option == "--ro-bind-data":
                self.opens[int(self.argv[i + 1])] = (self.helper, os.O_RDONLY)
            elif option.endswith("-fd") or option.endswith("-data") or option == "--file":
                raise SystemExit(f"the direct run does not know {option}")
        # Run with the same argv, except that the command is /bin/true.
        separator = self.argv.index("--")
        self.argv = self.argv[:separator + 3] + ["/bin/true"]

    @staticmethod
    def find_sandbox_init(pid):
        """The sandbox's first process, found as the module finds it once the helper has
        spoken: Bubblewrap's one child in /proc, a process descriptor for it, and its
        parent confirmed."""
        children = pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        if len(children) != 1:
            raise SystemExit(f"Bubblewrap has {len(children)} children")
        descriptor = os.pidfd_open(int(children[0]))
        try:
            status = pathlib.Path(f"/proc/{children[0]}/status").read_text()
            if f"\nPPid:\t{pid}\n" not in status:
                raise SystemExit("the sandbox's first process is not Bubblewrap's child")
        finally:
            os.close(descriptor)

    def run(self):
        start = time.perf_counter()
        numbers = []
        for number, (path, flags) in self.opens.items():
            fd = os.open(path, flags | os.O_CLOEXEC)
            if fd != number:
                os.dup2(fd, number, inheritable=True)
                os.close(fd)
            numbers.append(number)
        host, sandbox = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        os.dup2(sandbox.fileno(), self.socket_number, inheritable=True)
        sandbox.close()
        numbers.append(self.socket_number)
        process = subprocess.Popen(self.argv, executable=self.argv[0], env=self.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, pass_fds=numbers)
        for number in numbers:
            os.close(number)
        host.sendall(self.token + self.frame)
        ready = b""
        while len(ready) < 9:
            chunk = host.recv(9 - len(ready))
            if not chunk:
                break
            ready += chunk
        if ready != b"BKSETUP\x01\x00":
            raise SystemExit(f"the helper refused the setup: {ready!r} "
                             f"{process.stderr.read()!r}")
        self.find_sandbox_init(process.pid)
        host.sendall(b"run")
        host.shutdown(socket.SHUT_WR)
        status = b""
        while chunk := host.recv(64):
            status += chunk
        code = process.wait()
        elapsed = time.perf_counter() - start
        host.close()
        process.stdout.close()
        process.stderr.close()
        if code != 0 or status != b"BKSTATUS\x02\x00" + bytes(4):
            raise SystemExit(f"the direct run failed: {code} {status!r}")
        return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("builds", nargs="*", default=["build"])
    args = parser.parse_args()
    if args.worker:
        return worker(*args.worker)

    with tempfile.TemporaryDirectory() as scratch:
        workspace = os.path.join(scratch, "workspace")
        os.mkdir(workspace)
        os.chmod(scratch, 0o755)
        workers = [Worker(build, workspace) for build in args.builds]
        try:
            direct = Direct(workers[0].ask("capture"), workers[0].native,
                            helper_token(args.builds[0]))
            # One unmeasured round each, so every side starts warm.
            direct.run()
            for each in workers:
                each.ask("run")
            times = {each.name: [] for each in workers}
            times["direct"] = []
            for _ in range(args.rounds):
                times["direct"].append(direct.run())
                for each in workers:
                    times[each.name].append(each.ask("run"))
        finally:
            for each in workers:
                each.close()

    baseline = statistics.median(times["direct"])
    print(f"{args.rounds} alternating rounds of launch + wait of /bin/true")
    for name, values in times.items():
        median = statistics.median(values)
        print(f"  {name:>24}: median {median * 1e3:7.2f} ms  "
              f"(p10 {sorted(values)[len(values) // 10] * 1e3:6.2f}, "
              f"p90 {sorted(values)[len(values) * 9 // 10] * 1e3:6.2f})  "
              f"{median / baseline:5.2f}x direct")


if __name__ == "__main__":
    main()
