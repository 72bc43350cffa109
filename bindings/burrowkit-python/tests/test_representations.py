"""What a host sees when it prints the package's values: the version, and the key fields
of ids and requests, never a secret nor an exception for a closed object."""

import pathlib
import re

import pytest

import burrowkit
from burrowkit import Burrowkit, GrantId, RuntimeContext
from launch_support import profile, runtime, workspace  # noqa: F401

REPOSITORY = pathlib.Path(__file__).resolve().parents[3]

ESCALATING = """
[profiles.p]
workspace_roots = { "." = true }
[[profiles.p.filesystem.rules]]
target = "minimal"
access = "read"
[profiles.p.command]
program = "/bin/true"
[profiles.p.approval]
mode = "on-demand"
"""


def test_version_is_the_projects():
    cmake = REPOSITORY / "CMakeLists.txt"
    if not cmake.exists():
        pytest.skip("the sources are not beside the tests")
    declared = re.search(r"project\(burrowkit VERSION ([0-9.]+)", cmake.read_text()).group(1)
    assert burrowkit.__version__ == declared


def test_a_grant_id_repr_makes_an_equal_id():
    hex_id = "0123456789abcdef" * 4
    text = repr(GrantId.from_hex(hex_id))
    assert text == f"GrantId.from_hex('{hex_id}')"
    assert eval(text, {"GrantId": GrantId}).hex() == hex_id  # noqa: S307


def test_a_permission_request_repr_shows_who_asks_for_how_much(tmp_path):
    request = Burrowkit.permission_request(ESCALATING, "p", RuntimeContext(str(tmp_path)),
                                           tool_id="indexer", tool_version="2.1")
    assert repr(request) == (
        f"<PermissionRequest tool_id='indexer' tool_version='2.1' platform='linux' "
        f"grant_id='{request.grant_id().hex()}' filesystem={len(request.filesystem())} "
        f"network={len(request.network())}>")
    request.close()
    assert repr(request) == "<PermissionRequest (closed)>"


def test_an_escalation_request_repr_shows_its_reason_and_size(tmp_path):
    context = RuntimeContext(str(tmp_path))
    with Burrowkit.from_toml(ESCALATING, "p", context) as runtime:
        escalation = runtime.request_escalation([("read", "/etc/hostname")], ["example.com"],
                                                "read the 'hostname'")
    assert repr(escalation) == (
        "<PermissionEscalationRequest reason=\"read the 'hostname'\" filesystem=1 network=1>")
    escalation.close()
    assert repr(escalation) == "<PermissionEscalationRequest (closed)>"



@pytest.mark.usefixtures("bubblewrap")
@pytest.mark.parametrize(("script", "shown"), [("exit 3", "3"), ("kill -9 $$", "None")])
def test_a_process_result_repr_shows_its_exit_code(workspace, script, shown):
    with runtime(profile(), workspace) as rt:
        with rt.launch(["/bin/sh", "-c", script]) as process:
            assert repr(process.wait()) == f"<ProcessResult exit_code={shown}>"
