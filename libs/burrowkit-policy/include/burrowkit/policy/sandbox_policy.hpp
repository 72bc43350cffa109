// What a profile asks a sandbox to enforce: a filesystem half and a network half.
// Configuration builds and validates it, preflight widens copies of it, and
// composition normalizes it before pairing it with a ceiling.
#pragma once

#include <expected>

#include "burrowkit/policy/filesystem.hpp"
#include "burrowkit/policy/network.hpp"
#include "burrowkit/policy/policy_error.hpp"

namespace burrowkit::policy {

struct SandboxPolicy {
  FilesystemPolicy filesystem;
  NetworkPolicy network;

  // The filesystem half first, then the network half; the first error found.
  std::expected<void, PolicyError> validate() const;
  // Both halves normalized, filesystem first; nothing is kept from a failure.
  std::expected<SandboxPolicy, PolicyError> normalized() const;
};

}  // namespace burrowkit::policy
