// Gateway settings: defaults, the rules of a usable value, and building from the
// `network.gateway` table.
#include "burrowkit/config/gateway_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "burrowkit/config/build_gateway.hpp"

namespace burrowkit::config {
namespace {

using burrowkit::command::Duration;

// The largest u64, used for counts that accept any value and for the longest time-out a document
// can name.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A default-constructed GatewayConfig must validate without changes.
TEST(GatewayConfig, DefaultsPassEveryRule) {
  const GatewayConfig config;
  EXPECT_EQ(config.handshake_timeout, (Duration{10, 0}));
  EXPECT_EQ(config.dns_timeout, (Duration{10, 0}));
  EXPECT_EQ(config.connect_timeout, (Duration{10, 0}));
  EXPECT_EQ(config.response_header_timeout, (Duration{30, 0}));
  EXPECT_EQ(config.relay_idle_timeout, (Duration{300, 0}));
  EXPECT_EQ(config.max_concurrent_connections, 128u);
  EXPECT_EQ(config.max_requests_per_connection, 64u);
  EXPECT_EQ(config.max_resolved_addresses, 64u);
  EXPECT_EQ(config.http_header_bytes, 32768u);
  // 1073741824 bytes is 1024 × 1024 × 1024.
  EXPECT_EQ(config.relay_byte_limit, 1073741824u);
  EXPECT_TRUE(config.validate());
}

// Each case changes the defaults, then validate must either succeed or fail with exactly the given
// message.
TEST(GatewayConfig, Rules) {
  struct Case {
    const char* name;
    void (*change)(GatewayConfig&);
    std::optional<std::string> message;  // none: valid
  };
  const std::vector<Case> cases = {
      {"zero dns", [](GatewayConfig& c) { c.dns_timeout = {}; },
       "DNS timeout must be greater than zero"},
      {"zero relay idle", [](GatewayConfig& c) { c.relay_idle_timeout = {}; },
       "relay idle timeout must be greater than zero"},
      // One nanosecond is not zero.
      {"tiny handshake",
       [](GatewayConfig& c) {
         // {0, 1} means zero seconds and one nanosecond, which the zero check accepts.
         c.handshake_timeout = {0, 1};
       },
       std::nullopt},
      {"header 8191", [](GatewayConfig& c) { c.http_header_bytes = 8191; },
       "HTTP header limit 8191 is below the minimum 8192"},
      {"header 8192", [](GatewayConfig& c) { c.http_header_bytes = 8192; }, std::nullopt},
      {"connections too many",
       [](GatewayConfig& c) { c.max_concurrent_connections = 2305843009213693952ULL; },
       "maximum concurrent connections 2305843009213693952 exceeds the maximum "
       "2305843009213693951"},
      {"connections at maximum",
       [](GatewayConfig& c) { c.max_concurrent_connections = 2305843009213693951ULL; },
       std::nullopt},
      {"unbounded counts",
       [](GatewayConfig& c) {
         // The largest u64 for these counts and a cleared byte limit both validate, so none of
         // these has an upper bound.
         c.max_requests_per_connection = kMax;
         c.max_resolved_addresses = kMax;
         c.relay_byte_limit.reset();
       },
       std::nullopt},
      // Time-outs are checked first.
      {"order",
       [](GatewayConfig& c) {
         // A header limit of 1 would fail on its own, yet the message names the zero connect
         // time-out.
         c.http_header_bytes = 1;
         c.connect_timeout = {};
       },
       "connect timeout must be greater than zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayConfig config;
    c.change(config);
    const auto valid = config.validate();
    // A case without a message must validate; a case with one must fail, and only then is the
    // message compared.
    ASSERT_EQ(valid.has_value(), !c.message.has_value());
    if (!valid) {
      EXPECT_EQ(valid.error().message(), *c.message);
    }
  }
}

// A missing table and an empty table both produce the same defaults as GatewayConfig{}.
TEST(BuildGatewayConfig, AbsentAndEmptyTablesGiveDefaults) {
  EXPECT_EQ(gateway::build_gateway_config(std::nullopt, "dev"), GatewayConfig{});
  EXPECT_EQ(gateway::build_gateway_config(RawGatewayConfig{}, "dev"), GatewayConfig{});
}

TEST(BuildGatewayConfig, TakesEveryKey) {
  RawGatewayConfig raw;
  raw.handshake_timeout_ms = 1;
  raw.dns_timeout_ms = 2500;
  raw.connect_timeout_ms = kMax;  // the largest duration a document can name
  raw.response_header_timeout_ms = 1000;
  raw.relay_idle_timeout_ms = 60000;
  raw.max_concurrent_connections = 2305843009213693951ULL;
  raw.max_requests_per_connection = kMax;
  raw.max_resolved_addresses = kMax;
  raw.http_header_bytes = 8192;
  raw.relay_byte_limit = RawRelayByteLimit{RawRelayByteLimitMode::Unlimited};
  auto built = gateway::build_gateway_config(raw, "dev");
  ASSERT_TRUE(built) << built.error().message();
  // Milliseconds become seconds and nanoseconds: 1 ms is {0, 1000000} and 2500 ms is {2,
  // 500000000}.
  EXPECT_EQ(built->handshake_timeout, (Duration{0, 1000000}));
  EXPECT_EQ(built->dns_timeout, (Duration{2, 500000000}));
  // kMax ms is 18446744073709551 whole seconds with 615 ms left over, which gives 615000000 ns, so
  // the conversion keeps the full value.
  EXPECT_EQ(built->connect_timeout, (Duration{kMax / 1000, 615000000}));
  EXPECT_EQ(built->response_header_timeout, (Duration{1, 0}));
  EXPECT_EQ(built->relay_idle_timeout, (Duration{60, 0}));
  EXPECT_EQ(built->max_concurrent_connections, 2305843009213693951ULL);
  EXPECT_EQ(built->max_requests_per_connection, kMax);
  EXPECT_EQ(built->max_resolved_addresses, kMax);
  EXPECT_EQ(built->http_header_bytes, 8192u);
  // The Unlimited mode maps to an empty optional, the same state as the cleared limit in the rules
  // test.
  EXPECT_EQ(built->relay_byte_limit, std::nullopt);

  // The numeric form is kept as the byte limit.
  raw.relay_byte_limit = RawRelayByteLimit{std::uint64_t{4096}};
  EXPECT_EQ(gateway::build_gateway_config(raw, "dev")->relay_byte_limit, 4096u);
}

// A zero in the document becomes an InvalidValue that names the exact key. A value that passes
// that check but breaks a GatewayConfig rule becomes an InvalidNetworkGateway carrying the rule's
// message.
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
         r.http_header_bytes = 100;
         r.handshake_timeout_ms = 0;
       },
       ConfigError::Kind::InvalidValue,
       "profile \"dev\" has invalid network.gateway.handshake_timeout_ms: 0 must be "
       "representable and greater than zero"},
      {"too many before zero requests",
       [](RawGatewayConfig& r) {
         // The connection count's range check runs when that setting is taken, before the zero
         // request count is reached, so only the count is reported.
         r.max_concurrent_connections = kMax;
         r.max_requests_per_connection = 0;
       },
       ConfigError::Kind::InvalidNetworkGateway,
       "profile \"dev\" has an invalid network gateway: maximum concurrent connections "
       "18446744073709551615 exceeds the maximum 2305843009213693951"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawGatewayConfig raw;
    c.change(raw);
    const auto built = gateway::build_gateway_config(raw, "dev");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind(), c.kind);
    EXPECT_EQ(built.error().message(), c.message);
    // The builder attaches no source context to its errors.
    EXPECT_EQ(built.error().context(), nullptr);
  }
}

}  // namespace
}  // namespace burrowkit::config
