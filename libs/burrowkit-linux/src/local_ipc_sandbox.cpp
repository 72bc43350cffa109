// The local IPC policy of an effective sandbox: the policy model's network halves
// turned into the plain sides that the shared channel code decides on.
#include "burrowkit/linux_backend/local_ipc_sandbox.hpp"

namespace burrowkit::linux_backend {

namespace {

channel::UnixSocketSide side_of(const policy::NetworkPolicy& network) {
  using Mode = channel::UnixSocketSide::Mode;
  channel::UnixSocketSide side;
  side.network_enabled = network.mode == policy::NetworkMode::Enabled;
  switch (network.unix_socket_mode) {
    case policy::UnixSocketMode::Disabled:
      side.mode = Mode::Disabled;
      break;
    case policy::UnixSocketMode::Enabled:
      side.mode = Mode::Enabled;
      break;
    case policy::UnixSocketMode::Restricted:
      side.mode = Mode::Restricted;
      break;
  }
  for (const auto& rule : network.unix_sockets()) {
    side.rules.push_back({rule.path, rule.access == policy::NetworkAccess::Allow});
  }
  return side;
}

}  // namespace

std::expected<std::optional<channel::LocalIpcPolicy>, channel::LocalIpcFrameError>
local_ipc_policy_from_sandbox(const compose::EffectiveSandbox& sandbox) {
  return channel::LocalIpcPolicy::from_sides(side_of(sandbox.network().requested()),
                                             side_of(sandbox.network().ceiling()));
}

}  // namespace burrowkit::linux_backend
