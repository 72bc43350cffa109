// Unicode properties and case mapping (ICU). Lives in the `burrowkit_unicode` target so
// that `burrowkit_base` stays free of ICU (the static helper program links only base).
#pragma once

#include <string>
#include <string_view>

namespace burrowkit::base {

namespace detail {
bool is_white_space_beyond_ascii(char32_t c);
}  // namespace detail

// White_Space property. In ASCII that is exactly TAB, LF, VT, FF, CR and SPACE; the
// table is asked only beyond it.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return detail::is_white_space_beyond_ascii(c);
}

bool is_grapheme_extend(char32_t c);  // Grapheme_Extend property
// Printable: every character except those of the categories Cc, Cf, Cs, Co, Cn, Zl, Zp
// and Zs, with U+0020 SPACE printable.
bool is_printable(char32_t c);

// Lower case of one character (may be several characters, e.g. U+0130).
std::u32string to_lower_char(char32_t c);
// Lower case of a UTF-8 text as a whole, with the context-dependent final sigma rule.
// `text` must be valid UTF-8.
std::string to_lower_text(std::string_view text);

// `text` without leading and trailing White_Space characters; `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);
// True when `text` (valid UTF-8) is empty or holds only White_Space characters.
bool is_blank(std::string_view text);

}  // namespace burrowkit::base
