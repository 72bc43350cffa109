// Input meant to hurt: deep nesting, huge literals, bad bytes, truncation and size. The
// reader must answer with a clear error (or a result) and never crash or run away.
#include <gtest/gtest.h>

#include <string>

#include "support.hpp"

namespace burrowkit::toml {
namespace {

// Builds count copies of unit with a single reservation; the tests use it for million-byte inputs.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// A document that uses most of the syntax, for the truncation and byte-flip sweeps.
constexpr std::string_view kSample = R"(# sample
default_profile = "dev"
[profiles.dev]
description = """
Multi-line \
text"""
inherits = ['base', "b\u00e9"]
workspace_roots = { "/src" = true, '/tmp' = false, }
[profiles.dev.filesystem]
mode = "restricted"
glob_scan_max_depth = 18446744073709551615
rules = [
  { target = "workspace", access = "write" }, # trailing
  [ "absolute", "/etc", "read" ],
]
[[profiles.dev.network.domains]]
pattern = "*.example.com"
access = "allow"
[profiles.dev.command]
timeout.milliseconds = 0x1F
when = 1979-05-27T07:32:00Z
ratio = -1.5e3
)";

TEST(HostileTest, LimitsNestingDepth) {
  // ok says whether the document must parse; expected failures must also name the depth limit.
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
  };
  // The value of a root key sits one level down, so 128 brackets reach the limit exactly.
  const Case cases[] = {
      {"arrays at the limit", "a = " + repeat("[", 128) + repeat("]", 128), true},
      {"arrays beyond", "a = " + repeat("[", 129) + repeat("]", 129), false},
      {"inline tables at the limit", "a = " + repeat("{b = ", 127) + "{}" + repeat("}", 127), true},
      {"inline tables beyond", "a = " + repeat("{b = ", 128) + "{}" + repeat("}", 128), false},
      {"dotted key at the limit", repeat("k.", 128) + "k = 1", true},
      {"dotted key beyond", repeat("k.", 129) + "k = 1", false},
      {"header at the limit", "[" + repeat("k.", 127) + "k]", true},
      {"header beyond", "[" + repeat("k.", 128) + "k]", false},
      {"array of tables counts twice", "[[" + repeat("k.", 126) + "k]]", true},
      {"array of tables beyond", "[[" + repeat("k.", 127) + "k]]", false},
      {"levels add up", "[" + repeat("k.", 99) + "k]\n" + repeat("k.", 28) + "k = 1", true},
      {"levels add up beyond", "[" + repeat("k.", 99) + "k]\n" + repeat("k.", 28) + "k = []",
       false},
      {"far beyond", "a = " + repeat("[", 1'000'000), false},
      {"far beyond, inline", "a = " + repeat("{a=", 1'000'000), false},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.doc);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    // The message is checked only where failure was expected; an unexpected failure is already
    // reported by the line above.
    if (!parsed && !c.ok) {
      EXPECT_EQ(parsed.error().message(), "nesting too deep") << c.name;
    }
  }
}

TEST(HostileTest, KeepsHugeLiteralsBounded) {
  const std::string digits = repeat("9", 1'000'000);
  auto parsed =
      parse("a = " + digits + "\nb = -" + digits + "\nc = 0." + digits + "e5\nd = " + digits +
            ".5\ne = 1e" + digits + "\nf = \"" + repeat("x", 1'000'000) + "\"");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(testing::lookup(*parsed, "a")->as_integer()->overflow());
  // b overflows as well; only its sign is checked.
  EXPECT_TRUE(testing::lookup(*parsed, "b")->as_integer()->negative());
  // The million-nines fraction times 10^5 is 100000 minus 10^-999995, whose nearest double is
  // exactly 100000.
  EXPECT_EQ(testing::lookup(*parsed, "c")->as_float()->value, 100000.0);
  // A million-digit integer part with a fraction exceeds the double range and is flagged as float
  // overflow.
  EXPECT_TRUE(testing::lookup(*parsed, "d")->as_float()->overflow);
  EXPECT_TRUE(testing::lookup(*parsed, "e")->as_float()->overflow);
  EXPECT_EQ(testing::lookup(*parsed, "f")->as_string()->size(), 1'000'000u);
}

TEST(HostileTest, RefusesInvalidUtf8Wherever) {
  struct Case {
    std::string_view doc;
    std::string_view at;
  };
  // Each case puts the bad bytes where a different scanner path meets them. at names the bytes the
  // error span must cover, which is two bytes for a sequence cut short.
  const Case cases[] = {
      {"a = \"\xFF\"", "\xFF"},
      {"a = '\xC0\xAF'", "\xC0"},                // overlong
      {"a = \"\"\"\xED\xA0\x80\"\"\"", "\xED"},  // encoded surrogate
      {"a = '''x\xF4\x90\x80\x80'''", "\xF4"},   // beyond U+10FFFF
      {"# \xC3\x28", "\xC3"},                    // missing continuation
      {"a = \xFF", "\xFF"},                      // where a value should start
      {"\xFF = 1", "\xFF"},                      // where a key should start
      {"a = 1 \xFF", "\xFF"},                    // after a value
      {"\"k\xE2\x82\" = 1", "\xE2\x82"},         // inside a quoted key
      {"a = \"\xE2\x82", "\xE2\x82"},            // truncated at the end
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.doc);
    ASSERT_FALSE(parsed) << c.doc;
    EXPECT_EQ(parsed.error().message(), "invalid UTF-8") << c.doc;
    EXPECT_EQ(parsed.error().span(), testing::span_of(c.doc, c.at)) << c.doc;
  }

  // A byte 0xFF is never valid UTF-8: wherever it stands, the document fails and the
  // error lies inside the text.
  for (std::size_t i = 0; i < kSample.size(); ++i) {
    std::string doc(kSample);
    doc[i] = '\xFF';
    auto parsed = parse(doc);
    ASSERT_FALSE(parsed) << "0xFF at " << i;
    EXPECT_LE(parsed.error().span().end, doc.size());
    // The error may start at or before the replaced byte, not only at it.
    EXPECT_LE(parsed.error().span().start, i) << "0xFF at " << i;
  }
}

TEST(HostileTest, RefusesControlCharactersInComments) {
  // The 0x01 byte sits at offset 3, right after "# a", and the span covers just that byte. A tab
  // in the next document stays allowed.
  auto parsed = parse("# a\x01 b\na = 1");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "control character not allowed");
  EXPECT_EQ(parsed.error().span(), (Span{3, 4}));
  EXPECT_TRUE(parse("# tab\there\n"));

  // A carriage return is refused at the end of the text, before another key and inside a comment,
  // each time with a span over the CR alone.
  for (std::string_view doc : {"a = 1\r", "a = 1\rb = 2", "# c\r"}) {
    auto lone = parse(doc);
    ASSERT_FALSE(lone) << doc;
    EXPECT_EQ(lone.error().message(), "carriage return without line feed") << doc;
    EXPECT_EQ(lone.error().span(), testing::span_of(doc, "\r")) << doc;
  }
}

// Every byte value between "x" and "y" in a basic string, a literal string, a comment
// and a bare key, against what the grammar says of that byte there. The scanner sorts
// bytes by a table; this pins down each entry of it.
TEST(HostileTest, JudgesEveryByteByItsContext) {
  enum class Context { Basic, Literal, Comment, BareKey };
  // All 256 byte values are placed at the same offset in each of the four contexts.
  for (int value = 0; value < 256; ++value) {
    const char b = static_cast<char>(value);
    const bool printable = value >= 0x20 && value < 0x7F;
    // Tab is left out of control because it is allowed in strings and comments; DEL counts as
    // control.
    const bool control = (value < 0x20 && b != '\t') || value == 0x7F;
    const bool bare = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '_' || b == '-';
    for (Context context : {Context::Basic, Context::Literal, Context::Comment, Context::BareKey}) {
      std::string doc;
      std::string expected;  // a dump, or "error: <message> @start-end"
      const auto error_at = [&](std::string_view message, std::size_t pos) {
        return "error: " + std::string(message) + " @" + std::to_string(pos) + "-" +
               std::to_string(pos + 1);
      };
      switch (context) {
        case Context::Basic:
        case Context::Literal: {
          const char quote = context == Context::Basic ? '"' : '\'';
          doc = std::string("a = ") + quote + "x" + b + "y" + quote;
          // "a = " takes four bytes and the quote and x two more, so the tested byte sits at
          // offset 6.
          const std::size_t pos = 6;
          // A line feed is tested before the control branch, which would also match it, because it
          // ends the string. The error then spans the opening quote and x, offsets 4 to 6.
          if (b == '\n') {
            expected = "error: unterminated string @4-6";
          } else if (control) {
            expected = error_at("control character not allowed", pos);
          } else if (value >= 0x80) {
            expected = error_at("invalid UTF-8", pos);
          } else if (b == quote) {
            // A matching quote closes the string early, so the stray y at offset 7 fails.
            expected = error_at("expected newline or comment", pos + 1);
          } else if (b == '\\' && context == Context::Basic) {
            // Only basic strings treat a backslash as an escape; the sequence \y spans offsets 6
            // to 8.
            expected = "error: invalid escape sequence @6-8";
          } else {
            expected = std::string("{a: \"x") + b + "y\"}";
          }
          break;
        }
        case Context::Comment: {
          doc = std::string("# x") + b + "y\na = 1";
          const std::size_t pos = 3;
          // CR and LF are tested before the control branch since both count as control and each
          // gets its own result.
          if (b == '\r') {
            expected = error_at("carriage return without line feed", pos);
          } else if (b == '\n') {
            // A line feed ends the comment, so y starts a key line, and the line feed after it at
            // offset 5 is where `=` was expected.
            expected = error_at("expected `=`", pos + 2);
          } else if (control) {
            expected = error_at("control character not allowed", pos);
          } else if (value >= 0x80) {
            expected = error_at("invalid UTF-8", pos);
          } else {
            expected = "{a: i:1}";
          }
          break;
        }
        case Context::BareKey: {
          doc = std::string("x") + b + "y = 1";
          if (bare) {
            // Bare-key bytes join x and y into a single three-byte key.
            expected = std::string("{x") + b + "y: i:1}";
          } else if (b == '.') {
            expected = "{x: {y: i:1}}";
          } else if (value >= 0x80) {
            expected = error_at("invalid UTF-8", 1);
          } else if (!printable && b != '\t') {
            continue;  // control bytes and line ends: whatever comes, not a key "x?y"
          } else {
            // The remaining printable bytes and tab, such as a blank or a quote, need not fail,
            // but they must not yield a three-byte key made of x, the byte and y.
            EXPECT_NE(testing::parse_and_dump(doc), std::string("{x") + b + "y: i:1}") << value;
            continue;
          }
          break;
        }
      }
      // One comparison serves every context that set expected; the continue branches skip it.
      EXPECT_EQ(testing::parse_and_dump(doc), expected)
          << "byte " << value << " in context " << static_cast<int>(context);
    }
  }
}

TEST(HostileTest, SurvivesEveryTruncation) {
  ASSERT_TRUE(parse(kSample)) << parse(kSample).error().message();
  for (std::size_t size = 0; size < kSample.size(); ++size) {
    const std::string_view prefix = kSample.substr(0, size);
    auto parsed = parse(prefix);
    // A prefix that parses must keep every span inside its own length; one that fails must give an
    // ordered error span within it.
    if (parsed) {
      testing::expect_spans_inside(*parsed, size);
    } else {
      EXPECT_LE(parsed.error().span().start, parsed.error().span().end);
      EXPECT_LE(parsed.error().span().end, size);
    }
  }
  // Cutting just before the closing text and delimiter leaves the multi-line basic string open
  // after its line-ending backslash.
  auto cut = parse(kSample.substr(0, kSample.find("text\"\"\"")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unterminated string");
}

TEST(HostileTest, ReadsTenMegabytes) {
  std::string doc;
  // 11 MiB is reserved because the loop stops only after passing 10 MiB, so the last section
  // overshoots.
  doc.reserve(11 << 20);
  for (int i = 0; doc.size() < (10u << 20); ++i) {
    const std::string n = std::to_string(i);
    doc += "[profiles.p" + n + "]\ndescription = \"profile " + n +
           "\"\nrules = [{ target = \"workspace\", access = \"read\" }, 18446744073709551615]\n";
  }
  auto parsed = parse(doc);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // More than 50,000 distinct profile tables shows that the sections were kept; the span check
  // then covers the whole tree.
  EXPECT_GT(testing::lookup(*parsed, "profiles")->as_table()->size(), 50'000u);
  testing::expect_spans_inside(*parsed, doc.size());
}

}  // namespace
}  // namespace burrowkit::toml
