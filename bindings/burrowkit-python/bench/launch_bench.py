"""Launch cost from Python: `Burrowkit.launch` then `wait` of /bin/true against Bubblewrap
started directly with the same command line, and `Burrowkit.from_toml` (which probes
Bubblewrap several times) against one direct Bubblewrap launch.

Run: PYTHONPATH=<build>/python /usr/bin/python3 bindings/burrowkit-python/bench/launch_bench.py
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from burrowkit import Burrowkit, RuntimeContext

ROUNDS = int(os.environ.get("BURROWKIT_BENCH_ROUNDS", "40"))

PROFILE = """
default_profile = "p"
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


def timed(call, rounds=ROUNDS):
    call()  # warm up
    samples = []
    for _ in range(rounds):
        started = time.perf_counter()
        call()
        samples.append(time.perf_counter() - started)
    return statistics.median(samples)


def sandbox_command_line(runtime):
    """The Bubblewrap command line of a launch, as its process shows it, and the
    descriptors it was given (bound paths stand in for them in a direct run)."""
    with runtime.launch(["/bin/sleep", "5"]) as process:
        pid = process.id()
        time.sleep(0.3)
        argv = open(f"/proc/{pid}/cmdline", "rb").read().split(b"\0")[:-1]
        process.kill()
    return [arg.decode() for arg in argv]


def direct_command_line(argv, helper_fd, program):
    """`argv` with each descriptor bind replaced by the path it was opened from, the
    helper's data read from `helper_fd`, and `program` run in place of the helper."""
    direct = ["bwrap"]
    args = argv[1:]
    index = 0
    while index < len(args):
        arg = args[index]
        if arg == "--ro-bind-fd":
            direct += ["--ro-bind", args[index + 2], args[index + 2]]
            index += 3
        elif arg == "--ro-bind-data":
            direct += ["--ro-bind-data", str(helper_fd), args[index + 2]]
            index += 3
        elif arg == "--":
            direct += ["--", *program]
            break
        else:
            direct.append(arg)
            index += 1
    return direct


def main():
    import burrowkit
    helper = str(pathlib.Path(burrowkit.__file__).parent / "native" / "linux-x86_64" /
                 "burrowkit-linux-helper")
    with tempfile.TemporaryDirectory() as workspace:
        context = RuntimeContext(workspace)
        runtime = Burrowkit.from_toml(PROFILE, context=context)
        argv = sandbox_command_line(runtime)

        def module_launch():
            with runtime.launch(["/bin/true"]) as process:
                assert process.wait().exit_code == 0

        # Bubblewrap reads the helper's bytes from a descriptor, as in a real launch; each
        # run gets a fresh one, since the read consumes it.
        def direct(program, expect_success):
            def run():
                with open(helper, "rb") as data:
                    command = direct_command_line(argv, data.fileno(), program)
                    result = subprocess.run(command, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                            pass_fds=(data.fileno(),), check=False)
                # Started without its channel, the helper refuses to go on; Bubblewrap
                # itself must never fail.
                if (expect_success and result.returncode != 0) or \
                        result.stderr.startswith(b"bwrap:"):
                    raise RuntimeError(f"direct Bubblewrap run failed: {result.stderr!r}")
            return run

        bare = direct(["/bin/true"], True)
        # The helper started without its channel stops at once; it shows the cost of
        # copying and starting it inside the sandbox.
        with_helper = direct(["/dev/.burrowkit-runtime/helper", "--apply-hardening", "/bin/true"],
                             False)

        module = timed(module_launch)
        direct_bare = timed(bare)
        direct_helper = timed(with_helper)
        creation = timed(lambda: Burrowkit.from_toml(PROFILE, context=context).close(),
                         rounds=max(5, ROUNDS // 4))
        runtime.close()

    print(f"launch->wait /bin/true (module)          {module * 1e3:8.2f} ms")
    print(f"bwrap, same flags, /bin/true             {direct_bare * 1e3:8.2f} ms")
    print(f"bwrap, same flags, helper (no channel)   {direct_helper * 1e3:8.2f} ms")
    print(f"  module / direct                        {module / direct_bare:8.2f} x")
    print(f"  module / direct with helper            {module / direct_helper:8.2f} x")
    print(f"from_toml with its probes                {creation * 1e3:8.2f} ms")
    print(f"  from_toml / one direct launch          {creation / direct_bare:8.2f} x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
