// Locations in the configuration text: span conversion and the header and key search.
#include "burrowkit/config/source_location.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"
#include "source_location_search.hpp"
#include "text_scan.hpp"

namespace burrowkit::config {

namespace resolve {

SourceLocation source_location(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t p = std::min(start, text.size());
  const std::string_view before = text.substr(0, p);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  // A leading byte-order mark is no column: editors do not show it.
  if (line_start == 0 && p >= 3 && text.starts_with("\xEF\xBB\xBF")) line_start = 3;
  std::size_t characters = 0;
  for (std::size_t pos = line_start; pos < p;) {
    pos += base::decode_utf8_at(text, pos).length;
    ++characters;
  }
  return SourceLocation{line, 1 + characters, p, end >= start ? end - start : 0};
}

}  // namespace resolve

namespace {

using text_scan::Line;

bool opens_table(std::string_view line) {
  const std::size_t begin = text_scan::skip_white(line, 0);
  return begin < line.size() && line[begin] == '[';
}

// The offset of `key` in a line that assigns it (`key = ...`, blanks allowed around the
// "="), or nothing.
std::optional<std::size_t> assigned_key(std::string_view line, std::string_view key) {
  const std::size_t begin = text_scan::skip_white(line, 0);
  if (line.compare(begin, key.size(), key) != 0) return std::nullopt;
  const std::size_t after = text_scan::skip_white(line, begin + key.size());
  if (after < line.size() && line[after] == '=') return begin;
  return std::nullopt;
}

}  // namespace

constexpr std::string_view kHeaderStart = "[profiles.";

// The profile name of a trimmed header line that starts with "[profiles.": up to the
// first "." or "]", or the end.
std::string_view header_name(std::string_view trimmed) {
  const std::string_view rest = trimmed.substr(kHeaderStart.size());
  return rest.substr(0, std::min(rest.find_first_of(".]"), rest.size()));
}

HeaderIndex::HeaderIndex(std::string_view text) {
  std::size_t line = 1;
  std::size_t counted_to = 0;
  // The callback refuses every line so that the search walks the whole text.
  text_scan::find_leading(text, kHeaderStart, [&](const Line& found, std::size_t pos) {
    const std::size_t begin = pos - found.start;
    const std::size_t end = text_scan::trimmed_end(found.text, begin);
    const std::string_view skipped = text.substr(counted_to, found.start - counted_to);
    line += static_cast<std::size_t>(std::count(skipped.begin(), skipped.end(), '\n'));
    counted_to = found.start;
    lines_.push_back(HeaderLine{found.start, found.end(), line, pos, end - begin});
    const std::string_view name = header_name(text.substr(pos, end - begin));
    const std::size_t name_start = pos + kHeaderStart.size();
    if (!runs_.empty() && text.substr(runs_.back().name_start, runs_.back().name_size) == name) {
      ++runs_.back().count;
    } else {
      runs_.push_back(Run{name_start, name.size(), lines_.size() - 1, 1});
    }
    return false;
  });
  auto name = [&](const Run& run) { return text.substr(run.name_start, run.name_size); };
  std::sort(runs_.begin(), runs_.end(), [&](const Run& a, const Run& b) {
    const int order = name(a).compare(name(b));
    return order != 0 ? order < 0 : a.first < b.first;
  });
}

void HeaderIndex::of_profile(std::string_view text, std::string_view profile,
                             std::vector<HeaderLine>& out) const {
  if (profile.find_first_of(".]") != std::string_view::npos) {
    // No header name holds these; such a name is only ever a prefix of header lines.
    std::string prefix(kHeaderStart);
    prefix += profile;
    for (const HeaderLine& found : lines_) {
      const std::string_view trimmed = text.substr(found.trimmed_start, found.trimmed_size);
      if (!trimmed.starts_with(prefix)) continue;
      const std::string_view rest = trimmed.substr(prefix.size());
      if (rest.empty() || rest.front() == '.' || rest.front() == ']') out.push_back(found);
    }
    return;
  }
  auto name = [&](const Run& run) { return text.substr(run.name_start, run.name_size); };
  auto first = std::lower_bound(runs_.begin(), runs_.end(), profile,
                                [&](const Run& run, std::string_view p) { return name(run) < p; });
  for (auto run = first; run != runs_.end() && name(*run) == profile; ++run) {
    out.insert(out.end(), lines_.begin() + static_cast<std::ptrdiff_t>(run->first),
               lines_.begin() + static_cast<std::ptrdiff_t>(run->first + run->count));
  }
}

ProfileHeaders::ProfileHeaders(std::string_view text, const HeaderIndex& index,
                               std::string_view profile)
    : text_(text), profile_(profile) {
  index.of_profile(text_, profile, headers_);
}

const ProfileHeaders::Header* ProfileHeaders::find_exact(
    std::initializer_list<std::string_view> rest) const {
  const std::size_t prefix = kHeaderStart.size() + profile_.size();
  std::size_t size = prefix;
  for (std::string_view piece : rest) size += piece.size();
  for (const Header& header : headers_) {
    if (header.trimmed_size != size) continue;
    const std::string_view text = trimmed(header);
    std::size_t at = prefix;
    bool same = true;
    for (std::string_view piece : rest) {
      if (text.compare(at, piece.size(), piece) != 0) {
        same = false;
        break;
      }
      at += piece.size();
    }
    if (same) return &header;
  }
  return nullptr;
}

std::optional<SourceLocation> ProfileHeaders::location_for(
    std::optional<permissions::PlatformId> platform, std::optional<std::string_view> field) const {
  std::string_view key;
  // The field, then only its direct parent: a grandparent table is too far away to be
  // helpful.
  std::array<std::string_view, 2> tables;
  std::size_t table_count = 0;
  if (field) {
    const std::size_t dot = field->rfind('.');
    key = dot == std::string_view::npos ? *field : field->substr(dot + 1);
    tables[table_count++] = *field;
    if (dot != std::string_view::npos) tables[table_count++] = field->substr(0, dot);
  }
  const std::string_view platform_name =
      platform ? permissions::to_string(*platform) : std::string_view();

  // The candidate headers, best first: the field's table, its parent's and the profile's
  // own, under the platform's tables first.
  const Header* first_header = nullptr;
  for (int pass = platform ? 0 : 1; pass < 2; ++pass) {
    const std::string_view platforms = pass == 0 ? ".platforms." : "";
    const std::string_view name = pass == 0 ? platform_name : "";
    for (std::size_t candidate = 0; candidate <= table_count; ++candidate) {
      const Header* found = candidate < table_count
                                ? find_exact({platforms, name, ".", tables[candidate], "]"})
                                : find_exact({platforms, name, "]"});
      if (found == nullptr) continue;
      if (first_header == nullptr) first_header = found;
      if (key.empty()) continue;
      // The header's section runs to the next line that opens a table.
      std::size_t line_number = found->line;
      for (Line line = text_scan::line_from(text_, found->end);
           !line.text.empty() && !opens_table(line.text);
           line = text_scan::line_from(text_, line.end())) {
        ++line_number;
        if (auto at = assigned_key(line.text, key)) {
          // Located within its own line, then placed in the text.
          SourceLocation location = resolve::source_location(line.text, *at, *at + key.size());
          location.line = line_number;
          location.offset += line.start;
          return location;
        }
      }
    }
  }
  if (first_header == nullptr) return std::nullopt;
  return SourceLocation{first_header->line, 1, first_header->start, first_header->trimmed_size};
}

std::optional<SourceLocation> ProfileHeaders::header_location(
    std::optional<permissions::PlatformId> platform) const {
  const std::size_t prefix = kHeaderStart.size() + profile_.size();
  // The platform's tables first, then the profile's own.
  for (int pass = platform ? 0 : 1; pass < 2; ++pass) {
    for (const Header& header : headers_) {
      std::string_view rest = trimmed(header).substr(prefix);
      if (pass == 0) {
        constexpr std::string_view kPlatforms = ".platforms.";
        const std::string_view name = permissions::to_string(*platform);
        if (!rest.starts_with(kPlatforms) ||
            rest.substr(kPlatforms.size()).substr(0, name.size()) != name) {
          continue;
        }
        rest.remove_prefix(kPlatforms.size() + name.size());
      }
      if (rest.empty() || (rest.front() != ']' && rest.front() != '.')) continue;
      // Another platform's table is no place to point at for the base profile.
      if (pass == 1 && rest.starts_with(".platforms")) continue;
      return SourceLocation{header.line, 1, header.start, header.trimmed_size};
    }
  }
  return std::nullopt;
}

SourceDocument::SourceDocument(std::string text, std::optional<std::string> path)
    : text_(std::move(text)),
      path_(std::move(path)),
      headers_(std::make_shared<const HeaderIndex>(text_)) {}

std::optional<SourceLocation> SourceDocument::location_for(
    std::optional<std::string_view> profile, std::optional<permissions::PlatformId> platform,
    std::optional<std::string_view> field) const {
  if (!profile) return std::nullopt;
  return ProfileHeaders(text_, *headers_, *profile).location_for(platform, field);
}

std::optional<SourceLocation> SourceDocument::header_location(
    std::string_view profile, std::optional<permissions::PlatformId> platform) const {
  return ProfileHeaders(text_, *headers_, profile).header_location(platform);
}

std::optional<SourceLocation> ProfileSourceContext::field_location(std::string_view field) const {
  const auto found = field_locations.find(std::string(field));
  if (found == field_locations.end()) return std::nullopt;
  return found->second;
}

}  // namespace burrowkit::config
