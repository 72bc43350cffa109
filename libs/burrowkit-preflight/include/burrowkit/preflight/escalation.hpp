// Escalations: a plan for a new, wider sandbox paired with the escalation request that a
// trusted host approves for it. A running sandbox is never widened.
#pragma once

#include <expected>
#include <utility>

#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/permissions/permission_set.hpp"
#include "burrowkit/permissions/request.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"
#include "burrowkit/policy/selector.hpp"
#include "burrowkit/preflight/authorized_plan.hpp"
#include "burrowkit/preflight/plan.hpp"

namespace burrowkit::preflight {

class PermissionEscalationPlan {
 public:
  // Base request (the request of the plan escalated from), combined request, the
  // additional capabilities the base lacked, and the reason.
  const permissions::PermissionEscalationRequest& escalation() const { return escalation_; }
  // The expanded plan: its request equals the combined request, its sandbox is the
  // widened one, and it can be narrowed or escalated again.
  const PreflightPlan& plan() const { return plan_; }

  // Authorizes the expanded plan; the grant must carry the combined request's digest.
  // Then every new capability the grant approves must be held by the sandbox composed for
  // it: a ceiling or a deny rule that takes one away again is refused as
  // EscalationNotKept, never launched as if it had been granted.
  std::expected<AuthorizedPlan, PreflightError> authorize(permissions::PermissionGrant grant) const;

 private:
  friend class PreflightPlan;
  PermissionEscalationPlan(permissions::PermissionEscalationRequest escalation, PreflightPlan plan)
      : escalation_(std::move(escalation)), plan_(std::move(plan)) {}

  permissions::PermissionEscalationRequest escalation_;
  PreflightPlan plan_;
};

// Copies of `policy` and `context` widened by `additional`: read and write capabilities
// become rules on absolute paths, map-executable ones executable roots (only together
// with a read of the same path), allowed domains and local IPC endpoints rules.
// Child-process capabilities are not looked at. Pass the policy and context of the plan
// escalated from, which after an authorization is the authorized plan's.
std::expected<std::pair<policy::SandboxPolicy, policy::PathResolutionContext>, PreflightError>
expanded_policy(const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context,
                const permissions::PermissionSet& additional);

}  // namespace burrowkit::preflight
