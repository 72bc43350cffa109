// The class table in registration order. Every class is defined beside its behaviour.
#include "classes.hpp"

#include "docstring.hpp"
#include "methods.hpp"
#include "native_target.hpp"
#include "permission_objects.hpp"
#include "static_type.hpp"

namespace burrowkit::python {
namespace {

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

PyResult<void> register_classes(ModuleExports& exports) {
  for (const ClassEntry& entry : kClasses) {
    PyTypeObject* type = entry.type();
    if (type == nullptr) return py_error();
    if (!exports.add(entry.name, reinterpret_cast<PyObject*>(type))) return py_error();
  }
  return {};
}

}  // namespace burrowkit::python
