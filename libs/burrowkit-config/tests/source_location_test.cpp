// Source locations: span conversion, the header and key search, and the header location
// of a resolved profile.
#include "burrowkit/config/source_location.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "burrowkit/config/config.hpp"
#include "burrowkit/test_support/result.hpp"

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
                   at(1, 1, 0, 14)},
        // Of two headers of one table the first is searched and pointed at.
        SearchCase{"FirstOfDuplicateHeaders",
                   "[profiles.dev.command]\nargs = 1\n[profiles.dev.command]\nprogram = 1\n", "dev",
                   std::nullopt, "command.program", at(1, 1, 0, 22)},
        // Any line that opens with a bracket ends a section, however short.
        SearchCase{"BracketLineEndsSection", "[profiles.dev.command]\n[\nprogram = 1\n", "dev",
                   std::nullopt, "command.program", at(1, 1, 0, 22)},
        // Only white space may precede a header: not a letter, nor a byte-order mark
        // inside the text.
        SearchCase{"LetterBeforeHeader", "\xC3\xA9[profiles.dev]\nx = 1\n", "dev", std::nullopt,
                   "x", std::nullopt},
        SearchCase{"ByteOrderMarkInsideText", "x = 1\n\xEF\xBB\xBF[profiles.dev]\nx = 1\n", "dev",
                   std::nullopt, "x", std::nullopt},
        // Blanks inside the brackets make another header text: the profile's table is
        // found instead.
        SearchCase{"BlanksInsideBrackets",
                   "[profiles.dev.command ]\nprogram = 1\n[ profiles.dev.command]\nprogram = 2\n"
                   "[profiles.dev]\nprogram = 3\n",
                   "dev", std::nullopt, "command.program", at(6, 1, 87, 7)},
        // Another platform's tables are never candidates.
        SearchCase{"OtherPlatformsTable",
                   "[profiles.dev.platforms.macos.command]\nprogram = 1\n[profiles.dev]\n", "dev",
                   PlatformId::Linux, "command.program", at(3, 1, 51, 14)},
        SearchCase{"PlatformProfileHeader", "[profiles.dev]\n[profiles.dev.platforms.linux]\n",
                   "dev", PlatformId::Linux, std::nullopt, at(2, 1, 15, 30)},
        // A name with a dot reads the same headers as a field under a shorter name.
        SearchCase{"DottedName", "[profiles.a.b.command]\nprogram = 1\n", "a.b", std::nullopt,
                   "command.program", at(2, 1, 23, 7)},
        SearchCase{"DottedNameAsField", "[profiles.a.b.command]\nprogram = 1\n", "a", std::nullopt,
                   "b.command.program", at(2, 1, 23, 7)}),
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

// Header line numbers count every line feed before the header: blank lines, carriage
// returns, line feeds inside multi-line strings, and the lines between headers.
TEST(HeaderLocation, LineNumbers) {
  struct Case {
    std::string text;
    std::string profile;
    std::size_t line;
  };
  const std::string long_gap(5000, '\n');
  const std::vector<Case> cases = {
      {"[profiles.a]\n", "a", 1},
      {"\xEF\xBB\xBF[profiles.a]\n", "a", 1},
      {"\n\n\n[profiles.a]", "a", 4},
      {"x = 1\r\ny = 2\r\n[profiles.a]\r\n", "a", 3},
      {"[profiles.a]\nd = \"\"\"\n\n\n\"\"\"\n[profiles.b]\n", "b", 6},
      {"[profiles.a]\n[profiles.b]\n\n[profiles.c]\n[profiles.b.x]\n", "c", 4},
      {"[profiles.a]" + long_gap + "[profiles.b]\n" + long_gap + "[profiles.c]\n", "c", 10002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + " in a text of " + std::to_string(c.text.size()) + " bytes");
    const SourceDocument document(c.text, std::nullopt);
    const auto location = document.header_location(c.profile, std::nullopt);
    ASSERT_TRUE(location.has_value());
    EXPECT_EQ(location->line, c.line);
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

// The source context finds every recorded field in one go; each location is the one the
// search for that field alone gives, whatever sections the fields share.
TEST(ProfileSourceContext, SameAsEachFieldAlone) {
  const std::string text =
      "\xEF\xBB\xBF# profiles\r\n"
      "[profiles.dev]  # the main one\r\n"
      "description = \"d\"\r\n"
      "\"workspace_roots\" = { \".\" = true }\r\n"
      "\r\n"
      "  [profiles.dev.command]\n"
      "\targs = [\"all\"]\n"
      "program=\"make\"\n"
      "[profiles.dev.platforms.linux.command]\n"
      "program = \"cc\"\n"
      "[profiles.dev.platforms.macos.runtime]\n"
      "executable_roots = [\"/usr/bin\"]\n"
      "[ profiles.dev.approval ]\n"
      "mode = \"preflight\"\n"
      "[profiles.dev.network]\n"
      "mode = \"enabled\"\n"
      "[profiles.dev.platforms.linux]\n"
      "workspace_roots = { \"/w\" = true }\n"
      "[profiles.dev-x]\t\n"
      "approval.mode = \"preflight\"\n"
      "[profiles.\"dev-x\".command]\n"
      "program = \"x\"\n"
      "\t[profiles.dev-x.filesystem] \r\n"
      "mode = \"restricted\"\n"
      "[profiles.dev-x.platforms.linux.runtime] # roots\n"
      "executable_roots = [\"/opt\"]\n";
  const Config config = test_support::ok(Config::from_toml(text));
  const SourceDocument& document = config.document();
  const std::vector<std::string> fields = {
      "workspace_roots", "filesystem",      "network",  "local_ipc",
      "command",         "command.program", "approval", "runtime.executable_roots",
  };
  for (const auto& [name, profile] : config.profiles()) {
    for (auto platform : {std::optional<PlatformId>(), std::optional(PlatformId::Linux),
                          std::optional(PlatformId::Macos)}) {
      SCOPED_TRACE(name + (platform ? " on " + std::string(permissions::to_string(*platform))
                                    : std::string()));
      const ProfileSourceContext context = config.source_context(name, platform, nullptr);
      EXPECT_EQ(context.location, document.header_location(name, platform));
      std::size_t located = 0;
      for (const std::string& field : fields) {
        SCOPED_TRACE(field);
        const auto expected = document.location_for(name, platform, field);
        EXPECT_EQ(context.field_location(field), expected);
        if (expected) ++located;
      }
      EXPECT_EQ(context.field_locations.size(), located);
    }
  }
  // The fields of dev under linux: the platform's command wins, and its profile table
  // holds the workspace roots and stands in for the approval, whose own header has
  // blanks inside the brackets.
  const ProfileSourceContext dev = config.source_context("dev", PlatformId::Linux, nullptr);
  EXPECT_EQ(dev.field_location("command.program"), at(10, 1, 199, 7));
  EXPECT_EQ(dev.field_location("workspace_roots"), at(18, 1, 401, 15));
  EXPECT_EQ(dev.field_location("approval"), at(17, 1, 370, 30));
  EXPECT_EQ(dev.location, at(9, 1, 160, 38));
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
