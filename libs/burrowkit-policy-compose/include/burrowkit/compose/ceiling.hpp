// The two inputs of composition: the ceiling that bounds a sandbox (a policy, the
// broadest environment, optional workspace roots and owner proof) and the request that
// asks for a sandbox under it. Workspace roots are checked and de-duplicated when set.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "burrowkit/command/environment.hpp"
#include "burrowkit/compose/composition_error.hpp"
#include "burrowkit/compose/identity.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"

namespace burrowkit::compose {

// InvalidWorkspaceRoot, checked in this order: empty, NUL byte, a ".." component, not
// absolute.
std::expected<void, CompositionError> validate_root(std::string_view path);

// Every path validated (the first failure ends the work), then de-duplicated by
// `NativePathKey`, keeping the first spelling of each root in first-seen order. The
// paths are kept as given, not cleaned.
std::expected<std::vector<std::string>, CompositionError> normalize_roots(
    std::span<const std::string> paths);

class PolicyCeiling {
 public:
  // No workspace roots (unbounded) and no owner proof.
  static PolicyCeiling create(policy::SandboxPolicy policy, command::EnvironmentSpec environment) {
    return PolicyCeiling(std::move(policy), std::move(environment));
  }

  // Replaces any earlier list; an empty list bounds requested roots to none.
  std::expected<PolicyCeiling, CompositionError> with_workspace_roots(
      std::vector<std::string> roots) &&;
  PolicyCeiling with_external_owner(ExternalOwner owner) && {
    external_owner_ = std::move(owner);
    return std::move(*this);
  }

  const policy::SandboxPolicy& policy() const { return policy_; }
  const command::EnvironmentSpec& environment() const { return environment_; }
  const std::optional<std::vector<std::string>>& workspace_roots() const {
    return workspace_roots_;
  }
  const std::optional<ExternalOwner>& external_owner() const { return external_owner_; }

 private:
  PolicyCeiling(policy::SandboxPolicy policy, command::EnvironmentSpec environment)
      : policy_(std::move(policy)), environment_(std::move(environment)) {}

  policy::SandboxPolicy policy_;
  command::EnvironmentSpec environment_;
  std::optional<std::vector<std::string>> workspace_roots_;
  std::optional<ExternalOwner> external_owner_;
};

// Borrows the requested policy, its environment specification and the ceiling, which
// must outlive it; owns its workspace roots and owner proof.
class CompositionRequest {
 public:
  // No workspace roots (the runtime context's are used later) and no owner proof.
  static CompositionRequest create(const policy::SandboxPolicy& policy,
                                   const command::EnvironmentSpec& environment,
                                   const PolicyCeiling& ceiling) {
    return CompositionRequest(policy, environment, ceiling);
  }
  // A request over a temporary would dangle at once.
  template <class P, class E, class C>
  requires(std::is_rvalue_reference_v<P&&> || std::is_rvalue_reference_v<E&&> ||
           std::is_rvalue_reference_v<C&&>) static CompositionRequest
      create(P&&, E&&, C&&) = delete;

  // Replaces any earlier list; an empty list is kept as present.
  std::expected<CompositionRequest, CompositionError> with_workspace_roots(
      std::vector<std::string> roots) &&;
  CompositionRequest with_external_owner(ExternalOwner owner) && {
    external_owner_ = std::move(owner);
    return std::move(*this);
  }

  const policy::SandboxPolicy& policy() const { return *policy_; }
  const command::EnvironmentSpec& environment() const { return *environment_; }
  const PolicyCeiling& ceiling() const { return *ceiling_; }
  const std::optional<std::vector<std::string>>& workspace_roots() const {
    return workspace_roots_;
  }
  const std::optional<ExternalOwner>& external_owner() const { return external_owner_; }

 private:
  CompositionRequest(const policy::SandboxPolicy& policy,
                     const command::EnvironmentSpec& environment, const PolicyCeiling& ceiling)
      : policy_(&policy), environment_(&environment), ceiling_(&ceiling) {}

  const policy::SandboxPolicy* policy_;
  const command::EnvironmentSpec* environment_;
  const PolicyCeiling* ceiling_;
  std::optional<std::vector<std::string>> workspace_roots_;
  std::optional<ExternalOwner> external_owner_;
};

}  // namespace burrowkit::compose
