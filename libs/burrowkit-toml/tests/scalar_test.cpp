// Strings, integers, floats, booleans and date-times, each read as the value of `v`.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support.hpp"

namespace burrowkit::toml {
namespace {

using testing::dump;

// Wraps the literal as the one-key document "v = <literal>" so that successes and failures both
// come out as strings. A failed parse gives "error: " plus the parser's message, which lets one
// table mix good and bad cases. A successful parse dumps whatever value sits under key v.
std::string value_of(std::string_view literal) {
  auto parsed = parse("v = " + std::string(literal));
  if (!parsed) return "error: " + parsed.error().message();
  return dump(*testing::lookup(*parsed, "v"));
}

// `expected` is the dumped text: strings in double quotes, other scalars behind a kind prefix such
// as "i:", "f:", "odt:" or "ld:".
struct LiteralCase {
  std::string_view literal;
  std::string_view expected;
};

TEST(ScalarTest, DecodesStrings) {
  const LiteralCase cases[] = {
      {R"("")", R"("")"},
      {R"('')", R"("")"},
      {R"("""""")", R"("")"},
      {R"('''''')", R"("")"},
      {"\"a\tb\"", "\"a\tb\""},
      {R"("\b\t\n\f\r\e\"\\")", "\"\b\t\n\f\r\x1B\"\\\""},
      {R"("\x41\xe9\x00")", std::string_view("\"A\xC3\xA9\0\"", 6)},
      {R"("\u00E9\U0001F600\u0000")", std::string_view("\"\xC3\xA9\xF0\x9F\x98\x80\0\"", 9)},
      {"\"\xE2\x82\xAC raw\"", "\"\xE2\x82\xAC raw\""},
      {R"('C:\path\"x')", R"("C:\path\"x")"},
      // Multi-line: the newline after the opening delimiter is dropped, CRLF becomes LF.
      {"\"\"\"\none\r\ntwo\"\"\"", "\"one\ntwo\""},
      {"'''\r\none\r\ntwo'''", "\"one\ntwo\""},
      {"\"\"\"\n\n a\"\"\"", "\"\n a\""},
      // A line-ending backslash swallows blanks and line breaks up to the next text.
      {"\"\"\"a \\\n   \n\t b\"\"\"", "\"a b\""},
      {"\"\"\"a \\  \t\r\n  b\\\n\"\"\"", "\"a b\""},
      // Up to two quotes right before the closing delimiter belong to the text.
      {R"("""a"""")", R"("a"")"},
      {R"("""a""""")", R"("a""")"},
      {R"(""""a""")", R"(""a")"},
      {R"('''a'''')", R"("a'")"},
      {R"('''a''''')", R"("a''")"},
      {R"("""a\"""b""")", R"("a"""b")"},
      {R"('''a\nb''')", R"("a\nb")"},
  };
  // Every case runs inside one test, so streaming the literal into the failure message is what
  // shows which case failed.
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(c.literal), c.expected) << c.literal;
  }
}

// Values are exact from -2^127 up to 2^128-1, whatever the base, sign or underscores. Past either
// end the dump shows "overflow", prefixed by "-" for negatives. 18446744073709551616 is 2^64, so
// results are not capped at 64 bits. The 50-digit run of nines overflows and does not wrap around.
// The octal top is 3 followed by 42 sevens, which is 2 + 42*3 = 128 bits. The binary top is 128
// ones. The final case, 2^128+4, checks that overflow is caught beyond the exact boundary too.
TEST(ScalarTest, ReadsIntegersExactlyAcross128Bits) {
  const LiteralCase cases[] = {
      {"0", "i:0"},
      {"+0", "i:0"},
      {"-0", "i:0"},
      {"+17", "i:17"},
      {"1_000_000", "i:1000000"},
      {"0xDEAD_beef", "i:3735928559"},
      {"0o755", "i:493"},
      {"0b1101", "i:13"},
      {"0x00ff", "i:255"},
      {"-9223372036854775808", "i:-9223372036854775808"},
      {"18446744073709551615", "i:18446744073709551615"},
      {"18446744073709551616", "i:18446744073709551616"},
      {"-170141183460469231731687303715884105728", "i:-170141183460469231731687303715884105728"},
      {"-170141183460469231731687303715884105729", "i:-overflow"},
      {"340282366920938463463374607431768211455", "i:340282366920938463463374607431768211455"},
      {"340282366920938463463374607431768211456", "i:overflow"},
      {"0xffff_ffff_ffff_ffff_ffff_ffff_ffff_ffff", "i:340282366920938463463374607431768211455"},
      {"0x1_0000_0000_0000_0000_0000_0000_0000_0000", "i:overflow"},
      {"99999999999999999999999999999999999999999999999999", "i:overflow"},
      // The top of the range in the other bases, and one past it.
      {"0o3777777777777777777777777777777777777777777",
       "i:340282366920938463463374607431768211455"},
      {"0o4000000000000000000000000000000000000000000", "i:overflow"},
      {"0b11111111111111111111111111111111111111111111111111111111111111111111111111111111111111111"
       "111111111111111111111111111111111111111",
       "i:340282366920938463463374607431768211455"},
      {"0b10000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000",
       "i:overflow"},
      {"340282366920938463463374607431768211460", "i:overflow"},
  };
  // Same check as for strings; the literal is attached so the failing row can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(c.literal), c.expected) << c.literal;
  }
}

// Floats dump in shortest round-trip form, with underscores dropped from both the mantissa and the
// exponent: 6.02_2e2_3 gives 6.022e+23. 4.9e-324 rounds to the smallest subnormal, printed 5e-324.
// A finite literal beyond the largest double gives a signed overflow marker, kept distinct from a
// written inf. 1.7976931348623159e308 lies far enough above the maximum to round past it, and
// 0.0000001e316 is 1e309. Huge exponents, like a 20-digit one, neither wrap nor fail. Values too
// small collapse to zero and keep their sign.
TEST(ScalarTest, ReadsFloatsWithAnOverflowMarker) {
  const LiteralCase cases[] = {
      {"1.5", "f:1.5"},
      {"+1.5", "f:1.5"},
      {"-2e3", "f:-2000"},
      {"6.02_2e2_3", "f:6.022e+23"},
      {"1E-2", "f:0.01"},
      {"0e5", "f:0"},
      {"1e05", "f:1e+05"},
      {"0.000_001", "f:1e-06"},
      {"-0.0", "f:-0"},
      {"inf", "f:inf"},
      {"+inf", "f:inf"},
      {"-inf", "f:-inf"},
      {"1.7976931348623157e308", "f:1.7976931348623157e+308"},
      {"4.9e-324", "f:5e-324"},
      // Too large: the overflow marker, not infinity from "inf".
      {"1e400", "f:overflow"},
      {"-1e400", "f:-overflow"},
      {"1.7976931348623159e308", "f:overflow"},
      {"1e99999999999999999999", "f:overflow"},
      {"0.0000001e316", "f:overflow"},
      // Too small is merely zero.
      {"1e-400", "f:0"},
      {"-1e-400", "f:-0"},
      {"123456e-400", "f:0"},
      {"0.0e-99999999999", "f:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(c.literal), c.expected) << c.literal;
  }

  // NaN is checked through the Float fields, not the dump, because its sign bit and overflow flag
  // are what matter here.
  auto parsed = parse("a = nan\nb = -nan\nc = +nan");
  ASSERT_TRUE(parsed);
  for (const char* key : {"a", "b", "c"}) {
    // as_float gives null for a non-float, and the ASSERT stops before that pointer is
    // dereferenced.
    const Float* number = testing::lookup(*parsed, key)->as_float();
    ASSERT_NE(number, nullptr);
    EXPECT_TRUE(std::isnan(number->value));
    EXPECT_FALSE(number->overflow);
    // The sign bit must be set only for key "b", the one written as -nan; +nan and bare nan stay
    // positive.
    EXPECT_EQ(std::signbit(number->value), std::string_view(key) == "b") << key;
  }
}

// Four kinds come out: offset date-time (odt), local date-time (ldt), local date (ld) and local
// time (lt). A lowercase t or z is written back uppercase, and a space separator becomes T.
// Missing seconds are filled in as ":00", while fractional seconds and offsets are kept as
// written. 2000-02-29 is valid because 2000 is divisible by 400. 23:59:60 is accepted as a leap
// second.
TEST(ScalarTest, ReadsDateTimesAsText) {
  const LiteralCase cases[] = {
      {"1979-05-27T07:32:00Z", "odt:1979-05-27T07:32:00Z"},
      {"1979-05-27t07:32:00z", "odt:1979-05-27T07:32:00Z"},
      {"1979-05-27 07:32:00-07:00", "odt:1979-05-27T07:32:00-07:00"},
      {"1979-05-27T00:32:00.999999+07:00", "odt:1979-05-27T00:32:00.999999+07:00"},
      {"1979-05-27T07:32Z", "odt:1979-05-27T07:32:00Z"},
      {"1979-05-27T07:32:00", "ldt:1979-05-27T07:32:00"},
      {"1979-05-27 07:32", "ldt:1979-05-27T07:32:00"},
      {"1979-05-27", "ld:1979-05-27"},
      {"2000-02-29", "ld:2000-02-29"},
      {"07:32:00", "lt:07:32:00"},
      {"07:32", "lt:07:32:00"},
      {"00:32:00.5", "lt:00:32:00.5"},
      {"23:59:60", "lt:23:59:60"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(c.literal), c.expected) << c.literal;
  }
  // A date followed by a blank and something that is no time is a date, then junk.
  EXPECT_EQ(testing::parse_and_dump("a = 1979-05-27 # c"), "{a: ld:1979-05-27}");
  // Inside an array, the blank is followed by a comma. The date ends, the comma separates it, and
  // 07:32 parses as a local time filled to 07:32:00.
  EXPECT_EQ(testing::parse_and_dump("a = [1979-05-27 ,07:32]"),
            "{a: [ld:1979-05-27, lt:07:32:00]}");
}

// Keywords are case-sensitive. True matches no value at all. truee matches true as a prefix, and
// the trailing e then fails the end-of-line rule.
TEST(ScalarTest, ReadsBooleans) {
  EXPECT_EQ(value_of("true"), "true");
  EXPECT_EQ(value_of("false"), "false");
  EXPECT_EQ(value_of("True"), "error: expected a value");
  EXPECT_EQ(value_of("truee"), "error: expected newline or comment");
}

// `at` is searched for after the "v = " prefix, so its first occurrence inside the literal fixes
// the expected span.
struct BadLiteral {
  std::string_view literal;
  std::string_view message;
  std::string_view at;  // the snippet the error covers, within the literal
};

TEST(ScalarTest, RefusesMalformedLiterals) {
  const BadLiteral cases[] = {
      {R"("abc)", "unterminated string", R"("abc)"},
      {"\"abc\nb = 1", "unterminated string", R"("abc)"},
      {"'abc\r\n", "unterminated string", "'abc"},
      {R"("""abc)", "unterminated string", R"(""")"},
      {R"('''abc'')", "unterminated string", "'''"},
      {R"("\q")", "invalid escape sequence", R"(\q)"},
      {"\"\\\xC3\xA9\"", "invalid escape sequence", "\\\xC3\xA9"},
      {R"("\u12")", "invalid escape sequence", R"(\u12)"},
      {R"("\x4")", "invalid escape sequence", R"(\x4)"},
      {R"("\U0001F60")", "invalid escape sequence", R"(\U0001F60)"},
      {R"("\ ")", "invalid escape sequence", R"(\ )"},
      {R"("""a\ b""")", "invalid escape sequence", R"(\ )"},
      {R"("\uD800")", "invalid unicode scalar value", R"(\uD800)"},
      {R"("\U00110000")", "invalid unicode scalar value", R"(\U00110000)"},
      {"\"a\x01\"", "control character not allowed", "\x01"},
      {"'a\x7F'", "control character not allowed", "\x7F"},
      {"\"\"\"a\rb\"\"\"", "control character not allowed", "\r"},
      {"'''a\x1F"
       "b'''",
       "control character not allowed", "\x1F"},
      {"01", "invalid number", "01"},
      {"-01", "invalid number", "-01"},
      {"0_1", "invalid number", "0_1"},
      {"1__2", "invalid number", "1__2"},
      {"1_", "invalid number", "1_"},
      {"0x", "invalid number", "0x"},
      {"0x_1", "invalid number", "0x_1"},
      {"+0x1", "invalid number", "+0x1"},
      {"0X1", "invalid number", "0X1"},
      {"0b102", "invalid number", "0b102"},
      {"0o8", "invalid number", "0o8"},
      {"1.", "invalid number", "1."},
      {"1.e5", "invalid number", "1.e5"},
      {"1e", "invalid number", "1e"},
      {"1e_5", "invalid number", "1e_5"},
      {"1.2.3", "invalid number", "1.2.3"},
      {"--1", "invalid number", "--1"},
      {"+", "invalid number", "+"},
      {"+.5", "invalid number", "+.5"},
      {"infinity", "invalid number", "infinity"},
      {"-nan1", "invalid number", "-nan1"},
      {"1979-13-01", "invalid date-time", "1979-13-01"},
      {"1979-02-29", "invalid date-time", "1979-02-29"},
      {"1900-02-29", "invalid date-time", "1900-02-29"},
      {"1979-04-31", "invalid date-time", "1979-04-31"},
      {"1979-5-27", "invalid date-time", "1979-5-27"},
      {"1979-05-27T", "invalid date-time", "1979-05-27T"},
      {"1979-05-27T07", "invalid date-time", "1979-05-27T07"},
      {"1979-05-27T07:32Zx", "invalid date-time", "1979-05-27T07:32Zx"},
      {"1979-05-27T07:32+25:00", "invalid date-time", "1979-05-27T07:32+25:00"},
      {"1979-05-27T07:32+07", "invalid date-time", "1979-05-27T07:32+07"},
      {"24:00:00", "invalid date-time", "24:00:00"},
      {"07:60", "invalid date-time", "07:60"},
      {"07:32:61", "invalid date-time", "07:32:61"},
      {"07:32.5", "invalid date-time", "07:32.5"},
      {"07:32:00.", "invalid date-time", "07:32:00."},
      {".5", "expected a value", "."},
      {"_1", "expected a value", "_"},
  };
  for (const auto& c : cases) {
    const std::string doc = "v = " + std::string(c.literal);
    auto parsed = parse(doc);
    ASSERT_FALSE(parsed) << c.literal;
    EXPECT_EQ(parsed.error().message(), c.message) << c.literal;
    // The search starts at 4, the length of "v = ", so the match never lands in the prefix.
    const std::size_t at = doc.find(c.at, 4);
    // Spans are half-open: start is the first byte of the snippet and end is one past its last
    // byte.
    EXPECT_EQ(parsed.error().span(), (Span{at, at + c.at.size()})) << c.literal;
  }
}

// Each to_* conversion gives nullopt unless the value fits the target type exactly. from_magnitude
// takes a sign flag and an unsigned magnitude. A negative magnitude of 2^63 is int64 minimum,
// while 2^63+1 no longer fits.
TEST(IntegerTest, ConvertsToTheTypesItFits) {
  // 2^127 is the magnitude of the most negative Int128, one more than the largest positive Int128.
  constexpr UInt128 kTwo127 = UInt128{1} << 127;
  const Integer u64_max = Integer::from_u64(std::numeric_limits<std::uint64_t>::max());
  const Integer i64_min = Integer::from_i64(std::numeric_limits<std::int64_t>::min());
  const Integer i128_min = Integer::from_magnitude(true, kTwo127);
  const Integer i128_max = Integer::from_magnitude(false, kTwo127 - 1);
  const Integer u128_max = Integer::from_magnitude(false, ~UInt128{0});
  const Integer minus_one = Integer::from_i64(-1);

  EXPECT_EQ(u64_max.to_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(u64_max.to_i64(), std::nullopt);
  EXPECT_EQ(i64_min.to_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(i64_min.to_u64(), std::nullopt);
  EXPECT_EQ(i64_min.to_string(), "-9223372036854775808");
  EXPECT_EQ(Integer::from_magnitude(true, UInt128{1} << 63).to_i64(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(Integer::from_magnitude(true, (UInt128{1} << 63) + 1).to_i64(), std::nullopt);
  EXPECT_EQ(minus_one.to_u64(), std::nullopt);
  EXPECT_EQ(minus_one.to_i128(), Int128{-1});
  EXPECT_EQ(minus_one.to_u128(), std::nullopt);

  ASSERT_TRUE(i128_min.to_i128());
  EXPECT_TRUE(*i128_min.to_i128() < 0);
  // Written as -(2^127-1)-1 because 2^127 cannot be held as a positive Int128, so negating it
  // directly is impossible.
  EXPECT_TRUE(*i128_min.to_i128() == -static_cast<Int128>(kTwo127 - 1) - 1);
  EXPECT_EQ(i128_min.to_u128(), std::nullopt);
  EXPECT_EQ(i128_min.to_string(), "-170141183460469231731687303715884105728");
  EXPECT_TRUE(i128_max.to_i128().has_value());
  EXPECT_FALSE(Integer::from_magnitude(false, kTwo127).to_i128().has_value());
  EXPECT_TRUE(u128_max.to_u128() == ~UInt128{0});
  EXPECT_FALSE(u128_max.to_i128().has_value());
  EXPECT_EQ(u128_max.to_string(), "340282366920938463463374607431768211455");

  // A negative zero is zero; a magnitude beyond 2^127 cannot be negative.
  EXPECT_FALSE(Integer::from_magnitude(true, 0).negative());
  EXPECT_EQ(Integer::from_magnitude(true, 0).to_u64(), 0u);
  const Integer too_small = Integer::from_magnitude(true, kTwo127 + 1);
  EXPECT_TRUE(too_small.overflow());
  EXPECT_TRUE(too_small.negative());
  EXPECT_EQ(too_small.to_i128(), std::nullopt);
  EXPECT_EQ(too_small.to_string(), "");
}

// Copying a parsed tree duplicates every nested array, table and string. Editing the copy leaves
// the original's dump unchanged, spans are copied along with the values, and a move keeps the
// content.
TEST(ValueTest, CopiesDeeply) {
  auto parsed = parse("a = [1, {b = \"x\"}]\n[t]\nc = 2");
  ASSERT_TRUE(parsed);
  Value copy = *parsed;
  // lookup only yields const pointers; casting is fine because `copy` itself is a non-const
  // object.
  Value* inner = const_cast<Value*>(testing::lookup(copy, "a/1/b"));
  *inner->as_string() = "changed";
  EXPECT_EQ(testing::dump(*parsed), "{a: [i:1, {b: \"x\"}], t: {c: i:2}}");
  EXPECT_EQ(testing::dump(copy), "{a: [i:1, {b: \"changed\"}], t: {c: i:2}}");
  EXPECT_EQ(copy.span(), parsed->span());
  EXPECT_EQ(testing::lookup(copy, "t")->span(), testing::lookup(*parsed, "t")->span());

  Value moved = std::move(copy);
  EXPECT_EQ(testing::dump(moved), "{a: [i:1, {b: \"changed\"}], t: {c: i:2}}");
  EXPECT_EQ(to_string(ValueKind::DateTime), "datetime");
  EXPECT_EQ(to_string(ValueKind::Float), "float");
}

}  // namespace
}  // namespace burrowkit::toml
