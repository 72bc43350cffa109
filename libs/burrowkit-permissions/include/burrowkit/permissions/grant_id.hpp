// The id of a grant: the 32-byte canonical digest of the request it answers.
#pragma once

#include <compare>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "burrowkit/base/sha256.hpp"
#include "burrowkit/permissions/permission_error.hpp"

namespace burrowkit::permissions {

class GrantId {
 public:
  explicit GrantId(const base::Sha256Digest& bytes) : bytes_(bytes) {}

  // Exactly 64 hexadecimal digits, either case; anything else is "invalid grant id".
  static std::expected<GrantId, PermissionError> from_hex(std::string_view text);
  // 64 lower-case hexadecimal digits.
  std::string to_hex() const;
  const base::Sha256Digest& bytes() const { return bytes_; }

  // Byte order, which is also the order of the ids' hexadecimal texts.
  friend auto operator<=>(const GrantId&, const GrantId&) = default;

 private:
  base::Sha256Digest bytes_;
};

// Writes `to_hex()`.
std::ostream& operator<<(std::ostream& out, const GrantId& id);

}  // namespace burrowkit::permissions
