// Escalation requests as the module holds them, and the host's (operation, path) pairs
// and endpoint texts as Python passes them, for the escalation request of a runtime and
// the approval of an explicit subset.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "burrowkit/permissions/request.hpp"
#include "burrowkit/preflight/escalation.hpp"
#include "burrowkit/runtime/runtime.hpp"
#include "py_ref.hpp"
#include "py_result.hpp"
#include "python.hpp"

namespace burrowkit::python {

// The native value of a `PermissionEscalationRequest`: the escalation request together
// with the expanded plan a grant for it launches.
using EscalationValue = preflight::PermissionEscalationPlan;

inline const permissions::PermissionEscalationRequest& escalation_request_of(
    const EscalationValue& value) {
  return value.escalation();
}

// A new `PermissionEscalationRequest` object.
PyRef new_escalation_request(EscalationValue escalation);

using runtime::FilesystemPairs;

// A sequence of 2-tuples of str (a str itself is not taken for a sequence).
PyResult<FilesystemPairs> to_filesystem_pairs(PyObject* value, ArgumentName where);
// A sequence of str.
PyResult<std::vector<std::string>> to_endpoints(PyObject* value, ArgumentName where);

}  // namespace burrowkit::python
