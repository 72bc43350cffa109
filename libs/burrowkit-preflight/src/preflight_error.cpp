/*
 * Builds PreflightError values through named constructors, one per kind that carries detail, and
 * turns each kind into a one-line message. The permission kind keeps its PermissionError in a
 * shared const object, so copies of the error share one source. The narrowing and escalation kinds
 * keep only a text that message appends.
 */
#include "burrowkit/preflight/preflight_error.hpp"

namespace burrowkit::preflight {

PreflightError PreflightError::permission(permissions::PermissionError source) {
  PreflightError error(Kind::Permission);
  // The same object is stored twice: permission_ for message to read and source_ as the error's
  // cause.
  error.permission_ = std::make_shared<const permissions::PermissionError>(std::move(source));
  error.source_ = error.permission_;
  return error;
}

PreflightError PreflightError::narrowing_failed(std::string text) {
  PreflightError error(Kind::NarrowingFailed);
  error.text_ = std::move(text);
  return error;
}

PreflightError PreflightError::unsupported_escalation(std::string_view capability) {
  PreflightError error(Kind::UnsupportedEscalation);
  error.text_ = std::string(capability);
  return error;
}

PreflightError PreflightError::escalation_not_kept(std::string capability) {
  PreflightError error(Kind::EscalationNotKept);
  error.text_ = std::move(capability);
  return error;
}

// Each enumerator returns inside the switch; the empty string after it is reached only by a value
// outside the enumeration.
std::string PreflightError::message() const {
  switch (kind_) {
    case Kind::Permission:
      // permission_ is set only by permission(), so this case relies on that constructor having
      // made the error.
      return "invalid permission request: " + permission_->message();
    case Kind::GrantMismatch:
      return "permission grant does not match the preflight request";
    case Kind::GrantExpired:
      return "permission grant has expired";
    case Kind::PartialGrant:
      return "partial permission grants are not supported for this launch";
    case Kind::NarrowingFailed:
      return "approved permission subset cannot be lowered safely: " + text_;
    case Kind::EscalationRequiresPolicyPlan:
      return "dynamic permission escalation requires a policy-backed preflight plan";
    case Kind::UnsupportedEscalation:
      return "unsupported dynamic escalation capability: " + text_;
    case Kind::EscalationNotKept:
      return "escalated sandbox would not hold the approved capability " + text_;
  }
  return {};
}

}  // namespace burrowkit::preflight
