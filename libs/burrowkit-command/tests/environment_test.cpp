/*
 * Unit tests for the environment model behind command requests: name validation, case-insensitive
 * name keys, wildcard patterns, collecting name–value pairs, and EnvironmentSpec with its
 * overrides, filters and `apply_to`. Names and patterns that are UTF-8 compare by a per-character
 * lower-case fold, other names by their exact bytes, and the tests pin where those two paths
 * differ. `apply_to` takes an EnvironmentInput (variables plus the base they were gathered under),
 * refuses a base broader than the spec's, then runs exclusion, overrides and inclusion in a fixed
 * order. Its output can feed a second spec's `apply_to`, which is how a requested spec chains with
 * a ceiling.
 */
#include "burrowkit/command/environment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/utf8.hpp"

namespace burrowkit::command {
namespace {

using namespace std::string_literals;
using Kind = CommandError::Kind;
using Variables = std::map<std::string, std::string>;

// Unwraps `create`, so pass it only pattern text known to be valid.
EnvironmentPattern pattern(std::string text) { return EnvironmentPattern::create(text).value(); }

EnvironmentInput input(EnvironmentBase base, Variables variables) {
  // Pairs the variables with the base they were gathered under.
  return EnvironmentInput{std::move(variables), base};
}

TEST(ValidateName, ChecksInOrder) {
  struct Case {
    std::string name;
    std::optional<Kind> kind;
  };
  // A leading '=' is refused like an embedded one, and a name need not be UTF-8 to pass.
  const Case cases[] = {
      {"", Kind::EmptyEnvironmentName},
      {"A=B", Kind::EnvironmentNameContainsEquals},
      {"=A", Kind::EnvironmentNameContainsEquals},
      {"A\0=B"s, Kind::EnvironmentNameContainsNul},  // NUL is checked before '='
      {"PATH", std::nullopt},
      {"\xff\xfe", std::nullopt},  // not UTF-8, still a valid name
  };
  for (const auto& c : cases) {
    auto result = validate_name(c.name);
    if (c.kind) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind(), *c.kind) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST(EnvironmentNameKey, FoldsPerCharacter) {
  // Keys of differently cased names compare and hash equal, which lets them key unordered
  // containers.
  const auto key = [](std::string_view name) { return EnvironmentNameKey::create(name); };
  EXPECT_EQ(key("PATH"), key("Path"));
  EXPECT_EQ(key("PATH"), key("path"));
  EXPECT_EQ(key("PATH").hash(), key("path").hash());
  // No context rule: a capital sigma always folds to the ordinary small sigma.
  EXPECT_EQ(key("ΟΔΟΣ"), key("οδοσ"));
  // The word-final small sigma keeps a key of its own, apart from the ordinary small sigma.
  EXPECT_NE(key("ΟΔΟΣ"), key("οδος"));
  // U+0130 folds to two characters, which still count as one expansion.
  EXPECT_NE(key("\xC4\xB0"), key("i\xCC\x87"));
  // `folded()` holds one element for each input character, whatever the length of that character's
  // expansion.
  EXPECT_EQ(key("\xC4\xB0").folded()->size(), 1u);
  // Names that are not UTF-8 compare by their exact bytes.
  EXPECT_FALSE(key("A\xff").is_text());
  EXPECT_NE(key("A\xff"), key("a\xff"));
  // `bytes()` returns the name unchanged, so a key that is not text keeps its original case.
  EXPECT_EQ(*key("A\xff").bytes(), "A\xff");

  // Three spellings of one name collapse to one element, which needs the key's hash to agree with
  // its equality.
  std::unordered_set<EnvironmentNameKey> set{key("HOME"), key("home"), key("Home")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(EnvironmentPattern, RefusesBadTextInOrder) {
  struct Case {
    std::string text;
    Kind kind;
  };
  // "A\0=" holds both NUL and '=', and reports NUL, so patterns are checked in the same order as
  // names.
  const Case cases[] = {
      {"", Kind::EmptyEnvironmentPattern},
      {"A\0="s, Kind::EnvironmentPatternContainsNul},
      {"A=*", Kind::EnvironmentPatternContainsEquals},
  };
  for (const auto& c : cases) {
    auto result = EnvironmentPattern::create(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
  }
}

TEST(EnvironmentPattern, MatchesWholeNamesIgnoringCase) {
  struct Case {
    const char* pattern;
    std::string name;
    bool expected;
  };
  // Patterns match the whole name: "XLC_ALL" fails "LC_*", '*' matches any run including an empty
  // one ("LC_"), and '?' takes one character; "*A*B*C" shows the literal pieces must still appear
  // in order.
  const Case cases[] = {
      {"LC_*", "LC_ALL", true},
      {"LC_*", "LC_", true},
      {"LC_*", "lc_all", true},
      {"LC_*", "XLC_ALL", false},
      {"path", "PATH", true},
      {"?", "Ä", true},  // one character, not one byte
      {"?", "", false},
      {"??", "Ä", false},
      {"*_PROXY", "https_proxy", true},
      {"*A*B*C", "xxAyyBzzC", true},
      {"*A*B*C", "xxAyyCzzB", false},
      {"A*", "A\xff", false},  // a name that is not UTF-8 never matches
      {"*", "\xff", false},
      {"ΟΔΟΣ", "οδοσ", true},
      {"ΟΔΟΣ", "οδος", false},  // lower case per character: the final sigma stays apart
      {"\xC4\xB0", "i\xCC\x87", false},
      {"a\xff", "a\xEF\xBF\xBD", false},  // a broken pattern byte is not U+FFFD
  };
  for (const auto& c : cases) {
    // The pattern and name are printed on failure to identify the row.
    EXPECT_EQ(pattern(c.pattern).matches(c.name), c.expected) << c.pattern << " ~ " << c.name;
  }
}

// The pattern is 200 "*a" pieces followed by a "b" that never occurs in 4000 'a's; a matcher that
// retried every split would take far too long, so the two-second bound checks it does not.
TEST(EnvironmentPattern, HostilePatternsStayFast) {
  std::string name(4000, 'a');
  std::string text;
  for (int i = 0; i < 200; ++i) text += "*a";
  text += "b";
  // steady_clock is used so that changes to the wall clock cannot distort the measured time.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pattern(text).matches(name));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A pattern that skipped `create` would be an empty, unchecked filter.
static_assert(!std::is_default_constructible_v<EnvironmentPattern>);

TEST(EnvironmentPattern, OrdersAndComparesByFoldedText) {
  // Equality and ordering use the folded text, while `text()` keeps the spelling passed to
  // `create`; patterns need an ordering because they key the spec's filter map.
  EXPECT_EQ(pattern("path*"), pattern("PATH*"));
  EXPECT_LT(pattern("A"), pattern("b"));
  EXPECT_EQ(pattern("PATH*").text(), "PATH*");
}

TEST(CollectEnvironment, LaterCaseInsensitiveDuplicateWins) {
  // "HOME" and "home" are one name: the later pair replaces the earlier, spelling and value both,
  // and the non-UTF-8 name is kept beside them.
  auto collected = collect_environment({{"HOME", "/a"}, {"home", "/b"}, {"\xff", "x"}});
  ASSERT_TRUE(collected.has_value());
  EXPECT_EQ(*collected, (Variables{{"home", "/b"}, {"\xff", "x"}}));
}

TEST(CollectEnvironment, StopsAtTheFirstBadPair) {
  struct Case {
    std::string name;
    std::string value;
    Kind kind;
  };
  const Case cases[] = {
      {"", "x", Kind::EmptyEnvironmentName},
      {"=C:", "x", Kind::EnvironmentNameContainsEquals},
      {"A\0"s, "x", Kind::EnvironmentNameContainsNul},
      {"A", "x\0y"s, Kind::EnvironmentValueContainsNul},
  };
  for (const auto& c : cases) {
    // The valid "OK" pair comes first, yet the call returns only the error, so no partial map is
    // produced; "=C:" shows a leading '=' is refused.
    auto collected = collect_environment({{"OK", "1"}, {c.name, c.value}});
    ASSERT_FALSE(collected.has_value());
    EXPECT_EQ(collected.error().kind(), c.kind);
  }
}

TEST(EnvironmentSpec, OverridesKeepOnePerCaseInsensitiveName) {
  auto spec = EnvironmentSpec::inherit_core();
  // A name that folds equal to an existing override replaces it entirely: the stored spelling
  // becomes "Path" and the value turns from set to remove.
  ASSERT_TRUE(spec.insert_override("PATH", EnvironmentOverride::set("/a")).has_value());
  ASSERT_TRUE(spec.insert_override("Path", EnvironmentOverride::remove()).has_value());
  ASSERT_EQ(spec.overrides().size(), 1u);
  EXPECT_EQ(spec.overrides().begin()->first, "Path");
  EXPECT_EQ(spec.overrides().begin()->second, EnvironmentOverride::remove());
  // `name_index` maps each folded key to the spelling stored in `overrides`, so the two hold the
  // same number of entries.
  ASSERT_EQ(spec.name_index().size(), 1u);
  EXPECT_EQ(spec.name_index().at(EnvironmentNameKey::create("path")), "Path");

  // An override's name goes through the same checks as a variable name, and a `set` value is
  // checked for NUL.
  EXPECT_EQ(spec.insert_override("A=B", EnvironmentOverride::set("x")).error().kind(),
            Kind::EnvironmentNameContainsEquals);
  EXPECT_EQ(spec.insert_override("A", EnvironmentOverride::set("x\0"s)).error().kind(),
            Kind::EnvironmentValueContainsNul);
  EXPECT_EQ(spec.overrides().size(), 1u);  // failures change nothing
}

TEST(EnvironmentSpec, LaterFilterWithSameFoldedTextReplacesTheEarlier) {
  auto spec = EnvironmentSpec::inherit_all();
  // Filters are keyed by folded text, so "path" and "PATH" share a slot, and the later insert
  // supplies both the spelling and the action.
  spec.insert_filter(pattern("path"), EnvironmentFilterAction::Include);
  spec.insert_filter(pattern("PATH"), EnvironmentFilterAction::Exclude);
  ASSERT_EQ(spec.filters().size(), 1u);
  EXPECT_EQ(spec.filters().begin()->first.text(), "PATH");
  EXPECT_EQ(spec.filters().begin()->second, EnvironmentFilterAction::Exclude);
}

TEST(EnvironmentSpec, Equality) {
  // Takes the spec by value so each call starts from an unmodified copy of `core`.
  auto with = [](EnvironmentSpec spec, const char* name, EnvironmentOverride value) {
    EXPECT_TRUE(spec.insert_override(name, std::move(value)).has_value());
    return spec;
  };
  const auto core = EnvironmentSpec::inherit_core();
  // Override names compare by folded key, values exactly, and set("") differs from remove().
  EXPECT_EQ(with(core, "PATH", EnvironmentOverride::set("/x")),
            with(core, "Path", EnvironmentOverride::set("/x")));
  EXPECT_NE(with(core, "PATH", EnvironmentOverride::set("/x")),
            with(core, "PATH", EnvironmentOverride::set("/y")));
  EXPECT_NE(with(core, "PATH", EnvironmentOverride::set("")),
            with(core, "PATH", EnvironmentOverride::remove()));
  EXPECT_NE(with(core, "A", EnvironmentOverride::remove()),
            with(core, "B", EnvironmentOverride::remove()));
  EXPECT_NE(core, EnvironmentSpec::inherit_all());
  // The default spec equals inherit_core(), the same default CommandRequest uses.
  EXPECT_EQ(core, EnvironmentSpec());

  auto include = core;
  include.insert_filter(pattern("a*"), EnvironmentFilterAction::Include);
  auto exclude = core;
  exclude.insert_filter(pattern("A*"), EnvironmentFilterAction::Exclude);
  auto include_upper = core;
  include_upper.insert_filter(pattern("A*"), EnvironmentFilterAction::Include);
  EXPECT_NE(include, exclude);
  // Filter equality folds the pattern text but still compares the action.
  EXPECT_EQ(include, include_upper);
  EXPECT_NE(include, core);
}

// The spec's base is a ceiling: the input's base must be the same or narrower in the order All,
// Core, None, and an accepted input keeps its own base instead of taking the spec's.
TEST(ApplyTo, BaseCheck) {
  using B = EnvironmentBase;
  struct Case {
    B spec;
    B supplied;
    bool accepted;
  };
  const Case cases[] = {
      {B::All, B::All, true},   {B::All, B::Core, true},   {B::All, B::None, true},
      {B::Core, B::All, false}, {B::Core, B::Core, true},  {B::Core, B::None, true},
      {B::None, B::All, false}, {B::None, B::Core, false}, {B::None, B::None, true},
  };
  for (const auto& c : cases) {
    EnvironmentSpec spec = c.spec == B::All    ? EnvironmentSpec::inherit_all()
                           : c.spec == B::Core ? EnvironmentSpec::inherit_core()
                                               : EnvironmentSpec::empty();
    auto result = spec.apply_to(input(c.supplied, {{"A", "1"}}));
    EXPECT_EQ(result.has_value(), c.accepted);
    if (result) {
      EXPECT_EQ(result->base, c.supplied);  // the supplied base is kept
    } else {
      // The refusal names the spec's base as required and the input's base as supplied.
      EXPECT_EQ(result.error(), CommandError::environment_base_too_permissive(c.spec, c.supplied));
    }
  }
}

// A small fixture: spec pieces, an input, and the variables expected to survive.
struct ApplyCase {
  const char* what;
  // Inserted in order, so a later entry that folds equal to an earlier one replaces it.
  std::vector<std::pair<std::string, EnvironmentOverride>> overrides;
  std::vector<std::pair<std::string, EnvironmentFilterAction>> filters;
  // Applied under base All, which no spec here refuses.
  Variables input;
  Variables expected;
};

TEST(ApplyTo, PassesRunInTheirFixedOrder) {
  using A = EnvironmentFilterAction;
  using O = EnvironmentOverride;
  // Worked rows: "PATH" sorts before "Path" by bytes ('A' is 0x41, 'a' is 0x61), so "Path"
  // survives; DEBUG* drops both DEBUG variables before the override sets DEBUG_LEVEL back to 3;
  // LC_* inclusion runs after FOO is set and keeps only LC_ALL; with A* included and AB excluded,
  // only AC remains. With any filter present, a non-UTF-8 name is dropped, even one set by an
  // override.
  const ApplyCase cases[] = {
      {"the duplicate that sorts last by bytes survives",
       {},
       {},
       {{"PATH", "a"}, {"Path", "b"}},
       {{"Path", "b"}}},
      {"an override replaces a case-insensitively equal variable",
       {{"path", O::set("/x")}},
       {},
       {{"PATH", "/usr/bin"}},
       {{"path", "/x"}}},
      {"remove ignores case",
       {{"home", O::remove()}},
       {},
       {{"HOME", "/h"}, {"X", "1"}},
       {{"X", "1"}}},
      {"exclusion runs before overrides",
       {{"DEBUG_LEVEL", O::set("3")}},
       {{"DEBUG*", A::Exclude}},
       {{"DEBUG", "1"}, {"DEBUG_LEVEL", "1"}, {"HOME", "/h"}},
       {{"DEBUG_LEVEL", "3"}, {"HOME", "/h"}}},
      {"inclusion runs after overrides",
       {{"FOO", O::set("1")}},
       {{"LC_*", A::Include}},
       {{"LC_ALL", "C"}, {"HOME", "/h"}},
       {{"LC_ALL", "C"}}},
      {"include matching ignores case",
       {},
       {{"path", A::Include}},
       {{"PATH", "/bin"}},
       {{"PATH", "/bin"}}},
      {"excluded unless also included",
       {},
       {{"A*", A::Include}, {"AB", A::Exclude}},
       {{"AB", "1"}, {"AC", "2"}, {"B", "3"}},
       {{"AC", "2"}}},
      {"non-UTF-8 names survive without filters",
       {},
       {},
       {{"\xff", "1"}, {"A", "2"}},
       {{"\xff", "1"}, {"A", "2"}}},
      {"non-UTF-8 names go with any exclude filter",
       {},
       {{"ZZZ", A::Exclude}},
       {{"\xff", "1"}, {"A", "2"}},
       {{"A", "2"}}},
      {"non-UTF-8 names go with any include filter",
       {},
       {{"*", A::Include}},
       {{"\xff", "1"}, {"A", "2"}},
       {{"A", "2"}}},
      {"a non-UTF-8 override does not survive filters",
       {{"\xfe", O::set("x")}},
       {{"ZZZ", A::Exclude}},
       {{"A", "2"}},
       {{"A", "2"}}},
  };
  for (const auto& c : cases) {
    auto spec = EnvironmentSpec::inherit_all();
    for (const auto& [name, value] : c.overrides) {
      ASSERT_TRUE(spec.insert_override(name, value).has_value()) << c.what;
    }
    for (const auto& [text, action] : c.filters) spec.insert_filter(pattern(text), action);
    // The copy shows that `apply_to` leaves the spec unchanged.
    const auto before = spec;
    auto result = spec.apply_to(input(EnvironmentBase::All, c.input));
    ASSERT_TRUE(result.has_value()) << c.what;
    EXPECT_EQ(result->variables, c.expected) << c.what;
    EXPECT_EQ(spec, before) << c.what;
  }
}

TEST(ApplyTo, ChainsRequestedThenCeiling) {
  auto requested = EnvironmentSpec::inherit_core();
  ASSERT_TRUE(requested.insert_override("TOKEN", EnvironmentOverride::set("t")).has_value());
  auto ceiling = EnvironmentSpec::inherit_core();
  ceiling.insert_filter(pattern("TOKEN"), EnvironmentFilterAction::Exclude);

  // Both specs use Core, so the Core input passes both base checks; the requested spec adds TOKEN
  // and the ceiling's Exclude filter then removes it.
  auto first = requested.apply_to(input(EnvironmentBase::Core, {{"HOME", "/h"}}));
  ASSERT_TRUE(first.has_value());
  auto second = ceiling.apply_to(std::move(*first));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->variables, (Variables{{"HOME", "/h"}}));
  EXPECT_EQ(second->base, EnvironmentBase::Core);
}

TEST(RemoveEnvironmentName, UsesTheStoredSpelling) {
  // The map and index hold "Path" while the call asks for "PATH"; the index maps the folded key to
  // the stored spelling, and that entry is erased from both.
  Variables map{{"Path", "x"}, {"HOME", "h"}};
  NameIndex index{{EnvironmentNameKey::create("Path"), "Path"},
                  {EnvironmentNameKey::create("HOME"), "HOME"}};
  remove_environment_name(map, index, "PATH");
  EXPECT_EQ(map, (Variables{{"HOME", "h"}}));
  EXPECT_EQ(index.size(), 1u);
  // A name with no entry leaves the map and the index unchanged.
  remove_environment_name(map, index, "missing");
  EXPECT_EQ(map.size(), 1u);
}

TEST(CaseFoldedText, OneExpansionPerCharacter) {
  // One u32string per input character: "Ab" gives two elements, the dotted capital gives one
  // two-code-point element, and a bad byte becomes U+FFFD, unlike EnvironmentNameKey, which keeps
  // such a name as bytes; empty input gives an empty sequence.
  EXPECT_EQ(case_folded_text("Ab"), (CaseFoldedText{U"a", U"b"}));
  EXPECT_EQ(case_folded_text("\xC4\xB0"), (CaseFoldedText{U"i\u0307"}));
  EXPECT_EQ(case_folded_text("a\xff"), (CaseFoldedText{U"a", U"\uFFFD"}));
  EXPECT_TRUE(case_folded_text("").empty());
}

// Folding lowers ASCII in place and the rest through the Unicode mapping; for every
// UTF-8 name, key and folded text must hold each character's own lower case.
TEST(CaseFoldedText, NameKeysHoldEachCharactersLowerCase) {
  // The pieces mix ASCII and multi-byte characters so that both folding paths run.
  const char* pieces[] = {"A",    "z",        "_",        "0",        "@",           "[",
                          "\x7f", "\xC3\x84", "\xCE\xA3", "\xC4\xB0", "\xE2\x84\xAA"};
  // A fixed seed makes the 3000 names the same on every run.
  std::mt19937 random(9);
  for (int round = 0; round < 3000; ++round) {
    std::string name;
    // `round % 8` gives lengths from 0 to 7, so the empty name is tested too.
    for (int n = round % 8; n > 0; --n) name += pieces[random() % std::size(pieces)];
    const std::u32string characters = base::decode_utf8(name).value();
    CaseFoldedText expected;
    // The expected fold is built independently, one `to_lower_char` call for each decoded
    // character.
    for (char32_t c : characters) expected.push_back(base::to_lower_char(c));
    const auto key = EnvironmentNameKey::create(name);
    // Every piece is valid UTF-8, so each name must produce a text key.
    ASSERT_TRUE(key.is_text()) << name;
    ASSERT_EQ(*key.folded(), expected) << name;
    ASSERT_EQ(case_folded_text(name), expected) << name;
  }
}

}  // namespace
}  // namespace burrowkit::command
