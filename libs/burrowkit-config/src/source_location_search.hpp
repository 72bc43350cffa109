// The table headers of the configuration text, indexed once per document, and the header
// and key searches over one profile's headers. Every header a search looks for begins
// with "[profiles.<name>" followed by "." or "]", so a resolution finds its profile's
// headers in the index instead of scanning the whole text, which made resolving every
// profile of a document grow with the square of its size.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/config/source_location.hpp"
#include "burrowkit/permissions/enums.hpp"

namespace burrowkit::config {

// A table header line: a line whose text, without surrounding white space, starts with
// "[profiles.". Positions only, so the index stays valid for any copy of the text.
struct HeaderLine {
  std::size_t start;          // of the line
  std::size_t end;            // of the line, after its line feed
  std::size_t line;           // 1-based
  std::size_t trimmed_start;  // the line without surrounding white space
  std::size_t trimmed_size;
};

class HeaderIndex {
 public:
  explicit HeaderIndex(std::string_view text);

  // Appends the header lines whose trimmed text starts with "[profiles.<profile>"
  // followed by "." or "]" or nothing, in text order; `text` is the text the index was
  // made from.
  void of_profile(std::string_view text, std::string_view profile,
                  std::vector<HeaderLine>& out) const;

 private:
  // Consecutive header lines of one name: the text between "[profiles." and the first
  // "." or "]" (or the end) of the trimmed line.
  struct Run {
    std::size_t name_start;
    std::size_t name_size;
    std::size_t first;  // in `lines_`
    std::size_t count;
  };

  // In text order.
  std::vector<HeaderLine> lines_;
  // Ordered by name, then text order, so a profile's runs are found by binary search.
  std::vector<Run> runs_;
};

class ProfileHeaders {
 public:
  // Borrows `text`, which must outlive the object and be the text `index` was made from.
  ProfileHeaders(std::string_view text, const HeaderIndex& index, std::string_view profile);

  // `SourceDocument::location_for` for this profile.
  std::optional<SourceLocation> location_for(std::optional<permissions::PlatformId> platform,
                                             std::optional<std::string_view> field) const;
  // `SourceDocument::header_location` for this profile.
  std::optional<SourceLocation> header_location(
      std::optional<permissions::PlatformId> platform) const;

 private:
  using Header = HeaderLine;
  std::string_view trimmed(const Header& header) const {
    return text_.substr(header.trimmed_start, header.trimmed_size);
  }

  const Header* find_exact(std::initializer_list<std::string_view> rest) const;

  std::string_view text_;
  std::string_view profile_;
  // In text order.
  std::vector<Header> headers_;
};

}  // namespace burrowkit::config
