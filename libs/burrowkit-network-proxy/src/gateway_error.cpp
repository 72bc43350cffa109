// Texts of the gateway's errors.
#include "burrowkit/proxy/gateway_error.hpp"

#include <array>

#include "burrowkit/base/os_error.hpp"

namespace burrowkit::proxy {

// Only `DisabledMode` gets its own wording; every other requirement value is described as external
// network enforcement.
std::string_view to_string(UnsupportedNetworkRequirement requirement) {
  return requirement == UnsupportedNetworkRequirement::DisabledMode
             ? "disabled network mode"
             : "external network enforcement";
}

// Uses the same two-way split as `to_string()`, so any non-DisabledMode value prints as
// `ExternalMode`.
std::string_view debug_name(UnsupportedNetworkRequirement requirement) {
  return requirement == UnsupportedNetworkRequirement::DisabledMode ? "DisabledMode"
                                                                    : "ExternalMode";
}

// A nonzero `errnum_` takes priority, and the OS text for that code replaces any stored `text_`.
std::string IoError::message() const { return errnum_ != 0 ? base::os_error_text(errnum_) : text_; }

namespace {

using Kind = GatewayError::Kind;

// With no source this returns an empty string, so messages such as "DNS resolution failed for h: "
// end after the colon with nothing further.
std::string cause_text(const base::ErrorPtr& cause) {
  return cause ? cause->message() : std::string();
}

// `debug()` picks a name by `index()`, so this table's order must line up with the index of each
// kind. It lists the 28 kinds in the same order as the cases in `message()`.
constexpr std::array<std::string_view, 28> kNames = {
    "UnsupportedPolicy",
    "AuthenticationKeyGeneration",
    "ResolverInitialization",
    "AuthenticationFailed",
    "ConnectionLimitReached",
    "HandshakeTimedOut",
    "InvalidHttpRequest",
    "InvalidHttpResponse",
    "InvalidSocksRequest",
    "InvalidAuthority",
    "DnsTimedOut",
    "DnsFailed",
    "EmptyDnsResult",
    "DnsAddressLimitExceeded",
    "ResolvedPortMismatch",
    "InvalidResolvedTarget",
    "PolicyDenied",
    "ExternallyEnforced",
    "PolicyEvaluation",
    "ConnectFailed",
    "ConnectTimedOut",
    "ResponseHeaderTimedOut",
    "RelayTimedOut",
    "RelayByteLimitExceeded",
    "Io",
    "HttpConnection",
    "HttpUpgrade",
    "ProtocolTask",
};

// Wraps the text in double quotes and backslash-escapes only quotes and backslashes. For example,
// `a"b\c` becomes `"a\"b\\c"`, while newlines and other bytes are copied unchanged.
std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Only `requirement_` is set; `debug()` prints it through `debug_name()`, and `message()` prints
// it through `to_string()`.
GatewayError GatewayError::unsupported_policy(UnsupportedNetworkRequirement requirement) {
  GatewayError e(Kind::UnsupportedPolicy);
  e.requirement_ = requirement;
  return e;
}

// Generates factories that store just a source error. The matching kinds print a fixed prefix plus
// the source text in `message()`, and only "source:" in `debug()`.
#define BURROWKIT_SOURCE_ONLY(fn, kind)                  \
  GatewayError GatewayError::fn(base::ErrorPtr source) { \
    GatewayError e(Kind::kind);                          \
    e.source_ = std::move(source);                       \
    return e;                                            \
  }
// Each line defines one factory whose name matches its kind, for example `http_upgrade` builds a
// `HttpUpgrade` error.
BURROWKIT_SOURCE_ONLY(authentication_key_generation, AuthenticationKeyGeneration)
BURROWKIT_SOURCE_ONLY(resolver_initialization, ResolverInitialization)
BURROWKIT_SOURCE_ONLY(invalid_resolved_target, InvalidResolvedTarget)
BURROWKIT_SOURCE_ONLY(policy_evaluation, PolicyEvaluation)
BURROWKIT_SOURCE_ONLY(http_connection, HttpConnection)
BURROWKIT_SOURCE_ONLY(http_upgrade, HttpUpgrade)
BURROWKIT_SOURCE_ONLY(protocol_task, ProtocolTask)
#undef BURROWKIT_SOURCE_ONLY

#define BURROWKIT_TEXT_ONLY(fn, kind, type)  \
  GatewayError GatewayError::fn(type text) { \
    GatewayError e(Kind::kind);              \
    e.text_ = std::string(text);             \
    return e;                                \
  }
BURROWKIT_TEXT_ONLY(invalid_http_request, InvalidHttpRequest, std::string_view)
BURROWKIT_TEXT_ONLY(invalid_http_response, InvalidHttpResponse, std::string_view)
BURROWKIT_TEXT_ONLY(invalid_socks_request, InvalidSocksRequest, std::string_view)
BURROWKIT_TEXT_ONLY(invalid_authority, InvalidAuthority, std::string)
BURROWKIT_TEXT_ONLY(dns_timed_out, DnsTimedOut, std::string)
BURROWKIT_TEXT_ONLY(empty_dns_result, EmptyDnsResult, std::string)
#undef BURROWKIT_TEXT_ONLY

#define BURROWKIT_HOST_PORT(fn, kind)                                   \
  GatewayError GatewayError::fn(std::string host, std::uint16_t port) { \
    GatewayError e(Kind::kind);                                         \
    e.text_ = std::move(host);                                          \
    e.port_ = port;                                                     \
    return e;                                                           \
  }
BURROWKIT_HOST_PORT(policy_denied, PolicyDenied)
BURROWKIT_HOST_PORT(externally_enforced, ExternallyEnforced)
BURROWKIT_HOST_PORT(connect_timed_out, ConnectTimedOut)
BURROWKIT_HOST_PORT(response_header_timed_out, ResponseHeaderTimedOut)
#undef BURROWKIT_HOST_PORT

GatewayError GatewayError::dns_failed(std::string host, base::ErrorPtr source) {
  // `text_` holds the host for the DNS, policy and connect kinds, and the parse reason or
  // authority for the invalid-input kinds; `debug()` labels it to match.
  GatewayError e(Kind::DnsFailed);
  e.text_ = std::move(host);
  e.source_ = std::move(source);
  return e;
}

// `limit_` is shared between this kind and `RelayByteLimitExceeded`; which meaning applies depends
// on `kind_`.
GatewayError GatewayError::dns_address_limit_exceeded(std::string host, std::uint64_t limit) {
  GatewayError e(Kind::DnsAddressLimitExceeded);
  e.text_ = std::move(host);
  e.limit_ = limit;
  return e;
}

GatewayError GatewayError::resolved_port_mismatch(std::string host, std::uint16_t expected,
                                                  policy::SocketAddress actual) {
  // `port_` holds the requested port, and `actual_` keeps the whole resolved address so the
  // message can show both.
  GatewayError e(Kind::ResolvedPortMismatch);
  e.text_ = std::move(host);
  e.port_ = expected;
  e.actual_ = actual;
  return e;
}

GatewayError GatewayError::connect_failed(std::string host, std::uint16_t port,
                                          base::ErrorPtr source) {
  // The source error is kept so the message can append why the attempts failed after the host and
  // port.
  GatewayError e(Kind::ConnectFailed);
  e.text_ = std::move(host);
  e.port_ = port;
  e.source_ = std::move(source);
  return e;
}

// Carries no host; only the byte limit appears in either text form.
GatewayError GatewayError::relay_byte_limit_exceeded(std::uint64_t limit) {
  GatewayError e(Kind::RelayByteLimitExceeded);
  e.limit_ = limit;
  return e;
}

GatewayError GatewayError::io(IoError source) {
  GatewayError e(Kind::Io);
  // The `IoError` is wrapped in a shared const pointer so it sits in `source_` like every other
  // cause, and `cause_text` reaches its `message()`.
  e.source_ = std::make_shared<const IoError>(std::move(source));
  return e;
}

std::string GatewayError::message() const {
  // The port is formatted once up front, even for kinds that never print it.
  const std::string port = std::to_string(port_);
  switch (kind_) {
    // Kinds without stored data return fixed text. A kind outside the switch falls through to an
    // empty string.
    case Kind::UnsupportedPolicy:
      return "network gateway cannot enforce " + std::string(to_string(requirement_));
    case Kind::AuthenticationKeyGeneration:
      return "failed to generate gateway ingress authentication key: " + cause_text(source_);
    case Kind::ResolverInitialization:
      return "failed to initialize the system DNS resolver: " + cause_text(source_);
    case Kind::AuthenticationFailed:
      return "gateway ingress authentication failed";
    case Kind::ConnectionLimitReached:
      return "gateway concurrent connection limit reached";
    case Kind::HandshakeTimedOut:
      return "gateway handshake timed out";
    case Kind::InvalidHttpRequest:
      return "invalid HTTP proxy request: " + text_;
    case Kind::InvalidHttpResponse:
      return "invalid upstream HTTP response: " + text_;
    case Kind::InvalidSocksRequest:
      return "invalid SOCKS5 request: " + text_;
    case Kind::InvalidAuthority:
      return "invalid network authority: " + text_;
    case Kind::DnsTimedOut:
      return "DNS resolution timed out for " + text_;
    case Kind::DnsFailed:
      return "DNS resolution failed for " + text_ + ": " + cause_text(source_);
    case Kind::EmptyDnsResult:
      return "DNS returned no addresses for " + text_;
    case Kind::DnsAddressLimitExceeded:
      return "DNS returned more than " + std::to_string(limit_) + " addresses for " + text_;
    case Kind::ResolvedPortMismatch:
      // For example, host "a.test" with 443 requested and a result on another port reads "DNS
      // resolver returned <actual> for a.test, but port 443 was requested", where `<actual>` is
      // the address as its `to_string()` renders it.
      return "DNS resolver returned " + actual_.to_string() + " for " + text_ + ", but port " +
             port + " was requested";
    case Kind::InvalidResolvedTarget:
      return "resolved target is invalid: " + cause_text(source_);
    case Kind::PolicyDenied:
      return "effective network policy denied " + text_ + ":" + port;
    case Kind::ExternallyEnforced:
      return "effective network policy delegates " + text_ + ":" + port + " to an external owner";
    case Kind::PolicyEvaluation:
      return "effective network policy evaluation failed: " + cause_text(source_);
    case Kind::ConnectFailed:
      // The host and port come before the cause, so the cause text always ends the message.
      return "failed to connect to any authorized address for " + text_ + ":" + port + ": " +
             cause_text(source_);
    case Kind::ConnectTimedOut:
      return "authorized connection attempts timed out for " + text_ + ":" + port;
    case Kind::ResponseHeaderTimedOut:
      return "upstream HTTP response headers timed out for " + text_ + ":" + port;
    case Kind::RelayTimedOut:
      return "gateway relay timed out after inactivity";
    case Kind::RelayByteLimitExceeded:
      return "gateway relay exceeded its " + std::to_string(limit_) + "-byte limit";
    case Kind::Io:
      return "gateway stream I/O failed: " + cause_text(source_);
    case Kind::HttpConnection:
      return "HTTP proxy connection failed: " + cause_text(source_);
    case Kind::HttpUpgrade:
      return "HTTP CONNECT upgrade failed: " + cause_text(source_);
    case Kind::ProtocolTask:
      return "gateway protocol task failed: " + cause_text(source_);
  }
  return {};
}

std::string GatewayError::debug() const {
  // The output starts with the kind's name from `kNames`, followed by `{ ... }` only if the kind
  // has fields. For example, PolicyDenied for "a.test" and port 80 gives `PolicyDenied { host:
  // "a.test", port: 80 }`.
  std::string out(kNames[index()]);
  // These pieces are built for every kind and then combined only by the cases that use them.
  const std::string host = "host: " + debug_string(text_);
  const std::string port = "port: " + std::to_string(port_);
  const std::string source = "source: " + debug_string(cause_text(source_));
  std::string fields;
  switch (kind_) {
    case Kind::UnsupportedPolicy:
      fields = "requirement: " + std::string(debug_name(requirement_));
      break;
    case Kind::InvalidHttpRequest:
    case Kind::InvalidHttpResponse:
    case Kind::InvalidSocksRequest:
      fields = "reason: " + debug_string(text_);
      break;
    case Kind::InvalidAuthority:
      fields = "authority: " + debug_string(text_);
      break;
    case Kind::DnsTimedOut:
    case Kind::EmptyDnsResult:
      fields = host;
      break;
    case Kind::DnsFailed:
      fields = host + ", " + source;
      break;
    case Kind::DnsAddressLimitExceeded:
      fields = host + ", limit: " + std::to_string(limit_);
      break;
    case Kind::ResolvedPortMismatch:
      // Here the expected port is printed under "expected:" rather than "port:" so it sits beside
      // the actual address.
      fields = host + ", expected: " + std::to_string(port_) + ", actual: " + actual_.to_string();
      break;
    case Kind::PolicyDenied:
    case Kind::ExternallyEnforced:
    case Kind::ConnectTimedOut:
    case Kind::ResponseHeaderTimedOut:
      fields = host + ", " + port;
      break;
    case Kind::ConnectFailed:
      fields = host + ", " + port + ", " + source;
      break;
    case Kind::RelayByteLimitExceeded:
      fields = "limit: " + std::to_string(limit_);
      break;
    case Kind::AuthenticationKeyGeneration:
    case Kind::ResolverInitialization:
    case Kind::InvalidResolvedTarget:
    case Kind::PolicyEvaluation:
    case Kind::Io:
    case Kind::HttpConnection:
    case Kind::HttpUpgrade:
    case Kind::ProtocolTask:
      fields = source;
      break;
    // AuthenticationFailed, ConnectionLimitReached, HandshakeTimedOut and RelayTimedOut store
    // nothing and land here, leaving `fields` empty.
    default:
      break;
  }
  // An empty field list leaves just the bare name, with no braces.
  if (!fields.empty()) out += " { " + fields + " }";
  return out;
}

}  // namespace burrowkit::proxy
