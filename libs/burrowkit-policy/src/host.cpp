// Host and IP-literal text normalization.
#include "burrowkit/policy/host.hpp"

#include <algorithm>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"

namespace burrowkit::policy::network {

namespace {

// One or more ASCII digits with a value of at most 65535; leading zeros are fine.
bool is_port(std::string_view text) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked per digit, so the value never grows past 655359.
    if (value > 65535) return false;
  }
  return true;
}

// Whether some prefix of `text` that ends at its end or at a '%' might be an address.
// Address text holds only hex digits, '.' and ':', so a text whose first other
// character is no '%' can hold none, and most host names are refused at their first
// letter beyond 'f' without asking the address parser.
bool may_start_with_address(std::string_view text) {
  for (char c : text) {
    const bool address_char = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                              (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    if (!address_char) return c == '%';
  }
  return true;
}

}  // namespace

std::optional<std::string> normalize_ip_literal(std::string_view text) {
  if (!may_start_with_address(text)) return std::nullopt;
  if (IpAddress::parse(text)) return std::string(text);
  for (std::string_view separator : {std::string_view("%25"), std::string_view("%")}) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) continue;
    const std::string_view address = text.substr(0, at);
    if (!IpAddress::parse(address)) continue;
    std::string out(address);
    out += '%';
    out += text.substr(at + separator.size());
    return out;
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (!may_start_with_address(text)) return std::nullopt;
  return IpAddress::parse(text.substr(0, text.find('%')));
}

std::optional<IpLiteral> parse_canonical_ip_literal(std::string_view text) {
  if (!may_start_with_address(text)) return std::nullopt;
  const std::size_t percent = text.find('%');
  const auto address = IpAddress::parse(text.substr(0, percent));
  if (!address) return std::nullopt;
  IpLiteral literal{address->canonical(), {}};
  if (percent != std::string_view::npos) literal.zone = std::string(text.substr(percent + 1));
  return literal;
}

std::string normalize_dns_host_or_ip_literal(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (auto literal = normalize_ip_literal(out)) return std::move(*literal);
  return out;
}

std::optional<std::string> normalize_host(std::string_view input) {
  if (!base::is_valid_utf8(input)) return std::nullopt;
  const std::string_view text = base::trim_white_space(input);
  if (text.empty()) return std::string();

  if (text.front() == '[') {
    const std::size_t close = text.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view content = text.substr(1, close - 1);
    if (auto literal = normalize_ip_literal(content)) {
      const std::string_view rest = text.substr(close + 1);
      if (!rest.empty() && (rest.front() != ':' || !is_port(rest.substr(1)))) {
        return std::nullopt;
      }
      return normalize_dns_host_or_ip_literal(*literal);
    }
    // Not an address inside the brackets: the brackets are ordinary host text.
  }

  const auto colons = std::count(text.begin(), text.end(), ':');
  if (colons == 0) return normalize_dns_host_or_ip_literal(text);
  if (colons == 1) {
    const std::size_t colon = text.find(':');
    if (!is_port(text.substr(colon + 1))) return std::nullopt;
    return normalize_dns_host_or_ip_literal(text.substr(0, colon));
  }
  // A bare IPv6 address keeps all its colons: "::1:443" is an address, not ::1 and a port.
  if (auto literal = normalize_ip_literal(text)) return normalize_dns_host_or_ip_literal(*literal);
  return std::nullopt;
}

}  // namespace burrowkit::policy::network
