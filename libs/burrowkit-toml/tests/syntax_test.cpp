// Syntax errors outside literals: what is reported and where.
#include <gtest/gtest.h>

#include "support.hpp"

namespace burrowkit::toml {
namespace {

// `at` is matched at its last occurrence, the default of span_of.
struct Case {
  std::string_view doc;
  std::string_view message;
  std::string_view at;  // last occurrence; "" means the empty span at the end
};

// Only the span start is compared, so `at` marks where the error begins. A bare "a" fails at the
// end of the input. A triple-quoted key reads as the empty key "" and then fails at "k. A
// byte-order mark is skipped only as the first three bytes. In the doubled case, the last
// occurrence of the mark followed by "a" is the second mark, at byte 3. A NUL after a value counts
// as junk on the line.
TEST(SyntaxTest, ReportsWhatWasExpected) {
  const Case cases[] = {
      {"a", "expected `=`", ""},
      {"a 1", "expected `=`", "1"},
      {"a.b 1", "expected `=`", "1"},
      {"= 1", "expected a key", "="},
      {"a. = 1", "expected a key", "="},
      {"a..b = 1", "expected a key", "."},
      {"\"\"\"k\"\"\" = 1", "expected `=`", "\"k"},
      {"a =", "expected a value", ""},
      {"a = \n1", "expected a value", "\n"},
      {"a = 1 2", "expected newline or comment", "2"},
      {"a = 1, b = 2", "expected newline or comment", ","},
      {"a = \"x\"y", "expected newline or comment", "y"},
      {"a = [1 2]", "expected `,` or `]`", "2"},
      {"a = [1,,]", "expected a value", ","},
      {"a = [,]", "expected a value", ","},
      {"a = [1", "expected `,` or `]`", ""},
      {"a = [1,\n", "expected a value", ""},
      {"a = {b = 1 c = 2}", "expected `,` or `}`", "c"},
      {"a = {,}", "expected a key", ","},
      {"a = {b = 1,,}", "expected a key", ","},
      {"a = {b}", "expected `=`", "}"},
      {"a = {b = 1", "expected `,` or `}`", ""},
      {"[a", "expected `]`", ""},
      {"[a b]", "expected `]`", "b"},
      {"[]", "expected a key", "]"},
      {"[a]]", "expected newline or comment", "]"},
      {"[[a]", "expected `]]`", "]"},
      {"[[a] ]", "expected `]]`", "] ]"},
      {"[ [a]]", "expected a key", "[a"},
      {"[a] b = 1", "expected newline or comment", "b"},
      // Only one byte-order mark, and only at the very start.
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a = 1",
       "expected a key",
       "\xEF\xBB\xBF"
       "a"},
      {" \xEF\xBB\xBF"
       "a = 1",
       "expected a key", "\xEF\xBB\xBF"},
      {"a = 1\n\xEF\xBB\xBF"
       "b = 2",
       "expected a key", "\xEF\xBB\xBF"},
      {"\xEF\xBB\xBF"
       "a = 1 2",
       "expected newline or comment", "2"},
      {std::string_view("a = 1\0", 6), "expected newline or comment", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.doc);
    ASSERT_FALSE(parsed) << c.doc;
    EXPECT_EQ(parsed.error().message(), c.message) << c.doc;
    // An empty `at` stands for the empty span at the document's end, where errors about truncated
    // input are reported.
    const Span expected =
        c.at.empty() ? Span{c.doc.size(), c.doc.size()} : testing::span_of(c.doc, c.at);
    // For the "[[a] ]" and "[ [a]]" cases only the first byte of the snippet is meant.
    EXPECT_EQ(parsed.error().span().start, expected.start) << c.doc;
  }
}

}  // namespace
}  // namespace burrowkit::toml
