// The text form of a document error: the located five-line form and the bare form.
#include "burrowkit/config/document_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "document_cases.hpp"

namespace burrowkit::config {
namespace {

DocumentError located(std::string source, Span span, std::string reason) {
  DocumentError error(std::move(reason), span);
  error.attach_source(std::make_shared<const std::string>(std::move(source)));
  return error;
}

struct TextFormCase {
  const char* name;
  std::string source;
  Span span;
  std::string expected;
};

TEST(DocumentErrorText, LocatedForm) {
  const std::string long_text = std::string(119, '\n') + "key = 1\n";
  const TextFormCase cases[] = {
      {"first line",
       "a = 1\n",
       {4, 5},
       "TOML parse error at line 1, column 5\n"
       "  |\n"
       "1 | a = 1\n"
       "  |     ^\n"
       "boom\n"},
      // Past the end: the last byte of the text, counted one further.
      {"span at the end of the text",
       "ab\ncd",
       {5, 5},
       "TOML parse error at line 2, column 3\n"
       "  |\n"
       "2 | cd\n"
       "  |   ^\n"
       "boom\n"},
      // The start byte of a two-byte character cuts it: columns count bytes.
      {"inside a multi-byte character",
       "x = \"\xC3\xA9\xC3\xA9\"",
       {7, 9},
       "TOML parse error at line 1, column 8\n"
       "  |\n"
       "1 | x = \"\xC3\xA9\xC3\xA9\"\n"
       "  |        ^^\n"
       "boom\n"},
      // Only a cut character switches to bytes: a start on the middle byte of a
      // three-byte character cuts it, a start on its last byte does not.
      {"middle byte of a three-byte character",
       "\xE2\x82\xAC\xE2\x82\xAC = 1",
       {4, 5},
       "TOML parse error at line 1, column 5\n"
       "  |\n"
       "1 | \xE2\x82\xAC\xE2\x82\xAC = 1\n"
       "  |     ^\n"
       "boom\n"},
      {"last byte of a three-byte character",
       "\xE2\x82\xAC\xE2\x82\xAC = 1",
       {5, 6},
       "TOML parse error at line 1, column 2\n"
       "  |\n"
       "1 | \xE2\x82\xAC\xE2\x82\xAC = 1\n"
       "  |  ^\n"
       "boom\n"},
      {"after multi-byte characters",
       "\xC3\xA9\xC3\xA9 = 1",
       {5, 6},
       "TOML parse error at line 1, column 4\n"
       "  |\n"
       "1 | \xC3\xA9\xC3\xA9 = 1\n"
       "  |    ^\n"
       "boom\n"},
      // A final line feed is the last byte: a span after it stays on the line it ends.
      {"span after a final line feed",
       "a = [1,\n",
       {8, 8},
       "TOML parse error at line 1, column 9\n"
       "  |\n"
       "1 | a = [1,\n"
       "  |         ^\n"
       "boom\n"},
      // Lines are the pieces between line feeds, so a carriage return stays on its line.
      {"CRLF line ends",
       "a = 1\r\nb = x\r\n",
       {11, 12},
       "TOML parse error at line 2, column 5\n"
       "  |\n"
       "2 | b = x\r\n"
       "  |     ^\n"
       "boom\n"},
      {"carets stop at the line end",
       "a = [\n1]\n",
       {4, 8},
       "TOML parse error at line 1, column 5\n"
       "  |\n"
       "1 | a = [\n"
       "  |     ^\n"
       "boom\n"},
      {"wide gutter for line 120",
       long_text,
       {119, 122},
       "TOML parse error at line 120, column 1\n"
       "    |\n"
       "120 | key = 1\n"
       "    | ^^^\n"
       "boom\n"},
      {"empty text",
       "",
       {0, 0},
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | \n"
       "  | ^\n"
       "boom\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(located(c.source, c.span, "boom").message(), c.expected);
  }
}

TEST(DocumentErrorText, BareFormShowsKeysWhenUnlocated) {
  DocumentError plain("missing field `target`");
  EXPECT_EQ(plain.message(), "missing field `target`\n");

  DocumentError with_keys("missing field `target`");
  with_keys.prepend_key("rules");
  with_keys.prepend_key("filesystem");
  EXPECT_EQ(with_keys.message(), "missing field `target`\nin `filesystem.rules`\n");

  // A span without the source text cannot show a line.
  DocumentError no_source("boom", Span{1, 2});
  no_source.prepend_key("a");
  EXPECT_EQ(no_source.message(), "boom\nin `a`\n");
}

TEST(DocumentErrorText, InnermostSpanWins) {
  DocumentError error("boom");
  error.set_span_if_absent(Span{3, 4});
  error.set_span_if_absent(Span{0, 10});
  EXPECT_EQ(error.span(), (Span{3, 4}));
}

// The whole path from text to message, as the user sees it.
TEST(DocumentErrorText, ReadErrorFromDocument) {
  auto result = de::from_str("[profiles.dev.approval]\ntimeout_ms = -5\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "TOML parse error at line 2, column 14\n"
            "  |\n"
            "2 | timeout_ms = -5\n"
            "  |              ^^\n"
            "invalid value: integer `-5`, expected u64\n");
  EXPECT_EQ(result.error().keys(),
            (std::vector<std::string>{"profiles", "dev", "approval", "timeout_ms"}));
}

TEST(DocumentErrorText, SyntaxErrorFromDocument) {
  auto result = de::from_str("a = 1\na = 2\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().reason(), "duplicate key");
  ASSERT_TRUE(result.error().span());
  EXPECT_TRUE(result.error().keys().empty());
  EXPECT_TRUE(result.error().message().starts_with("TOML parse error at line 2, column 1\n"));
}

}  // namespace
}  // namespace burrowkit::config
