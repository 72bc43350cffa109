// The result of composition: the requested and the ceiling halves of a sandbox kept
// side by side, never merged, and the identity of this one composition. Immutable; a
// copy shares the identity, so it accepts the path contexts of the original.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "burrowkit/compose/composition_error.hpp"
#include "burrowkit/compose/effective_environment.hpp"
#include "burrowkit/compose/effective_filesystem.hpp"
#include "burrowkit/compose/effective_network.hpp"
#include "burrowkit/compose/identity.hpp"
#include "burrowkit/policy/selector.hpp"

namespace burrowkit::compose {

class EffectiveSandbox {
 public:
  const EffectiveFilesystemPolicy& filesystem() const { return filesystem_; }
  const EffectiveNetworkPolicy& network() const { return network_; }
  const EffectiveEnvironment& environment() const { return environment_; }
  // As composed; absent when that side named none.
  const std::optional<std::vector<std::string>>& requested_workspace_roots() const {
    return requested_workspace_roots_;
  }
  const std::optional<std::vector<std::string>>& ceiling_workspace_roots() const {
    return ceiling_workspace_roots_;
  }
  const ContextIdentity& identity() const { return filesystem_.identity(); }

  // A fresh context built from `runtime` entry by entry, so that every path is checked
  // again and workspace roots are bounded by the ceiling's (candidates outside them
  // are skipped). Fails with InvalidPathContext for a path a builder refuses.
  std::expected<EffectivePathContext, CompositionError> path_context(
      const policy::PathResolutionContext& runtime) const;

  // A deep copy sharing the identity (the same as copying).
  EffectiveSandbox clone() const { return *this; }

 private:
  friend std::expected<EffectiveSandbox, CompositionError> compose(CompositionRequest request);
  EffectiveSandbox(EffectiveFilesystemPolicy filesystem, EffectiveNetworkPolicy network,
                   std::optional<std::vector<std::string>> requested_workspace_roots,
                   std::optional<std::vector<std::string>> ceiling_workspace_roots,
                   EffectiveEnvironment environment)
      : filesystem_(std::move(filesystem)),
        network_(std::move(network)),
        requested_workspace_roots_(std::move(requested_workspace_roots)),
        ceiling_workspace_roots_(std::move(ceiling_workspace_roots)),
        environment_(std::move(environment)) {}

  EffectiveFilesystemPolicy filesystem_;
  EffectiveNetworkPolicy network_;
  std::optional<std::vector<std::string>> requested_workspace_roots_;
  std::optional<std::vector<std::string>> ceiling_workspace_roots_;
  EffectiveEnvironment environment_;
};

}  // namespace burrowkit::compose
