// Building the gateway settings of a profile from its `network.gateway` table.
#include "burrowkit/config/build_gateway.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace burrowkit::config {
namespace {

using proxy::Duration;

// The largest uint64 value, used as the biggest number a document can put in any of these fields.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An absent table and an empty raw table both give a default-constructed GatewayConfig, so every
// unset field takes its default.
TEST(BuildGatewayConfig, AbsentAndEmptyTablesGiveDefaults) {
  EXPECT_EQ(gateway_builder::build_gateway_config(std::nullopt, "dev"), proxy::GatewayConfig{});
  EXPECT_EQ(gateway_builder::build_gateway_config(RawGatewayConfig{}, "dev"),
            proxy::GatewayConfig{});
}

// Every field is set, several to 1 or to kMax, so the test covers the ends of each range on the
// way through.
TEST(BuildGatewayConfig, TakesEveryKey) {
  RawGatewayConfig raw;
  raw.handshake_timeout_ms = 1;
  raw.dns_timeout_ms = 2500;
  raw.connect_timeout_ms = kMax;  // the largest duration a document can name
  raw.response_header_timeout_ms = 1000;
  raw.relay_idle_timeout_ms = 60000;
  // The largest connection count that is accepted; one more is refused in the Refusals test below.
  raw.max_concurrent_connections = 2305843009213693951ULL;
  raw.max_requests_per_connection = kMax;
  raw.max_resolved_addresses = kMax;
  raw.http_header_bytes = 8192;
  // The Unlimited mode becomes an empty relay_byte_limit, as checked below.
  raw.relay_byte_limit = RawRelayByteLimit{RawRelayByteLimitMode::Unlimited};
  auto built = gateway_builder::build_gateway_config(raw, "dev");
  ASSERT_TRUE(built) << built.error().message();
  // Each millisecond count is split into seconds and nanoseconds: 1 ms is {0, 1000000} and 2500 ms
  // is {2, 500000000}.
  EXPECT_EQ(built->handshake_timeout, (Duration{0, 1000000}));
  EXPECT_EQ(built->dns_timeout, (Duration{2, 500000000}));
  // kMax milliseconds ends in 615, so it becomes kMax / 1000 whole seconds and 615000000 ns, with
  // nothing lost.
  EXPECT_EQ(built->connect_timeout, (Duration{kMax / 1000, 615000000}));
  EXPECT_EQ(built->response_header_timeout, (Duration{1, 0}));
  EXPECT_EQ(built->relay_idle_timeout, (Duration{60, 0}));
  EXPECT_EQ(built->max_concurrent_connections, 2305843009213693951ULL);
  EXPECT_EQ(built->max_requests_per_connection, kMax);
  EXPECT_EQ(built->max_resolved_addresses, kMax);
  EXPECT_EQ(built->http_header_bytes, 8192u);
  EXPECT_EQ(built->relay_byte_limit, std::nullopt);

  // A numeric limit in place of the Unlimited mode is carried through as that number.
  raw.relay_byte_limit = RawRelayByteLimit{std::uint64_t{4096}};
  EXPECT_EQ(gateway_builder::build_gateway_config(raw, "dev")->relay_byte_limit, 4096u);
}

// Zero values are refused as InvalidValue naming the dotted field, and values outside the
// gateway's own bounds as InvalidNetworkGateway. The builder gets only the raw table and the
// profile name, and every error is expected to carry no context.
TEST(BuildGatewayConfig, Refusals) {
  struct Case {
    const char* name;
    void (*change)(RawGatewayConfig&);
    ConfigError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"zero dns", [](RawGatewayConfig& r) { r.dns_timeout_ms = 0; },
       ConfigError::Kind::InvalidValue,
       "profile \"dev\" has invalid network.gateway.dns_timeout_ms: 0 must be representable and "
       "greater than zero"},
      // A zero header limit is a zero, not a too-small limit.
      {"zero header", [](RawGatewayConfig& r) { r.http_header_bytes = 0; },
       ConfigError::Kind::InvalidValue,
       "profile \"dev\" has invalid network.gateway.http_header_bytes: 0 must be representable "
       "and greater than zero"},
      {"zero byte limit",
       [](RawGatewayConfig& r) { r.relay_byte_limit = RawRelayByteLimit{std::uint64_t{0}}; },
       ConfigError::Kind::InvalidValue,
       "profile \"dev\" has invalid network.gateway.relay_byte_limit: 0 must be representable "
       "and greater than zero"},
      {"zero requests", [](RawGatewayConfig& r) { r.max_requests_per_connection = 0; },
       ConfigError::Kind::InvalidValue,
       "profile \"dev\" has invalid network.gateway.max_requests_per_connection: 0 must be "
       "representable and greater than zero"},
      {"header 8191", [](RawGatewayConfig& r) { r.http_header_bytes = 8191; },
       ConfigError::Kind::InvalidNetworkGateway,
       "profile \"dev\" has an invalid network gateway: HTTP header limit 8191 is below the "
       "minimum 8192"},
      {"connections too many",
       [](RawGatewayConfig& r) { r.max_concurrent_connections = 2305843009213693952ULL; },
       ConfigError::Kind::InvalidNetworkGateway,
       "profile \"dev\" has an invalid network gateway: maximum concurrent connections "
       "2305843009213693952 exceeds the maximum 2305843009213693951"},
      // Settings are taken in order: the time-out comes before the header limit.
      {"first failure wins",
       [](RawGatewayConfig& r) {
         // The header limit of 100 would also be refused for being below 8192. The handshake
         // time-out is checked first, so its error is the one reported.
         r.http_header_bytes = 100;
         r.handshake_timeout_ms = 0;
       },
       ConfigError::Kind::InvalidValue,
       "profile \"dev\" has invalid network.gateway.handshake_timeout_ms: 0 must be "
       "representable and greater than zero"},
      {"too many before zero requests",
       [](RawGatewayConfig& r) {
         // Both settings would be refused, but the connection count is checked before the request
         // count, so its range error wins over the zero.
         r.max_concurrent_connections = kMax;
         r.max_requests_per_connection = 0;
       },
       ConfigError::Kind::InvalidNetworkGateway,
       "profile \"dev\" has an invalid network gateway: maximum concurrent connections "
       "18446744073709551615 exceeds the maximum 2305843009213693951"},
  };
  // Each case starts from a default raw table, which builds without error, so only the changed
  // field can cause the refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawGatewayConfig raw;
    c.change(raw);
    const auto built = gateway_builder::build_gateway_config(raw, "dev");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), c.kind);
    EXPECT_EQ(built.error().message(), c.message);
    EXPECT_EQ(built.error().context(), nullptr);
  }
}

}  // namespace
}  // namespace burrowkit::config
