// Composition of a requested policy with its ceiling. The order of the checks is part
// of the contract: callers and tests see the first failure.
#include "burrowkit/compose/compose.hpp"

#include "roots.hpp"

namespace burrowkit::compose {

namespace {

// Both sides must carry an owner, and the same token.
bool shared_owner(const CompositionRequest& request) {
  const auto& mine = request.external_owner();
  const auto& theirs = request.ceiling().external_owner();
  // Fails if either side has no owner. Two tokens made by separate create calls also fail, even
  // though neither carries any content.
  return mine && theirs && mine->same_as(*theirs);
}

}  // namespace

// Each side is normalized on its own, and requested errors are reported before ceiling errors. An
// absent side stays absent rather than becoming empty. For example, requested {"/w/a"} under
// ceiling {"/w"} passes, while requested {"/x"} fails and names "/x", the first root not granted.
std::expected<std::pair<OptionalRoots, OptionalRoots>, CompositionError> compose_workspace_roots(
    const OptionalRoots& requested, const OptionalRoots& ceiling) {
  OptionalRoots requested_roots;
  OptionalRoots ceiling_roots;
  if (requested) {
    auto roots = normalize_roots(*requested);
    if (!roots) return std::unexpected(std::move(roots.error()));
    requested_roots = std::move(*roots);
  }
  if (ceiling) {
    auto roots = normalize_roots(*ceiling);
    if (!roots) return std::unexpected(std::move(roots.error()));
    ceiling_roots = std::move(*roots);
  }
  // With no ceiling roots the requested roots pass unchecked. With no requested roots the ceiling
  // roots are still returned, for later use when a path context is bound.
  if (requested_roots && ceiling_roots) {
    for (const std::string& root : *requested_roots) {
      if (!lies_within_any(root, *ceiling_roots)) {
        return std::unexpected(CompositionError::workspace_root_not_granted(root));
      }
    }
  }
  return std::pair{std::move(requested_roots), std::move(ceiling_roots)};
}

// The checks run in this order: requested policy validity, ceiling validity, filesystem then
// network ownership agreement, owner proofs, then workspace roots. The request is taken by value
// and consumed.
std::expected<EffectiveSandbox, CompositionError> compose(CompositionRequest request) {
  const PolicyCeiling& ceiling = request.ceiling();

  auto requested = request.policy().normalized();
  if (!requested) {
    return std::unexpected(
        CompositionError::invalid_requested_policy(std::move(requested.error())));
  }
  auto bound = ceiling.policy().normalized();
  if (!bound) return std::unexpected(CompositionError::invalid_ceiling(std::move(bound.error())));

  // An outside party enforcing one side of a boundary while this system enforces the
  // other would leave neither responsible for the combination.
  const bool filesystem_external = requested->filesystem.mode == policy::FilesystemMode::External;
  const bool ceiling_filesystem_external =
      bound->filesystem.mode == policy::FilesystemMode::External;
  // Reached only when exactly one side declares External.
  if (filesystem_external != ceiling_filesystem_external) {
    return std::unexpected(
        CompositionError::enforcement_ownership_conflict(CompositionBoundary::Filesystem));
  }
  const bool network_external = requested->network.mode == policy::NetworkMode::External;
  const bool ceiling_network_external = bound->network.mode == policy::NetworkMode::External;
  if (network_external != ceiling_network_external) {
    return std::unexpected(
        CompositionError::enforcement_ownership_conflict(CompositionBoundary::Network));
  }

  // Both sides already agree on the mode here, so one flag is enough to decide whether owner
  // proofs are required.
  if (filesystem_external && !shared_owner(request)) {
    return std::unexpected(
        CompositionError::external_owner_mismatch(CompositionBoundary::Filesystem));
  }
  if (network_external && !shared_owner(request)) {
    return std::unexpected(CompositionError::external_owner_mismatch(CompositionBoundary::Network));
  }
  // An owner supplied on either side when neither boundary is external. This error names the
  // filesystem boundary in every such case.
  if (!filesystem_external && !network_external &&
      (request.external_owner() || ceiling.external_owner())) {
    return std::unexpected(
        CompositionError::unexpected_external_owner(CompositionBoundary::Filesystem));
  }

  // Roots are checked only after every policy check passes, so an invalid root is reported only
  // for otherwise composable inputs.
  auto roots = compose_workspace_roots(request.workspace_roots(), ceiling.workspace_roots());
  if (!roots) return std::unexpected(std::move(roots.error()));

  // Each composition gets a fresh identity, so a path context from any other sandbox fails the
  // identity check in access_for_path.
  EffectiveFilesystemPolicy filesystem(std::move(requested->filesystem),
                                       std::move(bound->filesystem), ContextIdentity::create());
  EffectiveNetworkPolicy network(std::move(requested->network), std::move(bound->network));
  // The environment specs are only paired here; their bases are compared when the environment is
  // applied.
  EffectiveEnvironment environment(request.environment(), ceiling.environment());
  return EffectiveSandbox(std::move(filesystem), std::move(network), std::move(roots->first),
                          std::move(roots->second), std::move(environment));
}

}  // namespace burrowkit::compose
