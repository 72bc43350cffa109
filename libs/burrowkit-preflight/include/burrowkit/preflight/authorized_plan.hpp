// The result of authorizing a plan: the grant that was checked and the plan as the grant
// allows it to run.
#pragma once

#include <expected>
#include <string>

#include "burrowkit/compose/effective_sandbox.hpp"
#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/policy/selector.hpp"
#include "burrowkit/preflight/plan.hpp"

namespace burrowkit::preflight {

class AuthorizedPlan {
 public:
  const permissions::PermissionGrant& grant() const { return grant_; }
  // The plan as authorized. After a grant of everything requested it is a copy of the
  // plan that was authorized. After a partial grant it describes the narrowed sandbox:
  // its request lists what that sandbox holds, within what was approved (deny rules
  // aside, which survive every narrowing), and its narrowing inputs are the narrowed
  // policy.
  const PreflightPlan& plan() const { return plan_; }
  // The sandbox to launch: the authorized plan's own (same identity) for a full grant, a
  // newly composed one for a partial grant.
  const compose::EffectiveSandbox& sandbox() const { return plan_.sandbox(); }
  // The path context to launch with when the plan has narrowing inputs; null otherwise,
  // and the caller launches with its own.
  const policy::PathResolutionContext* context() const {
    return plan_.narrowing() ? &plan_.narrowing()->context : nullptr;
  }

  // An escalation on top of what this grant approved: its base request is the
  // authorized plan's, so an escalation grant approves nothing that this grant left out
  // unless the escalation itself asks for it again.
  std::expected<PermissionEscalationPlan, PreflightError> request_escalation(
      permissions::PermissionSet additional, std::string reason) const;

 private:
  friend class PreflightPlan;
  AuthorizedPlan(permissions::PermissionGrant grant, PreflightPlan plan)
      : grant_(std::move(grant)), plan_(std::move(plan)) {}

  permissions::PermissionGrant grant_;
  PreflightPlan plan_;
};

}  // namespace burrowkit::preflight
