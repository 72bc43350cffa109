// IP and socket addresses over the platform's parser and formatter, and the tables of
// non-public ranges.
#include "burrowkit/policy/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace burrowkit::policy {

namespace {

// Longer texts cannot be addresses ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" is
// 45 bytes); refusing them first keeps the parse buffer fixed.
constexpr std::size_t kMaxAddressText = 45;

// Folds one value into a running seed; the result depends on the order of calls, so each hash
// below mixes its fields in a fixed order.
std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

// Only the first four bytes of the 16-byte storage are written; octets() and v4_bits() read no
// further for this family.
IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) {
  IpAddress a;
  a.family_ = Family::V4;
  std::memcpy(a.octets_.data(), octets.data(), 4);
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress a;
  a.family_ = Family::V6;
  a.octets_ = octets;
  return a;
}

// Each group is stored high byte first: group 0x2001 becomes octets 0x20, 0x01.
IpAddress IpAddress::v6_from_groups(const std::array<std::uint16_t, 8>& groups) {
  std::array<std::uint8_t, 16> octets{};
  for (std::size_t i = 0; i < 8; ++i) {
    octets[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    octets[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return v6(octets);
}

// The length and NUL checks run before the copy, so the fixed buffer below always holds the text
// plus its terminator.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton stops at a NUL byte, so "1.2.3.4\0x" would pass as 1.2.3.4.
  if (text.empty() || text.size() > kMaxAddressText || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buffer[kMaxAddressText + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 16> octets{};
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buffer, octets.data()) != 1) return std::nullopt;
    return v4({octets[0], octets[1], octets[2], octets[3]});
  }
  if (inet_pton(AF_INET6, buffer, octets.data()) != 1) return std::nullopt;
  return v6(octets);
}

std::span<const std::uint8_t> IpAddress::octets() const {
  return {octets_.data(), is_v4() ? std::size_t{4} : std::size_t{16}};
}

// An IPv4 address yields eight zero groups, not its mapped IPv6 form.
std::array<std::uint16_t, 8> IpAddress::groups() const {
  std::array<std::uint16_t, 8> groups{};
  if (is_v4()) return groups;
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<std::uint16_t>((octets_[2 * i] << 8) | octets_[2 * i + 1]);
  }
  return groups;
}

std::uint32_t IpAddress::v4_bits() const {
  if (!is_v4()) return 0;
  return (std::uint32_t{octets_[0]} << 24) | (std::uint32_t{octets_[1]} << 16) |
         (std::uint32_t{octets_[2]} << 8) | std::uint32_t{octets_[3]};
}

// Only the ::ffff:a.b.c.d mapped form unwraps to IPv4; the IPv4-compatible ::a.b.c.d form stays
// IPv6.
IpAddress IpAddress::canonical() const {
  if (is_v4()) return *this;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(octets_.data(), kMappedPrefix, 12) != 0) return *this;
  return v4({octets_[12], octets_[13], octets_[14], octets_[15]});
}

// INET6_ADDRSTRLEN is large enough for either family; a formatting failure yields the empty
// string.
std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  const char* text = inet_ntop(is_v4() ? AF_INET : AF_INET6, octets_.data(), buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string();
}

std::size_t IpAddress::hash() const {
  // Seeding with the family keeps addresses of different families apart even before their octets
  // are mixed.
  std::size_t seed = is_v4() ? 4 : 6;
  for (std::uint8_t octet : octets()) seed = mix(seed, octet);
  return seed;
}

// The family of `address` is not checked here; `of` picks the right factory from the address
// itself.
SocketAddress SocketAddress::v4(const IpAddress& address, std::uint16_t port) {
  SocketAddress s;
  s.ip_ = address;
  s.port_ = port;
  return s;
}

SocketAddress SocketAddress::v6(const IpAddress& address, std::uint16_t port,
                                std::uint32_t flowinfo, std::uint32_t scope_id) {
  SocketAddress s;
  s.ip_ = address;
  s.port_ = port;
  s.flowinfo_ = flowinfo;
  s.scope_id_ = scope_id;
  return s;
}

SocketAddress SocketAddress::of(const IpAddress& address, std::uint16_t port) {
  return address.is_v4() ? v4(address, port) : v6(address, port);
}

// The length must cover the whole family struct; copying into a local struct avoids reading
// through a misaligned pointer. Any other family gives nullopt.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address,
                                                          socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    std::array<std::uint8_t, 4> octets;
    std::memcpy(octets.data(), &in.sin_addr, 4);
    return v4(IpAddress::v4(octets), ntohs(in.sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::array<std::uint8_t, 16> octets;
    std::memcpy(octets.data(), &in6.sin6_addr, 16);
    // Port and flow info arrive in network order and are converted; the scope id is kept as the
    // struct holds it, matching to_sockaddr below, so a round trip keeps all four fields.
    return v6(IpAddress::v6(octets), ntohs(in6.sin6_port), ntohl(in6.sin6_flowinfo),
              in6.sin6_scope_id);
  }
  return std::nullopt;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Zeroing the whole storage leaves no stale bytes past the family struct; the returned length is
  // the one to pass with it.
  std::memset(&out, 0, sizeof out);
  if (ip_.is_v4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, ip_.octets().data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flowinfo_);
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&in6.sin6_addr, ip_.octets().data(), 16);
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

std::string SocketAddress::to_string() const {
  std::string out;
  if (ip_.is_v4()) {
    out = ip_.to_string();
  } else {
    out.push_back('[');
    out.append(ip_.to_string());
    out.push_back(']');
  }
  out.push_back(':');
  out.append(std::to_string(port_));
  return out;
}

std::size_t SocketAddress::hash() const {
  std::size_t seed = ip_.hash();
  seed = mix(seed, port_);
  seed = mix(seed, flowinfo_);
  return mix(seed, scope_id_);
}

namespace network {

namespace {

// `network` is in host-order bits with its host part zero, so in_v4_range can compare it to the
// masked address directly.
struct V4Range {
  std::uint32_t network;
  int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// 192.0.0.0/24 is handled apart: two of its addresses are public.
constexpr V4Range kNonPublicV4[] = {
    {v4(0, 0, 0, 0), 8},        // this network
    {v4(10, 0, 0, 0), 8},       // private use
    {v4(100, 64, 0, 0), 10},    // shared address space
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private use
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private use
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, broadcast included
};

bool in_v4_range(std::uint32_t bits, const V4Range& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (bits & mask) == range.network;
}

bool is_non_public_v4(std::uint32_t bits) {
  if ((bits & 0xffffff00u) == v4(192, 0, 0, 0)) {
    return bits != v4(192, 0, 0, 9) && bits != v4(192, 0, 0, 10);
  }
  for (const V4Range& range : kNonPublicV4) {
    if (in_v4_range(bits, range)) return true;
  }
  return false;
}

bool is_non_public_v6(const std::array<std::uint16_t, 8>& g) {
  // The last 32 bits, where the compatible, mapped and 64:ff9b:: forms carry an IPv4 address.
  const std::uint32_t tail = (std::uint32_t{g[6]} << 16) | g[7];
  const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  // ::, ::1 and the IPv4-compatible and IPv4-mapped forms (:: and ::1 fall in 0.0.0.0/8).
  if (first_five_zero && (g[5] == 0 || g[5] == 0xffff)) return is_non_public_v4(tail);
  if (g[0] == 0x64 && g[1] == 0xff9b) {
    // Within 64:ff9b::/96 the answer is that of the embedded IPv4 address.
    if (g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0) return is_non_public_v4(tail);
    if (g[2] == 1) return true;  // 64:ff9b:1::/48 local-use translation
  }
  if (g[0] == 0x100 && g[1] == 0 && g[2] == 0 && g[3] <= 1) return true;  // discard, dummy
  if (is_non_public_ietf_protocol_assignment(g)) return true;
  if (g[0] == 0x2001 && g[1] == 0xdb8) return true;  // documentation
  if (g[0] == 0x2002) return true;                   // 6to4
  if (g[0] == 0x3fff && g[1] < 0x1000) return true;  // documentation
  if (g[0] == 0x5f00) return true;                   // segment routing
  if ((g[0] & 0xfe00) == 0xfc00) return true;        // unique local
  if ((g[0] & 0xffc0) == 0xfe80) return true;        // link-local
  if ((g[0] & 0xffc0) == 0xfec0) return true;        // site-local
  if ((g[0] & 0xff00) == 0xff00) return true;        // multicast
  return false;
}

}  // namespace

// Covers 2001::/23 (second group below 0x200); the documentation range 2001:db8::/32 lies outside
// it and is checked separately by the caller.
bool is_non_public_ietf_protocol_assignment(const std::array<std::uint16_t, 8>& g) {
  if (g[0] != 0x2001 || g[1] >= 0x200) return false;
  // The carved-out ranges below are treated as public: 2001:1::1 to 2001:1::3, 2001:3::/32,
  // 2001:4:112::/48 and second groups 0x20 through 0x3f.
  const bool anycast_service = g[1] == 1 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 &&
                               g[6] == 0 && g[7] >= 1 && g[7] <= 3;
  if (anycast_service) return false;
  if (g[1] == 3) return false;
  if (g[1] == 4 && g[2] == 0x112) return false;
  if (g[1] >= 0x20 && g[1] <= 0x3f) return false;
  return true;
}

// IPv6 is not canonicalized first; mapped and compatible forms are judged by their IPv4 tail
// inside is_non_public_v6.
bool is_non_public_ip(const IpAddress& address) {
  if (address.is_v4()) return is_non_public_v4(address.v4_bits());
  return is_non_public_v6(address.groups());
}

}  // namespace network
}  // namespace burrowkit::policy
