// The native values behind the permission classes, and how the classes hand them to
// each other: a request's `grant_id` makes a GrantId, the store takes requests and grants
// and returns grants, the approver turns requests into grants.
#pragma once

#include <string>

#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/permissions/grant_id.hpp"
#include "burrowkit/permissions/request.hpp"
#include "native_object.hpp"
#include "py_ref.hpp"

namespace burrowkit::python {

using GrantIdObject = ValueObject<permissions::GrantId>;
using RequestObject = ClosableObject<permissions::PermissionRequest>;
using GrantObject = ClosableObject<permissions::PermissionGrant>;

PyRef new_grant_id(const permissions::GrantId& id);
PyRef new_permission_request(permissions::PermissionRequest request);
PyRef new_permission_grant(permissions::PermissionGrant grant);

// `Burrowkit.permission_request` (static; METH_FASTCALL | METH_KEYWORDS).
PyObject* burrowkit_permission_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames);

}  // namespace burrowkit::python
