// The pure parts of a launch: which network mode the helper runs in, the namespace
// options, the helper's own environment and the check that the command does not name
// the helper's own path.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/channel/contract.hpp"
#include "burrowkit/compose/effective_network.hpp"
#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::linux_backend {

// From the effective network requirements. An external mode is UnsupportedCapability
// (NetworkExternal); routing through the proxy without any Unix-socket isolation is
// UnsupportedNetworkCombination.
std::expected<channel::HelperNetworkMode, LinuxBackendError> helper_network_mode(
    const compose::NetworkRequirements& needs);
bool isolates_network(channel::HelperNetworkMode mode);

// "--die-with-parent" ... "--disable-userns", then "--unshare-net" when isolating.
std::vector<std::string> namespace_args(bool isolate_network);

// Whether `program` names the helper's path (`channel::kHelperPath`), component by
// component.
bool names_helper_path(std::string_view program);

// The whole environment of Bubblewrap ("NAME=value"): the helper's socket number,
// the hardening switch, the network mode and, in the proxy modes, the gateway socket
// path and connection limit.
std::vector<std::string> helper_environment(int auth_fd, channel::HelperNetworkMode mode,
                                            bool restricted_filesystem,
                                            std::uint64_t gateway_connection_limit);

}  // namespace burrowkit::linux_backend
