// Building the gateway settings of a resolved profile from its merged `network.gateway`
// table: defaults for absent keys, refusal of values the gateway cannot use.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "burrowkit/config/config_error.hpp"
#include "burrowkit/config/raw_model.hpp"
#include "burrowkit/proxy/gateway_config.hpp"

namespace burrowkit::config::gateway_builder {

// The default settings without a table; otherwise the settings or the first refused key,
// time-outs first. Errors carry no context.
std::expected<proxy::GatewayConfig, ConfigError> build_gateway_config(
    const std::optional<RawGatewayConfig>& section, std::string_view profile);

// InvalidNetworkGateway for `profile`, holding `error`.
ConfigError gateway_error(std::string_view profile, proxy::GatewayConfigError error);
// InvalidValue for a configured zero: "0 must be representable and greater than zero".
ConfigError invalid_number(std::string_view profile, std::string_view field);

}  // namespace burrowkit::config::gateway_builder
