// The class table in registration order. Most classes are defined beside their
// behaviour; the ones still bare here have their names and docstrings and cannot be
// instantiated.
#include "classes.hpp"

#include "docstring.hpp"
#include "methods.hpp"
#include "native_target.hpp"
#include "permission_objects.hpp"
#include "static_type.hpp"

namespace burrowkit::python {
namespace {

PyMethodDef burrowkit_methods[] = {
    {"native_target", native_target_function, METH_NOARGS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("native_target()",
                             "Returns the native resource target selected by this interpreter.")},
    {"permission_request", fast(burrowkit_permission_request),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     BURROWKIT_SIGNATURE_DOC("permission_request(toml, profile_name=None, context=None, "
                             "tool_id='burrowkit-python', tool_version=..., "
                             "manifest_digest=None, config_digest=None)",
                             "Returns the shared typed preflight request for a TOML profile.")},
    {nullptr, nullptr, 0, nullptr},
};

StaticType burrowkit_class({
    .name = "burrowkit._burrowkit.Burrowkit",
    .doc = "A reusable resolved Burrowkit runtime.",
    .methods = burrowkit_methods,
});

StaticType sandbox_process_class({
    .name = "burrowkit._burrowkit.SandboxProcess",
    .doc = "A launched sandbox process and its detached standard streams.",
});
StaticType process_result_class({
    .name = "burrowkit._burrowkit.ProcessResult",
    .doc = "The result of a completed sandbox process.",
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

PyResult<void> register_classes(ModuleExports& exports) {
  for (const ClassEntry& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (type == nullptr) return py_error();
    if (!exports.add(entry.name, reinterpret_cast<PyObject*>(type))) return py_error();
  }
  return {};
}

}  // namespace burrowkit::python
