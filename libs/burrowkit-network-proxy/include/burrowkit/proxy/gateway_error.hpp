// The one error type of the gateway's proxy side. The position of a variant (its
// index) is fixed: the HTTP error responses and the SOCKS5 reply codes are chosen by
// it, so the order of `Kind` is part of the wire behaviour.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/base/error.hpp"
#include "burrowkit/policy/address.hpp"

namespace burrowkit::proxy {

enum class UnsupportedNetworkRequirement : std::uint8_t { DisabledMode, ExternalMode };

// "disabled network mode", "external network enforcement".
std::string_view to_string(UnsupportedNetworkRequirement requirement);
// "DisabledMode", "ExternalMode".
std::string_view debug_name(UnsupportedNetworkRequirement requirement);

// An I/O failure: an OS error number, or a fixed text for conditions that have none
// (an early end of stream, a write that accepted nothing).
class IoError final : public base::Error {
 public:
  static IoError os(int errnum) { return IoError(errnum, {}); }
  static IoError text(std::string text) { return IoError(0, std::move(text)); }
  static IoError unexpected_eof() { return text("unexpected end of file"); }
  static IoError write_zero() { return text("failed to write whole buffer"); }

  // 0 when the error has no OS error number.
  int code() const { return errnum_; }
  std::string message() const override;

 private:
  IoError(int errnum, std::string text) : errnum_(errnum), text_(std::move(text)) {}
  int errnum_;
  std::string text_;
};

class GatewayError final : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedPolicy,            // 0
    AuthenticationKeyGeneration,  // 1
    ResolverInitialization,       // 2
    AuthenticationFailed,         // 3
    ConnectionLimitReached,       // 4
    HandshakeTimedOut,            // 5
    InvalidHttpRequest,           // 6
    InvalidHttpResponse,          // 7
    InvalidSocksRequest,          // 8
    InvalidAuthority,             // 9
    DnsTimedOut,                  // 10
    DnsFailed,                    // 11
    EmptyDnsResult,               // 12
    DnsAddressLimitExceeded,      // 13
    ResolvedPortMismatch,         // 14
    InvalidResolvedTarget,        // 15
    PolicyDenied,                 // 16
    ExternallyEnforced,           // 17
    PolicyEvaluation,             // 18
    ConnectFailed,                // 19
    ConnectTimedOut,              // 20
    ResponseHeaderTimedOut,       // 21
    RelayTimedOut,                // 22
    RelayByteLimitExceeded,       // 23
    Io,                           // 24
    HttpConnection,               // 25
    HttpUpgrade,                  // 26
    ProtocolTask,                 // 27
  };

  static GatewayError unsupported_policy(UnsupportedNetworkRequirement requirement);
  static GatewayError authentication_key_generation(base::ErrorPtr source);
  static GatewayError resolver_initialization(base::ErrorPtr source);
  static GatewayError authentication_failed() { return GatewayError(Kind::AuthenticationFailed); }
  static GatewayError connection_limit_reached() {
    return GatewayError(Kind::ConnectionLimitReached);
  }
  static GatewayError handshake_timed_out() { return GatewayError(Kind::HandshakeTimedOut); }
  // `reason` is a fixed text chosen by the code, never client input.
  static GatewayError invalid_http_request(std::string_view reason);
  static GatewayError invalid_http_response(std::string_view reason);
  static GatewayError invalid_socks_request(std::string_view reason);
  static GatewayError invalid_authority(std::string authority);
  static GatewayError dns_timed_out(std::string host);
  static GatewayError dns_failed(std::string host, base::ErrorPtr source);
  static GatewayError empty_dns_result(std::string host);
  static GatewayError dns_address_limit_exceeded(std::string host, std::uint64_t limit);
  static GatewayError resolved_port_mismatch(std::string host, std::uint16_t expected,
                                             policy::SocketAddress actual);
  static GatewayError invalid_resolved_target(base::ErrorPtr source);
  static GatewayError policy_denied(std::string host, std::uint16_t port);
  static GatewayError externally_enforced(std::string host, std::uint16_t port);
  static GatewayError policy_evaluation(base::ErrorPtr source);
  static GatewayError connect_failed(std::string host, std::uint16_t port, base::ErrorPtr source);
  static GatewayError connect_timed_out(std::string host, std::uint16_t port);
  static GatewayError response_header_timed_out(std::string host, std::uint16_t port);
  static GatewayError relay_timed_out() { return GatewayError(Kind::RelayTimedOut); }
  static GatewayError relay_byte_limit_exceeded(std::uint64_t limit);
  static GatewayError io(IoError source);
  static GatewayError http_connection(base::ErrorPtr source);
  static GatewayError http_upgrade(base::ErrorPtr source);
  static GatewayError protocol_task(base::ErrorPtr source);

  Kind kind() const { return kind_; }
  // The variant's position, 0 to 27.
  unsigned index() const { return static_cast<unsigned>(kind_); }

  UnsupportedNetworkRequirement requirement() const { return requirement_; }
  // The reason, authority or host, whichever the variant has.
  const std::string& text() const { return text_; }
  std::uint16_t port() const { return port_; }
  std::uint64_t limit() const { return limit_; }
  const policy::SocketAddress& actual() const { return actual_; }

  std::string message() const override;
  base::ErrorPtr source() const override { return source_; }
  // The variant and its fields by name, e.g. `PolicyDenied { host: "a", port: 80 }`.
  std::string debug() const;

 private:
  explicit GatewayError(Kind kind) : kind_(kind) {}

  Kind kind_;
  UnsupportedNetworkRequirement requirement_ = UnsupportedNetworkRequirement::DisabledMode;
  std::string text_;
  std::uint16_t port_ = 0;
  std::uint64_t limit_ = 0;
  policy::SocketAddress actual_;
  base::ErrorPtr source_;
};

}  // namespace burrowkit::proxy
