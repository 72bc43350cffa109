// The quoted text form. It needs the Grapheme_Extend property and the general
// categories of every character, which come from a generated table rather than ICU,
// so that the static helper program can quote its messages too.
#include "burrowkit/base/quote.hpp"

#include <algorithm>

#include "burrowkit/base/utf8.hpp"
#include "quote_table.hpp"

namespace burrowkit::base {

namespace quote_table {

bool escaped(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  const CodePointRange* end = kEscaped + kEscapedCount;
  // The first range that ends at or after `c`.
  const CodePointRange* range = std::lower_bound(
      kEscaped, end, c, [](const CodePointRange& r, char32_t value) { return r.last < value; });
  return range != end && range->first <= c;
}

}  // namespace quote_table

namespace {

void append_hex(std::string& out, std::uint32_t value, bool upper, int min_digits) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buffer[8];
  int count = 0;
  do {
    buffer[count++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0 || count < min_digits);
  while (count > 0) out.push_back(buffer[--count]);
}

}  // namespace

void append_escaped(std::string& out, std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (!step.code_point) {
      for (std::size_t i = 0; i < step.length; ++i) {
        out.append("\\x");
        append_hex(out, static_cast<unsigned char>(bytes[pos + i]), true, 2);
      }
      pos += step.length;
      continue;
    }
    const char32_t c = *step.code_point;
    switch (c) {
      case U'"':
        out.append("\\\"");
        break;
      case U'\\':
        out.append("\\\\");
        break;
      case U'\t':
        out.append("\\t");
        break;
      case U'\r':
        out.append("\\r");
        break;
      case U'\n':
        out.append("\\n");
        break;
      case U'\0':
        out.append("\\0");
        break;
      default:
        if (quote_table::escaped(c)) {
          out.append("\\u{");
          append_hex(out, static_cast<std::uint32_t>(c), false, 1);
          out.push_back('}');
        } else {
          out.append(bytes.substr(pos, step.length));
        }
    }
    pos += step.length;
  }
}

std::string quoted(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  append_escaped(out, bytes);
  out.push_back('"');
  return out;
}

}  // namespace burrowkit::base
