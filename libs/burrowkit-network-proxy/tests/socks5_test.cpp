// SOCKS5 through a running gateway: negotiation replies, reply codes for every kind of
// refusal, and relays to a real echo server.
#include <gtest/gtest.h>

#include "gateway_harness.hpp"

namespace burrowkit::proxy::testing {
namespace {

using policy::NetworkAccess;

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string port_bytes(std::uint16_t port) {
  return {static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
}

std::string connect_ipv4(std::uint16_t port) {
  return std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + port_bytes(port);
}

std::string connect_domain(std::string_view name, std::uint16_t port) {
  return std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(name.size()) +
         std::string(name) + port_bytes(port);
}

std::string reply(int code) {
  return hex(std::string("\x05") + static_cast<char>(code) +
             std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
}

TEST(Socks5, NegotiationReplies) {
  Gateway gateway;
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // hex of everything the client receives before the close
  };
  const std::vector<Case> cases = {
      {"no-auth offered alone", std::string("\x05\x01\x00\x05\x02\x00\x01", 7),
       "05 00 " + reply(7)},
      {"no-auth offered second", std::string("\x05\x02\x02\x00\x05\x02\x00\x01", 8),
       "05 00 " + reply(7)},
      {"only user/password offered", std::string("\x05\x01\x02", 3), "05 ff"},
      {"no methods", std::string("\x05\x00", 2), ""},
      {"request version 4", std::string("\x05\x01\x00\x04\x01\x00\x01", 7), "05 00 " + reply(1)},
      {"reserved byte set", std::string("\x05\x01\x00\x05\x01\x01\x01", 7), "05 00 " + reply(1)},
      {"address type 5", std::string("\x05\x01\x00\x05\x01\x00\x05", 7), "05 00 " + reply(8)},
      {"empty domain", std::string("\x05\x01\x00\x05\x01\x00\x03\x00", 8), "05 00"},
      {"domain not UTF-8", std::string("\x05\x01\x00\x05\x01\x00\x03\x01\xff\x00\x50", 11),
       "05 00"},
      {"port 0", connect_ipv4(0), "05 00 " + reply(1)},
      {"name with @", connect_domain("a@origin.test", 80), "05 00 " + reply(1)},
  };
  for (const Case& c : cases) {
    auto fd = gateway.connect(c.sent);
    EXPECT_EQ(hex(read_until_close(fd.get())), c.answer) << c.name;
  }
}

TEST(Socks5, RelaysWithEarlyDataToAllowedDestination) {
  TcpServer origin(echo);
  Gateway gateway;
  // The payload follows the request in the same write, before the reply arrives.
  auto fd = gateway.connect(connect_domain("origin.test", origin.port()) + "early bytes");
  EXPECT_EQ(hex(read_exactly(fd.get(), 2)), "05 00");
  EXPECT_EQ(hex(read_exactly(fd.get(), 10)), reply(0));
  EXPECT_EQ(read_exactly(fd.get(), 11), "early bytes");
  send_all(fd.get(), "more");
  EXPECT_EQ(read_exactly(fd.get(), 4), "more");
  // Half-close: the echo server sees the end and closes; the relay ends cleanly.
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(read_until_close(fd.get()), "");
}

TEST(Socks5, IPv6LiteralTargetReachesLoopback) {
  TcpServer origin(echo);
  Gateway gateway;
  std::string request("\x05\x01\x00\x05\x01\x00\x04", 7);
  request += std::string(15, '\0') + '\x01' + port_bytes(origin.port());
  auto fd = gateway.connect(request);
  // Nothing listens on [::1] at the echo server's port: refused, code 5.
  EXPECT_EQ(hex(read_until_close(fd.get())), "05 00 " + reply(5));
}

TEST(Socks5, ConnectOutcomesAreReportedByCode) {
  TcpServer origin(echo);
  TcpServer closes_at_once([](int) {});
  const UnansweredPort unanswered;
  const std::uint16_t closed_port = [] {
    TcpListener temporary;
    return temporary.port();
  }();
  GatewayConfig one_address = short_config();
  one_address.max_resolved_addresses = 1;
  GatewayConfig quick_connect = short_config();
  quick_connect.connect_timeout = Duration::from_millis(300);
  struct Case {
    const char* name;
    policy::NetworkPolicy policy;
    std::string request;
    int code;
    GatewayConfig config = short_config();
  };
  const std::vector<Case> cases = {
      {"denied by a domain rule", open_policy({{"origin.test", NetworkAccess::Deny}}),
       connect_domain("origin.test", origin.port()), 2},
      {"non-public address without local access", open_policy({}, false),
       connect_ipv4(origin.port()), 2},
      {"name that does not resolve", open_policy(), connect_domain("missing.test", origin.port()),
       4},
      // Refused before any attempt: the origin behind 127.0.0.1 is never reached.
      {"more addresses than the limit", open_policy(),
       connect_domain("fallback.test", origin.port()), 4, one_address},
      {"connection refused", open_policy(), connect_ipv4(closed_port), 5},
      {"connection timed out", open_policy(), connect_ipv4(unanswered.port()), 6, quick_connect},
      // 127.0.0.2 refuses, so only the next address can give the success; the server's
      // close then ends the relay.
      {"first address refused, next connects", open_policy(),
       connect_domain("fallback.test", closes_at_once.port()), 0},
  };
  for (const Case& c : cases) {
    Gateway gateway(c.config, c.policy);
    auto fd = gateway.connect(c.request);
    EXPECT_EQ(hex(read_until_close(fd.get())), "05 00 " + reply(c.code)) << c.name;
  }
  EXPECT_EQ(origin.accepted(), 0);
  EXPECT_EQ(closes_at_once.accepted(), 1);
}

TEST(Socks5, StalledNegotiationTimesOutWithoutReply) {
  Gateway gateway;
  auto fd = gateway.connect(std::string("\x05\x01\x00\x05\x01", 5));
  EXPECT_EQ(hex(read_exactly(fd.get(), 2)), "05 00");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_silently(fd.get(), 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
}

TEST(Socks5, ByteLimitEndsTheRelay) {
  TcpServer origin(echo);
  GatewayConfig config = short_config();
  config.relay_byte_limit = 1000;
  Gateway gateway(config);
  auto fd = gateway.connect(connect_ipv4(origin.port()));
  EXPECT_EQ(hex(read_exactly(fd.get(), 12)), "05 00 " + reply(0));
  // 500 up and 500 echoed back reach the limit exactly; one byte more passes it.
  send_all(fd.get(), std::string(500, 'a'));
  EXPECT_EQ(read_exactly(fd.get(), 500).size(), 500u);
  send_all(fd.get(), "b");
  EXPECT_EQ(read_until_close(fd.get()), "");
}

TEST(Socks5, IdleRelayIsClosed) {
  TcpServer origin(echo);
  GatewayConfig config = short_config();
  config.relay_idle_timeout = Duration::from_millis(300);
  Gateway gateway(config);
  auto fd = gateway.connect(connect_ipv4(origin.port()));
  EXPECT_EQ(hex(read_exactly(fd.get(), 12)), "05 00 " + reply(0));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_silently(fd.get(), 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

}  // namespace
}  // namespace burrowkit::proxy::testing
