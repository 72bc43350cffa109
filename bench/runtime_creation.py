"""Runtime creation against one direct Bubblewrap launch, measured in the same run.

Prints the median of a process's first `Burrowkit.from_toml` (each in a fresh
interpreter, the import not counted), of later ones in this process, and of one
direct `bwrap --unshare-user --unshare-pid --ro-bind / / /bin/true`, the three kinds
of sample taken in alternation, with each median as a ratio to the direct launch.

    PYTHONPATH=$PWD/build/python /usr/bin/python3 bench/runtime_creation.py [rounds]

Not part of `make test` or `make bench`.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from burrowkit import _burrowkit as bk

from launch_wait import PROFILE as TOML  # the same profile as the launch benchmark

# A fresh interpreter times its first creation and prints it in seconds.
FIRST = """
import sys, time
from burrowkit import _burrowkit as bk
context = bk.RuntimeContext(sys.argv[1])
start = time.perf_counter()
bk.Burrowkit.from_toml(sys.argv[2], context=context).close()
print(time.perf_counter() - start)
"""


def create(context):
    start = time.perf_counter()
    bk.Burrowkit.from_toml(TOML, context=context).close()
    return time.perf_counter() - start


def first_creation(workspace):
    output = subprocess.run([sys.executable, "-c", FIRST, workspace, TOML], check=True,
                            capture_output=True, text=True, env=os.environ).stdout
    return float(output)


def direct_launch(bwrap):
    argv = [bwrap, "--unshare-user", "--unshare-pid", "--ro-bind", "/", "/", "/bin/true"]
    start = time.perf_counter()
    pid = os.posix_spawn(bwrap, argv, os.environ)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("direct Bubblewrap launch failed")
    return elapsed


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    bwrap = shutil.which("bwrap")
    if bwrap is None:
        raise SystemExit("no bwrap on PATH")
    with tempfile.TemporaryDirectory() as workspace:
        context = bk.RuntimeContext(workspace)
        create(context)  # this process's first creation
        first, later, direct = [], [], []
        for _ in range(rounds):
            first.append(first_creation(workspace))
            later.append(create(context))
            direct.append(direct_launch(bwrap))
    base = statistics.median(direct)
    print(f"{rounds} alternating rounds; medians, ratio to one direct Bubblewrap launch")
    for name, samples in (("direct bwrap launch", direct), ("first from_toml", first),
                          ("later from_toml", later)):
        median = statistics.median(samples)
        print(f"  {name:<20} {median * 1e3:8.2f} ms  {median / base:6.2f}x")


if __name__ == "__main__":
    main()
