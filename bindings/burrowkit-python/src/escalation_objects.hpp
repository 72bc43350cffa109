// Escalation requests as the module holds them, and the conversion of a host's
// (operation, path) pairs and endpoint texts into a capability set, shared by the
// escalation request of a runtime and by the approval of an explicit subset.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "burrowkit/permissions/permission_set.hpp"
#include "burrowkit/permissions/request.hpp"
#include "burrowkit/preflight/escalation.hpp"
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

using FilesystemPairs = std::vector<std::pair<std::string, std::string>>;

// A sequence of 2-tuples of str (a str itself is not taken for a sequence).
PyResult<FilesystemPairs> to_filesystem_pairs(PyObject* value, ArgumentName where);
// A sequence of str.
PyResult<std::vector<std::string>> to_endpoints(PyObject* value, ArgumentName where);

// Operations "read", "write" and "map-executable" with checked paths, then checked
// endpoints; no child processes. The first failure is its message text.
std::expected<permissions::PermissionSet, std::string> permission_set_from_parts(
    FilesystemPairs filesystem, std::vector<std::string> network);

}  // namespace burrowkit::python
