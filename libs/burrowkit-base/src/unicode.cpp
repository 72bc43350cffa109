#include "burrowkit/base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "burrowkit/base/utf8.hpp"

namespace burrowkit::base {

namespace detail {

bool is_white_space_beyond_ascii(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

}  // namespace detail

bool is_grapheme_extend(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

bool is_printable(char32_t c) {
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
    case U_SPACE_SEPARATOR:      // Zs
      return false;
    default:
      return true;
  }
}

namespace {

std::u16string to_utf16(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  return out;
}

std::u32string from_utf16(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size()) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

// Full (not simple) lower-case mapping in the root locale; ICU applies the final sigma
// rule from the context inside `source`.
std::u16string icu_lower(const std::u16string& source) {
  std::vector<UChar> buffer(source.size() * 3 + 4);
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(buffer.data(), static_cast<int32_t>(buffer.size()),
                                        reinterpret_cast<const UChar*>(source.data()),
                                        static_cast<int32_t>(source.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      buffer.resize(static_cast<std::size_t>(length) + 1);
      continue;
    }
    if (U_FAILURE(status)) return source;
    return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()),
                          static_cast<std::size_t>(length));
  }
}

// The root locale's lower case of an ASCII character is its ASCII lower case, with no
// context rule; only Σ and the locale-specific rules for I need ICU.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::u32string to_lower_char(char32_t c) {
  if (c < 0x80) return std::u32string(1, c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
  const char32_t single[1] = {c};
  return from_utf16(icu_lower(to_utf16(std::u32string_view(single, 1))));
}

std::string to_lower_text(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  const std::optional<std::u32string> decoded = decode_utf8(text);
  if (!decoded) return std::string(text);
  return encode_utf8(from_utf16(icu_lower(to_utf16(*decoded))));
}

std::string_view trim_white_space(std::string_view text) {
  // An ASCII byte is always a character of its own, even next to an invalid sequence,
  // so ASCII white space is peeled off both ends byte by byte; decoding is needed only
  // where a non-ASCII byte is met.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto byte = static_cast<unsigned char>(text[begin]);
    if (byte < 0x80) {
      if (!is_white_space(byte)) break;
      ++begin;
      continue;
    }
    const Utf8Step step = decode_utf8_at(text, begin);
    if (!step.code_point || !is_white_space(*step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin && static_cast<unsigned char>(text[end - 1]) < 0x80) {
    if (!is_white_space(static_cast<unsigned char>(text[end - 1]))) {
      return text.substr(begin, end - begin);
    }
    --end;
  }
  if (end == begin) return text.substr(begin, 0);
  // Non-ASCII at the end: walk forward and remember where the last non-white-space
  // character ended, so the end is found without decoding backwards.
  std::size_t last = begin;
  std::size_t pos = begin;
  while (pos < end) {
    const Utf8Step step = decode_utf8_at(text, pos);
    pos += step.length;
    if (!step.code_point || !is_white_space(*step.code_point)) last = pos;
  }
  return text.substr(begin, last - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace burrowkit::base
