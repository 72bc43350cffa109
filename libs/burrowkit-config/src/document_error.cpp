// Text form of a document error.
#include "burrowkit/config/document_error.hpp"

#include <algorithm>
#include <string_view>

#include "burrowkit/base/utf8.hpp"

namespace burrowkit::config {
namespace {

struct Located {
  std::size_t line_index = 0;  // 0-based
  std::size_t column = 1;      // 1-based
};

std::size_t count_chars(std::string_view valid_utf8) {
  // Every byte that does not continue a character starts one.
  return static_cast<std::size_t>(std::count_if(valid_utf8.begin(), valid_utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

Located locate(std::string_view text, std::size_t offset) {
  if (text.empty()) return Located{0, offset + 1};
  // An offset at or past the end is shown after the last byte, on the last line.
  const std::size_t position = std::min(offset, text.size() - 1);
  const std::size_t excess = offset - position;
  std::size_t line_start = 0;
  if (position > 0) {
    const std::size_t newline = text.rfind('\n', position - 1);
    if (newline != std::string_view::npos) line_start = newline + 1;
  }
  const std::string_view before = text.substr(0, line_start);
  const auto line_index = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  // A leading byte-order mark is no column: editors do not show it.
  if (line_start == 0 && position >= 3 && text.starts_with("\xEF\xBB\xBF")) line_start = 3;
  // Up to and including the byte at the position; a position inside a character of
  // several bytes cuts that character, and then columns are counted in bytes.
  const std::string_view stretch = text.substr(line_start, position - line_start + 1);
  std::size_t column =
      base::is_valid_utf8(stretch) ? count_chars(stretch) : position - line_start + 1;
  return Located{line_index, column + excess};
}

std::string_view nth_line(std::string_view text, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) return {};
    start = newline + 1;
  }
  const std::size_t end = text.find('\n', start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

}  // namespace

std::string DocumentError::message() const {
  std::string out;
  if (span_ && source_text_) {
    const std::string_view text = *source_text_;
    const Located at = locate(text, span_->start);
    const std::string line_number = std::to_string(at.line_index + 1);
    const std::string gutter(line_number.size() + 1, ' ');
    std::string_view line = nth_line(text, at.line_index);
    if (at.line_index == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    // At most to the end of the line, and at least one caret so that an empty span at
    // the end of the text is still marked.
    const std::size_t span_length = span_->end > span_->start ? span_->end - span_->start : 0;
    const std::size_t room = line.size() > at.column - 1 ? line.size() - (at.column - 1) : 0;
    const std::size_t carets = std::max<std::size_t>(1, std::min(span_length, room));

    out +=
        "TOML parse error at line " + line_number + ", column " + std::to_string(at.column) + "\n";
    if (source_line_shown_) {
      out += gutter + "|\n";
      out += line_number + " | ";
      out += line;
      out += "\n";
      out += gutter + "|" + std::string(at.column, ' ') + std::string(carets, '^') + "\n";
    }
    out += reason_ + "\n";
    return out;
  }
  out += reason_ + "\n";
  if (!keys_.empty()) {
    out += "in `";
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (i > 0) out += '.';
      out += keys_[i];
    }
    out += "`\n";
  }
  return out;
}

}  // namespace burrowkit::config
