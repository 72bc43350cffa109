/*
 * Tests the UTF-8 module. Lossy conversion and validation share one table of valid and broken
 * inputs, the ASCII check is tried at every length and high-byte position around the eight-byte
 * stride, and a decode and encode round trip is checked.
 */
#include "burrowkit/base/utf8.hpp"

#include <gtest/gtest.h>

namespace burrowkit::base {
namespace {

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;  // "?" stands for U+FFFD
};

// Lets cases write '?' in place of the replacement character's three UTF-8 bytes. No case contains
// a literal question mark.
std::string with_replacements(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '?')
      out += "\xEF\xBF\xBD";
    else
      out.push_back(c);
  }
  return out;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  // Each maximal invalid subpart becomes exactly one replacement. "\xE2\x82z" loses two bytes to a
  // single '?', but after 0xC0, which can start no valid sequence, the continuation byte is a
  // subpart of its own.
  const LossyCase cases[] = {
      {"ascii", "plain", "plain"},
      {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a?z"},
      {"two lone continuations", "\x80\x80", "??"},
      {"truncated three-byte", "\xE2\x82z", "?z"},
      {"truncated at end", "ab\xF0\x9F\x98", "ab?"},
      {"overlong two-byte", "\xC0\xAF", "??"},
      {"overlong three-byte", "\xE0\x80\xAF", "???"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "????"},
      {"invalid lead byte", "\xFF", "?"},
      {"broken then valid", "\xE2\x82\xC3\xA9", "?\xC3\xA9"},
      {"empty", "", ""},
      {"long ascii run then broken", "0123456789abcdef\xE2\x82", "0123456789abcdef?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.input), with_replacements(c.expected)) << c.name;
    // An input counts as valid exactly when lossy conversion leaves it unchanged, so the same
    // table also checks is_valid_utf8.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

TEST(Utf8, AsciiIsEveryByteBelow0x80) {
  // Lengths around the eight-byte stride, with the high byte at each end.
  for (std::size_t size = 0; size <= 19; ++size) {
    std::string text(size, 'a');
    EXPECT_TRUE(is_ascii(text)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string marked = text;
      // 0x80 is the smallest byte with the high bit set and 0x7f the largest without it, so each
      // position is tested right at the boundary.
      marked[at] = '\x80';
      EXPECT_FALSE(is_ascii(marked)) << size << " " << at;
      marked[at] = '\x7f';
      EXPECT_TRUE(is_ascii(marked)) << size << " " << at;
    }
  }
  // A valid multi-byte text behind an ASCII run longer than one stride.
  EXPECT_TRUE(is_valid_utf8("0123456789abcdef\xC3\xA9"));
  // The sixteen-byte ASCII run is consumed as two words, so this checks that validation resumes at
  // the first high byte and rejects a sequence cut off at the end.
  EXPECT_FALSE(is_valid_utf8("0123456789abcdef\xC3"));
}

TEST(Utf8, DecodesAndEncodesRoundTrip) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const auto decoded = decode_utf8(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600}));
  EXPECT_EQ(encode_utf8(*decoded), text);
  // A lone lead byte fails the whole decode.
  EXPECT_FALSE(decode_utf8("\xC3").has_value());
}

}  // namespace
}  // namespace burrowkit::base
