// Locations in the configuration text: span conversion and the header and key search.
#include "burrowkit/config/source_location.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"
#include "text_scan.hpp"

namespace burrowkit::config {

namespace resolve {

SourceLocation source_location(std::string_view text, std::size_t start, std::size_t end) {
  const std::size_t p = std::min(start, text.size());
  const std::string_view before = text.substr(0, p);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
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

// The first line whose trimmed text is exactly `candidate`.
std::optional<Line> find_header(std::string_view text, std::string_view candidate) {
  auto found = text_scan::find_leading(text, candidate, [&](const Line& line, std::size_t pos) {
    return text_scan::skip_white(line.text, pos - line.start + candidate.size()) ==
           line.text.size();
  });
  if (!found) return std::nullopt;
  return found->first;
}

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

std::optional<SourceLocation> SourceDocument::location_for(
    std::optional<std::string_view> profile, std::optional<permissions::PlatformId> platform,
    std::optional<std::string_view> field) const {
  if (!profile) return std::nullopt;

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
      candidates.push_back("[" + base + "." + std::string(prefix) + "]");
    }
    candidates.push_back("[" + base + "]");
  };
  const std::string profile_base = "profiles." + std::string(*profile);
  if (platform) {
    add_candidates(profile_base + ".platforms." + std::string(permissions::to_string(*platform)));
  }
  add_candidates(profile_base);

  std::optional<std::pair<std::size_t, std::size_t>> header;  // line start, candidate length
  for (const std::string& candidate : candidates) {
    const std::optional<Line> found = find_header(text_, candidate);
    if (!found) continue;
    if (!header) header.emplace(found->start, candidate.size());
    if (key.empty()) continue;
    // The header's section runs to the next line that opens a table.
    for (Line line = text_scan::line_from(text_, found->end());
         !line.text.empty() && !opens_table(line.text);
         line = text_scan::line_from(text_, line.end())) {
      if (auto at = assigned_key(line.text, key)) {
        const std::size_t start = line.start + *at;
        return resolve::source_location(text_, start, start + key.size());
      }
    }
  }
  if (!header) return std::nullopt;
  return resolve::source_location(text_, header->first, header->first + header->second);
}

std::optional<SourceLocation> SourceDocument::header_location(
    std::string_view profile, std::optional<permissions::PlatformId> platform) const {
  const std::string base = "[profiles." + std::string(profile);
  std::vector<std::string> candidates;
  if (platform) {
    candidates.push_back(base + ".platforms." + std::string(permissions::to_string(*platform)));
  }
  candidates.push_back(base);

  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::string& candidate = candidates[c];
    const bool base_candidate = c + 1 == candidates.size();
    std::size_t trimmed_length = 0;
    auto found = text_scan::find_leading(text_, candidate, [&](const Line& line, std::size_t pos) {
      const std::size_t offset = pos - line.start;
      const std::string_view rest =
          line.text.substr(offset, text_scan::trimmed_end(line.text, offset) - offset)
              .substr(candidate.size());
      if (rest.empty() || (rest.front() != ']' && rest.front() != '.')) return false;
      // Another platform's table is no place to point at for the base profile.
      if (base_candidate && rest.starts_with(".platforms")) return false;
      trimmed_length = candidate.size() + rest.size();
      return true;
    });
    if (found) {
      const std::size_t start = found->first.start;
      return resolve::source_location(text_, start, start + trimmed_length);
    }
  }
  return std::nullopt;
}

std::optional<SourceLocation> ProfileSourceContext::field_location(std::string_view field) const {
  const auto found = field_locations.find(std::string(field));
  if (found == field_locations.end()) return std::nullopt;
  return found->second;
}

}  // namespace burrowkit::config
