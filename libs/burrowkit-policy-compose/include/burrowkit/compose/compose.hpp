// Composition: a requested policy joined with its ceiling into an effective sandbox.
// The two policies are normalized and kept side by side; what can be checked once
// (validity, who enforces external boundaries, workspace roots) is checked here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "burrowkit/compose/ceiling.hpp"
#include "burrowkit/compose/composition_error.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"

namespace burrowkit::compose {

using OptionalRoots = std::optional<std::vector<std::string>>;

// Both lists normalized (`normalize_roots`), requested first; when both are present
// every requested root must lie within a ceiling root (WorkspaceRootNotGranted names
// the first that does not). An absent list stays absent.
std::expected<std::pair<OptionalRoots, OptionalRoots>, CompositionError> compose_workspace_roots(
    const OptionalRoots& requested, const OptionalRoots& ceiling);

// In this order: normalize the requested policy, then the ceiling's; per boundary
// (filesystem, then network) both sides external or neither; owner proofs; workspace
// roots. Each success has a fresh identity. The request is consumed either way.
std::expected<EffectiveSandbox, CompositionError> compose(CompositionRequest request);

}  // namespace burrowkit::compose
