// Line and white-space scanning of the configuration text, shared by the location search.
// White space is Unicode White_Space; bytes that are not valid UTF-8 are never white.
#pragma once

#include <cstddef>
#include <string_view>

namespace burrowkit::config::text_scan {

// Whether the character at `pos` is white space; `length` receives its byte length.
bool is_white_at(std::string_view text, std::size_t pos, std::size_t& length);
// `skip_white` a character at a time, for text that is not ASCII.
std::size_t skip_white_any(std::string_view text, std::size_t pos);
// The first position at or after `pos` that is not white space.
inline std::size_t skip_white(std::string_view text, std::size_t pos) {
  // ASCII, the usual text, is looked at in place; the rest takes the general way.
  for (; pos < text.size(); ++pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) return skip_white_any(text, pos);
    if (byte != ' ' && (byte < 0x09 || byte > 0x0d)) break;
  }
  return pos;
}
// The end of the last character from `begin` on that is not white space (`begin` when
// there is none).
std::size_t trimmed_end(std::string_view text, std::size_t begin);
std::string_view trimmed(std::string_view line);

// The number of line feeds in `text`.
std::size_t count_line_feeds(std::string_view text);

// One line of the text with its line feed, and the byte offset of its start.
struct Line {
  std::size_t start;
  std::string_view text;

  std::size_t end() const { return start + text.size(); }
};

// The line that holds byte `pos` (which must lie inside the text).
Line line_at(std::string_view text, std::size_t pos);
// The line that starts at `start`; empty at the end of the text.
Line line_from(std::string_view text, std::size_t start);

}  // namespace burrowkit::config::text_scan
