// Sandboxes and requests for the backend interface tests.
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

namespace burrowkit::backend::testing {

using test_support::ok;

// Builds an access rule for an absolute path, unwrapping both the selector and the rule with ok().
inline policy::FilesystemRule absolute_rule(const char* path, policy::AccessMode access) {
  return ok(policy::FilesystemRule::from_target(ok(policy::PathSelector::absolute(path)), access));
}

// The two sides of a sandbox; composed with `sandbox()`.
struct Sides {
  // Both sides default to unrestricted filesystem and disabled network, so a test changes only the
  // side it exercises.
  policy::SandboxPolicy requested{policy::FilesystemPolicy::unrestricted(),
                                  policy::NetworkPolicy::disabled()};
  // The requested environment defaults to the core base under an all-variables ceiling, so the
  // defaults compose.
  command::EnvironmentSpec requested_environment = command::EnvironmentSpec::inherit_core();
  policy::SandboxPolicy ceiling{policy::FilesystemPolicy::unrestricted(),
                                policy::NetworkPolicy::disabled()};
  command::EnvironmentSpec ceiling_environment = command::EnvironmentSpec::inherit_all();
  // With nullopt, no workspace roots are attached to that side.
  std::optional<std::vector<std::string>> requested_roots = std::nullopt;
  std::optional<std::vector<std::string>> ceiling_roots = std::nullopt;

  // Builds the ceiling, attaches roots where set, then attaches an external owner to both ceiling
  // and request when either requested section is External, and composes.
  compose::EffectiveSandbox sandbox() const {
    compose::PolicyCeiling bound = compose::PolicyCeiling::create(ceiling, ceiling_environment);
    if (ceiling_roots) bound = ok(std::move(bound).with_workspace_roots(*ceiling_roots));
    const bool external = requested.filesystem.mode == policy::FilesystemMode::External ||
                          requested.network.mode == policy::NetworkMode::External;
    // One owner is created per call and given to both sides, so the ceiling and the request carry
    // the same owner.
    const compose::ExternalOwner owner = compose::ExternalOwner::create();
    if (external) bound = std::move(bound).with_external_owner(owner);
    auto request = compose::CompositionRequest::create(requested, requested_environment, bound);
    if (requested_roots) request = ok(std::move(request).with_workspace_roots(*requested_roots));
    if (external) request = std::move(request).with_external_owner(owner);
    return ok(compose::compose(std::move(request)));
  }
};

// A request for /bin/true with the default streams, timeout and core environment.
inline command::CommandRequest true_request() {
  return command::CommandRequest::create(ok(command::CommandSpec::create("/bin/true")));
}

// A null argument yields a context with no current directory. This lets tests reach the
// missing-current-directory and relative-resolution errors.
inline policy::PathResolutionContext context_in(const char* current_directory) {
  auto context = policy::PathResolutionContext::create();
  if (current_directory == nullptr) return context;
  return ok(std::move(context).with_current_directory(current_directory));
}

}  // namespace burrowkit::backend::testing
