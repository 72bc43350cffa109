// Gateway settings: defaults and the rules of a usable value.
#include "burrowkit/proxy/gateway_config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace burrowkit::proxy {
namespace {

// The largest uint64, used below to show that counts may be unbounded.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Durations are {seconds, nanoseconds}.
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
  EXPECT_EQ(config.relay_byte_limit, 1073741824u);
  EXPECT_TRUE(config.validate());
}

// Each case changes one default config. `message` holds validate()'s expected refusal, or is empty
// when the change is valid.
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
         // One nanosecond is not zero, so it passes the timeout rule.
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
         c.max_requests_per_connection = kMax;
         c.max_resolved_addresses = kMax;
         // An absent relay byte limit means no limit and is valid.
         c.relay_byte_limit.reset();
       },
       std::nullopt},
      // Time-outs are checked first.
      {"order",
       [](GatewayConfig& c) {
         // Both fields are invalid, but the message names the timeout, since time-outs are checked
         // first.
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
    // The config is valid exactly when no message is expected.
    ASSERT_EQ(valid.has_value(), !c.message.has_value());
    if (!valid) {
      EXPECT_EQ(valid.error().message(), *c.message);
    }
  }
}

// `kMax` ms is `kMax`/1000 seconds plus `kMax` % 1000 = 615 ms, i.e. 615000000 ns; dividing into
// seconds first means no millisecond is lost to overflow.
TEST(Duration, FromMillisKeepsEveryMillisecond) {
  EXPECT_EQ(Duration::from_millis(0), (Duration{0, 0}));
  EXPECT_EQ(Duration::from_millis(1), (Duration{0, 1000000}));
  EXPECT_EQ(Duration::from_millis(2500), (Duration{2, 500000000}));
  EXPECT_EQ(Duration::from_millis(kMax), (Duration{kMax / 1000, 615000000}));
}

}  // namespace
}  // namespace burrowkit::proxy
