// The identity of one backend instance: created once when the backend is built and
// copied into every request it prepares, so a prepared request cannot be used with
// another backend, however alike the two are configured.
#pragma once

#include "burrowkit/compose/identity.hpp"

namespace burrowkit::backend {

using BackendIdentity = compose::IdentityToken<struct BackendIdentityTag>;

}  // namespace burrowkit::backend
