/*
 * Validates, decodes and encodes UTF-8 byte strings. The private ascii_prefix scan skips a leading
 * ASCII run a word at a time. detail::decode_utf8_sequence reads one multi-byte sequence and
 * returns either its code point and length, or no code point with the length of the maximal
 * invalid subpart. The public functions walk the input with decode_utf8_at and advance by each
 * step's length. So a broken run of bytes is handled as one unit: is_valid_utf8 and decode_utf8
 * reject it, and to_utf8_lossy replaces it with one replacement character.
 */
#include "burrowkit/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace burrowkit::base {

namespace {

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Eight bytes at a time: a word without any high bit holds only ASCII.
std::size_t ascii_prefix(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t pos = 0;
  // A word with any high bit set stops the word loop, and the byte loop below then finds the exact
  // byte. For example, 19 ASCII bytes pass here as two words (16 bytes), and the byte loop takes
  // the last three.
  for (; pos + 8 <= bytes.size(); pos += 8) {
    std::uint64_t word;
    // memcpy reads the eight bytes with no alignment or aliasing demand on the caller's buffer.
    std::memcpy(&word, bytes.data() + pos, 8);
    if (word & kHighBits) break;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

namespace detail {

Utf8Step decode_utf8_sequence(std::string_view bytes, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  std::size_t needed;
  unsigned char second_low = 0x80, second_high = 0xBF;
  char32_t value;
  // A lead byte outside the three ranges gets no code point and length one. This covers ASCII,
  // lone continuation bytes, 0xC0 and 0xC1 (which could only start overlong forms) and 0xF5 and
  // above.
  if (in(b0, 0xC2, 0xDF)) {
    needed = 1;
    value = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    needed = 2;
    value = b0 & 0x0F;
    // After 0xE0, a second byte below 0xA0 would make an overlong form, so the allowed range is
    // narrowed.
    if (b0 == 0xE0) second_low = 0xA0;
    if (b0 == 0xED) second_high = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    needed = 3;
    value = b0 & 0x07;
    // After 0xF0, a second byte below 0x90 would be overlong.
    if (b0 == 0xF0) second_low = 0x90;
    if (b0 == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {std::nullopt, 1};
  }

  // The maximal invalid subpart is the longest prefix that could still have become a
  // valid sequence, so stop at the first byte that cannot continue it.
  for (std::size_t i = 1; i <= needed; ++i) {
    // When the input ends partway through a sequence, the bytes that are present form one invalid
    // subpart. For "ab\xF0\x9F\x98" this returns length 3 at the 0xF0.
    if (pos + i >= bytes.size()) return {std::nullopt, i};
    const auto byte = static_cast<unsigned char>(bytes[pos + i]);
    const bool ok = i == 1 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
    if (!ok) return {std::nullopt, i};
    // Worked example: for 0xE2 0x82 0xAC the value starts at 0x2, becomes (0x2<<6)|0x02 = 0x82,
    // then (0x82<<6)|0x2C = 0x20AC, with length 3.
    value = (value << 6) | (byte & 0x3F);
  }
  return {value, needed + 1};
}

}  // namespace detail

bool is_ascii(std::string_view bytes) { return ascii_prefix(bytes) == bytes.size(); }

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = ascii_prefix(bytes);
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (!step.code_point) return false;
    pos += step.length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Worked example: 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::size_t pos = ascii_prefix(bytes);
  // Pure ASCII is always valid, so it is returned as a copy without decoding.
  if (pos == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  out.append(bytes.substr(0, pos));
  while (pos < bytes.size()) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (step.code_point) {
      // A valid sequence is copied as its original bytes rather than re-encoded.
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
  }
  return out;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is an upper bound on the size.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    // Any invalid subpart fails the whole decode, so no partial result is ever returned.
    if (!step.code_point) return std::nullopt;
    out.push_back(*step.code_point);
    pos += step.length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

}  // namespace burrowkit::base
