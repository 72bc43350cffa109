// The table headers of one profile in the configuration text, found in one scan, and the
// header and key searches over them. Every header a search looks for begins with
// "[profiles.<name>", so collecting those lines once lets resolution locate its eight
// fields and the profile's header without scanning the text for each candidate.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/config/source_location.hpp"
#include "burrowkit/permissions/enums.hpp"

namespace burrowkit::config {

class ProfileHeaders {
 public:
  // Borrows `text`, which must outlive the object.
  ProfileHeaders(std::string_view text, std::string_view profile);

  // `SourceDocument::location_for` for this profile.
  std::optional<SourceLocation> location_for(std::optional<permissions::PlatformId> platform,
                                             std::optional<std::string_view> field) const;
  // `SourceDocument::header_location` for this profile.
  std::optional<SourceLocation> header_location(
      std::optional<permissions::PlatformId> platform) const;

 private:
  struct Header {
    std::size_t start;         // of the line
    std::size_t end;           // of the line, after its line feed
    std::size_t line;          // 1-based
    std::string_view trimmed;  // the line without surrounding white space
  };

  const Header* find_exact(std::string_view candidate) const;

  std::string_view text_;
  std::string prefix_;  // "[profiles.<name>"
  // In text order.
  std::vector<Header> headers_;
};

}  // namespace burrowkit::config
