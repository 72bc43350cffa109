// What the module and the helper agree on besides the frames' byte layouts: the variables
// the module sets for the helper, the helper's network modes and their texts, the paths
// inside every sandbox and the limits of the channel. Both deliverables build from this
// one header, so a name, mode, path or limit cannot differ between them. Free of
// std::expected, as the frame core that the libFuzzer targets compile includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace burrowkit::channel {

// ---- The helper's environment

inline constexpr std::string_view kAuthFdVariable = "BURROWKIT_LINUX_HELPER_AUTH_FD";
inline constexpr std::string_view kHardeningRequiredVariable = "BURROWKIT_LINUX_HARDENING_REQUIRED";
inline constexpr std::string_view kNetworkModeVariable = "BURROWKIT_LINUX_NETWORK_MODE";
inline constexpr std::string_view kGatewaySocketVariable = "BURROWKIT_LINUX_GATEWAY_SOCKET";
inline constexpr std::string_view kGatewayConnectionLimitVariable =
    "BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT";
// Set in a hardened run whose command sees the host's own filesystem: it can already write
// whatever the host user can, so the helper keeps no set-id files from it. Absent, the
// helper takes the view to be restricted.
inline constexpr std::string_view kUnrestrictedFilesystemVariable =
    "BURROWKIT_LINUX_UNRESTRICTED_FILESYSTEM";
// The helper's own variables, never passed on to the command.
inline constexpr std::string_view kHelperVariables[] = {
    kHardeningRequiredVariable,      kNetworkModeVariable, kGatewaySocketVariable,
    kGatewayConnectionLimitVariable, kAuthFdVariable,      kUnrestrictedFilesystemVariable};

// ---- The helper's network mode

enum class HelperNetworkMode : std::uint8_t {
  Unfiltered = 0,         // variable absent: no network rules of the helper's own
  DirectWithoutUnix = 1,  // "direct-without-unix"
  DirectWithUnix = 2,     // "direct-with-unix"
  Disabled = 3,           // "disabled"
  Proxy = 4,              // "proxy"
  ProxyWithUnix = 5,      // "proxy-with-unix"
};

// The value of the network mode variable; nothing for Unfiltered, which the module
// expresses by leaving the variable out.
std::optional<std::string_view> to_string(HelperNetworkMode mode);
// The mode a value names, compared byte for byte; never Unfiltered.
std::optional<HelperNetworkMode> parse_helper_network_mode(std::string_view text);

// The modes whose traffic goes through the gateway: the module starts one and sends the
// bridge token, the helper reads it and starts the loopback bridge.
bool uses_gateway(HelperNetworkMode mode);
// The modes whose helper reads a local IPC policy frame and decides connect and bind by it.
bool has_local_ipc_policy(HelperNetworkMode mode);

// ---- Paths inside every sandbox

inline constexpr std::string_view kRuntimeDirectory = "/dev/.burrowkit-runtime";
inline constexpr std::string_view kHelperPath = "/dev/.burrowkit-runtime/helper";
inline constexpr std::string_view kGatewaySocketPath =
    "/dev/.burrowkit-runtime/network/gateway.sock";

// ---- Limits

inline constexpr std::size_t kHelperAuthenticationTokenSize = 25;
inline constexpr std::size_t kBridgeTokenSize = 32;
// BKIPC: paths across both lists, and bytes per path (a Unix socket address's room).
inline constexpr std::size_t kMaxLocalIpcRules = 64;
inline constexpr std::size_t kMaxLocalIpcPathLength = 107;
// BKENV: variables, bytes per name or value, and bytes of all names and values together.
inline constexpr std::uint64_t kMaxEnvironmentEntries = 4096;
inline constexpr std::uint64_t kMaxEnvironmentStringLength = 1048576;
inline constexpr std::uint64_t kMaxEnvironmentFrameBytes = 16777216;

}  // namespace burrowkit::channel
