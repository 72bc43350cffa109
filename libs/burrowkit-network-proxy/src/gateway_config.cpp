// Messages and rules of the gateway settings.
#include "burrowkit/proxy/gateway_config.hpp"

#include <array>
#include <utility>

namespace burrowkit::proxy {

// Each kind fills only its own fields: ZeroTimeout uses `name_`, while the two numeric kinds put
// the offending value in `value_` and the limit in `bound_`. A kind outside the switch yields an
// empty string.
std::string GatewayConfigError::message() const {
  switch (kind_) {
    case Kind::ZeroTimeout:
      return name_ + " timeout must be greater than zero";
    case Kind::HeaderLimitTooSmall:
      return "HTTP header limit " + std::to_string(value_) + " is below the minimum " +
             std::to_string(bound_);
    case Kind::ValueTooLarge:
      return name_ + " " + std::to_string(value_) + " exceeds the maximum " +
             std::to_string(bound_);
  }
  return {};
}

// Checks run in a fixed order and only the first failure is returned. For example, a config with a
// zero DNS timeout and too many connections reports only the DNS timeout, because timeouts are
// checked first and in the listed order.
std::expected<void, GatewayConfigError> GatewayConfig::validate() const {
  const std::array<std::pair<const char*, const Duration*>, 5> timeouts = {{
      {"handshake", &handshake_timeout},
      {"DNS", &dns_timeout},
      {"connect", &connect_timeout},
      {"response header", &response_header_timeout},
      {"relay idle", &relay_idle_timeout},
  }};
  for (const auto& [name, duration] : timeouts) {
    // A default-constructed `Duration` is the zero value, so any timeout left unset is rejected
    // here.
    if (*duration == Duration{}) {
      return std::unexpected(GatewayConfigError::zero_timeout(name));
    }
  }
  if (max_concurrent_connections > kMaxConcurrentConnections) {
    return std::unexpected(GatewayConfigError::value_too_large(
        "maximum concurrent connections", kMaxConcurrentConnections, max_concurrent_connections));
  }
  // The factory takes the minimum first and the configured value second, matching `bound_` then
  // `value_` in `message()`.
  if (http_header_bytes < kMinHttpHeaderBytes) {
    return std::unexpected(
        GatewayConfigError::header_limit_too_small(kMinHttpHeaderBytes, http_header_bytes));
  }
  return {};
}

}  // namespace burrowkit::proxy
