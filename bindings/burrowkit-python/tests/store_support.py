"""Store files written by the tests themselves, from the documented format, so the store
classes are checked against an independent writer."""

import json
import os


def record(grant_id, tool_id="tool", tool_version="1.0", platform="linux",
           architecture="x86_64", expires_at=None, issued_at=1700000000):
    return {
        "request_digest": grant_id,
        "tool_id": tool_id,
        "tool_version": tool_version,
        "manifest_digest": "a" * 64,
        "config_digest": "b" * 64,
        "platform": platform,
        "architecture": architecture,
        "approved": {"filesystem": [{"operation": "read", "path": "/data"}],
                     "network": [], "child_processes": []},
        "scope": "persistent",
        "expires_at": expires_at,
        "issued_at": issued_at,
    }


def write_store(path, records=(), schema_version=2, mode=0o600, text=None):
    """Writes a store document (or raw `text`) owner-only unless `mode` says otherwise."""
    if text is None:
        text = json.dumps({"schema_version": schema_version,
                           "grants": {r["request_digest"]: r for r in records}}, indent=2)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as file:
        file.write(text)
    os.chmod(path, mode)


def read_store(path):
    with open(path) as file:
        return json.load(file)


def grant_ids(count, start=1):
    """Ids in ascending order: 01..., 02..., as 64 hexadecimal digits."""
    return [f"{n:02x}" * 32 for n in range(start, start + count)]
