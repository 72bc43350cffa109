/*
 * Checks how PathPattern turns glob text into a compiled pattern and how it matches paths.
 * Creation must fail with one exact reason per bad input, and must keep the original text while
 * compiling only the Normal components. Absolute patterns match a path's own components. Relative
 * patterns match what is left of the path after any workspace root in a PathResolutionContext.
 * Specificity and the literal prefix are derived from the same components, and random patterns are
 * checked against matching with every component compiled on its own.
 */
#include "burrowkit/policy/pattern.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace burrowkit::policy {
namespace {

using namespace std::string_literals;
using testing::err;
using testing::ok;

// Each root is moved into with_workspace_root and unwrapped with ok, so a refused root fails the
// test here.
PathResolutionContext workspaces(std::initializer_list<const char*> roots) {
  PathResolutionContext context = PathResolutionContext::create();
  for (const char* root : roots) context = ok(std::move(context).with_workspace_root(root));
  return context;
}

TEST(PathPattern, CreateFailsWithTheFirstReason) {
  const struct {
    std::string text;
    bool absolute;
    std::string reason;
  } cases[] = {
      {"", true, "pattern cannot be empty"},
      {"   ", true, "pattern cannot be empty"},
      {"\t\n", false, "pattern cannot be empty"},
      {"\xe3\x80\x80", false, "pattern cannot be empty"},  // ideographic space
      {" \0"s, true, "pattern cannot contain a NUL character"},
      {"/a\0b"s, true, "pattern cannot contain a NUL character"},
      {"/tmp/x", false, "workspace glob must be relative"},
      {"*.rs", true, "absolute glob must use a native absolute path"},
      {" /a", true, "absolute glob must use a native absolute path"},
      {"/", true, "pattern must contain at least one component"},
      {"/./.", true, "pattern must contain at least one component"},
      {".", false, "pattern must contain at least one component"},
      {"./", false, "pattern must contain at least one component"},
      {"/a/../b", true, "parent traversal is not allowed"},
      {"../x", false, "parent traversal is not allowed"},
      // Components are walked in order: the bad glob before the parent component decides.
      {"/a[/../b", true,
       "invalid glob syntax: error parsing glob 'a[': unclosed character "
       "class; missing ']'"},
      {"/x/a[", true,
       "invalid glob syntax: error parsing glob 'a[': unclosed character class; "
       "missing ']'"},
      {"src/{a,{b}}", false,
       "invalid glob syntax: error parsing glob '{a,{b}}': nested "
       "alternate groups are not allowed"},
      {"/[z-a]", true, "invalid glob syntax: error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
  };
  // Every failure has the InvalidGlobPattern kind and keeps the pattern text unchanged, so each
  // case checks its reason alone.
  for (const auto& c : cases) {
    const PolicyError error = err(PathPattern::create(c.text, c.absolute));
    EXPECT_EQ(error.kind(), PolicyError::Kind::InvalidGlobPattern) << c.text;
    EXPECT_EQ(error.pattern(), c.text);
    EXPECT_EQ(error.reason(), c.reason) << c.text;
  }
  // message() quotes the pattern and escapes the quote inside it with a backslash, then appends
  // the reason after a colon.
  EXPECT_EQ(err(PathPattern::create("/x/a\"[", true)).message(),
            "invalid glob pattern \"/x/a\\\"[\": invalid glob syntax: error parsing glob "
            "'a\"[': unclosed character class; missing ']'");
}

TEST(PathPattern, KeepsTheTextAndCompilesNormalComponents) {
  // The text is kept as written, while "." and the empty pieces from "//" are dropped from the
  // components.
  const PathPattern pattern = ok(PathPattern::create("/srv/./logs//*.log", true));
  EXPECT_EQ(pattern.pattern(), "/srv/./logs//*.log");
  EXPECT_TRUE(pattern.absolute());
  EXPECT_FALSE(pattern.prefix().has_value());
  EXPECT_EQ(pattern.components(), (std::vector<std::string>{"srv", "logs", "*.log"}));

  const PathPattern relative = ok(PathPattern::create("./src/ ", false));
  EXPECT_EQ(relative.pattern(), "./src/ ");
  EXPECT_FALSE(relative.absolute());
  // A component made only of a space stays, because only wholly empty patterns count as blank.
  EXPECT_EQ(relative.components(), (std::vector<std::string>{"src", " "}));

  // Invalid UTF-8 in a component becomes U+FFFD.
  EXPECT_EQ(ok(PathPattern::create("/\xff*", true)).components(),
            std::vector<std::string>{"\xef\xbf\xbd*"});
}

TEST(PathPattern, PathComponentsAreTheNormalComponentsAsText) {
  const struct {
    std::string path;
    std::vector<std::string> components;
  } cases[] = {
      {"/", {}},
      {"", {}},
      {"//a/./b//", {"a", "b"}},
      {"./x", {"x"}},
      // ".." is left out, not resolved: /a/../b is matched as /a/b.
      {"/a/../b", {"a", "b"}},
      {"/x\xff\xfe", {"x\xef\xbf\xbd\xef\xbf\xbd"}},  // one U+FFFD per bad byte
  };
  for (const auto& c : cases) {
    const PathComponents split = path_components(c.path);
    // These paths are all written with "/" or are empty, and none of them gets a prefix.
    EXPECT_FALSE(split.prefix.has_value());
    EXPECT_EQ(split.components, c.components) << c.path;
  }
}

TEST(PathPattern, AbsoluteMatchingTable) {
  const PathResolutionContext none = PathResolutionContext::create();
  const struct {
    const char* pattern;
    std::string path;
    bool expected;
  } cases[] = {
      {"/**", "/", true},
      {"/**", "/a", true},
      {"/**", "/a/b/c", true},
      {"/**", "a", false},  // a relative path never matches an absolute pattern
      {"/**", "", false},
      {"/a/**", "/a", true},
      {"/a/**", "/a/b/c", true},
      {"/a/**", "/ab", false},
      {"/a/*", "/a/b", true},
      {"/a/*", "/a", false},
      {"/a/*", "/a/b/c", false},
      {"/A/x", "/a/x", false},
      {"/a\\b", "/a\\b", true},
      {"/a\\b", "/a/b", false},
      {"/a/**/b", "/a/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/a/x/y/b/c", false},
      {"/**/.ssh/**", "/home/u/.ssh/id_rsa", true},
      {"/home/*/.ssh", "/home/u/.ssh", true},
      {"/home/*/.ssh", "//home/./u//.ssh/", true},  // the path is split lexically
      {"/**/**", "/", true},
      {"/x/?", "/x/\xff", true},  // invalid UTF-8 is matched as U+FFFD
      {"/x/*.{pem,key}", "/x/id.key", true},
  };
  // Absolute patterns need no workspace roots, so an empty context serves for every case.
  for (const auto& c : cases) {
    const PathPattern pattern = ok(PathPattern::create(c.pattern, true));
    EXPECT_EQ(pattern.matches(c.path, none), c.expected) << c.pattern << " vs " << c.path;
    // matches and matches_path must agree on every case.
    EXPECT_EQ(pattern.matches_path(c.path, none), c.expected);
  }
}

TEST(PathPattern, WorkspaceMatchingTriesEveryRoot) {
  const PathPattern key = ok(PathPattern::create("**/*.key", false));
  const PathResolutionContext two = workspaces({"/w1", "/w2/"});
  EXPECT_TRUE(key.matches("/w2/k/id.key", two));
  EXPECT_TRUE(key.matches("/w1/id.key", two));
  EXPECT_FALSE(key.matches("/other/id.key", two));
  EXPECT_FALSE(key.matches("/w1", two));
  EXPECT_FALSE(key.matches("/w1x/id.key", two));  // roots compare by whole components
  // A context without roots gives a relative pattern nothing to match against.
  EXPECT_FALSE(key.matches("/w2/k/id.key", PathResolutionContext::create()));

  const PathPattern everything = ok(PathPattern::create("**", false));
  EXPECT_TRUE(everything.matches("/w1", two));  // the root itself
  // The root "/w1/." is split lexically, so it is the same root as "/w1".
  EXPECT_TRUE(ok(PathPattern::create("*", false)).matches("/w1/x", workspaces({"/w1/."})));

  const PathPattern src = ok(PathPattern::create("src/*.rs", false));
  const PathResolutionContext nested = workspaces({"/w", "/w/sub"});
  // Under "/w" the remainder "sub/src/a.rs" fails, but under "/w/sub" the remainder "src/a.rs"
  // matches, and one matching root is enough.
  EXPECT_TRUE(src.matches("/w/sub/src/a.rs", nested));  // under the second root
  EXPECT_FALSE(src.matches("/w/sub/x/src/a.rs", nested));
  // With "/" as the root, the remainder of "/x" is "x".
  EXPECT_TRUE(ok(PathPattern::create("x", false)).matches("/x", workspaces({"/"})));

  // Roots compare with the path as text: bytes that are not UTF-8 are U+FFFD on both
  // sides, so the two spellings of one lossy text are the same root.
  const PathResolutionContext lossy = workspaces({"/w\xff"});
  EXPECT_TRUE(src.matches("/w\xfe/src/a.rs", lossy));
  // The lossy text is equal only when the bytes around the bad one also agree, so "/wx" is not the
  // same root.
  EXPECT_FALSE(src.matches("/wx/src/a.rs", lossy));
}

TEST(PathPattern, SpecificityCountsLiteralComponents) {
  const struct {
    const char* pattern;
    bool absolute;
    std::size_t specificity;
  } cases[] = {
      {"/etc/*/passwd", true, 2}, {"**/x", false, 1},   {"**", false, 0},
      {"/a,b/!x/c]", true, 2},    {"/a/b{c}", true, 1}, {"/a/./b", true, 2},
  };
  // Specificity counts components: "." is dropped, so "/a/./b" gives 2, and "b{c}" is not counted
  // in "/a/b{c}".
  for (const auto& c : cases) {
    EXPECT_EQ(ok(PathPattern::create(c.pattern, c.absolute)).specificity(), c.specificity)
        << c.pattern;
  }
}

// The prefix stops before the first component that is not literal; "/a]b/c" gives only "/", so
// "a]b" ends it, and "*.rs" gives "".
TEST(PathPattern, LiteralPrefixStopsAtTheFirstWildcard) {
  const struct {
    const char* pattern;
    bool absolute;
    const char* prefix;
  } cases[] = {
      {"/etc/ssh/*.pub", true, "/etc/ssh"},
      {"/**/x", true, "/"},
      {"src/**/*.rs", false, "src"},
      {"*.rs", false, ""},
      {"/a/./b//c*", true, "/a/b"},
      {"a/b", false, "a/b"},
      {"/x", true, "/x"},
      {"/a]b/c", true, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(PathPattern::create(c.pattern, c.absolute)).literal_prefix(), c.prefix)
        << c.pattern;
  }
}

TEST(PathPattern, DeepRecursiveWildcardsStayPolynomial) {
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "/**/a";
  pattern += "/b";
  std::string path;
  for (int i = 0; i < 400; ++i) path += "/a";
  const PathPattern compiled = ok(PathPattern::create(pattern, true));
  const PathResolutionContext none = PathResolutionContext::create();
  EXPECT_FALSE(compiled.matches(path, none));
  EXPECT_TRUE(compiled.matches(path + "/b", none));
}

}  // namespace
}  // namespace burrowkit::policy

namespace burrowkit::policy {
namespace {

// Copies share one compiled pattern, and a pattern moved from keeps it too.
TEST(PathPattern, CopiesAndMovesKeepTheCompiledPattern) {
  PathPattern original = ok(PathPattern::create("/home/*/.ssh/**", true));
  const PathPattern copy = original;
  const PathPattern moved = std::move(original);
  const PathResolutionContext context = PathResolutionContext::create();
  // Reading the moved-from pattern is deliberate, since it must still keep its text and its
  // matcher.
  const PathPattern* const patterns[] = {&original, &copy,
                                         &moved};  // NOLINT(bugprone-use-after-move)
  for (const PathPattern* pattern : patterns) {
    EXPECT_EQ(pattern->pattern(), "/home/*/.ssh/**");
    EXPECT_TRUE(pattern->matches("/home/u/.ssh/id", context));
  }
}

// A compiled pattern leaves the matcher of a "**" component uncompiled; matching must
// give what matching with every component compiled gives, over random patterns and paths.
TEST(PathPattern, MatchesAsWithEveryComponentCompiled) {
  // The eight pieces mix recursive, single and class wildcards, alternation and a capital letter;
  // the six names give paths these pieces can and cannot match.
  const char* pieces[] = {"**", "*", "a", "b*", "?", "[ab]", "{a,b}", "A"};
  const char* names[] = {"a", "b", "ab", "A", "ba", "x"};
  std::mt19937 random(1215);
  const PathResolutionContext context = PathResolutionContext::create();
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < count; ++i) text += std::string("/") + pieces[random() % 8];
    const PathPattern pattern = ok(PathPattern::create(text, true));
    std::vector<ComponentGlob> matchers;
    for (const std::string& component : pattern.components()) {
      // Every component is compiled here, "**" included, to build the reference matcher list.
      matchers.push_back(ok(ComponentGlob::compile(component)));
    }
    for (int j = 0; j < 20; ++j) {
      std::vector<std::string> components;
      std::string path;
      const int depth = static_cast<int>(random() % 5);
      for (int k = 0; k < depth; ++k) {
        components.emplace_back(names[random() % 6]);
        path += "/" + components.back();
      }
      // A depth of zero would leave an empty path, which never matches an absolute pattern, so "/"
      // stands for the path with no components.
      if (path.empty()) path = "/";
      EXPECT_EQ(pattern.matches(path, context),
                glob_components_match(pattern.components(), matchers, components))
          << text << " against " << path;
    }
  }
}

}  // namespace
}  // namespace burrowkit::policy
