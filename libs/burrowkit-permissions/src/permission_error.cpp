/*
 * Renders each kind of permission error as a message. For some kinds, text_ holds the offending
 * value or a field name.
 */
#include "burrowkit/permissions/permission_error.hpp"

#include "burrowkit/base/quote.hpp"

namespace burrowkit::permissions {

std::string PermissionError::message() const {
  switch (kind_) {
    case Kind::Capability:
      return "invalid capability: " + text_;
    case Kind::IdentityField:
    case Kind::DigestField:
      // Here text_ is the field name given on creation, so "tool id" gives "invalid tool id".
      return "invalid " + text_;
    case Kind::GrantId:
      return "invalid grant id";
    case Kind::Scope:
      return "invalid permission scope: " + base::quoted(text_);
    case Kind::GrantExceedsRequest:
      return "permission grant exceeds the request";
    case Kind::ZeroExpiry:
      return "grant expiration must be a non-zero Unix timestamp";
    case Kind::ZeroApprovalTimeout:
      return "approval timeout must be greater than zero";
    case Kind::EscalationReason:
      return "permission escalation reason must be non-empty and NUL-free";
    case Kind::NoNewCapability:
      return "permission escalation does not add a new capability";
  }
  // This is reached only by a kind_ value outside the listed cases, and the message is then empty.
  return {};
}

}  // namespace burrowkit::permissions
