"""What a sandboxed command can and cannot read, write and reach: a restricted filesystem
view around a workspace, and each network mode against an HTTP origin on 127.0.0.1."""

import pytest

from launch_support import FETCH, PYTHON, origin, profile, run, runtime, workspace  # noqa: F401

pytestmark = pytest.mark.usefixtures("bubblewrap")


def sh(rt, script):
    return run(rt.launch(["/bin/sh", "-c", script]))


def test_read_only_workspace(workspace):
    outside = workspace.parent / "outside"
    with runtime(profile(workspace="read"), workspace) as rt:
        assert sh(rt, "cat notes.txt")[:2] == (0, b"inside the workspace\n")
        code, _, err = sh(rt, f"cat {outside}/secret.txt")
        assert code != 0 and b"No such file or directory" in err
        code, _, err = sh(rt, "echo changed > notes.txt")
        assert code != 0 and b"Read-only file system" in err
        # Host files outside the minimal paths are not there at all.
        assert sh(rt, "test -e /etc/shadow || test -e /root")[0] != 0
    assert (workspace / "notes.txt").read_text() == "inside the workspace\n"


def test_writable_workspace(workspace):
    outside = workspace.parent / "outside"
    with runtime(profile(workspace="write"), workspace) as rt:
        assert sh(rt, "echo made > new.txt && mkdir dir && echo deep > dir/f")[0] == 0
        code, _, _ = sh(rt, f"echo escaped > {outside}/new.txt")
        assert code != 0
        assert sh(rt, "echo system > /usr/burrowkit-test")[0] != 0
    assert (workspace / "new.txt").read_text() == "made\n"
    assert (workspace / "dir" / "f").read_text() == "deep\n"
    assert not (outside / "new.txt").exists()


def test_an_extra_absolute_rule_opens_exactly_that_path(workspace):
    outside = workspace.parent / "outside"
    with runtime(profile(extra_rules=[(outside, "read")]), workspace) as rt:
        assert sh(rt, f"cat {outside}/secret.txt")[:2] == (0, b"outside the workspace\n")
        assert sh(rt, f"echo x > {outside}/secret.txt")[0] != 0


def fetch(rt, *urls):
    code, out, err = run(rt.launch([PYTHON, "-c", FETCH, *urls]))
    assert code == 0, err
    return out.decode().splitlines()


def urls(origin, *forms):
    return [form.format(port=origin.port) for form in forms]


# The three network modes. Each row: the network table, then what a request directly to
# 127.0.0.1, through the sandbox's proxy to "localhost", and through the proxy to the
# address literal (not allowed by name) gives.
NETWORK_MODES = [
    ("direct", 'mode = "enabled"\nlocal_network_access = "allow"', "ok", None, None),
    # Without local access, even an unrestricted network goes through the gateway,
    # which refuses every non-public address.
    ("local-refused", 'mode = "enabled"', "error", "error HTTPError HTTP Error 403",
     "error HTTPError HTTP Error 403"),
    ("proxied",
     'mode = "enabled"\ndomain_mode = "restricted"\n'
     'domains = [{ pattern = "localhost", access = "allow" }]',
     "error", "ok", "error HTTPError HTTP Error 403"),
    ("disabled", 'mode = "disabled"', "error", None, None),
]


@pytest.mark.parametrize("name,network,direct,by_name,by_address", NETWORK_MODES,
                         ids=[row[0] for row in NETWORK_MODES])
def test_network_modes(workspace, origin, name, network, direct, by_name, by_address):
    with runtime(profile(network=network), workspace) as rt:
        lines = fetch(rt, *urls(origin, "direct:http://127.0.0.1:{port}/direct",
                                "http://localhost:{port}/by-name",
                                "http://127.0.0.1:{port}/by-address"))
    assert lines[0].split()[0] == direct, lines
    if direct == "ok":
        assert lines[0] == "ok origin saw /direct"
    if by_name == "ok":
        assert lines[1] == "ok origin saw /by-name"
    elif by_name is not None:
        assert lines[1].startswith(by_name), lines
    if by_address is not None:
        assert lines[2].startswith(by_address), lines


def test_proxied_denied_and_unknown_names_are_refused(workspace, origin):
    network = ('mode = "enabled"\ndomain_mode = "restricted"\n'
               'domains = [{ pattern = "localhost", access = "allow" },'
               ' { pattern = "blocked.localhost", access = "deny" }]')
    with runtime(profile(network=network), workspace) as rt:
        lines = fetch(rt, *urls(origin, "http://blocked.localhost:{port}/",
                                "http://not-listed.example:{port}/"))
    assert all(line.startswith("error HTTPError HTTP Error 403") for line in lines), lines


def test_disabled_network_has_only_a_loopback_device(workspace):
    with runtime(profile(network='mode = "disabled"'), workspace) as rt:
        code, out, _ = sh(rt, "cat /proc/net/dev")
    devices = [line.split(":")[0].strip() for line in out.decode().splitlines()[2:]]
    assert code == 0 and devices == ["lo"]
