// What the helper reads before it trusts anything: its command line and its six
// environment variables (their names and the network mode texts are the channel's
// contract). Every reader takes the environment as a lookup so that tests and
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

#include "burrowkit/channel/contract.hpp"
#include "burrowkit/helper/error.hpp"

namespace burrowkit::helper {

// The raw bytes of a variable, or none when it is absent.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The helper process's own environment.
std::optional<std::string> process_environment(std::string_view name);

// A signed 32-bit decimal: an optional "+" or "-", then ASCII digits only.
std::expected<std::int32_t, IntParseError> parse_i32(std::string_view text);
// An unsigned machine-word decimal: an optional "+", then ASCII digits only.
std::expected<std::size_t, IntParseError> parse_usize(std::string_view text);

// Unfiltered when the variable is absent.
std::expected<channel::HelperNetworkMode, LinuxHardeningError> network_hardening_mode(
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
