// What the helper reads before it trusts anything: its command line and its five
// environment variables. Every reader takes the environment as a lookup so that tests and
// the mutation run can feed it arbitrary bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/helper/error.hpp"

namespace burrowkit::helper {

inline constexpr std::string_view kAuthFdVariable = "BURROWKIT_LINUX_HELPER_AUTH_FD";
inline constexpr std::string_view kHardeningRequiredVariable = "BURROWKIT_LINUX_HARDENING_REQUIRED";
inline constexpr std::string_view kNetworkModeVariable = "BURROWKIT_LINUX_NETWORK_MODE";
inline constexpr std::string_view kGatewaySocketVariable = "BURROWKIT_LINUX_GATEWAY_SOCKET";
inline constexpr std::string_view kGatewayConnectionLimitVariable =
    "BURROWKIT_LINUX_GATEWAY_CONNECTION_LIMIT";
// The helper's own variables, never passed on to the command.
inline constexpr std::string_view kHelperVariables[] = {
    kHardeningRequiredVariable, kNetworkModeVariable, kGatewaySocketVariable,
    kGatewayConnectionLimitVariable, kAuthFdVariable};

// The raw bytes of a variable, or none when it is absent.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The helper process's own environment.
std::optional<std::string> process_environment(std::string_view name);

// A signed 32-bit decimal: an optional "+" or "-", then ASCII digits only.
std::expected<std::int32_t, IntParseError> parse_i32(std::string_view text);
// An unsigned machine-word decimal: an optional "+", then ASCII digits only.
std::expected<std::size_t, IntParseError> parse_usize(std::string_view text);

enum class NetworkMode : int {
  None = 0,               // variable absent: no network rules of the helper's own
  DirectWithoutUnix = 1,  // "direct-without-unix"
  DirectWithUnix = 2,     // "direct-with-unix"
  Disabled = 3,           // "disabled"
  Proxy = 4,              // "proxy"
  ProxyWithUnix = 5,      // "proxy-with-unix"
};
// The modes that receive a local IPC policy frame.
bool has_local_ipc_policy(NetworkMode mode);
// The modes that receive a bridge token and start the loopback bridge.
bool has_gateway_bridge(NetworkMode mode);

std::expected<NetworkMode, LinuxHardeningError> network_hardening_mode(
    const EnvironmentLookup& environment = process_environment);

// The channel descriptor number from BURROWKIT_LINUX_HELPER_AUTH_FD, 3 or above.
std::expected<std::int32_t, LinuxHardeningError> authentication_descriptor(
    const EnvironmentLookup& environment = process_environment);

struct GatewaySettings {
  std::string socket_path;  // absolute, raw bytes
  std::size_t connection_limit;
};
std::expected<GatewaySettings, LinuxHardeningError> gateway_settings(
    const EnvironmentLookup& environment = process_environment);

// The command line after the program name: "--apply-hardening", the program, its arguments.
struct HelperInvocation {
  std::string program;
  std::vector<std::string> arguments;  // after the program
};
// The error is the line to print (exit code 2): "missing --apply-hardening" or
// "missing hardened program".
std::expected<HelperInvocation, std::string_view> parse_arguments(
    std::span<const std::string> arguments);

}  // namespace burrowkit::helper
