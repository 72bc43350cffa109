// The local IPC policy of an effective sandbox. The channel decides on plain sides so that
// the helper, which links it, needs none of the policy model's types; the backend, which
// knows the model, turns the sandbox's network halves into those sides.
#pragma once

#include <expected>
#include <optional>

#include "burrowkit/channel/local_ipc.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"

namespace burrowkit::linux_backend {

// The policy of `sandbox` (`channel::LocalIpcPolicy::from_sides` on its requested and
// ceiling halves), or nothing when no path-based Unix-socket isolation applies (then no
// frame is sent).
std::expected<std::optional<channel::LocalIpcPolicy>, channel::LocalIpcFrameError>
local_ipc_policy_from_sandbox(const compose::EffectiveSandbox& sandbox);

}  // namespace burrowkit::linux_backend
