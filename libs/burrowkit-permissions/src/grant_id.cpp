/*
 * Parses and prints grant ids, which hold the raw bytes of a SHA-256 digest, as hexadecimal text.
 */
#include "burrowkit/permissions/grant_id.hpp"

#include <ostream>

namespace burrowkit::permissions {
namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<GrantId, PermissionError> GrantId::from_hex(std::string_view text) {
  base::Sha256Digest bytes{};
  // The text must hold exactly two digits per byte, in either letter case. Each pair, such as
  // "a3", becomes one byte, 0xa3, with the high digit first.
  if (text.size() != bytes.size() * 2) return std::unexpected(PermissionError::grant_id());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int high = hex_value(text[2 * i]);
    int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(PermissionError::grant_id());
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return GrantId(bytes);
}

std::string GrantId::to_hex() const { return base::to_hex(bytes_); }

std::ostream& operator<<(std::ostream& out, const GrantId& id) { return out << id.to_hex(); }

}  // namespace burrowkit::permissions
