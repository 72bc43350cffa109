// Locations in the configuration text: span conversion and the header and key search.
#include "burrowkit/config/source_location.hpp"

#include <algorithm>
#include <array>
#include <cstring>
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

// The offset of `key` in a line that assigns it (`key = ...`, blanks allowed around the
// "="), or nothing; `begin` is where the line's leading white space ends.
std::optional<std::size_t> assigned_key(std::string_view line, std::size_t begin,
                                        std::string_view key) {
  // The key must sit at `begin`, with only white space between it and "=". So `commandx = 1` and
  // `command.program = ...` both fail for the key "command", because the next byte is not "=".
  if (line.compare(begin, key.size(), key) != 0) return std::nullopt;
  const std::size_t after = text_scan::skip_white(line, begin + key.size());
  if (after < line.size() && line[after] == '=') return begin;
  return std::nullopt;
}

// The line of `pos` when only white space precedes `pos` on it.
std::optional<Line> line_led_by(std::string_view text, std::size_t pos) {
  // ASCII blanks are looked at in place, backwards; anything else takes the general way.
  std::size_t start = pos;
  // Walks back from `pos` to the previous line feed. An ASCII blank is passed over, and any other
  // ASCII byte means the line does not start at `pos`.
  for (; start > 0 && text[start - 1] != '\n'; --start) {
    const auto byte = static_cast<unsigned char>(text[start - 1]);
    if (byte == ' ' || (byte >= 0x09 && byte <= 0x0d)) continue;
    if (byte < 0x80) return std::nullopt;
    const Line line = text_scan::line_at(text, pos);
    // A non-ASCII byte may be Unicode white space, so the general skip over the whole line must
    // land exactly on `pos`.
    if (text_scan::skip_white(line.text, 0) != pos - line.start) return std::nullopt;
    return line;
  }
  // Only ASCII blanks, or nothing, precede `pos` on its line.
  return text_scan::line_from(text, start);
}

// The profile name of a trimmed header line that starts with "[profiles.": up to the
// first "." or "]", or the end.
std::string_view header_name(std::string_view trimmed) {
  // For "[profiles.dev.platforms.linux]" the result is "dev".
  const std::string_view rest = trimmed.substr(kHeaderStart.size());
  // A plain loop: `find_first_of` looks each byte up in the set with a call.
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '.' && rest[end] != ']') ++end;
  return rest.substr(0, end);
}

}  // namespace

// Each "[profiles." that leads its line becomes a HeaderLine, holding its trimmed span and its
// line number. Adjacent headers of one profile share a Run. The runs are then sorted by name, and
// equal names keep text order through their first header.
HeaderIndex::HeaderIndex(std::string_view text) {
  std::size_t line = 1;
  std::size_t counted_to = 0;
  for (std::size_t pos = text.find(kHeaderStart); pos != std::string_view::npos;
       pos = text.find(kHeaderStart, pos + 1)) {
    const std::optional<Line> found = line_led_by(text, pos);
    if (!found) continue;
    // Only the line feeds since the previous header line are counted, so the text is counted once
    // in total.
    line += text_scan::count_line_feeds(text.substr(counted_to, found->start - counted_to));
    counted_to = found->start;
    const std::size_t begin = pos - found->start;
    const std::size_t size = text_scan::trimmed_end(found->text, begin) - begin;
    lines_.push_back(HeaderLine{found->start, found->end(), line, pos, size});
    const std::string_view name = header_name(text.substr(pos, size));
    const std::size_t name_start = pos + kHeaderStart.size();
    // Only consecutive headers join a run. A profile whose tables are split by another profile's
    // gets several runs, and the sort places them together.
    if (!runs_.empty() && text.substr(runs_.back().name_start, runs_.back().name_size) == name) {
      ++runs_.back().count;
    } else {
      runs_.push_back(Run{name_start, name.size(), lines_.size() - 1, 1});
    }
  }
  auto name = [&](const Run& run) { return text.substr(run.name_start, run.name_size); };
  std::sort(runs_.begin(), runs_.end(), [&](const Run& a, const Run& b) {
    const int order = name(a).compare(name(b));
    return order != 0 ? order < 0 : a.first < b.first;
  });
}

// `rest` is the header after "[profiles.<profile>". Headers under ".platforms.<platform>" are
// classified into pass 0, and every header is also classified into pass 1. `first_lines_` keeps
// each pass's first header of the profile.
ProfileLocator::ProfileLocator(std::string_view text, const HeaderIndex& index,
                               std::string_view profile,
                               std::optional<permissions::PlatformId> platform,
                               const LocatedFields& fields)
    : text_(text), fields_(fields), platform_(platform.has_value()) {
  constexpr std::string_view kPlatforms = ".platforms.";
  const std::string_view platform_name =
      platform ? permissions::to_string(*platform) : std::string_view();
  const std::size_t prefix = kHeaderStart.size() + profile.size();
  index.each_of_profile(text_, profile, [&](const HeaderLine& header) {
    const std::string_view rest =
        text_.substr(header.trimmed_start + prefix, header.trimmed_size - prefix);
    if (platform_ && rest.starts_with(kPlatforms) &&
        rest.substr(kPlatforms.size()).starts_with(platform_name)) {
      const std::string_view platform_rest = rest.substr(kPlatforms.size() + platform_name.size());
      classify(header, platform_rest, 0);
      if (first_lines_[0] == nullptr && !platform_rest.empty() &&
          (platform_rest.front() == ']' || platform_rest.front() == '.')) {
        first_lines_[0] = &header;
      }
    }
    classify(header, rest, 1);
    // Another platform's table is no place to point at for the base profile.
    if (first_lines_[1] == nullptr && !rest.empty() &&
        (rest.front() == ']' || rest.front() == '.') && !rest.starts_with(".platforms")) {
      first_lines_[1] = &header;
    }
  });
}

// A bare "]" is the profile's own table (slot 0), and ".name]" is looked up among the fields'
// tables. Within a pass, the first header for a table wins.
void ProfileLocator::classify(const HeaderLine& header, std::string_view rest, std::size_t pass) {
  std::optional<std::size_t> table;
  if (rest == "]") {
    table = 0;
  } else if (rest.size() >= 2 && rest.front() == '.' && rest.back() == ']') {
    table = fields_.find_table(rest.substr(1, rest.size() - 2));
  }
  if (table && headers_[pass][*table] == nullptr) headers_[pass][*table] = &header;
}

// Lines are scanned from the end of the header until a line opening with "[" or until every sought
// key is found. Each found key is stored in `keys_`, and its index plus one is stored in
// `key_at_`, so 0 means not found.
void ProfileLocator::read_section(std::size_t pass, std::size_t table) {
  read_[pass][table] = true;
  const LocatedFields::Seekers& of_table = fields_.seekers_[table];
  std::array<LocatedFields::Seeker, LocatedFields::kMaxFields> sought = of_table.of;
  std::size_t left = of_table.count;
  // The first bytes of the keys, as a set of bytes, pass over most lines at a glance.
  std::array<std::uint64_t, 4> first_bytes{};
  for (std::size_t s = 0; s < left; ++s) {
    const auto byte = static_cast<unsigned char>(fields_.fields_[sought[s].field].key.front());
    // Bits 0–255 are spread over four words; for example, 'c' (99) sets bit 35 of word 1.
    first_bytes[byte >> 6] |= std::uint64_t{1} << (byte & 63);
  }
  // The header's section runs to the next line that opens a table.
  const HeaderLine& header = *headers_[pass][table];
  std::size_t line_number = header.line;
  for (std::size_t start = header.end; left > 0 && start < text_.size();) {
    const char* const from = text_.data() + start;
    const auto* feed = static_cast<const char*>(std::memchr(from, '\n', text_.size() - start));
    const std::string_view line(
        from, feed == nullptr ? text_.size() - start : static_cast<std::size_t>(feed - from) + 1);
    const std::size_t begin = text_scan::skip_white(line, 0);
    // Blank lines still advance the line count.
    if (begin == line.size()) {
      ++line_number;
      start += line.size();
      continue;
    }
    const auto first = static_cast<unsigned char>(line[begin]);
    if (first == '[') break;
    // The count rises only after the "[" check, so a key on the line just under its header gets
    // `header.line + 1`.
    ++line_number;
    for (std::size_t s = 0; (first_bytes[first >> 6] >> (first & 63) & 1) != 0 && s < left;) {
      const std::string_view key = fields_.fields_[sought[s].field].key;
      // Comparing the first byte avoids a full compare for most seekers.
      const auto at = line[begin] == key.front() ? assigned_key(line, begin, key) : std::nullopt;
      if (!at) {
        ++s;
        continue;
      }
      keys_[key_count_++] = FoundKey{start, line.size(), line_number, *at, key.size()};
      key_at_[sought[s].field][pass][sought[s].candidate] = static_cast<std::uint8_t>(key_count_);
      // The last seeker is moved into slot `s`, and `s` is not advanced, so it is tried next on
      // the same line.
      sought[s] = sought[--left];
    }
    start += line.size();
  }
}

// The platform pass comes before the base pass, and within a pass the field's candidate tables are
// tried in order. A section is read only when first needed. The field's first existing header is
// the fallback, and for an empty key it is the answer.
std::optional<SourceLocation> ProfileLocator::field_location(std::size_t i) {
  const LocatedFields::Field& field = fields_.fields_[i];
  const HeaderLine* first_header = nullptr;
  for (std::size_t pass = platform_ ? 0 : 1; pass < kPasses; ++pass) {
    for (std::size_t c = 0; c < field.table_count; ++c) {
      const std::size_t table = field.tables[c];
      const HeaderLine* found = headers_[pass][table];
      if (found == nullptr) continue;
      if (first_header == nullptr) first_header = found;
      if (field.key.empty()) continue;
      if (!read_[pass][table]) read_section(pass, table);
      if (const std::size_t at = key_at_[i][pass][c]; at != 0) {
        // Located within its own line, then placed in the text.
        const FoundKey& key = keys_[at - 1];
        SourceLocation location = resolve::source_location(
            text_.substr(key.line_start, key.line_size), key.at, key.at + key.size);
        // The location was computed on a one-line view, so its line and offset are moved into the
        // whole text.
        location.line = key.line_number;
        location.offset += key.line_start;
        return location;
      }
    }
  }
  if (first_header == nullptr) return std::nullopt;
  return header_span(*first_header);
}

// Slot 0 holds the profile's own bare table, and the platform's table is preferred to the base's.
std::optional<SourceLocation> ProfileLocator::profile_location() const {
  for (std::size_t pass = platform_ ? 0 : 1; pass < kPasses; ++pass) {
    if (headers_[pass][0] != nullptr) return header_span(*headers_[pass][0]);
  }
  return std::nullopt;
}

// The platform's first header comes before the base profile's, and `first_lines_[0]` is filled
// only when a platform was given.
std::optional<SourceLocation> ProfileLocator::header_location() const {
  for (const HeaderLine* header : first_lines_) {
    if (header != nullptr) return header_span(*header);
  }
  return std::nullopt;
}

SourceDocument::SourceDocument(std::string text, std::optional<std::string> path)
    : text_(std::move(text)),
      path_(std::move(path)),
      headers_(std::make_shared<const HeaderIndex>(text_)) {}

// Each call builds a fresh locator over the shared header index. Without a field it gives the
// profile table, and with one it looks up just that field.
std::optional<SourceLocation> SourceDocument::location_for(
    std::optional<std::string_view> profile, std::optional<permissions::PlatformId> platform,
    std::optional<std::string_view> field) const {
  if (!profile) return std::nullopt;
  if (!field) {
    const LocatedFields none{std::span<const std::string_view>()};
    return ProfileLocator(text_, *headers_, *profile, platform, none).profile_location();
  }
  const LocatedFields fields(std::span(&*field, 1));
  return ProfileLocator(text_, *headers_, *profile, platform, fields).field_location(0);
}

std::optional<SourceLocation> SourceDocument::header_location(
    std::string_view profile, std::optional<permissions::PlatformId> platform) const {
  const LocatedFields none{std::span<const std::string_view>()};
  return ProfileLocator(text_, *headers_, profile, platform, none).header_location();
}

// The lookup builds a std::string from `field` to use as the map key.
std::optional<SourceLocation> ProfileSourceContext::field_location(std::string_view field) const {
  const auto found = field_locations.find(std::string(field));
  if (found == field_locations.end()) return std::nullopt;
  return found->second;
}

}  // namespace burrowkit::config
