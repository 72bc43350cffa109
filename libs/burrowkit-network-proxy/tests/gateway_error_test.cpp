// Every gateway error's text, its cause and its fixed position, which the SOCKS5 reply
// codes and HTTP error responses are chosen by; the runtime errors' texts.
#include "burrowkit/proxy/gateway_error.hpp"

#include <gtest/gtest.h>

#include "burrowkit/base/os_error.hpp"
#include "burrowkit/proxy/runtime_error.hpp"
#include "http_support.hpp"

namespace burrowkit::proxy {
namespace {

// Builds a plain-text IoError as a wrapped cause; its text is what follows the colon in the
// wrapper's message.
base::ErrorPtr cause(std::string text) {
  return std::make_shared<const IoError>(IoError::text(std::move(text)));
}

// The parse result is dereferenced, so `text` must be a valid IP address.
policy::SocketAddress v6(const char* text, std::uint16_t port) {
  return policy::SocketAddress::of(*policy::IpAddress::parse(text), port);
}

// Each case fixes the variant's position (0 to 27), its text, and the HTTP status that
// `response_for_error` gives it. The statuses follow the cases: 400 for a bad request or
// authority, 403 for policy, 429 for the connection limit and 413 for the relay byte limit. DNS,
// connect and header time-outs get 504, and everything else, including handshake and relay
// time-outs, gets 502.
TEST(GatewayError, MessagesPositionsAndResponses) {
  struct Case {
    GatewayError error;
    unsigned index;
    std::string message;
    unsigned status;
  };
  // Both unsupported-policy errors share position 0, because they are one variant told apart by
  // its requirement. An OS error's text is its system description followed by "(os error N)".
  const std::vector<Case> cases = {
      {GatewayError::unsupported_policy(UnsupportedNetworkRequirement::DisabledMode), 0,
       "network gateway cannot enforce disabled network mode", 403},
      {GatewayError::unsupported_policy(UnsupportedNetworkRequirement::ExternalMode), 0,
       "network gateway cannot enforce external network enforcement", 403},
      {GatewayError::authentication_key_generation(std::make_shared<const base::OsError>(38)), 1,
       "failed to generate gateway ingress authentication key: Function not implemented (os error "
       "38)",
       502},
      {GatewayError::resolver_initialization(cause("bad")), 2,
       "failed to initialize the system DNS resolver: bad", 502},
      {GatewayError::authentication_failed(), 3, "gateway ingress authentication failed", 502},
      {GatewayError::connection_limit_reached(), 4, "gateway concurrent connection limit reached",
       429},
      {GatewayError::handshake_timed_out(), 5, "gateway handshake timed out", 502},
      {GatewayError::invalid_http_request("r"), 6, "invalid HTTP proxy request: r", 400},
      {GatewayError::invalid_http_response("r"), 7, "invalid upstream HTTP response: r", 502},
      {GatewayError::invalid_socks_request("empty domain"), 8,
       "invalid SOCKS5 request: empty domain", 502},
      {GatewayError::invalid_authority("a@b"), 9, "invalid network authority: a@b", 400},
      {GatewayError::dns_timed_out("h"), 10, "DNS resolution timed out for h", 504},
      {GatewayError::dns_failed("h", cause("Domain name not found")), 11,
       "DNS resolution failed for h: Domain name not found", 502},
      {GatewayError::empty_dns_result("h"), 12, "DNS returned no addresses for h", 502},
      {GatewayError::dns_address_limit_exceeded("h", 64), 13,
       "DNS returned more than 64 addresses for h", 502},
      {GatewayError::resolved_port_mismatch("h", 443, v6("::1", 80)), 14,
       "DNS resolver returned [::1]:80 for h, but port 443 was requested", 502},
      {GatewayError::invalid_resolved_target(cause("p")), 15, "resolved target is invalid: p", 403},
      {GatewayError::policy_denied("h", 80), 16, "effective network policy denied h:80", 403},
      {GatewayError::externally_enforced("h", 80), 17,
       "effective network policy delegates h:80 to an external owner", 403},
      {GatewayError::policy_evaluation(cause("c")), 18,
       "effective network policy evaluation failed: c", 403},
      {GatewayError::connect_failed("h", 80, cause("no address connected")), 19,
       "failed to connect to any authorized address for h:80: no address connected", 502},
      {GatewayError::connect_timed_out("h", 80), 20,
       "authorized connection attempts timed out for h:80", 504},
      {GatewayError::response_header_timed_out("h", 80), 21,
       "upstream HTTP response headers timed out for h:80", 504},
      {GatewayError::relay_timed_out(), 22, "gateway relay timed out after inactivity", 502},
      {GatewayError::relay_byte_limit_exceeded(1073741824), 23,
       "gateway relay exceeded its 1073741824-byte limit", 413},
      {GatewayError::io(IoError::text("authenticated ingress closed before protocol negotiation")),
       24, "gateway stream I/O failed: authenticated ingress closed before protocol negotiation",
       502},
      {GatewayError::http_connection(cause("x")), 25, "HTTP proxy connection failed: x", 502},
      {GatewayError::http_upgrade(cause("x")), 26, "HTTP CONNECT upgrade failed: x", 502},
      {GatewayError::protocol_task(cause("x")), 27, "gateway protocol task failed: x", 502},
  };
  // Position, text and status are all checked for every case.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.index(), c.index) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(http::response_for_error(c.error).status, c.status) << c.message;
  }
}

// Variants built without a cause report a null source; `dns_failed` reports the very cause it was
// given.
TEST(GatewayError, OnlyWrappingVariantsHaveACause) {
  EXPECT_EQ(GatewayError::authentication_failed().source(), nullptr);
  EXPECT_EQ(GatewayError::connection_limit_reached().source(), nullptr);
  EXPECT_EQ(GatewayError::handshake_timed_out().source(), nullptr);
  EXPECT_EQ(GatewayError::relay_timed_out().source(), nullptr);
  const auto failed = GatewayError::dns_failed("h", cause("x"));
  ASSERT_NE(failed.source(), nullptr);
  EXPECT_EQ(failed.source()->message(), "x");
}

// The debug form is the variant name with its fields in braces, strings quoted; a variant without
// fields is its bare name.
TEST(GatewayError, DebugFormNamesTheVariantAndFields) {
  EXPECT_EQ(GatewayError::unsupported_policy(UnsupportedNetworkRequirement::ExternalMode).debug(),
            "UnsupportedPolicy { requirement: ExternalMode }");
  EXPECT_EQ(GatewayError::policy_denied("a", 80).debug(), "PolicyDenied { host: \"a\", port: 80 }");
  EXPECT_EQ(GatewayError::relay_timed_out().debug(), "RelayTimedOut");
}

// A setup error quotes its path and appends any OS cause after a colon; NoTemporaryDirectory
// leaves out the empty path. Start-up and shutdown time-outs take milliseconds. Wrapping adds a
// prefix: "gateway runtime failed: " for a runtime failure, and "Linux network gateway runtime
// failed: " for the owner error.
TEST(RuntimeErrors, Messages) {
  using Setup = NetworkGatewaySetupError;
  using Failure = NetworkGatewayRuntimeFailure;
  const auto os = std::make_shared<const base::OsError>(13);
  EXPECT_EQ(Setup(Setup::Kind::SocketChanged, "/t/g.sock").message(),
            "gateway socket changed before detachment: \"/t/g.sock\"");
  EXPECT_EQ(Setup(Setup::Kind::SocketBind, "/t/g.sock", os).message(),
            "cannot bind gateway socket \"/t/g.sock\": Permission denied (os error 13)");
  EXPECT_EQ(Setup(Setup::Kind::NoTemporaryDirectory, "").message(),
            "no usable temporary directory exists for the gateway");
  EXPECT_EQ(
      NetworkGatewayRuntimeError::failed(Failure(Failure::Kind::StoppedBeforeProcess)).message(),
      "gateway runtime failed: gateway stopped before the sandboxed process");
  EXPECT_EQ(NetworkGatewayRuntimeError::startup_timeout(10000).message(),
            "gateway did not report readiness within 10000 ms");
  EXPECT_EQ(NetworkGatewayRuntimeError::shutdown_timeout(5000).message(),
            "gateway did not shut down within 5000 ms");
  EXPECT_EQ(GatewayOwnerError(GatewayOwnerError::Kind::RuntimeFailed,
                              std::make_shared<const NetworkGatewayRuntimeError>(
                                  NetworkGatewayRuntimeError::startup_channel_closed()))
                .message(),
            "Linux network gateway runtime failed: gateway startup channel closed");
}

}  // namespace
}  // namespace burrowkit::proxy
