// Line and white-space scanning of the configuration text.
#include "text_scan.hpp"

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"

namespace burrowkit::config::text_scan {

bool is_white_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    length = 1;
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0d);
  }
  const base::Utf8Step step = base::decode_utf8_at(text, pos);
  length = step.length;
  return step.code_point && base::is_white_space(*step.code_point);
}

std::size_t skip_white_any(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  while (pos < text.size() && is_white_at(text, pos, length)) pos += length;
  return pos;
}

std::size_t trimmed_end(std::string_view text, std::size_t begin) {
  // Trailing ASCII white space is skipped from the end: an ASCII byte is a character of
  // its own even after invalid bytes, which never take it into their sequence.
  std::size_t last = text.size();
  while (last > begin) {
    const auto byte = static_cast<unsigned char>(text[last - 1]);
    if (byte >= 0x80) break;
    if (byte != ' ' && (byte < 0x09 || byte > 0x0d)) return last;
    --last;
  }
  if (last == begin) return begin;
  // Otherwise walk forward, since UTF-8 cannot be decoded backwards without care for
  // invalid bytes.
  std::size_t end = begin;
  std::size_t pos = begin;
  std::size_t length = 0;
  while (pos < text.size()) {
    const bool white = is_white_at(text, pos, length);
    pos += length;
    if (!white) end = pos;
  }
  return end;
}

std::string_view trimmed(std::string_view line) {
  const std::size_t begin = skip_white(line, 0);
  return line.substr(begin, trimmed_end(line, begin) - begin);
}

std::size_t count_line_feeds(std::string_view text) {
  // Counted in runs short enough for a byte counter, which the compiler turns into wide
  // compares; hopping from line feed to line feed costs a call per line.
  constexpr std::size_t kRun = 240;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += kRun) {
    const std::string_view run = text.substr(at, kRun);
    unsigned char in_run = 0;
    for (const char c : run) in_run += c == '\n' ? 1 : 0;
    count += in_run;
  }
  return count;
}

Line line_at(std::string_view text, std::size_t pos) {
  const std::size_t previous = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  return line_from(text, previous == std::string_view::npos ? 0 : previous + 1);
}

Line line_from(std::string_view text, std::size_t start) {
  // The first line begins after a leading byte-order mark, as the reader sees it.
  if (start == 0 && text.starts_with("\xEF\xBB\xBF")) start = 3;
  if (start >= text.size()) return Line{text.size(), {}};
  const std::size_t newline = text.find('\n', start);
  const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
  return Line{start, text.substr(start, end - start)};
}

}  // namespace burrowkit::config::text_scan
