"""Links one sandbox leaves where it may write, for another sandbox of the same host to
follow: a later launch of any runtime of the process binds no path through a link below
a place a sandbox of the process may write (a workspace, a `write` rule, an escalated
`write` grant), as it already refused one below its own workspace."""

import json
import os
import subprocess
import sys

import pytest

import burrowkit
from launch_support import carried_over, profile

PACKAGE_ROOT = os.path.dirname(os.path.dirname(burrowkit.__file__))

# A host that runs the steps ($1, JSON) in turn in one process, each in a runtime of its
# own: the profile over the workspace, the shell command, and for an escalated launch
# the directory the escalation lets it write. Prints one line per step: the exit code
# and the output, or the error's first line.
STEPS = r"""
import json, sys
from burrowkit import _burrowkit as bk
for step in json.loads(sys.argv[1]):
    try:
        context = bk.RuntimeContext(step["workspace"])
        with bk.Burrowkit.from_toml(step["toml"], context=context) as runtime:
            argv = ["/bin/sh", "-c", step["command"]]
            if "write" in step:
                escalation = runtime.request_escalation([("write", step["write"])], [], "data")
                grant = bk.PermissionApprover().approve_escalation(escalation)
                process = runtime.launch_escalated(escalation, grant, argv)
            else:
                process = runtime.launch(argv)
            with process:
                code = process.wait().exit_code
                print(code, process.read_stdout(1000).decode().strip())
    except Exception as error:
        print(type(error).__name__, str(error).splitlines()[0])
"""


def steps(*taken):
    environment = carried_over(
        {"PATH": "/usr/bin:/bin", "PYTHONPATH": PACKAGE_ROOT, "HOME": "/nonexistent"})
    result = subprocess.run([sys.executable, "-c", STEPS, json.dumps(list(taken))], cwd="/",
                            env=environment, capture_output=True, text=True, timeout=120,
                            check=False)
    assert result.returncode == 0, result.stderr
    return result.stdout.splitlines()


@pytest.fixture
def places(tmp_path):
    """Directories for two sandboxes and the host: "writer" and "reader" workspaces,
    "granted" (outside both, for an escalated grant), "secret" holding a key no profile
    names, and "host-area" where no sandbox writes."""
    made = {}
    for name in ("writer", "reader", "granted", "secret", "host-area"):
        made[name] = tmp_path / name
        made[name].mkdir()
    (made["secret"] / "key").write_text("the host's secret\n")
    for path in [tmp_path, *made.values()]:
        path.chmod(0o755)
    return made


def refused(path):
    return (f'BurrowkitLaunchError [linux_native_error] sandbox launch failed: filesystem '
            f'lowering failed for "{path}": bind mount crosses writable symbolic link "{path}"')


@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize("how", ["workspace", "escalated grant"])
def test_a_link_one_sandbox_leaves_is_never_followed_by_another(places, how):
    area = places["writer"] if how == "workspace" else places["granted"]
    link = area / "data"
    writer = {"toml": profile(workspace="write", approval="on-demand"),
              "workspace": str(places["writer"]),
              "command": f"ln -s '{places['secret']}' '{link}' && echo linked"}
    if how == "escalated grant":
        writer["write"] = str(area)
    reader = {"toml": profile(workspace="write", extra_rules=[(link, "read")]),
              "workspace": str(places["reader"]), "command": f"cat '{link}/key'"}
    assert steps(writer, reader) == ["0 linked", refused(link)]


@pytest.mark.usefixtures("bubblewrap")
def test_real_directories_there_and_links_elsewhere_are_bound_as_before(places):
    (places["writer"] / "data").mkdir()
    (places["writer"] / "data" / "key").write_text("written by the sandbox\n")
    (places["host-area"] / "data").symlink_to(places["secret"])
    writer = {"toml": profile(workspace="write"), "workspace": str(places["writer"]),
              "command": "echo wrote"}
    reader = {"toml": profile(workspace="write",
                              extra_rules=[(places["writer"] / "data", "read"),
                                           (places["host-area"] / "data", "read")]),
              "workspace": str(places["reader"]),
              "command": f"cat '{places['writer']}/data/key' '{places['host-area']}/data/key'"}
    assert steps(writer, reader) == ["0 wrote", "0 written by the sandbox", "the host's secret"]
