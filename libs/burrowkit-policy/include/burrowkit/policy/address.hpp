// IP addresses and socket addresses as the network policy sees them, and the table of
// non-public address ranges that a connection may reach only with local network access.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace burrowkit::policy {

class IpAddress {
 public:
  enum class Family { V4, V6 };

  IpAddress() = default;  // 0.0.0.0
  static IpAddress v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  static IpAddress v6_from_groups(const std::array<std::uint16_t, 8>& groups);

  // The platform's textual parser: dotted-decimal IPv4, or IPv6 in the forms of
  // RFC 4291 section 2.2. No brackets, zone or port.
  static std::optional<IpAddress> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::span<const std::uint8_t> octets() const;
  // The eight 16-bit groups of an IPv6 address; all zero for IPv4.
  std::array<std::uint16_t, 8> groups() const;
  // An IPv4 address as one host-order number; 0 for IPv6.
  std::uint32_t v4_bits() const;

  // The address a connection actually reaches: an IPv4-mapped IPv6 address
  // (::ffff:a.b.c.d) is the IPv4 address a.b.c.d; every other address is itself.
  // Decisions use this so that no second spelling of an address escapes a rule.
  IpAddress canonical() const;

  // The platform's standard text: dotted decimal, or compressed lower-case IPv6.
  std::string to_string() const;

  std::size_t hash() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> octets_{};  // IPv4 uses the first four
};

// An IP address with a port; IPv6 adds flow information and a scope id. Equality
// compares all of them (IPv4: address and port).
class SocketAddress {
 public:
  SocketAddress() = default;
  static SocketAddress v4(const IpAddress& address, std::uint16_t port);
  // `address` must be IPv6.
  static SocketAddress v6(const IpAddress& address, std::uint16_t port, std::uint32_t flowinfo = 0,
                          std::uint32_t scope_id = 0);
  // IPv4 or IPv6 with that address family; flow information and scope id zero.
  static SocketAddress of(const IpAddress& address, std::uint16_t port);

  // From and to the platform's own socket address structures (AF_INET, AF_INET6).
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  const IpAddress& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t flowinfo() const { return flowinfo_; }
  std::uint32_t scope_id() const { return scope_id_; }

  // "a.b.c.d:port", or "[v6]:port".
  std::string to_string() const;

  std::size_t hash() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;

 private:
  IpAddress ip_;
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

namespace network {

// True for loopback, private, link-local, documentation, multicast, reserved and the
// other special-purpose ranges. IPv4-mapped, IPv4-compatible and 64:ff9b::/96 IPv6
// addresses are decided by their IPv4 part.
bool is_non_public_ip(const IpAddress& address);

// True when the groups lie in 2001::/23 outside its globally reachable parts
// (2001:1::1 to 2001:1::3, 2001:3::/32, 2001:4:112::/48, 2001:20::/27).
bool is_non_public_ietf_protocol_assignment(const std::array<std::uint16_t, 8>& groups);

}  // namespace network
}  // namespace burrowkit::policy

template <>
struct std::hash<burrowkit::policy::IpAddress> {
  std::size_t operator()(const burrowkit::policy::IpAddress& a) const { return a.hash(); }
};

template <>
struct std::hash<burrowkit::policy::SocketAddress> {
  std::size_t operator()(const burrowkit::policy::SocketAddress& a) const { return a.hash(); }
};
