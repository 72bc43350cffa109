// A destination as a sandboxed client names it: a host (as written, IPv6 brackets
// removed) and a non-zero port, from a CONNECT target, an absolute request URI, a Host
// header or a SOCKS5 request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/policy/address.hpp"
#include "burrowkit/proxy/gateway_error.hpp"

namespace burrowkit::proxy {

class Authority {
 public:
  // Refusals are InvalidAuthority carrying `text` unchanged. User information ("@")
  // is never accepted.
  static std::expected<Authority, GatewayError> parse(std::string_view text,
                                                      std::optional<std::uint16_t> default_port);
  // Refusals carry the formed "host:port" (or "[v6]:port") text.
  static std::expected<Authority, GatewayError> from_host_port(std::string host,
                                                               std::uint16_t port);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

  // The socket address when the host is a textual IP address, as stored.
  std::optional<policy::SocketAddress> literal_address() const;
  // Canonical hosts equal byte for byte and ports equal.
  bool same_endpoint(const Authority& other) const;

 private:
  Authority(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}
  std::string host_;
  std::uint16_t port_;
};

namespace authority {

// Strict textual IP addresses: four decimal octets without leading zeros, or IPv6
// without brackets or zone.
std::optional<policy::IpAddress> parse_ip_literal(std::string_view host);
// RFC 5952 text (IPv4-mapped as "::ffff:a.b.c.d"), or dotted decimal.
std::string canonical_ip_text(const policy::IpAddress& address);
// The comparison form of a host: canonical IP text, else trailing dots removed and
// ASCII lower-cased.
std::string canonical_host(std::string_view host);

}  // namespace authority
}  // namespace burrowkit::proxy
