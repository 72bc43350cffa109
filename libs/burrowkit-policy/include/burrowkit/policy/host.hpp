// Host text handling under every network decision: a host with an optional port or
// brackets reduced to one canonical text, and IP literals with an optional zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/policy/address.hpp"

namespace burrowkit::policy::network {

// The canonical host of a text that may carry brackets and a port: white space
// trimmed, ASCII lower-cased, trailing dots and the port dropped, "%25" zone
// separators read as "%". Nothing when the text is not a host with an optional port
// (an unclosed '[', a bad port, several colons that are no IP literal). Empty text
// (or ":443") gives the empty host; the caller decides whether that is acceptable.
std::optional<std::string> normalize_host(std::string_view text);

// ASCII lower case, trailing dots removed, and an IP literal's zone separator
// normalized. Never fails.
std::string normalize_dns_host_or_ip_literal(std::string_view text);

// The IP literal (optionally followed by "%25" or "%" and a zone) with the zone
// separator written "%"; nothing when the text is no IP literal. The zone is kept
// as written.
std::optional<std::string> normalize_ip_literal(std::string_view text);

// The address of an IP literal; the zone, if any, is discarded.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// An IP literal as the destination it names: the canonical address (an IPv4-mapped
// IPv6 address as IPv4) and the zone text after the first '%' (empty without one).
struct IpLiteral {
  IpAddress address;
  std::string zone;

  friend bool operator==(const IpLiteral&, const IpLiteral&) = default;
};
std::optional<IpLiteral> parse_canonical_ip_literal(std::string_view text);

}  // namespace burrowkit::policy::network
