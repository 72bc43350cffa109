// The class table in registration order. Classes whose behaviour has not arrived yet
// are bare: they have their names and docstrings and cannot be instantiated.
#include "classes.hpp"

#include "docstring.hpp"
#include "native_target.hpp"
#include "static_type.hpp"

namespace burrowkit::python {
namespace {

PyMethodDef burrowkit_methods[] = {
    {"native_target", native_target_function, METH_NOARGS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("native_target()",
                             "Returns the native resource target selected by this interpreter.")},
    {nullptr, nullptr, 0, nullptr},
};

StaticType burrowkit_class({
    .name = "burrowkit._burrowkit.Burrowkit",
    .doc = "A reusable resolved Burrowkit runtime.",
    .methods = burrowkit_methods,
});

// The three classes below get constructors with their behaviour; until then calling them
// is refused, so no host holds an object that cannot do what its name promises. Their
// docstrings already carry the constructor signatures.
StaticType permission_approver_class({
    .name = "burrowkit._burrowkit.PermissionApprover",
    .doc = BURROWKIT_SIGNATURE_DOC("PermissionApprover()",
                                   "Trusted host capability that can issue an opaque grant."),
});
StaticType permission_store_class({
    .name = "burrowkit._burrowkit.PermissionStore",
    .doc = BURROWKIT_SIGNATURE_DOC("PermissionStore(path)",
                                   "Host-owned persistent permission grant store."),
});

StaticType sandbox_process_class({
    .name = "burrowkit._burrowkit.SandboxProcess",
    .doc = "A launched sandbox process and its detached standard streams.",
});
StaticType process_result_class({
    .name = "burrowkit._burrowkit.ProcessResult",
    .doc = "The result of a completed sandbox process.",
});
StaticType permission_request_class({
    .name = "burrowkit._burrowkit.PermissionRequest",
    .doc = "A structured, non-authoritative permission request for one launch plan.",
});
StaticType local_ipc_endpoint_class({
    .name = "burrowkit._burrowkit.LocalIpcEndpoint",
    .doc = "One typed local-IPC endpoint requested by a preflight plan.",
});
StaticType grant_page_cursor_class({
    .name = "burrowkit._burrowkit.GrantPageCursor",
    .doc = "Opaque cursor for one permission-store snapshot.",
});
StaticType grant_summary_class({
    .name = "burrowkit._burrowkit.GrantSummary",
    .doc = "Safe metadata for one persistent permission grant.",
});
StaticType grant_page_class({
    .name = "burrowkit._burrowkit.GrantPage",
    .doc = "One bounded page of persistent-grant metadata.",
});
StaticType revoke_result_class({
    .name = "burrowkit._burrowkit.RevokeResult",
    .doc = "Result of removing one persistent grant.",
});
StaticType permission_grant_class({
    .name = "burrowkit._burrowkit.PermissionGrant",
    .doc = "An opaque trusted-host approval for a permission request.",
});
StaticType permission_escalation_request_class({
    .name = "burrowkit._burrowkit.PermissionEscalationRequest",
    .doc = "A validated permission expansion that must be approved before relaunch.",
});

struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

// Registration order, which is also the order of the classes in `__all__`.
constexpr ClassEntry kClasses[] = {
    {"Burrowkit", burrowkit_type},
    {"RuntimeContext", runtime_context_type},
    {"SandboxProcess", sandbox_process_type},
    {"ProcessResult", process_result_type},
    {"WindowsSetup", windows_setup_type},
    {"PermissionRequest", permission_request_type},
    {"LocalIpcEndpoint", local_ipc_endpoint_type},
    {"GrantId", grant_id_type},
    {"GrantPageCursor", grant_page_cursor_type},
    {"GrantSummary", grant_summary_type},
    {"GrantPage", grant_page_type},
    {"RevokeResult", revoke_result_type},
    {"PermissionGrant", permission_grant_type},
    {"PermissionEscalationRequest", permission_escalation_request_type},
    {"PermissionApprover", permission_approver_type},
    {"PermissionStore", permission_store_type},
};

}  // namespace

PyTypeObject* burrowkit_type() { return burrowkit_class.get(); }
PyTypeObject* sandbox_process_type() { return sandbox_process_class.get(); }
PyTypeObject* process_result_type() { return process_result_class.get(); }
PyTypeObject* permission_request_type() { return permission_request_class.get(); }
PyTypeObject* local_ipc_endpoint_type() { return local_ipc_endpoint_class.get(); }
PyTypeObject* grant_page_cursor_type() { return grant_page_cursor_class.get(); }
PyTypeObject* grant_summary_type() { return grant_summary_class.get(); }
PyTypeObject* grant_page_type() { return grant_page_class.get(); }
PyTypeObject* revoke_result_type() { return revoke_result_class.get(); }
PyTypeObject* permission_grant_type() { return permission_grant_class.get(); }
PyTypeObject* permission_escalation_request_type() {
  return permission_escalation_request_class.get();
}
PyTypeObject* permission_approver_type() { return permission_approver_class.get(); }
PyTypeObject* permission_store_type() { return permission_store_class.get(); }

PyResult<void> register_classes(ModuleExports& exports) {
  for (const ClassEntry& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (type == nullptr) return py_error();
    if (!exports.add(entry.name, reinterpret_cast<PyObject*>(type))) return py_error();
  }
  return {};
}

}  // namespace burrowkit::python
