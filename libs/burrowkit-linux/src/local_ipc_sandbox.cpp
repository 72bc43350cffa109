// The local IPC policy of an effective sandbox: the policy model's network halves
// turned into the plain sides that the shared channel code decides on.
#include "burrowkit/channel/local_ipc.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"

namespace burrowkit::channel {

namespace {

UnixSocketSide side_of(const policy::NetworkPolicy& network) {
  UnixSocketSide side;
  side.network_enabled = network.mode == policy::NetworkMode::Enabled;
  switch (network.unix_socket_mode) {
    case policy::UnixSocketMode::Disabled:
      side.mode = UnixSocketSide::Mode::Disabled;
      break;
    case policy::UnixSocketMode::Enabled:
      side.mode = UnixSocketSide::Mode::Enabled;
      break;
    case policy::UnixSocketMode::Restricted:
      side.mode = UnixSocketSide::Mode::Restricted;
      break;
  }
  for (const auto& rule : network.unix_sockets()) {
    side.rules.push_back({rule.path, rule.access == policy::NetworkAccess::Allow});
  }
  return side;
}

}  // namespace

std::expected<std::optional<LocalIpcPolicy>, LocalIpcFrameError> LocalIpcPolicy::from_sandbox(
    const compose::EffectiveSandbox& sandbox) {
  return from_sides(side_of(sandbox.network().requested()), side_of(sandbox.network().ceiling()));
}

}  // namespace burrowkit::channel
