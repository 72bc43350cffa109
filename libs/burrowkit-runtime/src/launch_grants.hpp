// The launch-scoped grants this process has spent. A "launch" grant authorizes one
// launch, and a host may hold several copies of it (Python objects, C++ copies), so the
// grant is known by its issue, which every copy shares, not by the object: every copy is
// the same grant, while a fresh approval of the same request is another, even when it
// agrees with the first in every field.
#pragma once

#include "burrowkit/permissions/grant.hpp"

namespace burrowkit::runtime {

// Records `grant` as spent; false when it already was.
bool spend_launch_grant(const permissions::PermissionGrant& grant);

}  // namespace burrowkit::runtime
