// Where in the configuration text something lies. The document model keeps no
// positions, so locations are found in the text itself: a byte span becomes a line and a
// character column, and a profile, platform and field become the span of the field's key
// or of the best table header. A resolved profile keeps a `ProfileSourceContext` so that a
// failure long after loading can still point at its profile.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/permissions/enums.hpp"

namespace burrowkit::config {

struct SourceLocation {
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters
  std::size_t offset = 0;  // bytes from the start of the text
  std::size_t length = 0;  // bytes

  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

namespace resolve {

// The location of the byte span [start, end) of `text`. A start past the end of the text
// is clamped to it; the length is still end minus start (0 when end is below start).
SourceLocation source_location(std::string_view text, std::size_t start, std::size_t end);

}  // namespace resolve

class HeaderIndex;

// The configuration text as loaded, with the file it came from when there is one, and an
// index of its profile table headers made once, for the location searches.
class SourceDocument {
 public:
  SourceDocument(std::string text, std::optional<std::string> path);

  const std::string& text() const { return text_; }
  const std::optional<std::string>& path() const { return path_; }
  // The index behind the searches below (its type is private to this library).
  const HeaderIndex& header_index() const { return *headers_; }

  // The key of `field` (a dotted name inside the profile) under the table of the field,
  // of its parent, or of the profile, the platform's tables first; else the first of
  // those headers that exists; else nothing. Only plain `[profiles.<name>...]` header
  // lines and `key = ` lines are recognised: quoted or dotted keys and inline tables fall
  // back to the header. Nothing without a profile.
  std::optional<SourceLocation> location_for(std::optional<std::string_view> profile,
                                             std::optional<permissions::PlatformId> platform,
                                             std::optional<std::string_view> field) const;

  // The first table line of the profile (its own header or any sub-table), preferring the
  // tables of `platform`; the span covers the trimmed header line.
  std::optional<SourceLocation> header_location(
      std::string_view profile, std::optional<permissions::PlatformId> platform) const;

 private:
  std::string text_;
  std::optional<std::string> path_;
  // Shared between copies, which hold the same text; positions only.
  std::shared_ptr<const HeaderIndex> headers_;
};

// Where a resolved profile came from; a plain value that owns everything it holds, so a
// copy outlives the configuration it was made from.
struct ProfileSourceContext {
  std::string profile;
  std::optional<SourceLocation> location;  // the profile's header
  std::optional<std::string> path;         // the configuration file
  std::optional<std::string> command;      // the profile's command as shown to users
  std::map<std::string, SourceLocation> field_locations;
  std::optional<permissions::PlatformId> platform;

  // The location recorded under exactly `field`; no parent or prefix matching.
  std::optional<SourceLocation> field_location(std::string_view field) const;
  ProfileSourceContext clone() const { return *this; }
};

}  // namespace burrowkit::config
