/*
 * Turns the helper's environment settings and command line into checked values or typed errors.
 * Integer text goes through parse_i32 or parse_usize, which strip an optional sign and hand the
 * digits to one shared accumulator that checks for overflow. The network mode falls back to
 * Unfiltered when its variable is absent, while the authentication descriptor, the gateway socket
 * path and the connection limit are all required. Every lookup goes through a caller-supplied
 * EnvironmentLookup, and process_environment is one such source.
 */
#include "burrowkit/helper/settings.hpp"

#include <cstdlib>
#include <limits>

#include "burrowkit/base/utf8.hpp"

namespace burrowkit::helper {

// The value is copied into a std::string at once rather than keeping getenv's pointer. An unset
// variable gives nullopt; a variable that is set but empty gives an empty string.
std::optional<std::string> process_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// Accumulates digits into an unsigned magnitude no larger than `limit`.
std::expected<std::uint64_t, IntParseError> parse_magnitude(std::string_view digits,
                                                            std::uint64_t limit,
                                                            IntParseError::Kind overflow) {
  // Empty digits, as after a lone "+" or "-", count as InvalidDigit. Kind::Empty is reported by
  // the callers, and only for wholly empty text.
  if (digits.empty()) return std::unexpected(IntParseError(IntParseError::Kind::InvalidDigit));
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::unexpected(IntParseError(IntParseError::Kind::InvalidDigit));
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying: value * 10 + digit <= limit holds exactly when value
    // <= (limit - digit) / 10. With limit 2147483647, value 214748364 and digit 8, the bound is
    // 2147483639 / 10 = 214748363, so the digit is flagged. Digit 7 passes and yields 2147483647.
    if (!too_large && (value > (limit - digit) / 10)) too_large = true;
    // After an overflow the loop still scans the remaining characters, so a later non-digit is
    // reported as InvalidDigit rather than as overflow.
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return std::unexpected(IntParseError(overflow));
  return value;
}

}  // namespace

std::expected<std::int32_t, IntParseError> parse_i32(std::string_view text) {
  if (text.empty()) return std::unexpected(IntParseError(IntParseError::Kind::Empty));
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The negative limit is one larger, so "-2147483648" parses to the int32 minimum while
  // "2147483648" gives PosOverflow.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  auto magnitude = parse_magnitude(
      text, negative ? kMax + 1 : kMax,
      negative ? IntParseError::Kind::NegOverflow : IntParseError::Kind::PosOverflow);
  if (!magnitude) return std::unexpected(magnitude.error());
  const auto value = static_cast<std::int64_t>(*magnitude);
  // The magnitude is negated in 64 bits, where 2147483648 fits, before it is narrowed to int32.
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::expected<std::size_t, IntParseError> parse_usize(std::string_view text) {
  if (text.empty()) return std::unexpected(IntParseError(IntParseError::Kind::Empty));
  // Only a plus sign is stripped; a leading "-" reaches the digit loop and fails as InvalidDigit.
  if (text.front() == '+') text.remove_prefix(1);
  auto magnitude = parse_magnitude(text, std::numeric_limits<std::size_t>::max(),
                                   IntParseError::Kind::PosOverflow);
  if (!magnitude) return std::unexpected(magnitude.error());
  return static_cast<std::size_t>(*magnitude);
}

std::expected<channel::HelperNetworkMode, LinuxHardeningError> network_hardening_mode(
    const EnvironmentLookup& environment) {
  const auto value = environment(channel::kNetworkModeVariable);
  if (!value) return channel::HelperNetworkMode::Unfiltered;
  if (auto mode = channel::parse_helper_network_mode(*value)) return *mode;
  // A value that is present but unrecognised is an error, and its text is converted lossily to
  // UTF-8 for the message.
  return std::unexpected(LinuxHardeningError::unknown_network_mode(base::to_utf8_lossy(*value)));
}

std::expected<std::int32_t, LinuxHardeningError> authentication_descriptor(
    const EnvironmentLookup& environment) {
  const std::string name(channel::kAuthFdVariable);
  const auto value = environment(channel::kAuthFdVariable);
  if (!value) return std::unexpected(LinuxHardeningError::missing_environment(name));
  if (!base::is_valid_utf8(*value)) {
    return std::unexpected(LinuxHardeningError::invalid_environment_encoding(name));
  }
  const auto fd = parse_i32(*value);
  if (!fd) return std::unexpected(LinuxHardeningError::invalid_environment(name, fd.error()));
  // Descriptors 0 to 2 are refused, so the authentication descriptor cannot be one of the three
  // standard streams.
  if (*fd < 3) return std::unexpected(LinuxHardeningError::authentication_descriptor_too_low(*fd));
  return *fd;
}

std::expected<GatewaySettings, LinuxHardeningError> gateway_settings(
    const EnvironmentLookup& environment) {
  auto socket_path = environment(channel::kGatewaySocketVariable);
  if (!socket_path) return std::unexpected(LinuxHardeningError::missing_gateway_socket());
  // The path must be absolute; an empty value is reported as relative as well.
  if (socket_path->empty() || socket_path->front() != '/') {
    return std::unexpected(
        LinuxHardeningError::relative_gateway_socket(base::to_utf8_lossy(*socket_path)));
  }
  const auto limit_text = environment(channel::kGatewayConnectionLimitVariable);
  if (!limit_text) return std::unexpected(LinuxHardeningError::missing_gateway_connection_limit());
  if (!base::is_valid_utf8(*limit_text)) {
    return std::unexpected(LinuxHardeningError::invalid_gateway_connection_limit_encoding());
  }
  const auto limit = parse_usize(*limit_text);
  if (!limit)
    return std::unexpected(LinuxHardeningError::invalid_gateway_connection_limit(limit.error()));
  if (*limit == 0) return std::unexpected(LinuxHardeningError::zero_gateway_connection_limit());
  return GatewaySettings{std::move(*socket_path), *limit};
}

std::expected<HelperInvocation, std::string_view> parse_arguments(
    std::span<const std::string> arguments) {
  // arguments[0] is the flag itself, arguments[1] the hardened program, and the rest its
  // arguments. "--apply-hardening" alone yields "missing hardened program".
  if (arguments.empty() || arguments[0] != "--apply-hardening") {
    return std::unexpected(std::string_view("missing --apply-hardening"));
  }
  if (arguments.size() < 2) return std::unexpected(std::string_view("missing hardened program"));
  return HelperInvocation{arguments[1], {arguments.begin() + 2, arguments.end()}};
}

}  // namespace burrowkit::helper
