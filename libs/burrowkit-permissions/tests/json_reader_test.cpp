/*
 * Tests the JSON reader in two roles: checking the syntax of a whole document and pulling typed
 * values out of it. Malformed text must fail with a message that names the problem and gives a
 * 1-based line and byte column. Every kind of valid value must pass, and so must very deep
 * nesting. Strings must decode their escapes into UTF-8, and unsigned reads must enforce a maximum
 * given by the caller. Errors are sticky: after the first failure, later calls return false and
 * the first message is kept.
 */
#include "burrowkit/permissions/json_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace burrowkit::permissions {
namespace {

// Reads one complete document as an untyped value; the error message or "" on success.
std::string syntax_check(std::string_view text) {
  // finish runs only when skip_value succeeded, so the message is always that of the first
  // failure. finish is also what refuses bytes after the value: in "{} x" the x is the fourth
  // byte, so the error is at column 4.
  JsonReader reader(text);
  if (reader.skip_value() && reader.finish()) return "";
  return reader.error().message();
}

TEST(JsonReader, RejectsMalformedTextAndSaysWhere) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "unexpected end of input while reading a value at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma in an object at line 1 column 8"},
      {"[1,]", "trailing comma in an array at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` after a member name at line 1 column 6"},
      {"{1:2}", "expected a member name in double quotes at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` after an array element at line 1 column 4"},
      {"{\"a\":1", "unexpected end of input while reading an object at line 1 column 7"},
      {"01", "invalid number: leading zero at line 1 column 1"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 3"},
      {"-", "invalid number at line 1 column 2"},
      {"\"abc", "unexpected end of input while reading a string at line 1 column 5"},
      {"\"a\x01\"", "control character in a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape in a string at line 1 column 2"},
      {"\"\\u12\"", "invalid hexadecimal digit in a \\u escape at line 1 column 6"},
      // Surrogates must come as a high-low pair.
      {"\"\\ud800\"", "unpaired surrogate in a \\u escape at line 1 column 2"},
      {"\"\\udc00\"", "unpaired surrogate in a \\u escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "unpaired surrogate in a \\u escape at line 1 column 2"},
      {"\"\xff\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"nul", "invalid literal at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[] []", "trailing characters at line 1 column 4"},
      // Lines end at line feeds; columns count bytes (the é takes two).
      {"\n\n  ]", "expected a value at line 3 column 3"},
      {"\"\xc3\xa9\" x", "trailing characters at line 1 column 6"},
      // No comments, no byte-order mark.
      {"// c\n{}", "expected a value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected a value at line 1 column 1"},
  };
  // Streaming c.text names the failing input in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(syntax_check(c.text), c.message) << c.text;
  }
}

TEST(JsonReader, AcceptsEveryValueKindAndSkipsDeepNestingWithoutRecursion) {
  EXPECT_EQ(
      syntax_check("{\"a\":[1,-2.5e+3,0.5E-1,true,false,null,{\"b\":\"\\u00e9\\ud83d\\ude00\"}],"
                   "\"a\":{}}"),
      "");
  // Space, tab, carriage return and line feed are all allowed before and after the value.
  EXPECT_EQ(syntax_check(" \t\r\n[ ] \r\n"), "");
  // 200000 levels of nesting, far deeper than a reader that recursed once per level could be
  // expected to handle.
  const std::size_t depth = 200000;
  EXPECT_EQ(syntax_check(std::string(depth, '[') + std::string(depth, ']')), "");
  // The input is 2 * depth - 1 bytes long, so the end of input is at column 2 * depth. For depth
  // 200000 that is column 400000.
  EXPECT_EQ(syntax_check(std::string(depth, '[') + std::string(depth - 1, ']')),
            "unexpected end of input while reading an array at line 1 column " +
                std::to_string(2 * depth));
}

TEST(JsonReader, DecodesStringEscapesIntoUtf8) {
  JsonReader reader(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z")");
  std::string text;
  ASSERT_TRUE(reader.read_string(text));
  using namespace std::string_literals;
  EXPECT_EQ(text, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\0z"s);
  // finish succeeding shows that read_string consumed the closing quote and left nothing behind.
  EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, ReadsUnsignedIntegersInRangeOnly) {
  constexpr std::string_view k32 = "an unsigned 32-bit integer";
  constexpr std::string_view k64 = "an unsigned 64-bit integer";
  struct Case {
    std::string text;
    std::uint64_t maximum;
    std::string_view expected;
    std::optional<std::uint64_t> value;
    std::string message;
  };
  // "-0" reads as zero. Anything written with a fraction or exponent is refused as a floating
  // point type, even when its value is integral like 2.0. Messages quote the number as written.
  const Case cases[] = {
      {"0", UINT32_MAX, k32, 0, ""},
      {"-0", UINT32_MAX, k32, 0, ""},
      {"4294967295", UINT32_MAX, k32, 4294967295u, ""},
      {"18446744073709551615", UINT64_MAX, k64, UINT64_MAX, ""},
      {"4294967296", UINT32_MAX, k32, std::nullopt,
       "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
      {"18446744073709551616", UINT64_MAX, k64, std::nullopt,
       "invalid value: integer `18446744073709551616`, expected an unsigned 64-bit integer"},
      {"-1", UINT64_MAX, k64, std::nullopt,
       "invalid value: integer `-1`, expected an unsigned 64-bit integer"},
      {"2.0", UINT32_MAX, k32, std::nullopt,
       "invalid type: floating point `2.0`, expected an unsigned 32-bit integer"},
      {"1e3", UINT32_MAX, k32, std::nullopt,
       "invalid type: floating point `1e3`, expected an unsigned 32-bit integer"},
      {"\"2\"", UINT32_MAX, k32, std::nullopt,
       "invalid type: string \"2\", expected an unsigned 32-bit integer"},
      {"null", UINT32_MAX, k32, std::nullopt,
       "invalid type: null, expected an unsigned 32-bit integer"},
      {"true", UINT32_MAX, k32, std::nullopt,
       "invalid type: boolean `true`, expected an unsigned 32-bit integer"},
      {"[]", UINT32_MAX, k32, std::nullopt,
       "invalid type: an array, expected an unsigned 32-bit integer"},
      {"{}", UINT32_MAX, k32, std::nullopt,
       "invalid type: an object, expected an unsigned 32-bit integer"},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    // value starts at 99 so that a success which never wrote the result would not pass as 0.
    std::uint64_t value = 99;
    bool ok = reader.read_unsigned(c.maximum, c.expected, value);
    if (c.value) {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(value, *c.value) << c.text;
    } else {
      ASSERT_FALSE(ok) << c.text;
      // Every failure here is reported at column 1, the start of the value. For example,
      // 4294967296 is one above the maximum UINT32_MAX of 4294967295.
      EXPECT_EQ(reader.error().message(), c.message + " at line 1 column 1");
    }
  }
}

TEST(JsonReader, ErrorsAreStickyAndKeepTheFirstFailure) {
  // The missing comma between 1 and 2 is found by the second next_element, after the first element
  // has been skipped.
  JsonReader reader("[1 2]");
  ASSERT_TRUE(reader.begin_array());
  ASSERT_TRUE(reader.next_element());
  ASSERT_TRUE(reader.skip_value());
  EXPECT_FALSE(reader.next_element());
  EXPECT_TRUE(reader.failed());
  // A later fail call returns false and does not replace the stored message.
  EXPECT_FALSE(reader.fail("later", 0));
  EXPECT_FALSE(reader.finish());
  EXPECT_EQ(reader.error().message(),
            "expected `,` or `]` after an array element at line 1 column 4");
}

}  // namespace
}  // namespace burrowkit::permissions
