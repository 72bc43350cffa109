// What every backend announces: its identity and its capabilities.
#pragma once

#include "burrowkit/backend/capability.hpp"
#include "burrowkit/backend/identity.hpp"

namespace burrowkit::backend {

class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;

  // The same token for the backend's whole life.
  virtual BackendIdentity identity() const = 0;
  // Computed on every call; a prepared request refuses to be read once it changes.
  virtual BackendCapabilities capabilities() const = 0;
};

}  // namespace burrowkit::backend
