/*
 * Tests the lexical path functions, which compare separator-split components with "." and empty
 * segments dropped and ".." kept. Equality, containment and component search work on those
 * components. normalize_lexical_path rebuilds such a text. resolve_lexical_path joins a declared
 * path to a base after refusing empty, NUL-bearing or traversing declarations. PairCase holds two
 * texts and the expected answer for the comparison tables.
 */
#include "burrowkit/path/lexical.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrowkit::path {
namespace {

using namespace std::string_literals;

struct PairCase {
  std::string a;
  std::string b;
  bool expected;
};

TEST(PathsEqual, ComparesComponentsWithDotsDropped) {
  // A trailing separator, "." segments, repeated separators, and "." against the empty text all
  // compare equal; case and the leading root are significant.
  const PairCase cases[] =
      {
          {"/a/./b/", "/a//b", true}, {"./a", "a", true}, {".", "", true},
          {"///", "/", true},         {"/a", "a", false}, {"/A", "/a", false},
          {"/a/../b", "/b", false},  // ".." is never resolved
          {"/a/b", "/a/b/c", false},
      };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

// Containment is by whole components, so "/a/bc" is not within "/a/b". A ".." on either side gives
// false. A path is within itself, and the empty root and "." hold every relative path but no
// absolute one.
TEST(IsWithin, WholeComponentsOnlyAndNoTraversal) {
  // path, root
  const PairCase cases[] = {
      {"/a/b", "/a", true},
      {"/a", "/a/", true},
      {"/a/./b", "/a//", true},
      {"/a/bc", "/a/b", false},
      {"/a/../a/b", "/a", false},
      {"/a/b", "/a/..", false},
      {"x", "", true},
      {"", "", true},
      {"x/y", ".", true},
      {"/x", ".", false},
      {"/x", "", false},
      {"a/b", "/a", false},
      {"/a", "a", false},
      {"/a", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_within(c.a, c.b), c.expected) << c.a << " within " << c.b;
  }
}

// The needle's components must appear as a consecutive run in the path. So ".git" does not match
// ".github", a gap breaks ".git/hooks", and an empty or "." needle matches nothing.
TEST(ContainsComponentPath, FindsContiguousRuns) {
  // path, needle
  const PairCase cases[] = {
      {"/w/.git/config", ".git", true},
      {"/w/.git/config", "./.git/", true},
      {"/w/x/.git/hooks/pre", ".git/hooks", true},
      {"/w/.git/x/hooks", ".git/hooks", false},
      {"/w/.github", ".git", false},
      {"/w/a", "", false},
      {"/w/a", ".", false},
      {"a", "a/b", false},
      {"a/b", "a/b", true},
      {"a/b", "/a", false},  // a root only matches a root
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_component_path(c.a, c.b), c.expected) << c.a << " has " << c.b;
  }
}

TEST(ContainsParentTraversal, OnlyWholeDotDotSegments) {
  EXPECT_TRUE(contains_parent_traversal("a/../b"));
  EXPECT_TRUE(contains_parent_traversal(".."));
  EXPECT_TRUE(contains_parent_traversal("/x/.."));
  EXPECT_FALSE(contains_parent_traversal("/a/.../b"));
  EXPECT_FALSE(contains_parent_traversal("/a/..x/x.."));
  EXPECT_FALSE(contains_parent_traversal(""));
}

// Normalization keeps a single leading separator and leaves ".." in place. It drops "." segments,
// empty segments and the trailing separator, so "." becomes the empty text.
TEST(NormalizeLexicalPath, DropsDotsAndKeepsParents) {
  const std::pair<std::string, std::string> cases[] = {
      {"./a//b/./c/", "a/b/c"}, {"/a/../b", "/a/../b"}, {".", ""},          {"", ""}, {"/", "/"},
      {"//a//", "/a"},          {"/x/y", "/x/y"},       {"../x/.", "../x"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_lexical_path(input), expected) << input;
  }
}

TEST(NormalizeLexicalPath, KeepsNonUtf8BytesAsTheyAre) {
  EXPECT_EQ(normalize_lexical_path("/a/\xff\xfe/./b"), "/a/\xff\xfe/b");
}

TEST(ResolveLexicalPath, JoinsAndNormalizes) {
  // Relative declarations are joined to /base, an absolute one replaces the base, and "." yields
  // the base itself.
  const std::pair<std::string, std::string> cases[] = {
      {"sub/./dir/", "/base/sub/dir"},
      {"/abs/x", "/abs/x"},
      {"./x", "/base/x"},
      {".", "/base"},
  };
  for (const auto& [declared, expected] : cases) {
    auto resolved = resolve_lexical_path("/base", declared);
    ASSERT_TRUE(resolved.has_value()) << declared;
    EXPECT_EQ(*resolved, expected) << declared;
  }
  EXPECT_EQ(resolve_lexical_path("/base/", "x").value(), "/base/x");
  EXPECT_EQ(resolve_lexical_path("/", "x").value(), "/x");
  // An empty base acts as the root, so the result is still absolute.
  EXPECT_EQ(resolve_lexical_path("", "x").value(), "/x");
}

TEST(ResolveLexicalPath, RefusesBadDeclarationsInOrder) {
  using Kind = PathResolutionError::Kind;
  struct Case {
    std::string declared;
    Kind kind;
    const char* message;
  };
  // Refusals come in a fixed order: empty, then NUL, then "..". The third case holds both NUL and
  // ".." and must report NUL. The s suffix keeps the embedded NUL in the string.
  const Case cases[] = {
      {"", Kind::Empty, "path declaration is empty"},
      {"a\0b"s, Kind::ContainsNul, "path declaration contains NUL"},
      {"../a\0"s, Kind::ContainsNul, "path declaration contains NUL"},  // NUL before ".."
      {"a/../b", Kind::ParentTraversal, "path declaration contains parent traversal"},
      {"/abs/..", Kind::ParentTraversal, "path declaration contains parent traversal"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_lexical_path("/base", c.declared);
    ASSERT_FALSE(resolved.has_value()) << c.declared;
    EXPECT_EQ(resolved.error().kind(), c.kind);
    EXPECT_EQ(resolved.error().message(), c.message);
    EXPECT_EQ(resolved.error().source(), nullptr);
  }
}

TEST(CaseFold, LeavesNativePathsUnchanged) {
  EXPECT_EQ(case_fold("/Users/ÄB"), "/Users/ÄB");
  // Without the s suffix the literal would end at the NUL, and contains_nul would see only "a".
  EXPECT_TRUE(contains_nul("a\0"s));
  EXPECT_FALSE(contains_nul("a"));
}

}  // namespace
}  // namespace burrowkit::path
