"""Calls as a host might get them wrong, for a type checker (test_stub.py runs it; nothing
runs this file). A line ending in "# error: [code]" must be reported with that code, and
only it: its right form beside it, and the imports of both spellings, must pass."""

import burrowkit
from burrowkit import Burrowkit, PermissionApprover, PermissionStore, RuntimeContext
from burrowkit._burrowkit import GrantId, PermissionRequest, ProcessResult

version: str = burrowkit.__version__
toml = 'default_profile = "p"\n[profiles.p]\n'
context = RuntimeContext("/w")
request: PermissionRequest = Burrowkit.permission_request(toml, "p", context)

PermissionApprover().approve(request, scope="forever")  # error: [arg-type]
grant = PermissionApprover().approve(request, scope="persistent")

Burrowkit.from_toml(toml, "p", "/w", grant)  # error: [arg-type]
runtime = Burrowkit.from_toml(toml, "p", context, grant)

store = PermissionStore.open("/var/lib/host/grants")
store.revoke(request)  # error: [arg-type]
store.revoke(request.grant_id())
store.revoke(GrantId.from_hex("00" * 16))

result: ProcessResult = runtime.launch(["/bin/true"]).wait()
code: str = result.exit_code  # error: [assignment]
code_or_none: int | None = result.exit_code
