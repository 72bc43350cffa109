// Locations in the configuration text: span conversion and the header and key search.
#include "burrowkit/config/source_location.hpp"

#include <algorithm>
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

HeaderIndex::HeaderIndex(std::string_view text) {
  constexpr std::string_view kNeedle = "[profiles.";
  std::size_t line = 1;
  std::size_t counted_to = 0;
  // The callback refuses every line so that the search walks the whole text.
  text_scan::find_leading(text, kNeedle, [&](const Line& found, std::size_t pos) {
    const std::size_t begin = pos - found.start;
    const std::size_t end = text_scan::trimmed_end(found.text, begin);
    const std::string_view skipped = text.substr(counted_to, found.start - counted_to);
    line += static_cast<std::size_t>(std::count(skipped.begin(), skipped.end(), '\n'));
    counted_to = found.start;
    lines_.push_back(HeaderLine{found.start, found.end(), line, pos, end - begin});
    return false;
  });
  by_text_.resize(lines_.size());
  for (std::size_t i = 0; i < by_text_.size(); ++i) by_text_[i] = i;
  auto trimmed = [&](std::size_t i) {
    return text.substr(lines_[i].trimmed_start, lines_[i].trimmed_size);
  };
  std::stable_sort(by_text_.begin(), by_text_.end(),
                   [&](std::size_t a, std::size_t b) { return trimmed(a) < trimmed(b); });
}

std::vector<HeaderLine> HeaderIndex::with_prefix(std::string_view text,
                                                 std::string_view prefix) const {
  auto trimmed = [&](std::size_t i) {
    return text.substr(lines_[i].trimmed_start, lines_[i].trimmed_size);
  };
  auto first = std::lower_bound(by_text_.begin(), by_text_.end(), prefix,
                                [&](std::size_t i, std::string_view p) { return trimmed(i) < p; });
  std::vector<std::size_t> found;
  for (auto it = first; it != by_text_.end() && trimmed(*it).starts_with(prefix); ++it) {
    found.push_back(*it);
  }
  std::sort(found.begin(), found.end());
  std::vector<HeaderLine> out;
  out.reserve(found.size());
  for (std::size_t i : found) out.push_back(lines_[i]);
  return out;
}

ProfileHeaders::ProfileHeaders(std::string_view text, const HeaderIndex& index,
                               std::string_view profile)
    : text_(text), prefix_("[profiles." + std::string(profile)) {
  for (const HeaderLine& found : index.with_prefix(text_, prefix_)) {
    headers_.push_back(Header{found.start, found.end, found.line,
                              text_.substr(found.trimmed_start, found.trimmed_size)});
  }
}

const ProfileHeaders::Header* ProfileHeaders::find_exact(std::string_view candidate) const {
  for (const Header& header : headers_) {
    if (header.trimmed == candidate) return &header;
  }
  return nullptr;
}

std::optional<SourceLocation> ProfileHeaders::location_for(
    std::optional<permissions::PlatformId> platform, std::optional<std::string_view> field) const {
  std::string_view key;
  std::vector<std::string_view> prefixes;
  if (field) {
    const std::size_t dot = field->rfind('.');
    key = dot == std::string_view::npos ? *field : field->substr(dot + 1);
    prefixes.push_back(*field);
    // Only the direct parent: a grandparent table is too far away to be helpful.
    if (dot != std::string_view::npos) prefixes.push_back(field->substr(0, dot));
  }

  std::vector<std::string> candidates;
  auto add_candidates = [&](const std::string& base) {
    for (std::string_view prefix : prefixes) {
      candidates.push_back(base + "." + std::string(prefix) + "]");
    }
    candidates.push_back(base + "]");
  };
  if (platform) {
    add_candidates(prefix_ + ".platforms." + std::string(permissions::to_string(*platform)));
  }
  add_candidates(prefix_);

  const Header* first_header = nullptr;
  std::size_t first_length = 0;
  for (const std::string& candidate : candidates) {
    const Header* found = find_exact(candidate);
    if (found == nullptr) continue;
    if (first_header == nullptr) {
      first_header = found;
      first_length = candidate.size();
    }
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
  if (first_header == nullptr) return std::nullopt;
  return SourceLocation{first_header->line, 1, first_header->start, first_length};
}

std::optional<SourceLocation> ProfileHeaders::header_location(
    std::optional<permissions::PlatformId> platform) const {
  std::vector<std::string> candidates;
  if (platform) {
    candidates.push_back(prefix_ + ".platforms." + std::string(permissions::to_string(*platform)));
  }
  candidates.push_back(prefix_);

  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::string& candidate = candidates[c];
    const bool base_candidate = c + 1 == candidates.size();
    for (const Header& header : headers_) {
      if (!header.trimmed.starts_with(candidate)) continue;
      const std::string_view rest = header.trimmed.substr(candidate.size());
      if (rest.empty() || (rest.front() != ']' && rest.front() != '.')) continue;
      // Another platform's table is no place to point at for the base profile.
      if (base_candidate && rest.starts_with(".platforms")) continue;
      return SourceLocation{header.line, 1, header.start, header.trimmed.size()};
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
