/*
 * Table-driven cases pin the network domain helpers. normalize_domain_pattern either returns
 * canonical pattern text or refuses it with an InvalidDomainPattern error that carries the trimmed
 * input. valid_domain_pattern answers as a boolean on text as given. compile_domain_matcher picks
 * a matcher kind from the pattern's shape and matches hosts without regard to case.
 * normalize_domain is the stricter host-name form and refuses wildcards and a '%' outside IP
 * literals.
 */
#include "burrowkit/policy/domain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace burrowkit::policy {
namespace {

using network::compile_domain_matcher;
using network::normalize_domain;
using network::normalize_domain_pattern;

// Each case shows one canonical step: lowercasing, dropping one trailing dot, removing a port
// (also after brackets), and trimming outer whitespace such as U+3000 and tab. An IPv6 literal
// loses its brackets, and %25 in its zone becomes '%'. Glob text such as braces, and brackets that
// hold no IPv6 literal, passes through unchanged.
TEST(NormalizeDomainPattern, CanonicalText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"A.B.C.", "a.b.c"},
      {"a.b.c:443", "a.b.c"},
      {" \u3000Example.COM\t", "example.com"},
      {"**.A.B.:8443", "**.a.b"},
      {"*.Example.com", "*.example.com"},
      {"[FE80::1%25EN0]:443", "fe80::1%en0"},
      {"[::1]:8443", "::1"},
      {"*", "*"},
      {"*:80", "*"},
      {"**", "**"},
      {"x.*.c", "x.*.c"},
      {"ab%cd.e", "ab%cd.e"},  // a '%' without ':' skips the label checks
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"[a.b]", "[a.b]"},
      {"a{b,c}.d", "a{b,c}.d"},
  };
  for (const auto& c : cases) {
    auto got = normalize_domain_pattern(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.input;
  }
}

TEST(NormalizeDomainPattern, RefusalsCarryTheTrimmedText) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "invalid domain pattern: "},
      {"   ", "invalid domain pattern: "},
      {"*.", "invalid domain pattern: *."},
      {"**.", "invalid domain pattern: **."},
      {"a..b", "invalid domain pattern: a..b"},
      {" https://a.b ", "invalid domain pattern: https://a.b"},
      {"a/b", "invalid domain pattern: a/b"},
      {"a#b", "invalid domain pattern: a#b"},
      {"a b", "invalid domain pattern: a b"},
      {"a\u00a0b", "invalid domain pattern: a\u00a0b"},
      {std::string("a\x01"
                   "b"),
       std::string("invalid domain pattern: a\x01"
                   "b")},
      {"a\u0085b", "invalid domain pattern: a\u0085b"},
      {"a.b.c:", "invalid domain pattern: a.b.c:"},
      {"a.b.c:65536", "invalid domain pattern: a.b.c:65536"},
      {"*.fe80::1", "invalid domain pattern: *.fe80::1"},
      {"fe80::*", "invalid domain pattern: fe80::*"},
      {"a*%b", "invalid domain pattern: a*%b"},
      {"user@host", "invalid domain pattern: user@host"},
      {"[::1]x", "invalid domain pattern: [::1]x"},
      {"\xff.com", "invalid domain pattern: \xef\xbf\xbd.com"},
  };
  for (const auto& c : cases) {
    auto got = normalize_domain_pattern(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().kind(), PolicyError::Kind::InvalidDomainPattern);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// Unlike normalize_domain_pattern, this check keeps a trailing dot or a port as they stand, so
// "a.b." and "a:b" fail. "a%b" passes but "?%b" fails, so a '%' does not excuse a glob character.
TEST(ValidDomainPattern, Table) {
  EXPECT_TRUE(network::valid_domain_pattern("*"));
  EXPECT_TRUE(network::valid_domain_pattern("a%b"));
  EXPECT_TRUE(network::valid_domain_pattern("::1"));
  EXPECT_TRUE(network::valid_domain_pattern("**.b"));
  EXPECT_TRUE(network::valid_domain_pattern("[a-c].b"));
  EXPECT_FALSE(network::valid_domain_pattern(""));
  EXPECT_FALSE(network::valid_domain_pattern("a:b"));
  EXPECT_FALSE(network::valid_domain_pattern("?%b"));
  EXPECT_FALSE(network::valid_domain_pattern("a.b."));
  EXPECT_FALSE(network::valid_domain_pattern("*."));
  EXPECT_FALSE(network::valid_domain_pattern("a@b.c"));
}

// A lone '*' gives Any. A leading '*.' or '**.' followed by literal labels gives Labels, with one
// matcher per remaining label (2 for "b.c") and include_apex set only for '**.'. Everything else
// falls back to a whole-host Glob, including '**' alone, an inner '*' and IPv6 literals.
TEST(DomainMatcher, KindsFollowThePatternShape) {
  EXPECT_EQ(compile_domain_matcher("*")->kind(), DomainMatcher::Kind::Any);
  EXPECT_EQ(compile_domain_matcher("**")->kind(), DomainMatcher::Kind::Glob);
  EXPECT_EQ(compile_domain_matcher("x.*.c")->kind(), DomainMatcher::Kind::Glob);
  EXPECT_EQ(compile_domain_matcher("::1")->kind(), DomainMatcher::Kind::Glob);
  const auto labels = compile_domain_matcher("*.b.c");
  ASSERT_EQ(labels->kind(), DomainMatcher::Kind::Labels);
  EXPECT_EQ(labels->label_matchers().size(), 2u);
  EXPECT_FALSE(labels->include_apex());
  EXPECT_TRUE(compile_domain_matcher("**.b.c")->include_apex());
}

// Labels need at least one extra label in front unless the apex is included, so "*.b.c" refuses
// "b.c" while "**.b.c" accepts it. In globs, '[...]' is a class (negated by '!' or '^', a leading
// ']' is a member), '{...}' is an alternation and a backslash escapes. Case folding covers whole
// families such as the three sigma forms.
TEST(DomainMatcher, Matching) {
  struct Case {
    const char* pattern;
    const char* host;
    bool matches;
  };
  const Case cases[] = {
      {"*", "anything.at.all", true},
      {"*.b.c", "a.b.c", true},
      {"*.b.c", "x.a.b.c", true},
      {"*.b.c", "b.c", false},
      {"*.b.c", "c", false},
      {"*.b.c", "a.bb.c", false},
      {"**.b.c", "b.c", true},
      {"**.b.c", "a.b.c", true},
      {"**.b.c", "x.a.b.c", true},
      {"**.b.c", "c", false},
      {"**.c", "c", true},
      {"*.c", "c", false},
      {"*.ä.b", "x.Ä.b", true},
      {"*.b?.c", "a.bx.c", true},
      {"*.b*.c", "a.bxy.c", true},
      {"*.b*.c", "a.b.x.c", false},  // label globs stay inside their label
      {"x.*.c", "x.a.b.c", true},    // a whole-host '*' crosses dots
      {"x.*.c", "x.c", false},
      {"a.b.c", "a.b.c", true},
      {"a.b.c", "A.B.C", true},
      {"a.b.c", "a.b.cd", false},
      {"**", "a.b", true},
      {"[a.b]", "a", true},  // the brackets form a character class
      {"[a.b]", "[a.b]", false},
      {"a{b,c}.d", "ac.d", true},
      {"a{b,c}.d", "ad.d", false},
      {"a{b,}.d", "ab.d", true},
      {"{a,b*}*", "ax", true},  // a star after a group is its own, even after a star
      {"{a,b*}*", "bx", true},
      {"{a,b*}*", "x", false},
      {"a{b,}.d", "a.d", false},  // empty alternatives are dropped
      {"a[!x].d", "ay.d", true},
      {"a[!x].d", "ax.d", false},
      {"a[^x].d", "ax.d", false},
      {"[A-C]x", "bx", true},
      {"[]x]y", "]y", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"::1", "::1", true},
      {"::1", "0:0:0:0:0:0:0:1", false},  // IP literals compare as text
      {"ä.b", "Ä.b", true},               // case-insensitive beyond ASCII
      // Case is ignored across whole families, in classes as in plain characters.
      {"σx.gr", "ςx.gr", true},
      {"ΣX.gr", "ςx.gr", true},
      {"k.b", "\u212a.b", true},  // the Kelvin sign
      {"*.[α-ω].gr", "x.Σ.gr", true},
      {"*.[Α-Ω].gr", "x.σ.gr", true},
      {"*.[Α-Ω].gr", "x.ς.gr", true},
      {"[!Α-Ω]x", "σx", false},
      {"[!Α-Ω]x", "ax", true},
      {"straße.b", "straße.b", true},
  };
  for (const auto& c : cases) {
    const auto matcher = compile_domain_matcher(c.pattern);
    ASSERT_TRUE(matcher) << c.pattern;
    EXPECT_EQ(matcher->matches(c.host), c.matches) << c.pattern << " vs " << c.host;
  }
}

// The zone of an IP literal is free text: a name glob sees the address without it,
// and only a glob written as an IP literal compares the zone.
TEST(DomainMatcher, ZonesAreNoNames) {
  struct Case {
    const char* pattern;
    const char* host;
    bool matches;
  };
  // The zone is cut off before a name glob runs, so "1.2.3.*" matches with or without "%eth0". For
  // the same reason "*%eth0" never matches: the glob never sees the zone.
  const Case cases[] = {
      {"*.example.com", "1.2.3.4%x.example.com", false},
      {"**.example.com", "1.2.3.4%x.example.com", false},
      {"*example.com", "1.2.3.4%x.example.com", false},
      {"*.com", "::ffff:1.2.3.4%x.example.com", false},
      {"*.com", "2606:4700::1%x.example.com", false},
      {"*.4", "1.2.3.4%x.example.com", true},  // the address is still seen
      {"1.2.3.*", "1.2.3.4%eth0", true},
      {"1.2.3.*", "1.2.3.4", true},
      {"*%eth0", "1.2.3.4%eth0", false},
      {"fe80::1%eth0", "fe80::1%eth0", true},  // IP literals keep their zone
      {"fe80::1%eth0", "fe80::1", false},
      {"fe80::1", "fe80::1%eth0", false},
      {"ab%cd.e", "ab%cd.e", true},  // no IP literal: the text as it stands
  };
  for (const auto& c : cases) {
    const auto matcher = compile_domain_matcher(c.pattern);
    ASSERT_TRUE(matcher) << c.pattern;
    EXPECT_EQ(matcher->matches(c.host), c.matches) << c.pattern << " vs " << c.host;
  }
}

// A failure names the whole pattern, not the broken part: for "*.ok.b[d" the bad label is "b[d".
// compile_domain_labels takes the label text and the full pattern separately, and pattern()
// reports the second.
TEST(DomainMatcher, GlobsThatDoNotCompileNameTheWholePattern) {
  const char* bad[] = {"a[b", "a{b", "a}b", "a{b{c}}", "[z-a]", "a\\", "[!"};
  for (const char* pattern : bad) {
    const auto matcher = compile_domain_matcher(pattern);
    ASSERT_FALSE(matcher) << pattern;
    EXPECT_EQ(matcher.error().message(), std::string("invalid domain pattern: ") + pattern);
  }
  const auto labels = compile_domain_matcher("*.ok.b[d");
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().message(), "invalid domain pattern: *.ok.b[d");
  const auto direct = network::compile_domain_labels("x.{y", "**.x.{y");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().pattern(), "**.x.{y");
}

// A backtracking matcher takes exponential time on these; the automaton stays linear
// in the text for a fixed pattern.
TEST(DomainMatcher, HostilePatternsMatchInPolynomialTime) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "b";
  const std::string host(250, 'a');
  const auto glob = DomainGlob::compile(pattern);
  ASSERT_TRUE(glob);
  const auto start = std::chrono::steady_clock::now();
  // The first host has no final 'b', so it must fail; the second must match. The two-second bound
  // covers both calls.
  EXPECT_FALSE(glob->matches(host));
  EXPECT_TRUE(glob->matches(host + "b"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Long runs of stars and alternatives must not recurse per character of the pattern.
  const auto stars =
      DomainGlob::compile(std::string(200000, '*') + "x{a,b}" + std::string(1000, '?'));
  ASSERT_TRUE(stars);
  // After the stars, the pattern still needs 'x', one of 'a' or 'b', and 1000 more characters, so
  // "x" fails.
  EXPECT_FALSE(stars->matches("x"));
}

// Host names may hold underscores, labels that start with a digit, a 63-character label and
// non-ASCII letters, which are kept as written ("straße" stays). The zone of an IPv4 literal is
// lowercased.
TEST(NormalizeDomain, AcceptsNamesAndLiterals) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"A.B.C.", "a.b.c"},
      {"straße.b", "straße.b"},
      {"under_score.b", "under_score.b"},
      {"x-y.b", "x-y.b"},
      {"123.b", "123.b"},
      {"[::1]:443", "::1"},
      {"1.2.3.4%Eth0", "1.2.3.4%eth0"},
      {std::string(63, 'a') + ".b", std::string(63, 'a') + ".b"},
  };
  for (const auto& c : cases) {
    auto got = normalize_domain(c.input);
    ASSERT_TRUE(got) << c.input << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

// Unlike pattern refusals, these messages quote the input untrimmed, leading space included. Only
// a failure from the pattern step underneath reports trimmed text.
TEST(NormalizeDomain, RefusalsNameTheTextAsPassedIn) {
  // Builds a name of exactly 254 characters from nine-letter labels with no trailing dot: 26
  // copies give 260 characters, which are cut to 254, and index 253 is then set to 'x'.
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefghi.";
  long_name.resize(254);
  long_name.back() = 'x';
  const std::string inputs[] = {" -a.b",
                                std::string(" a-.b"),
                                std::string(64, 'a') + ".b",
                                long_name,
                                "*.b.c",
                                "a!.b",
                                "ab%cd.e",
                                "**"};
  for (const auto& input : inputs) {
    auto got = normalize_domain(input);
    ASSERT_FALSE(got) << input;
    EXPECT_EQ(got.error().message(), "invalid domain pattern: " + input);
  }
  EXPECT_EQ(normalize_domain("").error().message(), "invalid domain pattern: ");
  // A failure of the pattern step carries the trimmed text.
  EXPECT_EQ(normalize_domain(" a/b ").error().message(), "invalid domain pattern: a/b");
}

}  // namespace
}  // namespace burrowkit::policy
