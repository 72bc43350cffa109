"""The network path a sandboxed command's traffic takes, against the direct path, in one run.

An origin on 127.0.0.1 (bulk, echo and HTTP services) and one static client
(netpath_probe) that runs on the host for the direct path and inside a real sandbox
(proxy mode, `localhost` allowed) through the loopback bridge and the gateway, as a
CONNECT tunnel, a SOCKS5 tunnel and proxied HTTP requests. With --tinyproxy, a local
tinyproxy (if installed) is measured once more from the host as a baseline. With --floor,
the host client goes through the plainest two-hop chain (netpath_probe relay: TCP to a
Unix socket to TCP, one epoll thread per hop, no protocol, no policy), the floor that any
path with the sandbox's two hops starts from on this machine.

Rounds alternate the paths (their order rotates each round) so that a busy machine
weighs on all of them alike; each figure is the median over the rounds, and each ratio
is taken against the direct path's median from the same run. Nothing leaves 127.0.0.0/8.

    make bench     # builds build-bench/ (Release) with the probe and the module
    PYTHONPATH=build-bench/python /usr/bin/python3 bench/sandbox_network.py [--rounds 5]
"""

import argparse
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from burrowkit import _burrowkit as bk

ROOT = pathlib.Path(__file__).resolve().parent.parent

PROFILE = """default_profile = "net"

[profiles.net]
workspace_roots = { "." = true }

[profiles.net.filesystem]
mode = "restricted"

[[profiles.net.filesystem.rules]]
target = "minimal"
access = "read"

[[profiles.net.filesystem.rules]]
target = "workspace-root"
access = "read"

[profiles.net.network]
mode = "enabled"
domain_mode = "restricted"
domains = [{ pattern = "localhost", access = "allow" }]
"""

TINYPROXY_CONF = """Port {port}
Listen 127.0.0.1
Timeout 60
MaxClients 256
LogLevel Critical
LogFile "{dir}/tinyproxy.log"
PidFile "{dir}/tinyproxy.pid"
Allow 127.0.0.1
DisableViaHeader Yes
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Paths:
    """Runs the probe's client along each path and returns its JSON result."""

    def __init__(self, probe, runtime, workspace_probe, tinyproxy_port, floor_ports):
        self.probe = probe
        self.runtime = runtime
        self.inside = workspace_probe
        self.tinyproxy_port = tinyproxy_port
        self.floor_ports = floor_ports  # origin port -> entry of its relay chain

    def names(self, test):
        names = ["direct"]
        names += ["sandbox-http"] if test == "get" else ["sandbox-connect", "sandbox-socks5"]
        if self.tinyproxy_port:
            names.append("tinyproxy")
        if self.floor_ports:
            names.append("relay-floor")
        return names

    def run(self, name, test, args):
        if name == "direct":
            return self._host("direct", test, args, {})
        if name == "relay-floor":
            return self._host("direct", test, [self.floor_ports[str(args[0])], *args[1:]], {})
        if name == "tinyproxy":
            via = "http" if test == "get" else "connect"
            env = {"BURROWKIT_PROBE_PROXY": f"127.0.0.1:{self.tinyproxy_port}"}
            return self._host(via, test, args, env)
        via = name.split("-", 1)[1]
        argv = [str(self.inside), "client", via, test, *map(str, args)]
        with self.runtime.launch(argv) as process:
            result = process.wait()
            out = process.read_stdout(1 << 16) if process.has_stdout() else b""
            err = process.read_stderr(1 << 16) if process.has_stderr() else b""
        if result.exit_code != 0:
            raise RuntimeError(f"{name} {test}: exit {result.exit_code}: {err.decode()}")
        return json.loads(out)

    def _host(self, via, test, args, env):
        out = subprocess.run([str(self.probe), "client", via, test, *map(str, args)],
                             env={**os.environ, **env}, check=True, capture_output=True)
        return json.loads(out.stdout)


def read_stat(path):
    """(comm, ppid, utime + stime in ticks) from a /proc stat file, or None."""
    try:
        stat = path.read_text()
    except OSError:
        return None
    fields = stat[stat.rindex(")") + 2:].split()
    return stat[stat.index("(") + 1:stat.rindex(")")], int(fields[1]), int(fields[11]) + int(
        fields[12])


class ProxyCpu:
    """CPU time of the two relays while a measurement runs, sampled every 50 ms (a
    sandbox's relays end with it): this process's gateway threads (Linux names them
    "burrowkit-netwo") and the sandbox's bridge, the helper's child that is itself a
    helper ("helper", as the sealed copy is named), below this process."""

    def __init__(self):
        self.gateway, self.bridge = {}, {}
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._sample, daemon=True)
        self.thread.start()

    def _sample(self):
        me = os.getpid()
        while not self.stop.wait(0.05):
            for task in pathlib.Path("/proc/self/task").iterdir():
                stat = read_stat(task / "stat")
                if stat and stat[0].startswith("burrowkit-netwo"):
                    self.gateway[task.name] = stat[2]
            table = {}
            for entry in pathlib.Path("/proc").iterdir():
                if entry.name.isdigit():
                    stat = read_stat(entry / "stat")
                    if stat:
                        table[int(entry.name)] = stat
            for pid, (comm, ppid, ticks) in table.items():
                if comm != "helper" or table.get(ppid, ("",))[0] != "helper":
                    continue
                ancestor = ppid
                for _ in range(16):
                    ancestor = table.get(ancestor, ("", 0))[1]
                    if ancestor in (me, 0):
                        break
                if ancestor == me:
                    self.bridge[pid] = ticks

    def seconds(self):
        """(gateway, bridge) CPU seconds."""
        self.stop.set()
        self.thread.join()
        tick = os.sysconf("SC_CLK_TCK")
        return sum(self.gateway.values()) / tick, sum(self.bridge.values()) / tick


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--probe", default=str(ROOT / "build-bench/bench/netpath_probe"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bulk-bytes", type=int, default=512 << 20,
                        help="per transfer; the gateway's default relay limit is 1 GiB")
    parser.add_argument("--rtt-count", type=int, default=20000)
    parser.add_argument("--get-seconds", type=float, default=2.0)
    parser.add_argument("--clients", default="1,8,32")
    parser.add_argument("--tinyproxy", action="store_true",
                        help="also measure a local tinyproxy from the host, if installed")
    parser.add_argument("--floor", action="store_true",
                        help="also measure the plainest two-hop relay chain from the host")
    parser.add_argument("--only", default="bulk-down,bulk-up,rtt,get",
                        help="comma-separated subset of bulk-down,bulk-up,rtt,get")
    options = parser.parse_args()
    only = set(options.only.split(","))
    clients = [int(c) for c in options.clients.split(",")]

    with tempfile.TemporaryDirectory() as scratch:
        scratch = pathlib.Path(scratch)
        workspace = scratch / "workspace"
        workspace.mkdir()
        inside = workspace / "netpath_probe"
        shutil.copy2(options.probe, inside)
        for path in (scratch, workspace):
            path.chmod(0o755)

        origin = subprocess.Popen([options.probe, "origin"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        tinyproxy = None
        floor_relays = []
        try:
            _, bulk, echo, http = origin.stdout.readline().split()
            tinyproxy_port = 0
            if options.tinyproxy:
                binary = shutil.which("tinyproxy") or "/usr/bin/tinyproxy"
                if os.path.exists(binary):
                    tinyproxy_port = free_port()
                    conf = scratch / "tinyproxy.conf"
                    conf.write_text(TINYPROXY_CONF.format(port=tinyproxy_port, dir=scratch))
                    tinyproxy = subprocess.Popen([binary, "-d", "-c", str(conf)],
                                                 stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL)
                    time.sleep(0.5)
                else:
                    print("tinyproxy is not installed: no baseline", file=sys.stderr)

            floor_ports = {}
            if options.floor:
                for index, port in enumerate((bulk, echo, http)):
                    socket_path = f"unix:{scratch}/floor-{index}.sock"
                    for listen, target in ((socket_path, f"tcp:{port}"),
                                           ("tcp:0", socket_path)):
                        relay = subprocess.Popen([options.probe, "relay", listen, target],
                                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                 text=True)
                        floor_relays.append(relay)
                        floor_ports[port] = relay.stdout.readline().split()[1]

            context = bk.RuntimeContext(str(workspace))
            with bk.Burrowkit.from_toml(PROFILE, context=context) as runtime:
                paths = Paths(options.probe, runtime, inside, tinyproxy_port, floor_ports)
                tests = []
                if "bulk-down" in only:
                    tests.append(("bulk down MB/s", "bulk", [bulk, options.bulk_bytes, "down"],
                                  "mb_per_s"))
                if "bulk-up" in only:
                    tests.append(("bulk up MB/s", "bulk", [bulk, options.bulk_bytes, "up"],
                                  "mb_per_s"))
                if "rtt" in only:
                    tests.append(("1-byte RTT", "rtt", [echo, options.rtt_count], None))
                if "get" in only:
                    for n in clients:
                        tests.append((f"GETs/s close, {n} clients", "get",
                                      [http, n, options.get_seconds], "gets_per_s"))
                results = {}
                cpu = {}
                for round_index in range(options.rounds):
                    for title, test, args, key in tests:
                        names = paths.names(test)
                        shift = round_index % len(names)
                        for name in names[shift:] + names[:shift]:
                            relays = ProxyCpu()
                            value = paths.run(name, test, args)
                            gateway, bridge = relays.seconds()
                            results.setdefault((title, name), []).append(value)
                            if not name.startswith("sandbox") or key is None:
                                continue
                            # Per request, or per GB of bulk data.
                            units = (value[key] * options.get_seconds if test == "get"
                                     else options.bulk_bytes / 1e9)
                            cpu.setdefault((title, name), []).append(
                                (gateway / units * 1e6, bridge / units * 1e6))
                    print(f"round {round_index + 1}/{options.rounds} done", file=sys.stderr)
        finally:
            for relay in floor_relays:
                relay.stdin.close()
                relay.wait()
            if tinyproxy is not None:
                tinyproxy.terminate()
                tinyproxy.wait()
            origin.stdin.close()
            origin.kill()
            origin.wait()

    def median(title, name, key):
        return statistics.median(r[key] for r in results[(title, name)])

    print(f"{options.rounds} rounds, medians; ratios against direct from this run")
    for title, test, _, key in tests:
        names = paths.names(test)
        if key is None:
            d50, d99 = median(title, "direct", "p50_us"), median(title, "direct", "p99_us")
            for name in names:
                p50, p99 = median(title, name, "p50_us"), median(title, name, "p99_us")
                print(f"  {title:28} {name:16} p50 {p50:8.1f} us ({p50 / d50:4.2f}x)"
                      f"  p99 {p99:8.1f} us ({p99 / d99:4.2f}x)")
            continue
        direct = median(title, "direct", key)
        for name in names:
            value = median(title, name, key)
            extra = ""
            if (title, name) in cpu:
                unit = "request" if test == "get" else "GB"
                gateway = statistics.median(c[0] for c in cpu[(title, name)])
                bridge = statistics.median(c[1] for c in cpu[(title, name)])
                extra = f"  CPU us/{unit}: gateway {gateway:8.1f}, bridge {bridge:8.1f}"
            print(f"  {title:28} {name:16} {value:10.1f} ({value / direct:4.2f}x){extra}")


if __name__ == "__main__":
    main()
