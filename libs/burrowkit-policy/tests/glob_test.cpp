#include "burrowkit/policy/glob.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/policy/domain.hpp"
#include "burrowkit/policy/pattern.hpp"

namespace burrowkit::policy {
namespace {

bool glob_matches(std::string_view pattern, std::string_view text) {
  auto glob = ComponentGlob::compile(pattern);
  EXPECT_TRUE(glob.has_value()) << pattern << ": " << glob.error().message();
  return glob && glob->matches(text);
}

struct MatchCase {
  const char* pattern;
  const char* text;
  bool expected;
};

TEST(ComponentGlob, MatchesTable) {
  const MatchCase cases[] = {
      // Literals, case-sensitive; backslash is an ordinary character.
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"abc", "abcd", false},
      {"a\\b", "a\\b", true},
      {"a\\*", "a\\xyz", true},
      {"a\\*", "a*", false},
      {"a,b!", "a,b!", true},
      {"a]", "a]", true},
      // Star and question mark, dot files included.
      {"*", "", true},
      {"*", ".hidden", true},
      {"*.pem", "id.pem", true},
      {"*.pem", ".pem", true},
      {"*.pem", "id.pem.bak", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a**b", "axyb", true},
      {"?", "", false},
      {"?", "a", true},
      {"?", "\xc3\xa9", true},  // one character, two bytes
      {"?", "ab", false},
      {"??", "\xf0\x9f\x98\x80x", true},
      // Classes: members, ranges, negation, literal ] and - positions.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "a", false},
      {"[^a-c]", "a", false},
      {"[^a-c]", "z", true},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", true},
      {"[{}]", "{", true},
      {"[{}]", "}", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[\\]", "\\", true},
      // Alternation; empty alternatives are dropped.
      {"{a,b}", "a", true},
      {"{a,b}", "b", true},
      {"{a,b}", "c", false},
      {"x{a,bc}y", "xbcy", true},
      {"x{a,bc}y", "xy", false},
      {"{,x}", "x", true},
      {"{,x}", "", false},
      {"a{}b", "ab", true},
      {"a{,}b", "ab", true},
      {"*.{pem,key}", "id.key", true},
      {"*.{pem,key}", "id.crt", false},
      {"{*.pem,id_*}", "id_rsa", true},
      {"{[ab],c?}", "cz", true},
      {"{[ab],c?}", "c", false},
      // Invalid UTF-8 in the text counts as U+FFFD.
      {"a?b",
       "a\xff"
       "b",
       true},
      {"a\xef\xbf\xbd"
       "b",
       "a\xff"
       "b",
       true},
  };
  // Small automata run on a machine word, large ones on state lists. Appending a group
  // of many identical alternatives "x" makes any case large without changing its
  // answer for the text followed by "x", so every case runs both ways.
  std::string padding = "{";
  for (int i = 0; i < 80; ++i) padding += "x,";
  padding += "x}";
  for (const MatchCase& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.expected)
        << "pattern " << c.pattern << " text " << c.text;
    EXPECT_EQ(glob_matches(std::string(c.pattern) + padding, std::string(c.text) + "x"), c.expected)
        << "padded pattern " << c.pattern << " text " << c.text;
  }
}

TEST(ComponentGlob, ParseErrorsTable) {
  const struct {
    const char* pattern;
    const char* message;
  } cases[] = {
      {"a[", "error parsing glob 'a[': unclosed character class; missing ']'"},
      {"[]", "error parsing glob '[]': unclosed character class; missing ']'"},
      {"[!]", "error parsing glob '[!]': unclosed character class; missing ']'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"[a--]", "error parsing glob '[a--]': invalid range; 'a' > '-'"},
      {"[\xc3\xa9-a]", "error parsing glob '[\xc3\xa9-a]': invalid range; '\xc3\xa9' > 'a'"},
      {"a}",
       "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' "
       "with '[}]'?)"},
      {"{a",
       "error parsing glob '{a': unclosed alternate group; missing '}' (maybe escape '{' "
       "with '[{]'?)"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
      // The first fault from the left decides.
      {"}[",
       "error parsing glob '}[': unopened alternate group; missing '{' (maybe escape '}' "
       "with '[}]'?)"},
  };
  for (const auto& c : cases) {
    auto glob = ComponentGlob::compile(c.pattern);
    ASSERT_FALSE(glob.has_value()) << c.pattern;
    EXPECT_EQ(glob.error().message(), c.message);
  }
}

TEST(Glob, Options) {
  const GlobOptions folding{.case_insensitive = true};
  const GlobOptions escaping{.backslash_escapes = true};
  const GlobOptions both{.case_insensitive = true, .backslash_escapes = true};
  const struct {
    const char* pattern;
    GlobOptions options;
    const char* text;
    bool expected;
  } cases[] = {
      {"abc", folding, "ABC", true},
      {"ABC", folding, "abc", true},
      {"a?c", folding, "AxC", true},
      {"k", folding, "\u212a", true},  // the Kelvin sign folds to k
      {"[a-c]x", folding, "BX", true},
      {"[!a-c]x", folding, "Bx", false},
      {"[\u03b1-\u03c9]", folding, "\u03a3", true},  // [α-ω] holds Σ
      {"{ab,cd}", folding, "CD", true},
      {"abc", escaping, "ABC", false},
      {"a\\*", escaping, "a*", true},
      {"a\\*", escaping, "ax", false},
      {"a\\\\", escaping, "a\\", true},
      {"[\\]]", escaping, "]", true},    // an escaped ']' is a member
      {"[a\\-c]", escaping, "-", true},  // an escaped '-' makes no range
      {"[a\\-c]", escaping, "b", false},
      {"\\{a,b\\}", escaping, "{a,b}", true},
      {"\\A\\?", both, "a?", true},
      {"\\A\\?", both, "ab", false},
  };
  for (const auto& c : cases) {
    auto glob = Glob::compile(c.pattern, c.options);
    ASSERT_TRUE(glob.has_value()) << c.pattern << ": " << glob.error().message();
    EXPECT_EQ(glob->matches(c.text), c.expected) << c.pattern << " vs " << c.text;
  }
  // Without escapes a backslash is itself; with them a trailing one is refused.
  EXPECT_TRUE(Glob::compile("a\\").value().matches("a\\"));
  const auto dangling = Glob::compile("a\\", escaping);
  ASSERT_FALSE(dangling.has_value());
  EXPECT_EQ(dangling.error().kind(), GlobError::Kind::DanglingEscape);
  EXPECT_EQ(dangling.error().message(), "error parsing glob 'a\\': dangling '\\'");
  EXPECT_EQ(Glob::compile("[a\\", escaping).error().kind(), GlobError::Kind::UnclosedClass);
}

// The errors of a glob that does not compile are objects a caller can inspect and find
// again behind the policy error that reports them.
TEST(Glob, CompileErrorsAreKeptAsCauses) {
  const auto range = Glob::compile("[z-a]");
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().kind(), GlobError::Kind::InvalidRange);
  EXPECT_EQ(range.error().glob(), "[z-a]");
  EXPECT_EQ(range.error().description(), "invalid range; 'z' > 'a'");

  const auto pattern = PathPattern::create("/x/{a,{b}}/y", true);
  ASSERT_FALSE(pattern.has_value());
  EXPECT_EQ(pattern.error().message(),
            "invalid glob pattern \"/x/{a,{b}}/y\": invalid glob syntax: error parsing glob "
            "'{a,{b}}': nested alternate groups are not allowed");
  const auto* cause = base::find_in_chain<GlobError>(pattern.error());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), GlobError::Kind::NestedGroups);

  const auto domain = network::compile_domain_matcher("*.ok.b[d");
  ASSERT_FALSE(domain.has_value());
  EXPECT_EQ(domain.error().message(), "invalid domain pattern: *.ok.b[d");
  cause = base::find_in_chain<GlobError>(domain.error());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->glob(), "b[d");
  EXPECT_EQ(cause->kind(), GlobError::Kind::UnclosedClass);

  EXPECT_EQ(DomainGlob::compile("a\xff").error().kind(), GlobError::Kind::InvalidUtf8);
}

// The engine against a regular expression built from the same pattern, over random
// patterns and texts, with and without each option, on small and large automata.
TEST(Glob, AgreesWithARegularExpressionOnRandomPatterns) {
  const char* tokens[] = {"a",     "b",     "A",      "*",     "?",    "[ab]", "[!a]",
                          "[a-b]", "[A-a]", "{a,b*}", "{,ba}", "{?,}", "\\*"};
  const char* regexes[] = {"a",    "b",     "A",     "[\\s\\S]*",        "[\\s\\S]", "[ab]",
                           "[^a]", "[a-b]", "[A-a]", "(?:a|b[\\s\\S]*)", "(?:ba)",   "(?:[\\s\\S])",
                           ""};
  const char letters[] = {'a', 'b', 'A', '*', '\\', 'c'};
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::string padding = "{";
  for (int i = 0; i < 70; ++i) padding += "x,";
  padding += "x}";
  for (int round = 0; round < 400; ++round) {
    const bool folding = round % 2 == 1;
    const bool escaping = round % 4 >= 2;
    std::string pattern;
    std::string regex;
    const int length = static_cast<int>(random() % 5);
    for (int i = 0; i < length; ++i) {
      const std::size_t token = random() % std::size(tokens);
      pattern += tokens[token];
      // Without escapes the backslash token is a backslash and a star.
      regex += token + 1 < std::size(tokens) ? regexes[token] : escaping ? "\\*" : "\\\\[\\s\\S]*";
    }
    const auto flags =
        folding ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript;
    const std::regex reference(regex, flags);
    const auto glob =
        Glob::compile(pattern, {.case_insensitive = folding, .backslash_escapes = escaping});
    ASSERT_TRUE(glob.has_value()) << pattern;
    const auto padded = Glob::compile(pattern + padding,
                                      {.case_insensitive = folding, .backslash_escapes = escaping});
    ASSERT_TRUE(padded.has_value()) << pattern;
    for (int t = 0; t < 20; ++t) {
      std::string text;
      const int size = static_cast<int>(random() % 6);
      for (int i = 0; i < size; ++i) text += letters[random() % std::size(letters)];
      const bool expected = std::regex_match(text, reference);
      ASSERT_EQ(glob->matches(text), expected)
          << "pattern " << pattern << " text " << text << " folding " << folding << " escaping "
          << escaping;
      ASSERT_EQ(padded->matches(text + "X"), expected && folding)
          << "padded pattern " << pattern << " text " << text;
      ASSERT_EQ(padded->matches(text + "x"), expected) << "padded pattern " << pattern;
    }
  }
}

// A literal glob is matched by comparing text, without an automaton; the same literal
// inside a one-way group ("{abc}") goes through the automaton. Both must agree, folding
// included: the Kelvin sign and the long s fold into ASCII, Σ and ς fold together, and
// a broken sequence stands for U+FFFD.
TEST(Glob, LiteralsMatchAsTheirAutomatonDoes) {
  const std::vector<std::string> literals = {
      "",       "k",           "s",
      "abc",    "ABC",         "a]b",
      "a\\b",   "stra\u00dfe", "\u03c3\u03bf\u03c6\u03bf\u03c2",
      "\u212a", "\ufffd",      "x\u0130"};
  // The Kelvin sign and the long s fold into ASCII; ß and ẞ fold together, ss does not.
  std::vector<std::string> texts = {"", "k", "K", "\u212a", "s", "S", "\u017f"};
  texts.insert(texts.end(), {"abc", "ABC", "a\u212a", "abcd", "ab", "A]B,C", "a\\b"});
  texts.insert(texts.end(), {"STRASSE", "STRA\u00dfE", "stra\u1e9ee", "x\u0130", "xi\u0307", "xI"});
  texts.insert(texts.end(), {"\u03a3\u039f\u03a6\u039f\u03a3", "\u03c3\u03bf\u03c6\u03bf\u03c3"});
  texts.insert(texts.end(), {"\xff", "\xe2\x82"});
  std::mt19937 random(5);
  const char* pieces[] = {"a", "B", "c", "k", "\u212a", "s", "\u017f", "\xff", "]", ","};
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int n = i % 5; n > 0; --n) text += pieces[random() % std::size(pieces)];
    texts.push_back(text);
  }
  for (const GlobOptions options :
       {GlobOptions{}, GlobOptions{.case_insensitive = true},
        GlobOptions{.backslash_escapes = true},
        GlobOptions{.case_insensitive = true, .backslash_escapes = true}}) {
    for (const std::string& literal : literals) {
      const auto plain = Glob::compile(literal, options);
      const auto automaton = Glob::compile("{" + literal + "}", options);
      ASSERT_TRUE(plain.has_value() && automaton.has_value()) << literal;
      for (const std::string& text : texts) {
        EXPECT_EQ(plain->matches(text), automaton->matches(text))
            << base::quoted(literal) << " vs " << base::quoted(text) << " folding "
            << options.case_insensitive << " escapes " << options.backslash_escapes;
      }
    }
  }
}

// Patterns that make a backtracking matcher exponential must stay cheap, and huge
// patterns must neither recurse deeply nor blow up.
TEST(ComponentGlob, HostilePatternsStayPolynomial) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  const std::string text(4000, 'a');
  EXPECT_FALSE(glob_matches(pattern, text));
  EXPECT_TRUE(glob_matches(pattern, text + "b"));

  EXPECT_TRUE(glob_matches(std::string(200000, '*') + "x", "abcx"));

  std::string alternation = "{";
  for (int i = 0; i < 2000; ++i) alternation += "?*a,";
  alternation += "z}";
  EXPECT_TRUE(glob_matches(alternation, std::string(500, 'a')));
  EXPECT_FALSE(glob_matches(alternation, std::string(500, 'b')));
}

}  // namespace
}  // namespace burrowkit::policy
