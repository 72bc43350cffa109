"""Profiles and helpers shared by the permission tests: a request's expected canonical
JSON and digest are computed here independently of the module."""

import hashlib
import json

from burrowkit import _burrowkit as bk

# A profile with something of every kind a request lists: an absolute read rule, the
# workspace root writable, one allowed and one denied domain, a Unix socket and a named
# pipe, and a program.
TOOL_PROFILE = r"""default_profile = "tool"

[profiles.tool]
workspace_roots = { "src" = true }

[profiles.tool.filesystem]
mode = "restricted"

[[profiles.tool.filesystem.rules]]
target = "absolute"
path = "/data"
access = "read"

[[profiles.tool.filesystem.rules]]
target = "workspace-root"
access = "write"

[profiles.tool.network]
mode = "enabled"
domain_mode = "restricted"
domains = [
  { pattern = "example.com", access = "allow" },
  { pattern = "blocked.example.com", access = "deny" },
]

[profiles.tool.local_ipc]
unix_sockets = ["/run/a.sock"]
named_pipes = ['\\.\pipe\build']

[profiles.tool.command]
program = "/usr/bin/env"
args = ["true"]

[profiles.tool.approval]
mode = "preflight"

[profiles.bare]
[profiles.bare.filesystem]
mode = "restricted"

[[profiles.bare.filesystem.rules]]
target = "absolute"
path = "/srv"
access = "read"
"""

CONTEXT_DIR = "/w"


def sha256_hex(data):
    return hashlib.sha256(data if isinstance(data, bytes) else data.encode()).hexdigest()


DEFAULT_MANIFEST = sha256_hex("burrowkit-python")


def canonical_json(tool_id="burrowkit-python", tool_version="0.7.0", manifest_digest=None,
                   config_digest=None, filesystem=(), network=(), child_processes=()):
    """The request's digest input, written by the test from the documented form."""
    document = {
        "tool_id": tool_id,
        "tool_version": tool_version,
        "manifest_digest": manifest_digest or DEFAULT_MANIFEST,
        "config_digest": config_digest,
        "platform": "linux",
        "architecture": "x86_64",
        "capabilities": {
            "filesystem": [{"operation": op, "path": path} for op, path in filesystem],
            "network": [{"endpoint": endpoint} for endpoint in network],
            "child_processes": [{"program": program} for program in child_processes],
        },
    }
    return json.dumps(document, separators=(",", ":"), ensure_ascii=False)


TOOL_FILESYSTEM = [("read", "/data"), ("write", CONTEXT_DIR + "/src/.")]
PIPE = "\\\\.\\pipe\\build"
TOOL_NETWORK = ["example.com", "pipe:" + PIPE, "unix:/run/a.sock"]


def tool_request(toml=TOOL_PROFILE, **kwargs):
    kwargs.setdefault("context", bk.RuntimeContext(CONTEXT_DIR))
    return bk.Burrowkit.permission_request(toml, **kwargs)
