// Parsing and comparing proxy targets; IP literals are recognised strictly (no leading
// zeros, no zones) and written back in their canonical form.
#include "burrowkit/proxy/authority.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>

namespace burrowkit::proxy {
namespace {

// Accepts ASCII letters and digits plus a fixed punctuation set; '%', '/', '@' and spaces are not
// in it, so any text containing them is refused by the syntax check.
bool authority_byte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kExtra = "!$&'()*+,-.:;=[]_~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Allows at most one '[' and one ']', and a ']' only after a '['. Colons inside the brackets are
// capped at 8 and those after at 1. For example, "[::1]:443" counts 2 and 1 and passes, while
// "a:b:c" counts 2 after and is refused.
bool valid_syntax(std::string_view text) {
  if (text.empty()) return false;
  std::size_t open = std::string_view::npos, close = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!authority_byte(c)) return false;
    if (c == '[') {
      if (open != std::string_view::npos) return false;
      open = i;
    } else if (c == ']') {
      if (close != std::string_view::npos || open == std::string_view::npos) return false;
      close = i;
    }
  }
  // Exactly one of the two brackets present is refused.
  if ((open == std::string_view::npos) != (close == std::string_view::npos)) return false;
  std::size_t colons_before = 0, colons_after = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ':') continue;
    if (close != std::string_view::npos && i < close) {
      ++colons_before;
    } else {
      ++colons_after;
    }
  }
  return colons_before <= 8 && colons_after <= 1;
}

// Uses the last colon, and a colon inside the brackets means no port. The value is checked after
// each digit, so it cannot overflow: "h:65536" stops at the final digit. A leading '+' and leading
// zeros are accepted, so "h:+080" gives 80.
std::optional<std::uint16_t> explicit_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t close = text.find(']');
  if (close != std::string_view::npos && colon < close) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<policy::IpAddress> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (index >= 4 || part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    octets[index++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 4) return std::nullopt;
  return policy::IpAddress::v4(octets);
}

}  // namespace

namespace authority {

// IPv6 is tried only for text with a colon that is shorter than INET6_ADDRSTRLEN, so the copy with
// its terminator fits inet_pton's limit. inet_pton takes no zone suffix.
std::optional<policy::IpAddress> parse_ip_literal(std::string_view host) {
  if (auto v4 = parse_v4(host)) return v4;
  if (host.find(':') == std::string_view::npos || host.size() >= INET6_ADDRSTRLEN) {
    return std::nullopt;
  }
  const std::string text(host);
  std::array<std::uint8_t, 16> octets{};
  if (inet_pton(AF_INET6, text.c_str(), octets.data()) != 1) return std::nullopt;
  return policy::IpAddress::v6(octets);
}

// IPv4-mapped addresses keep the dotted tail. Otherwise the longest run of at least two zero
// groups becomes "::", the first such run winning a tie, and groups are written in lowercase hex
// without leading zeros. For example, 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1".
std::string canonical_ip_text(const policy::IpAddress& address) {
  const auto bytes = address.octets();
  auto dotted = [](std::span<const std::uint8_t> b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  };
  if (address.is_v4()) return dotted(bytes);
  const auto groups = address.groups();
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xffff) {
    return "::ffff:" + dotted(bytes.subspan(12, 4));
  }
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;
  std::string out;
  char buffer[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Together with the loop's ++i, this skips the whole zero run.
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::" or at the start, so a run at index 0 yields "::1", not
    // ":::1".
    if (!out.empty() && out.back() != ':') out += ':';
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, groups[i], 16);
    out.append(buffer, end);
  }
  return out;
}

// IP literals get their canonical text. Names lose trailing dots and have ASCII capitals lowered,
// so "Example.COM." becomes "example.com".
std::string canonical_host(std::string_view host) {
  if (auto ip = parse_ip_literal(host)) return canonical_ip_text(*ip);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace authority

// '@' is refused before the syntax check. The host is everything up to the first ']' for bracketed
// text, otherwise up to the first colon. For example, "[::1]:8080" gives host "::1" and port 8080,
// and "example.com" with a default of 443 gives port 443. Port 0 is refused.
std::expected<Authority, GatewayError> Authority::parse(std::string_view text,
                                                        std::optional<std::uint16_t> default_port) {
  auto refuse = [&] { return std::unexpected(GatewayError::invalid_authority(std::string(text))); };
  if (text.find('@') != std::string_view::npos) return refuse();
  if (!valid_syntax(text)) return refuse();
  const std::optional<std::uint16_t> port =
      explicit_port(text).or_else([&] { return default_port; });
  if (!port || *port == 0) return refuse();
  std::string_view host;
  if (text.front() == '[') {
    host = text.substr(0, text.find(']') + 1);
  } else {
    host = text.substr(0, text.find(':'));
  }
  if (host.empty()) return refuse();
  if (host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.empty()) return refuse();
  }
  return Authority(std::string(host), *port);
}

// An IPv6 host, bare or bracketed, is rebuilt as "[host]:port" so that the reparse finds the port
// after ']'. ("::1", 80) becomes "[::1]:80". Every result passes through parse.
std::expected<Authority, GatewayError> Authority::from_host_port(std::string host,
                                                                 std::uint16_t port) {
  if (port == 0 || host.empty()) {
    return std::unexpected(GatewayError::invalid_authority(host + ":" + std::to_string(port)));
  }
  std::string formed;
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  auto ip = authority::parse_ip_literal(bare);
  if (ip && !ip->is_v4()) {
    formed = "[" + std::string(bare) + "]:" + std::to_string(port);
  } else {
    formed = host + ":" + std::to_string(port);
  }
  return parse(formed, std::nullopt);
}

// Only hosts that are IP literals give an address; names give none.
std::optional<policy::SocketAddress> Authority::literal_address() const {
  auto ip = authority::parse_ip_literal(host_);
  if (!ip) return std::nullopt;
  return policy::SocketAddress::of(*ip, port_);
}

// Hosts are compared by their canonical forms, so "0:0::1" matches "::1" and "Example.com."
// matches "example.com" on the same port.
bool Authority::same_endpoint(const Authority& other) const {
  return port_ == other.port_ &&
         authority::canonical_host(host_) == authority::canonical_host(other.host_);
}

}  // namespace burrowkit::proxy
