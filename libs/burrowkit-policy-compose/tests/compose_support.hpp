// Small builders shared by the composition tests: policies in a line each, and
// results unwrapped with their error's message on failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "burrowkit/compose/compose.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"
#include "burrowkit/test_support/result.hpp"

namespace burrowkit::compose::testing {

using test_support::ok;

// ok unwraps the result, failing the test with the error's message if building the rule failed.
inline policy::FilesystemRule selector_rule(policy::PathSelector selector,
                                            policy::AccessMode access) {
  return ok(policy::FilesystemRule::from_target(std::move(selector), access));
}
inline policy::FilesystemRule absolute_rule(const char* path, policy::AccessMode access) {
  return selector_rule(ok(policy::PathSelector::absolute(path)), access);
}
// The flag passes straight to PathPattern::create and decides whether the glob counts as an
// absolute scope or a workspace scope.
inline policy::FilesystemRule deny_glob(const char* pattern, bool absolute) {
  return ok(policy::FilesystemRule::from_target(ok(policy::PathPattern::create(pattern, absolute)),
                                                policy::AccessMode::Deny));
}

inline policy::FilesystemPolicy restricted(std::vector<policy::FilesystemRule> rules = {}) {
  return policy::FilesystemPolicy::restricted(std::move(rules));
}

// The network defaults to disabled, so filesystem-only tests need no network setup.
inline policy::SandboxPolicy sandbox_policy(
    policy::FilesystemPolicy filesystem,
    policy::NetworkPolicy network = policy::NetworkPolicy::disabled()) {
  return policy::SandboxPolicy{std::move(filesystem), std::move(network)};
}

// A network policy open to every public host, with no Unix sockets.
inline policy::NetworkPolicy open_network() { return policy::NetworkPolicy::enabled(); }

// The inputs of one composition, kept alive together since a request borrows them.
struct Inputs {
  policy::SandboxPolicy requested;
  // By default the requested environment is core and the ceiling's is all, so the effective base
  // is Core.
  command::EnvironmentSpec requested_environment = command::EnvironmentSpec::inherit_core();
  policy::SandboxPolicy ceiling_policy;
  command::EnvironmentSpec ceiling_environment = command::EnvironmentSpec::inherit_all();
  // Unset roots leave the corresponding side without workspace roots, so no containment check
  // applies to it.
  std::optional<std::vector<std::string>> requested_roots = std::nullopt;
  std::optional<std::vector<std::string>> ceiling_roots = std::nullopt;
  std::optional<ExternalOwner> requested_owner = std::nullopt;
  std::optional<ExternalOwner> ceiling_owner = std::nullopt;

  // Builds the ceiling first, because the request is created from it. Roots and owners are applied
  // only when set. Root builders go through ok, so an invalid root fails the test here instead of
  // reaching compose. The policies are copied, so the same Inputs can be composed again.
  std::expected<EffectiveSandbox, CompositionError> compose() const {
    PolicyCeiling ceiling = PolicyCeiling::create(ceiling_policy, ceiling_environment);
    if (ceiling_roots) ceiling = ok(std::move(ceiling).with_workspace_roots(*ceiling_roots));
    // Passing one token to both owner fields gives both sides copies of one allocation, which
    // shared_owner accepts.
    if (ceiling_owner) ceiling = std::move(ceiling).with_external_owner(*ceiling_owner);
    CompositionRequest request =
        CompositionRequest::create(requested, requested_environment, ceiling);
    if (requested_roots) request = ok(std::move(request).with_workspace_roots(*requested_roots));
    if (requested_owner) request = std::move(request).with_external_owner(*requested_owner);
    return compose::compose(std::move(request));
  }
};

// Fails the test with the composition error's message if composition fails.
inline EffectiveSandbox compose_ok(const Inputs& inputs) { return ok(inputs.compose()); }

// A sandbox of two filesystem policies with default everything else.
inline EffectiveSandbox compose_filesystem(policy::FilesystemPolicy requested,
                                           policy::FilesystemPolicy ceiling) {
  // Default environments, no workspace roots, no owners and a disabled network on both sides.
  return compose_ok(Inputs{.requested = sandbox_policy(std::move(requested)),
                           .ceiling_policy = sandbox_policy(std::move(ceiling))});
}

}  // namespace burrowkit::compose::testing
