// `PermissionApprover` and `PermissionGrant`: the trusted host's approval of a request,
// or of all or part of an escalation, held as an opaque grant object. The module applies
// no policy of its own here; deciding whether to approve is the host's part.
#include <optional>
#include <utility>

#include "arguments.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/permissions/grant.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "docstring.hpp"
#include "escalation_objects.hpp"
#include "methods.hpp"
#include "permission_objects.hpp"
#include "static_type.hpp"
#include "values.hpp"

namespace burrowkit::python {
namespace {

using permissions::PermissionGrant;

// ---- PermissionApprover ----

PyObject* new_approver(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The constructor takes no arguments: any positional or keyword one makes parse_call raise a
  // TypeError, and tp_alloc then returns a bare instance, since the approver carries no native
  // state of its own.
  static constexpr Parameters<0> parameters{"PermissionApprover", {}, 0};
  if (!parameters.parse_call(args, kwargs)) return nullptr;
  return type->tp_alloc(type, 0);
}

PyObject* approve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Only the first name is required, so a call with just the request takes the default scope and
  // no expiry.
  static constexpr Parameters<3> parameters{"approve", {"request", "scope", "expires_at"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto request_object = to_instance((*given)[0], permission_request_type(), parameters[0]);
  if (!request_object) return nullptr;
  auto request_borrow = borrow<permissions::PermissionRequest>(*request_object);
  if (!request_borrow) return nullptr;
  // The default applies only when the slot is null, meaning not given at all; an explicit None
  // goes on to to_str and fails as "must be str, not NoneType", unlike the is_absent checks used
  // for the other optional arguments.
  std::string scope_text = "session";
  if ((*given)[1] != nullptr) {
    auto text = to_str((*given)[1], parameters[1]);
    if (!text) return nullptr;
    scope_text = std::move(*text);
  }
  // The outer result carries a conversion error; the inner optional is empty when expires_at was
  // absent, meaning no expiry.
  auto expires_at = to_optional_u64((*given)[2], parameters[2]);
  if (!expires_at) return nullptr;

  // The scope is checked before the request's closed state.
  auto scope = permissions::parse_permission_scope(scope_text);
  // All arguments are converted first, so type errors come before a bad scope value, which is
  // raised through the permission error family.
  if (!scope) return permission_error(scope.error()).raise();
  auto request = hold<permissions::PermissionRequest>(*request_object, ClosedKind::Request);
  if (!request) return nullptr;
  // The grant is issued for the request's own full capability set, so approve cannot narrow it;
  // approve_escalation is the place for subsets.
  auto grant = permissions::GrantAuthority().approve_with(**request, (*request)->capabilities(),
                                                          *scope, *expires_at);
  if (!grant) return permission_error(grant.error()).raise();
  // release hands the new reference to the interpreter as the call's return value.
  return new_permission_grant(std::move(*grant)).release();
}

PyObject* approve_escalation(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static constexpr Parameters<5> parameters{
      "approve_escalation", {"request", "filesystem", "network", "scope", "expires_at"}, 1};
  auto given = parameters.parse(args, nargs, kwnames);
  if (!given) return nullptr;
  auto request_object =
      to_instance((*given)[0], permission_escalation_request_type(), parameters[0]);
  if (!request_object) return nullptr;
  auto request_borrow = borrow<EscalationValue>(*request_object);
  if (!request_borrow) return nullptr;
  std::optional<FilesystemPairs> filesystem;
  // is_absent decides whether a subset part was given, so an absent filesystem stays an empty
  // optional rather than an empty list of pairs.
  if (!is_absent((*given)[1])) {
    auto pairs = to_filesystem_pairs((*given)[1], parameters[1]);
    if (!pairs) return nullptr;
    filesystem = std::move(*pairs);
  }
  std::optional<std::vector<std::string>> network;
  if (!is_absent((*given)[2])) {
    auto endpoints = to_endpoints((*given)[2], parameters[2]);
    if (!endpoints) return nullptr;
    network = std::move(*endpoints);
  }
  std::string scope_text = "session";
  if ((*given)[3] != nullptr) {
    auto text = to_str((*given)[3], parameters[3]);
    if (!text) return nullptr;
    scope_text = std::move(*text);
  }
  auto expires_at = to_optional_u64((*given)[4], parameters[4]);
  if (!expires_at) return nullptr;

  // Here the closed state comes first, then the subset, then the scope.
  auto escalation = hold<EscalationValue>(*request_object, ClosedKind::EscalationRequest);
  if (!escalation) return nullptr;
  const permissions::PermissionEscalationRequest& core = escalation_request_of(**escalation);
  permissions::PermissionSet subset;
  // With both parts absent the subset is the whole additional set; if only
  // network=["example.org:443"] is given, the filesystem part becomes empty pairs, so the grant
  // carries no filesystem capabilities.
  if (!filesystem && !network) {
    subset = core.additional();
  } else {
    auto parts = runtime::permission_set_from_parts(
        filesystem ? std::move(*filesystem) : FilesystemPairs{},
        network ? std::move(*network) : std::vector<std::string>{});
    // A subset that cannot be built is raised as a runtime error of the escalation entry, not
    // through escalation_error.
    if (!parts) return raise_runtime_error(parts.error(), RuntimeEntry::Escalation);
    subset = std::move(*parts);
  }
  auto scope = permissions::parse_permission_scope(scope_text);
  // Escalation failures use escalation_error, where approve uses permission_error, so the two
  // methods raise different error families.
  if (!scope) return escalation_error(scope.error()).raise();
  auto grant = permissions::GrantAuthority().approve_escalation(core, std::move(subset), *scope,
                                                                *expires_at);
  if (!grant) return escalation_error(grant.error()).raise();
  return new_permission_grant(std::move(*grant)).release();
}

// Both entries are fastcall methods taking keywords; the null entry ends the table.
PyMethodDef approver_methods[] = {
    {"approve", fast(approve), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("approve($self, request, scope='session', expires_at=None)",
                             "Approves the complete request through the trusted host "
                             "capability.")},
    {"approve_escalation", fast(approve_escalation), METH_FASTCALL | METH_KEYWORDS,
     BURROWKIT_SIGNATURE_DOC("approve_escalation($self, request, filesystem=None, network=None, "
                             "scope='session', expires_at=None)",
                             "Approves all additional capabilities, or an explicit subset, for "
                             "a\nnew sandbox relaunch.")},
    {nullptr, nullptr, 0, nullptr},
};

// No basicsize or dealloc is given, unlike grant_class, because the approver stores nothing beyond
// the Python object header.
StaticType approver_class({
    .name = "burrowkit._burrowkit.PermissionApprover",
    .doc = BURROWKIT_SIGNATURE_DOC("PermissionApprover()",
                                   "Trusted host capability that can issue an opaque grant."),
    .methods = approver_methods,
    .constructor = new_approver,
});

// ---- PermissionGrant ----

template <class F>
PyObject* grant_accessor(PyObject* self, F read) {
  // Every accessor goes through hold with the grant kind, so once the grant is closed each read
  // fails instead of touching released state.
  auto grant = hold<PermissionGrant>(self, ClosedKind::Grant);
  if (!grant) return nullptr;
  // read returns an owned reference, released here to the caller; a failed conversion returns null
  // with its error already set.
  return read(**grant).release();
}

PyObject* grant_request_digest(PyObject* self, PyObject*) {
  return grant_accessor(self,
                        [](const PermissionGrant& g) { return text_object(g.request_digest); });
}
PyObject* grant_scope(PyObject* self, PyObject*) {
  return grant_accessor(
      self, [](const PermissionGrant& g) { return text_object(permissions::to_string(g.scope)); });
}
PyObject* grant_expires_at(PyObject* self, PyObject*) {
  return grant_accessor(self,
                        [](const PermissionGrant& g) { return optional_u64_object(g.expires_at); });
}

// The closable entries come from the macro; the null entry ends the table.
PyMethodDef grant_methods[] = {
    {"request_digest", grant_request_digest, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("request_digest($self)",
                             "Returns the digest of the request this grant authorizes.")},
    {"scope", grant_scope, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("scope($self)",
                             "Returns the grant lifetime as `launch`, `session`, or "
                             "`persistent`.")},
    {"expires_at", grant_expires_at, METH_NOARGS,
     BURROWKIT_SIGNATURE_DOC("expires_at($self)",
                             "Returns the optional Unix expiration timestamp.")},
    BURROWKIT_CLOSABLE_METHODS(PermissionGrant,
                               "Releases the grant and makes later operations fail closed."),
    {nullptr, nullptr, 0, nullptr},
};

// Each instance stores a GrantObject, destroyed by dealloc_native_object; no constructor is given,
// and this file makes grants only through new_permission_grant.
StaticType grant_class({
    .name = "burrowkit._burrowkit.PermissionGrant",
    .doc = "An opaque trusted-host approval for a permission request.",
    .basicsize = sizeof(GrantObject),
    .dealloc = dealloc_native_object<GrantObject>,
    .methods = grant_methods,
});

}  // namespace

PyTypeObject* permission_approver_type() { return approver_class.get(); }
PyTypeObject* permission_grant_type() { return grant_class.get(); }

// The grant is moved into a new native object of the grant type, which then owns it.
PyRef new_permission_grant(PermissionGrant grant) {
  return new_native_object<GrantObject>(permission_grant_type(), std::move(grant));
}

}  // namespace burrowkit::python
