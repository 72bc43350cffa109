// The module's 16 classes. Each accessor returns the class's type object, readied on
// first use in the process (borrowed; null with the Python error set on failure).
#pragma once

#include "module_exports.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

PyTypeObject* burrowkit_type();
PyTypeObject* runtime_context_type();
PyTypeObject* sandbox_process_type();
PyTypeObject* process_result_type();
PyTypeObject* windows_setup_type();
PyTypeObject* permission_request_type();
PyTypeObject* local_ipc_endpoint_type();
PyTypeObject* grant_id_type();
PyTypeObject* grant_page_cursor_type();
PyTypeObject* grant_summary_type();
PyTypeObject* grant_page_type();
PyTypeObject* revoke_result_type();
PyTypeObject* permission_grant_type();
PyTypeObject* permission_escalation_request_type();
PyTypeObject* permission_approver_type();
PyTypeObject* permission_store_type();

// Binds the 16 classes in registration order and lists them in `__all__`.
PyResult<void> register_classes(ModuleExports& exports);

}  // namespace burrowkit::python
