// Line and white-space scanning of the configuration text, shared by the location search.
// White space is Unicode White_Space; bytes that are not valid UTF-8 are never white.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace burrowkit::config::text_scan {

// Whether the character at `pos` is white space; `length` receives its byte length.
bool is_white_at(std::string_view text, std::size_t pos, std::size_t& length);
// The first position at or after `pos` that is not white space.
std::size_t skip_white(std::string_view text, std::size_t pos);
// The end of the last character from `begin` on that is not white space (`begin` when
// there is none).
std::size_t trimmed_end(std::string_view text, std::size_t begin);
std::string_view trimmed(std::string_view line);

// One line of the text with its line feed, and the byte offset of its start.
struct Line {
  std::size_t start;
  std::string_view text;
};
std::vector<Line> split_lines(std::string_view text);

}  // namespace burrowkit::config::text_scan
