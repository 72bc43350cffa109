// The one error of launch plans: building their requests, authorizing them against
// grants and expanding them for escalations. The Python module raises its message as is.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <string_view>

#include "burrowkit/base/error.hpp"
#include "burrowkit/permissions/permission_error.hpp"

namespace burrowkit::preflight {

class PreflightError final : public base::Error {
 public:
  enum class Kind {
    Permission,  // a capability, request or escalation request was refused
    GrantMismatch,
    GrantExpired,
    PartialGrant,
    NarrowingFailed,  // text: what could not be lowered, usually a policy model message
    EscalationRequiresPolicyPlan,
    UnsupportedEscalation,  // text: the capability kind that cannot be escalated
    EscalationNotKept,      // text: the approved capability the escalated sandbox lacks
  };

  static PreflightError permission(permissions::PermissionError source);
  static PreflightError grant_mismatch() { return PreflightError(Kind::GrantMismatch); }
  static PreflightError grant_expired() { return PreflightError(Kind::GrantExpired); }
  static PreflightError partial_grant() { return PreflightError(Kind::PartialGrant); }
  static PreflightError narrowing_failed(std::string text);
  // The text is the cause's message; the cause is kept as the source.
  template <std::derived_from<base::Error> E>
  static PreflightError narrowing_failed(E cause) {
    PreflightError error = narrowing_failed(cause.message());
    error.source_ = std::make_shared<const E>(std::move(cause));
    return error;
  }
  static PreflightError escalation_requires_policy_plan() {
    return PreflightError(Kind::EscalationRequiresPolicyPlan);
  }
  static PreflightError unsupported_escalation(std::string_view capability);
  static PreflightError escalation_not_kept(std::string capability);

  Kind kind() const { return kind_; }
  // NarrowingFailed, UnsupportedEscalation and EscalationNotKept; empty otherwise.
  const std::string& text() const { return text_; }
  // Permission only; null otherwise.
  const permissions::PermissionError* permission_error() const { return permission_.get(); }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  explicit PreflightError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::shared_ptr<const permissions::PermissionError> permission_;
  std::shared_ptr<const base::Error> source_;
};

}  // namespace burrowkit::preflight
