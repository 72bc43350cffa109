// UTF-8 validation, decoding and lossy conversion of byte strings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace burrowkit::base {

bool is_valid_utf8(std::string_view bytes);

// True when every byte is below 0x80; such text is valid UTF-8 with one character per
// byte, which lets the text helpers skip decoding and Unicode tables.
bool is_ascii(std::string_view bytes);

// One step of decoding: a code point and its length in bytes, or, for an invalid
// sequence, no code point and the length of the maximal invalid subpart (at least 1).
struct Utf8Step {
  std::optional<char32_t> code_point;
  std::size_t length;
};
namespace detail {
// The multi-byte (or invalid) case of `decode_utf8_at`: `bytes[pos]` is 0x80 or above.
Utf8Step decode_utf8_sequence(std::string_view bytes, std::size_t pos);
}  // namespace detail

// Decodes at `bytes[pos]`; `pos` must be less than `bytes.size()`. Inline for the ASCII
// byte, which is what nearly every caller meets nearly every time.
inline Utf8Step decode_utf8_at(std::string_view bytes, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0x80) return {char32_t{b0}, 1};
  return detail::decode_utf8_sequence(bytes, pos);
}

// Replaces each maximal invalid subpart by one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// Decodes valid UTF-8 into code points; nullopt when `text` is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);

}  // namespace burrowkit::base
