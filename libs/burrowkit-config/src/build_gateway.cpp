// Gateway settings building.
#include "burrowkit/config/build_gateway.hpp"

#include <string>
#include <utility>

namespace burrowkit::config::gateway_builder {

using proxy::Duration;
using proxy::GatewayConfig;
using proxy::GatewayConfigError;

// Wraps a refusal from the gateway settings model as `invalid_network_gateway` for the profile.
ConfigError gateway_error(std::string_view profile, GatewayConfigError error) {
  return ConfigError::invalid_network_gateway(std::string(profile), std::move(error));
}

ConfigError invalid_number(std::string_view profile, std::string_view field) {
  // Only a zero reaches here: every other unsigned value is representable.
  return error::invalid_value(profile, field, "0 must be representable and greater than zero");
}

std::expected<GatewayConfig, ConfigError> build_gateway_config(
    const std::optional<RawGatewayConfig>& section, std::string_view profile) {
  // With no section, the default settings are returned as they are, without the range checks
  // below.
  GatewayConfig config;
  if (!section) return config;
  const RawGatewayConfig& raw = *section;

  // Takes a configured value unless it is zero; the first refusal is kept.
  std::optional<ConfigError> failure;
  // `take` does nothing once a failure is recorded or when the value is absent. A zero is recorded
  // as a failure under the key with `network.gateway.` in front; for example, `dns_timeout_ms = 0`
  // is reported on `network.gateway.dns_timeout_ms`. Because each later `take` then returns early,
  // the first refusal is the one reported.
  auto take = [&](const std::optional<std::uint64_t>& value, std::string_view key, auto&& store) {
    if (failure || !value) return;
    if (*value == 0) {
      failure = invalid_number(profile, "network.gateway." + std::string(key));
      return;
    }
    store(*value);
  };
  // Each of these returns a setter that holds a reference to one field of `config`; the setters
  // are used only within this call.
  auto timeout = [](Duration& slot) {
    return [&slot](std::uint64_t ms) { slot = Duration::from_millis(ms); };
  };
  auto count = [](std::uint64_t& slot) { return [&slot](std::uint64_t value) { slot = value; }; };

  take(raw.handshake_timeout_ms, "handshake_timeout_ms", timeout(config.handshake_timeout));
  take(raw.dns_timeout_ms, "dns_timeout_ms", timeout(config.dns_timeout));
  take(raw.connect_timeout_ms, "connect_timeout_ms", timeout(config.connect_timeout));
  take(raw.response_header_timeout_ms, "response_header_timeout_ms",
       timeout(config.response_header_timeout));
  take(raw.relay_idle_timeout_ms, "relay_idle_timeout_ms", timeout(config.relay_idle_timeout));
  take(raw.max_concurrent_connections, "max_concurrent_connections",
       count(config.max_concurrent_connections));
  // This runs after the connection count is taken, so the upper limit applies to the configured
  // value or, when none is configured, to the default.
  if (!failure && config.max_concurrent_connections > GatewayConfig::kMaxConcurrentConnections) {
    failure = gateway_error(
        profile, GatewayConfigError::value_too_large("maximum concurrent connections",
                                                     GatewayConfig::kMaxConcurrentConnections,
                                                     config.max_concurrent_connections));
  }
  take(raw.max_requests_per_connection, "max_requests_per_connection",
       count(config.max_requests_per_connection));
  take(raw.max_resolved_addresses, "max_resolved_addresses", count(config.max_resolved_addresses));
  take(raw.http_header_bytes, "http_header_bytes", count(config.http_header_bytes));
  // The header-size minimum is checked the same way, against either the configured value or the
  // default.
  if (!failure && config.http_header_bytes < GatewayConfig::kMinHttpHeaderBytes) {
    failure =
        gateway_error(profile, GatewayConfigError::header_limit_too_small(
                                   GatewayConfig::kMinHttpHeaderBytes, config.http_header_bytes));
  }
  // The byte limit is a variant. A number goes through `take`, so zero is refused, and any other
  // alternative clears the limit.
  if (!failure && raw.relay_byte_limit) {
    if (const auto* bytes = std::get_if<std::uint64_t>(&*raw.relay_byte_limit)) {
      take(*bytes, "relay_byte_limit",
           [&config](std::uint64_t value) { config.relay_byte_limit = value; });
    } else {
      config.relay_byte_limit.reset();
    }
  }
  // A recorded failure is returned before `validate` runs, so the error names the configuration
  // key rather than a rule of the model.
  if (failure) return std::unexpected(std::move(*failure));
  // The settings' own rules as the last word, so a future rule cannot be bypassed here.
  if (auto valid = config.validate(); !valid) {
    return std::unexpected(gateway_error(profile, std::move(valid.error())));
  }
  return config;
}

}  // namespace burrowkit::config::gateway_builder
