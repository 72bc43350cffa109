// Source locations: span conversion, the header and key search, and the header location
// of a resolved profile.
#include "burrowkit/config/source_location.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace burrowkit::config {
namespace {

using permissions::PlatformId;

SourceLocation at(std::size_t line, std::size_t column, std::size_t offset, std::size_t length) {
  return SourceLocation{line, column, offset, length};
}

TEST(SourceLocation, FromSpan) {
  struct Case {
    std::string text;
    std::size_t start, end;
    SourceLocation expected;
  };
  const std::vector<Case> cases = {
      {"a = 1\n", 0, 1, at(1, 1, 0, 1)},
      {"a = 1\nbb = 2\n", 6, 8, at(2, 1, 6, 2)},
      // The column counts characters, the offset bytes: "é" is two bytes.
      {"x\n\xC3\xA9 key = 1\n", 5, 8, at(2, 3, 5, 3)},
      // Past the end: clamped to the end, length still from the span.
      {"ab\ncd", 50, 53, at(2, 3, 5, 3)},
      // A reversed span has no length.
      {"abc", 2, 1, at(1, 3, 2, 0)},
      // Carriage returns are ordinary characters; only line feeds count as line ends.
      {"a\r\nb", 3, 4, at(2, 1, 3, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve::source_location(c.text, c.start, c.end), c.expected);
  }
}

struct SearchCase {
  const char* name;
  std::string text;
  std::optional<std::string_view> profile;
  std::optional<PlatformId> platform;
  std::optional<std::string_view> field;
  std::optional<SourceLocation> expected;
};

class LocationFor : public ::testing::TestWithParam<SearchCase> {};

TEST_P(LocationFor, Finds) {
  const SearchCase& c = GetParam();
  const SourceDocument document(c.text, std::nullopt);
  EXPECT_EQ(document.location_for(c.profile, c.platform, c.field), c.expected);
}

const std::string kApproval =
    "[profiles.dev]\n"
    "description = \"d\"\n"
    "\n"
    "[profiles.dev.approval]\n"
    "  timeout_ms = 0\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, LocationFor,
    ::testing::Values(
        // The key under the field's parent table wins over the profile header.
        SearchCase{"KeyUnderParent", kApproval, "dev", std::nullopt, "approval.timeout_ms",
                   at(5, 3, 60, 10)},
        SearchCase{"NoProfileNoSearch", kApproval, std::nullopt, std::nullopt,
                   "approval.timeout_ms", std::nullopt},
        // A field that is not written falls back to the first existing candidate header.
        SearchCase{"HeaderFallback", kApproval, "dev", std::nullopt, "approval.mode",
                   at(4, 1, 34, 23)},
        SearchCase{"ProfileHeaderOnly", kApproval, "dev", std::nullopt, std::nullopt,
                   at(1, 1, 0, 14)},
        SearchCase{"UnknownProfile", kApproval, "prod", std::nullopt, "approval", std::nullopt},
        // Only the direct parent is a candidate: profiles.dev.command is never searched
        // for command.environment.remove, so the key there is not found.
        SearchCase{"NoGrandparent", "[profiles.dev.command]\nremove = 1\n[profiles.dev]\nx = 1\n",
                   "dev", std::nullopt, "command.environment.remove", at(3, 1, 34, 14)},
        // Headers match on their trimmed text only: comments, quoted names and arrays of
        // tables do not count.
        SearchCase{"CommentedHeader", "[profiles.dev] # main\nx = 1\n", "dev", std::nullopt, "x",
                   std::nullopt},
        SearchCase{"QuotedHeader", "[profiles.\"dev\"]\nx = 1\n", "dev", std::nullopt, "x",
                   std::nullopt},
        SearchCase{"ArrayOfTables", "[[profiles.dev]]\nx = 1\n", "dev", std::nullopt, "x",
                   std::nullopt},
        // Dotted keys are not found; the header is.
        SearchCase{"DottedKey", "[profiles.dev]\ncommand.program = \"x\"\n", "dev", std::nullopt,
                   "command.program", at(1, 1, 0, 14)},
        // The key must be followed by "=" after optional blanks.
        SearchCase{"KeyPrefixIsNotKey", "[profiles.dev.command]\nprograms = 1\nprogram=\"x\"\n",
                   "dev", std::nullopt, "command.program", at(3, 1, 36, 7)},
        // The key search stops at the next table.
        SearchCase{"SectionEnds", "[profiles.dev.command]\n[profiles.other]\nprogram = 1\n", "dev",
                   std::nullopt, "command.program", at(1, 1, 0, 22)},
        // A key under the base table beats a platform header without the key.
        SearchCase{"KeyBeatsPlatformHeader",
                   "[profiles.dev.platforms.linux.command]\nargs = []\n"
                   "[profiles.dev.command]\nprogram = \"x\"\n",
                   "dev", PlatformId::Linux, "command.program", at(4, 1, 72, 7)},
        // Among headers the platform's own tables come first.
        SearchCase{"PlatformHeaderFirst",
                   "[profiles.dev.command]\n[profiles.dev.platforms.linux.command]\n", "dev",
                   PlatformId::Linux, "command.program", at(2, 1, 23, 38)},
        // Carriage returns are white space, so CRLF headers still match.
        SearchCase{"CrLf", "[profiles.dev]\r\n[profiles.dev.approval]\r\n  timeout_ms = 0\r\n",
                   "dev", std::nullopt, "approval.timeout_ms", at(3, 3, 43, 10)},
        // Any Unicode white space surrounds headers and indents keys; the column counts it
        // in characters.
        SearchCase{"UnicodeWhiteSpace",
                   "\xC2\xA0[profiles.dev.command]\xE3\x80\x80\n\xE3\x80\x80program = 1\n", "dev",
                   std::nullopt, "command.program", at(2, 2, 31, 7)},
        // An indented header: the span starts at the line start and has the length of the
        // header text.
        SearchCase{"IndentedHeader", "  [profiles.dev]\n", "dev", std::nullopt, "x",
                   at(1, 1, 0, 14)}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

TEST(HeaderLocation, PrefersPlatformAndSkipsOtherProfiles) {
  const SourceDocument document(
      "[profiles.dev-x]\n"
      "[profiles.dev.filesystem]\n"
      "[profiles.dev]\n"
      "  [profiles.dev.platforms.linux]  \n",
      std::nullopt);
  // dev-x is another profile; the first table of dev is its filesystem table.
  EXPECT_EQ(document.header_location("dev", std::nullopt), at(2, 1, 17, 25));
  // The platform's table, though written last, wins for that platform; the span covers
  // the trimmed line from the line start.
  EXPECT_EQ(document.header_location("dev", PlatformId::Linux), at(4, 1, 58, 30));
  // Another platform falls back to the base tables.
  EXPECT_EQ(document.header_location("dev", PlatformId::Windows), at(2, 1, 17, 25));
  EXPECT_EQ(document.header_location("prod", std::nullopt), std::nullopt);
}

TEST(HeaderLocation, PlatformTablesAreNotBaseTables) {
  const SourceDocument document("[profiles.dev.platforms.linux]\n", std::nullopt);
  EXPECT_EQ(document.header_location("dev", std::nullopt), std::nullopt);
  EXPECT_EQ(document.header_location("dev", PlatformId::Linux), at(1, 1, 0, 30));
}

// The span of a header line ends at its last character that is not white space: ASCII
// and Unicode white space are trimmed, bytes that are not UTF-8 are not.
TEST(HeaderLocation, TrailingWhiteSpace) {
  struct Case {
    std::string line;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"[profiles.a]   \n", 12},
      {"[profiles.a]\t \r\n", 12},
      {"[profiles.a]", 12},
      {"[profiles.a] \xC2\xA0 \n", 12},      // no-break space
      {"[profiles.a] \xE2\x80\x83\n", 12},   // em space
      {"[profiles.a]\xE2\x80\x83x \n", 16},  // em space inside
      {"[profiles.a] \xC2\n", 14},           // a lone lead byte
      {"[profiles.a]\xC3 \n", 13},
      {"[profiles.a]\xE2\x80\n", 14},  // a truncated sequence
      {"[profiles.a]\xE2\x80 \t\n", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const SourceDocument document(c.line, std::nullopt);
    EXPECT_EQ(document.header_location("a", std::nullopt), at(1, 1, 0, c.length));
  }
}

// Header lines are found by the profile name they open; a name holding a dot or a
// bracket opens none, and is matched as a prefix of the line instead.
TEST(HeaderLocation, NamesWithDotsAndBrackets) {
  const SourceDocument document("[profiles.a]\n[profiles.a.b]\n[profiles.ab]\n[profiles.x]y]\n",
                                std::nullopt);
  EXPECT_EQ(document.header_location("a", std::nullopt), at(1, 1, 0, 12));
  EXPECT_EQ(document.header_location("a.b", std::nullopt), at(2, 1, 13, 14));
  EXPECT_EQ(document.header_location("ab", std::nullopt), at(3, 1, 28, 13));
  EXPECT_EQ(document.header_location("x]y", std::nullopt), at(4, 1, 42, 14));
  EXPECT_EQ(document.header_location("x", std::nullopt), at(4, 1, 42, 14));
  EXPECT_EQ(document.location_for("a", std::nullopt, "b"), at(2, 1, 13, 14));
}

// Names are not checked here: one that ends in white space or holds a line feed reaches
// past any header line and matches none.
TEST(HeaderLocation, NamesReachingPastTheLine) {
  const SourceDocument document("[profiles.a\n[profiles.b]\n[profiles.dev \n", std::nullopt);
  for (std::string_view name : {"a\n[profiles.b", "dev ", "dev \n"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(document.header_location(name, std::nullopt), std::nullopt);
    EXPECT_EQ(document.location_for(name, std::nullopt, "x"), std::nullopt);
  }
}

TEST(ProfileSourceContext, ExactFieldLookupAndDeepCopy) {
  ProfileSourceContext context;
  context.profile = "dev";
  context.field_locations.emplace("command.program", at(4, 1, 30, 7));
  EXPECT_EQ(context.field_location("command.program"), at(4, 1, 30, 7));
  EXPECT_EQ(context.field_location("command"), std::nullopt);

  ProfileSourceContext copy = context.clone();
  copy.command = "make all";
  copy.field_locations.clear();
  EXPECT_EQ(context.command, std::nullopt);
  EXPECT_EQ(context.field_locations.size(), 1u);
}

}  // namespace
}  // namespace burrowkit::config
