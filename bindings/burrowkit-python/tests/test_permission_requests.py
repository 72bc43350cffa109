"""`Burrowkit.permission_request` and the `PermissionRequest` it returns: identity
defaults, the canonical JSON and its digest against an independent writer, local IPC
endpoints, configuration failures with their diagnostic attributes, closed requests."""

import inspect

import pytest

from burrowkit import _burrowkit as bk
from permission_support import (CONTEXT_DIR, DEFAULT_MANIFEST, PIPE, TOOL_FILESYSTEM, TOOL_NETWORK,
                                TOOL_PROFILE, canonical_json, sha256_hex, tool_request)


def test_defaults_and_accessors():
    request = tool_request()
    assert (request.tool_id(), request.tool_version(), request.platform()) == (
        "burrowkit-python", "0.7.0", "linux")
    assert request.filesystem() == TOOL_FILESYSTEM
    assert request.network() == TOOL_NETWORK
    assert all(type(pair) is tuple for pair in request.filesystem())


def test_json_and_digest_match_an_independent_writer():
    request = tool_request()
    expected = canonical_json(config_digest=sha256_hex(TOOL_PROFILE), filesystem=TOOL_FILESYSTEM,
                              network=TOOL_NETWORK, child_processes=["/usr/bin/env"])
    assert request.json() == expected
    assert request.digest() == sha256_hex(expected)
    grant_id = request.grant_id()
    assert isinstance(grant_id, bk.GrantId) and grant_id.hex() == request.digest()


@pytest.mark.parametrize("kwargs,identity", [
    ({}, ("burrowkit-python", "0.7.0", DEFAULT_MANIFEST, None)),
    # Another tool id still gets the digest of the built-in tool id as manifest digest.
    ({"tool_id": "other-tool"}, ("other-tool", "0.7.0", DEFAULT_MANIFEST, None)),
    # Identity texts are copied as given, not trimmed.
    ({"tool_id": " t\u00e9 ", "tool_version": "2"}, (" t\u00e9 ", "2", DEFAULT_MANIFEST, None)),
    ({"manifest_digest": "1" * 64, "config_digest": "2" * 64},
     ("burrowkit-python", "0.7.0", "1" * 64, "2" * 64)),
])
def test_identity(kwargs, identity):
    tool_id, tool_version, manifest, config = identity
    request = tool_request(**kwargs)
    assert request.json() == canonical_json(
        tool_id=tool_id, tool_version=tool_version, manifest_digest=manifest,
        config_digest=config or sha256_hex(TOOL_PROFILE), filesystem=TOOL_FILESYSTEM,
        network=TOOL_NETWORK, child_processes=["/usr/bin/env"])


# Texts that JSON writers escape differently if at all: the digest depends on every byte.
@pytest.mark.parametrize("tool_id", ["a\tb", "a\x01b\x1f", 'q"\\/', "x\u2028y\x7f", "e\U0001F600"])
def test_json_escaping_matches_an_independent_writer(tool_id):
    request = tool_request(tool_id=tool_id)
    expected = canonical_json(tool_id=tool_id, config_digest=sha256_hex(TOOL_PROFILE),
                              filesystem=TOOL_FILESYSTEM, network=TOOL_NETWORK,
                              child_processes=["/usr/bin/env"])
    assert request.json() == expected
    assert request.digest() == sha256_hex(expected)


def test_line_ends_do_not_change_the_digests():
    lf = TOOL_PROFILE
    digests = {tool_request(text).digest() for text in
               (lf, lf.replace("\n", "\r\n"), lf.replace("\n", "\r"))}
    assert len(digests) == 1
    # The configuration digest is that of the LF text.
    assert tool_request(lf.replace("\n", "\r\n")).json() == tool_request(lf).json()


@pytest.mark.parametrize("profile_name", [None, "", "tool"])
def test_default_profile(profile_name):
    assert tool_request(profile_name=profile_name).digest() == tool_request().digest()


def test_profile_without_command_has_no_child_process():
    request = tool_request(profile_name="bare")
    assert request.json() == canonical_json(config_digest=sha256_hex(TOOL_PROFILE),
                                            filesystem=[("read", "/srv")])


def test_without_context_the_process_directory_is_used(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    request = bk.Burrowkit.permission_request(TOOL_PROFILE)
    assert ("write", f"{tmp_path}/src/.") in request.filesystem()


def test_minimal_path_replaces_usr():
    toml = """\
[profiles.p.filesystem]
mode = "restricted"

[[profiles.p.filesystem.rules]]
target = "minimal"
access = "read"
"""
    paths = lambda request: [path for _, path in request.filesystem()]  # noqa: E731
    given = bk.RuntimeContext(CONTEXT_DIR, "/opt/min")
    assert paths(bk.Burrowkit.permission_request(toml, "p", given)) == [
        "/bin", "/lib", "/lib64", "/opt/min"]
    plain = bk.RuntimeContext(CONTEXT_DIR)
    assert paths(bk.Burrowkit.permission_request(toml, "p", plain)) == [
        "/bin", "/lib", "/lib64", "/usr"]


def test_local_ipc_endpoints():
    endpoints = tool_request().local_ipc()
    assert [(e.kind, e.value) for e in endpoints] == [("windows_named_pipe", PIPE),
                                                      ("unix_socket", "/run/a.sock")]
    assert all(type(e) is bk.LocalIpcEndpoint for e in endpoints)
    with pytest.raises(AttributeError):
        endpoints[0].kind = "x"


def test_unix_socket_sentinel_is_a_local_ipc_endpoint():
    toml = """\
[profiles.p.network]
mode = "enabled"
domain_mode = "enabled"
unix_socket_mode = "enabled"
"""
    request = bk.Burrowkit.permission_request(toml, "p", bk.RuntimeContext(CONTEXT_DIR))
    assert request.network() == ["network://enabled", "unix://enabled"]
    assert [(e.kind, e.value) for e in request.local_ipc()] == [("unix_socket", "//enabled")]


@pytest.mark.parametrize("kwargs,message", [
    ({"manifest_digest": "A" * 64}, "invalid permission request: invalid manifest digest"),
    ({"manifest_digest": "a" * 63}, "invalid permission request: invalid manifest digest"),
    ({"config_digest": "a" * 65}, "invalid permission request: invalid config digest"),
    ({"tool_id": ""}, "invalid permission request: invalid tool id"),
    ({"tool_id": "   "}, "invalid permission request: invalid tool id"),
    ({"tool_id": "a\0b"}, "invalid permission request: invalid tool id"),
    ({"tool_version": "\t"}, "invalid permission request: invalid tool version"),
    # Checked in the order tool id, tool version, digests.
    ({"tool_version": "", "manifest_digest": "x"},
     "invalid permission request: invalid tool version"),
])
def test_refused_identity(kwargs, message):
    with pytest.raises(bk.BurrowkitPermissionError) as info:
        tool_request(**kwargs)
    assert type(info.value) is bk.BurrowkitPermissionError
    assert info.value.args == (message,)


DIAGNOSTIC_ATTRIBUTES = ("code", "config_path", "profile", "platform", "field", "command",
                         "line", "column")


def test_unparsable_toml_is_a_located_diagnostic():
    with pytest.raises(bk.BurrowkitConfigurationError) as info:
        bk.Burrowkit.permission_request("default_profile = \n")
    error = info.value
    assert error.code == "invalid_toml"
    assert (error.config_path, error.profile, error.field, error.command) == (None,) * 4
    assert (error.line, error.column) == (1, 19)
    lines = str(error).split("\n")
    assert lines[0].startswith("[invalid_toml] invalid TOML: ")
    assert lines[-1] == "  --> <inline TOML>:1:19"
    assert list(vars(error)) == list(DIAGNOSTIC_ATTRIBUTES)


def test_unknown_profile_diagnostic():
    with pytest.raises(bk.BurrowkitConfigurationError) as info:
        tool_request(profile_name="nope")
    error = info.value
    assert error.code == "unknown_profile"
    assert str(error).startswith("[unknown_profile] ")
    assert all(hasattr(error, name) for name in DIAGNOSTIC_ATTRIBUTES)
    assert isinstance(error.line, (int, type(None))) and type(error.line) is type(error.column)


def test_missing_default_profile_has_no_location():
    with pytest.raises(bk.BurrowkitConfigurationError) as info:
        bk.Burrowkit.permission_request("[profiles.p]\n")
    error = info.value
    assert error.code == "missing_default_profile"
    assert (error.line, error.column, error.config_path) == (None, None, None)
    assert str(error).split("\n")[1] == "  --> <inline TOML>"
    # Empty text is checked no earlier than loading: it has no default profile either.
    with pytest.raises(bk.BurrowkitConfigurationError) as info:
        bk.Burrowkit.permission_request("")
    assert info.value.code == "missing_default_profile"


def test_profile_failure_diagnostic_names_profile_and_platform():
    toml = TOOL_PROFILE.replace('path = "/data"', 'path = "data"')
    with pytest.raises(bk.BurrowkitConfigurationError) as info:
        tool_request(toml)
    error = info.value
    assert {name: getattr(error, name) for name in DIAGNOSTIC_ATTRIBUTES} == {
        "code": "invalid_policy", "config_path": None, "profile": "tool", "platform": "linux",
        "field": None, "command": None, "line": 6, "column": 1}
    assert str(error) == ('[invalid_policy] profile "tool" has an invalid policy: path must be '
                          'absolute: data\n  --> <inline TOML>:6:1\n  profile: tool\n'
                          '  platform: linux')


def test_path_context_refusal_is_a_plain_configuration_error(monkeypatch):
    monkeypatch.setenv("TMPDIR", "relative/tmp")
    with pytest.raises(bk.BurrowkitConfigurationError) as info:
        tool_request()
    assert "relative/tmp" in str(info.value)
    assert not hasattr(info.value, "code")


@pytest.mark.parametrize("args,kwargs,error,fragment", [
    ((b"x",), {}, TypeError, "argument 'toml' must be str, not bytes"),
    (("x", 1), {}, TypeError, "argument 'profile_name' must be str or None, not int"),
    (("x",), {"context": "/w"}, TypeError, "argument 'context' must be RuntimeContext, not str"),
    (("x",), {"tool_id": None}, TypeError, "argument 'tool_id' must be str, not NoneType"),
    (("x",), {"tool_version": 1}, TypeError, "argument 'tool_version' must be str, not int"),
    (("x",), {"manifest_digest": b"a"}, TypeError, "argument 'manifest_digest'"),
    (("x",), {"config_digest": 3}, TypeError, "argument 'config_digest'"),
    (("\ud800",), {}, ValueError, "argument 'toml' must not contain surrogate characters"),
    ((), {}, TypeError, "missing required argument 'toml'"),
])
def test_bad_arguments(args, kwargs, error, fragment):
    with pytest.raises(error) as info:
        bk.Burrowkit.permission_request(*args, **kwargs)
    assert str(info.value).startswith("permission_request()")
    assert fragment in str(info.value)


REQUEST_METHODS = ["json", "tool_id", "tool_version", "platform", "digest", "grant_id",
                   "filesystem", "network", "local_ipc"]


def test_closed_request():
    request = tool_request()
    request.close()
    request.close()
    for name in REQUEST_METHODS:
        with pytest.raises(bk.BurrowkitPermissionError) as info:
            getattr(request, name)()
        assert info.value.args == ("Burrowkit permission request is closed",), name
    assert request.__enter__() is request


def test_request_as_context_manager():
    with tool_request() as request:
        digest = request.digest()
    assert len(digest) == 64
    with pytest.raises(bk.BurrowkitPermissionError):
        request.digest()
    other = tool_request()
    with pytest.raises(ZeroDivisionError):
        with other:
            1 / 0
    with pytest.raises(bk.BurrowkitPermissionError, match="request is closed"):
        other.json()


def test_class_surface():
    assert (str(inspect.signature(bk.Burrowkit.permission_request))
            == "(toml, profile_name=None, context=None, tool_id='burrowkit-python', "
               "tool_version=Ellipsis, manifest_digest=None, config_digest=None)")
    assert (bk.Burrowkit.permission_request.__doc__
            == "Returns the shared typed preflight request for a TOML profile.")
    docs = {
        "json": "Returns the stable JSON representation used by host adapters.",
        "tool_id": "Returns the requesting tool identifier.",
        "tool_version": "Returns the tool version.",
        "platform": "Returns the selected platform.",
        "digest": "Returns the request digest.",
        "grant_id": "Returns the stable ID used by the persistent grant store.",
        "filesystem": "Returns filesystem capabilities as `(operation, path)` pairs. Operation\n"
                      "labels are `read`, `write`, `deny`, and `map-executable`.",
        "network": "Returns requested network endpoints.",
        "local_ipc": "Returns typed local-IPC endpoint declarations.",
        "close": "Releases the request and makes later operations fail closed.",
        "__enter__": None,
        "__exit__": None,
    }
    for name, doc in docs.items():
        assert getattr(bk.PermissionRequest, name).__doc__ == doc, name
        expected = "(self, /, _ty, _value, _traceback)" if name == "__exit__" else "(self, /)"
        assert str(inspect.signature(getattr(bk.PermissionRequest, name))) == expected
    assert (bk.LocalIpcEndpoint.kind.__doc__
            == "Stable endpoint kind: `unix_socket` or `windows_named_pipe`.")
    assert (bk.LocalIpcEndpoint.value.__doc__
            == "Validated native endpoint value without the transport prefix.")
    escalation_docs = {
        "json": "Returns the exact expanded request sent to the trusted host.",
        "reason": "Returns the human-readable reason for the requested expansion.",
        "filesystem": "Returns additional filesystem capabilities as `(operation, path)`.",
        "network": "Returns additional network and local-IPC endpoints.",
        "close": "Releases the request and makes later operations fail closed.",
    }
    for name, doc in escalation_docs.items():
        assert getattr(bk.PermissionEscalationRequest, name).__doc__ == doc, name
    for cls in (bk.PermissionRequest, bk.PermissionEscalationRequest, bk.LocalIpcEndpoint):
        with pytest.raises(TypeError):
            cls()
