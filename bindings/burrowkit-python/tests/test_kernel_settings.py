"""No sandbox may change the host's kernel settings through /proc. A root host's sandbox
runs as the host's uid 0 (with no capabilities), and sysctl files check only the owner,
so this holds only if the view itself refuses the writes. Every entry is written with
its own current value, never a new one: the test must not change this machine."""

import pytest

from launch_support import (  # noqa: F401
    DIRECT, DISABLED, PROXY, PYTHON, is_root, profile, run, runtime, unrestricted_profile,
    workspace)

pytestmark = pytest.mark.usefixtures("bubblewrap")


# Prints "writable <path>" for every host setting the command could open for writing (and
# then writes its current value back, unchanged), then "control <result>" for a write in
# the workspace. /proc/pressure is left out: its files take pressure-stall triggers of the
# writer's own, which change nothing on the host.
PROBE = r"""
import os

def entries():
    yield "/proc/sysrq-trigger"
    for name in os.listdir("/proc"):
        if name.isdigit() or name in ("self", "thread-self", "pressure"):
            continue
        top = os.path.join("/proc", name)
        if os.path.islink(top) or not os.path.isdir(top):
            yield top
            continue
        for directory, _, files in os.walk(top):
            for file in files:
                yield os.path.join(directory, file)

checked = 0
for path in entries():
    if not os.path.lexists(path):
        continue
    checked += path.startswith("/proc/sys/")
    try:
        with open(path, "rb") as file:
            current = file.read()
    except OSError:
        current = None
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:
        continue
    try:
        if current is not None:
            os.write(fd, current)
    except OSError:
        pass
    finally:
        os.close(fd)
    print("writable", path)
print("checked", "many" if checked > 100 else checked)
try:
    with open("control.txt", "w") as file:
        file.write("written")
    print("control ok")
except OSError as error:
    print("control", error)
"""


@pytest.mark.parametrize("filesystem", ["restricted", "unrestricted"])
@pytest.mark.parametrize("network", [DISABLED, DIRECT, PROXY], ids=["disabled", "direct", "proxy"])
def test_no_kernel_setting_can_be_written(workspace, network, filesystem):
    if filesystem == "restricted":
        toml = profile(workspace="write", network=network)
    else:
        toml = unrestricted_profile(network)
    with runtime(toml, workspace) as rt:
        code, out, err = run(rt.launch([PYTHON, "-c", PROBE]))
    lines = out.decode().splitlines()
    assert code == 0, err
    assert lines == ["checked many", "control ok"], lines[:20]
    assert (workspace / "control.txt").read_text() == "written"
