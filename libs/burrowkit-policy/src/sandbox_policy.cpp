// Validation and normalization of a whole sandbox policy.
#include "burrowkit/policy/sandbox_policy.hpp"

namespace burrowkit::policy {

// The filesystem part is checked first; if it fails, its error is returned and the network part is
// never checked.
std::expected<void, PolicyError> SandboxPolicy::validate() const {
  if (auto valid = filesystem.validate(); !valid) return valid;
  return network.validate();
}

// Both parts must normalize. The first failure, filesystem before network, becomes the result, and
// the policy itself is left unchanged.
std::expected<SandboxPolicy, PolicyError> SandboxPolicy::normalized() const {
  auto fs = filesystem.normalized();
  if (!fs) return std::unexpected(std::move(fs.error()));
  auto net = network.normalized();
  if (!net) return std::unexpected(std::move(net.error()));
  return SandboxPolicy{std::move(*fs), std::move(*net)};
}

}  // namespace burrowkit::policy
