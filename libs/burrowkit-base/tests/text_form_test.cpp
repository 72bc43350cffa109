#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <random>

#include "../src/quote_table.hpp"
#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"

namespace burrowkit::base {
namespace {

TEST(Quoted, EscapesExactlyAsMessagesShowThem) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"ascii", "dev", "\"dev\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"single quote stays", "it's", "\"it's\""},
      {"named escapes", std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"other control", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"combining mark alone", "\xCC\x81", "\"\\u{301}\""},
      {"combining mark after letter", "e\xCC\x81", "\"e\\u{301}\""},
      {"no-break space", "\xC2\xA0", "\"\\u{a0}\""},
      {"ideographic space", "\xE3\x80\x80", "\"\\u{3000}\""},
      {"space is printable", "a b", "\"a b\""},
      {"format char", "\xE2\x80\x8B", "\"\\u{200b}\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u{2028}\""},
      {"printable non-ascii", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"invalid byte", "a\xFFz", "\"a\\xFFz\""},
      {"truncated sequence", "\xE2\x82", "\"\\xE2\\x82\""},
      {"mixed", "/tmp/\xC3\xA9\n\"x\"\xFE", "\"/tmp/\xC3\xA9\\n\\\"x\\\"\\xFE\""},
  };
  // A truncated sequence is escaped byte by byte, with one \x per byte. The lossy UTF-8 conversion
  // instead collapses it into a single replacement.
  for (const auto& c : cases) EXPECT_EQ(base::quoted(c.input), c.expected) << c.name;
}

// The quoted form reads a generated table instead of ICU; it must agree with ICU's
// properties on every code point (regenerate it with tools/quote_table_gen.cpp).
TEST(Quoted, GeneratedTableAgreesWithIcuOnEveryCodePoint) {
  std::size_t mismatches = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // A character is escaped when it extends a grapheme or is not printable. A combining mark is
    // therefore escaped even after a letter, although ICU counts it as printable.
    const bool expected = is_grapheme_extend(c) || !is_printable(c);
    // Every mismatch is counted, but only the first ten are reported, because ++mismatches runs
    // only after a mismatch has been found.
    if (quote_table::escaped(c) != expected && ++mismatches <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c)
                    << " escaped by ICU: " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  for (std::size_t i = 1; i < quote_table::kEscapedCount; ++i) {
    // Ranges must be sorted and separated by at least one code point outside the table. For
    // example, a range ending at 0x1F followed by one starting at 0x20 fails, since 0x20 is not
    // greater than 0x20, so adjacent runs must be a single entry.
    EXPECT_GT(quote_table::kEscaped[i].first, quote_table::kEscaped[i - 1].last + 1) << i;
  }
  // The whole path, every scalar value through the text form.
  std::string text;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    text.clear();
    append_utf8(text, c);
    const bool escaped = base::quoted(text).starts_with("\"\\u{");
    if (escaped != (is_grapheme_extend(c) || !is_printable(c))) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c);
      break;
    }
  }
}

TEST(Unicode, Predicates) {
  EXPECT_TRUE(is_white_space(U' '));
  EXPECT_TRUE(is_white_space(0x3000));
  // 0x85 is a non-ASCII control that is still White_Space, so the non-ASCII path has to consult
  // the property.
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space is not White_Space
  EXPECT_TRUE(is_grapheme_extend(0x301));
  EXPECT_FALSE(is_grapheme_extend(U'e'));
  EXPECT_TRUE(is_printable(U'~'));
  // The no-break space is a space separator, and is_printable exempts only U+0020 from that
  // category.
  EXPECT_FALSE(is_printable(0xA0));
  EXPECT_FALSE(is_printable(0xE000));    // private use
  EXPECT_FALSE(is_printable(0x10FFFF));  // unassigned
}

TEST(Unicode, LowerCase) {
  EXPECT_EQ(to_lower_char(U'A'), U"a");
  // The full mapping can expand one character into two code points, which is why to_lower_char
  // returns a string.
  EXPECT_EQ(to_lower_char(0x130), (std::u32string{U'i', 0x307}));  // İ expands
  // to_lower_char hands ICU this character alone, so there is no preceding letter for the
  // final-sigma rule to see.
  EXPECT_EQ(to_lower_char(0x3A3), U"\u03C3");                      // alone: not final
  // Whole-string lower case applies the final sigma rule.
  EXPECT_EQ(to_lower_text("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");  // ΟΣ -> ος
  EXPECT_EQ(to_lower_text("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");  // ΣΟ -> σο
  // All-ASCII text takes the byte-wise path with no ICU call.
  EXPECT_EQ(to_lower_text("C:\\Users"), "c:\\users");
}

TEST(Unicode, TrimAndBlank) {
  EXPECT_EQ(trim_white_space("  a b \t"), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\xE3\x80\x80 \t"));
  EXPECT_FALSE(is_blank(" . "));
}

// ICU's own answers, asked directly, for the helpers that answer ASCII without ICU.
std::u16string icu_lower_ascii(std::string_view ascii) {
  // Widening each ASCII byte to one UTF-16 unit is exact, because ASCII code points equal their
  // UTF-16 units.
  const std::u16string source(ascii.begin(), ascii.end());
  // This uses the same three-units-per-input-plus-four buffer as the library's own lowering. A
  // failing status is flagged here, not retried.
  std::u16string out(source.size() * 3 + 4, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                   reinterpret_cast<const UChar*>(source.data()),
                   static_cast<int32_t>(source.size()), "", &status);
  EXPECT_TRUE(U_SUCCESS(status));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

TEST(Unicode, AsciiShortcutsAgreeWithIcu) {
  // All 0x110000 values are tried, surrogates included, because is_white_space accepts any
  // char32_t. ASSERT stops at the first difference.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
    ASSERT_EQ(is_white_space(c), expected) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (int c = 0; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    const std::u16string icu = icu_lower_ascii(one);
    EXPECT_EQ(to_lower_char(static_cast<char32_t>(c)), std::u32string(icu.begin(), icu.end())) << c;
    EXPECT_EQ(to_lower_text(one), std::string(icu.begin(), icu.end())) << c;
  }
  // The fixed seed makes the random strings the same on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 0x7f);
  for (int round = 0; round < 2000; ++round) {
    // round % 40 cycles the length from 0 to 39, so the empty string and strings longer than one
    // eight-byte word both occur. The byte values include NUL.
    std::string text(static_cast<std::size_t>(round % 40), '\0');
    for (char& c : text) c = static_cast<char>(byte(random));
    const std::u16string icu = icu_lower_ascii(text);
    ASSERT_EQ(to_lower_text(text), std::string(icu.begin(), icu.end())) << text;
  }
}

// Trimming by its definition: leading characters while White_Space, and the end of the
// last character that is not (an invalid sequence counts as not white space).
std::string_view reference_trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = decode_utf8_at(text, begin);
    if (!step.code_point || !is_white_space(*step.code_point)) break;
    begin += step.length;
  }
  // end starts at begin and moves past each character that is not white space, invalid sequences
  // included. For "\xE2\x82 " the invalid pair sets end to 2, and the trailing space leaves it
  // there.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    pos += step.length;
    if (!step.code_point || !is_white_space(*step.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

TEST(Unicode, TrimMatchesItsDefinitionNextToEveryKindOfCharacter) {
  // White space in and out of ASCII, letters in and out of ASCII, broken and truncated
  // sequences, so ASCII white space is met right after an invalid lead byte too.
  const std::string pieces[] = {" ",        "\t",          "\r",       "x",        "\xE3\x80\x80",
                                "\xC2\x85", "\xC2\xA0",    "\xC3\xA9", "\xE2\x82", "\xFF",
                                "\x80",     "\xF0\x9F\x98"};
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xE2\x82 ", "\xE2\x82"},
      {" \xC2\xA0x\xC2\xA0 ", "x"},
      {"a\xE3\x80\x80 b \xE3\x80\x80", "a\xE3\x80\x80 b"},
      {"\xF0\x9F\x98\t", "\xF0\x9F\x98"},
  };
  // The inputs hold broken bytes, so failures print them through quoted to keep them readable.
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.expected) << quoted(c.text);
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // round % 9 gives between zero and eight pieces, so the empty text is covered too.
    for (int i = round % 9; i > 0; --i) text += pieces[pick(random)];
    const std::string_view trimmed = trim_white_space(text);
    const std::string_view expected = reference_trim(text);
    // Comparing offsets from text.data() checks that both views start at the same place, not just
    // that they hold equal bytes.
    ASSERT_EQ(trimmed.data() - text.data(), expected.data() - text.data()) << quoted(text);
    ASSERT_EQ(trimmed.size(), expected.size()) << quoted(text);
  }
}

}  // namespace
}  // namespace burrowkit::base
