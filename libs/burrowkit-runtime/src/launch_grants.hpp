// The launch-scoped grants this process has spent. A "launch" grant authorizes one
// launch, and a host may hold several copies of it (Python objects, a record read back),
// so the grant is known by its value, not by the object: every copy is the same grant,
// while a fresh approval of the same request (issued anew) is another.
#pragma once

#include "burrowkit/permissions/grant.hpp"

namespace burrowkit::runtime {

// Records `grant` as spent; false when it already was.
bool spend_launch_grant(const permissions::PermissionGrant& grant);

}  // namespace burrowkit::runtime
