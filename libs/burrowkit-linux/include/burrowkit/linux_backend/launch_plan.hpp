// The pure parts of a launch: which network mode the helper runs in, the namespace
// options, the helper's own environment and the check that the command does not name
// the helper's own path.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/compose/effective_network.hpp"
#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::linux_backend {

// The helper's network mode; the number is the launch's own.
enum class HelperNetworkMode : std::uint8_t {
  Unfiltered = 0,
  DirectWithoutUnix = 1,
  DirectWithUnix = 2,
  Disabled = 3,
  Proxy = 4,
  ProxyWithUnix = 5,
};

// From the effective network requirements. An external mode is UnsupportedCapability
// (NetworkExternal); routing through the proxy without any Unix-socket isolation is
// UnsupportedNetworkCombination.
std::expected<HelperNetworkMode, LinuxBackendError> helper_network_mode(
    const compose::NetworkRequirements& needs);
// The value of BURROWKIT_LINUX_NETWORK_MODE; nothing for mode 0.
std::optional<std::string_view> network_mode_value(HelperNetworkMode mode);
bool uses_gateway(HelperNetworkMode mode);
bool isolates_network(HelperNetworkMode mode);

// "--die-with-parent" ... "--disable-userns", then "--unshare-net" when isolating.
std::vector<std::string> namespace_args(bool isolate_network);

// Whether `program` names "/dev/.burrowkit-runtime/helper", component by component.
bool names_helper_path(std::string_view program);

// The whole environment of Bubblewrap ("NAME=value"): the helper's socket number,
// the hardening switch, the network mode and, in the proxy modes, the gateway socket
// path and connection limit.
std::vector<std::string> helper_environment(int auth_fd, HelperNetworkMode mode,
                                            bool restricted_filesystem,
                                            std::uint64_t gateway_connection_limit);

}  // namespace burrowkit::linux_backend
