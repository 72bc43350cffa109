#include "burrowkit/policy/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrowkit::policy {
namespace {

bool glob_matches(std::string_view pattern, std::string_view text) {
  auto glob = ComponentGlob::compile(pattern);
  EXPECT_TRUE(glob.has_value()) << pattern << ": " << glob.error();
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
    EXPECT_EQ(glob.error(), c.message);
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
