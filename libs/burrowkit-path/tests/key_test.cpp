/*
 * Checks the path-key types against the lexical comparison rules. NativePathKey must agree with
 * paths_equal in both equality and hash, and must list root, normal and parent components in path
 * order. The text predicates is_absolute_text and contains_parent_traversal_text take a flag that
 * picks Windows or POSIX rules. PlatformPathKey is checked in Windows mode, where drive and UNC
 * prefixes, roots and lower-casing shape the components. It is also checked in POSIX mode, where
 * bytes are kept as given and a key never equals a Windows key of the same text.
 */
#include "burrowkit/path/key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace burrowkit::path {
namespace {

TEST(NativePathKey, AgreesWithPathsEqual) {
  // Each pair is one path spelled two ways: a trailing "." segment, a trailing separator, a
  // leading "./" with a doubled separator, and "." against the empty text.
  const char* same[][2] = {{"/w", "/w/."}, {"/w/", "/w"}, {"./a//b", "a/b"}, {".", ""}};
  for (const auto& pair : same) {
    auto a = NativePathKey::create(pair[0]);
    auto b = NativePathKey::create(pair[1]);
    EXPECT_EQ(a, b) << pair[0] << " vs " << pair[1];
    // Equal keys must hash equally, or the unordered_set below could keep more than one of them.
    EXPECT_EQ(a.hash(), b.hash());
  }
  // A leading root, letter case and a ".." segment each keep keys apart: nothing is folded or
  // resolved.
  EXPECT_NE(NativePathKey::create("/a"), NativePathKey::create("a"));
  EXPECT_NE(NativePathKey::create("/A"), NativePathKey::create("/a"));
  EXPECT_NE(NativePathKey::create("/a/.."), NativePathKey::create("/"));

  // Three spellings of /w go into the set, and a size of 1 shows that hash and equality agree
  // inside a standard container.
  std::unordered_set<NativePathKey> set{NativePathKey::create("/w"), NativePathKey::create("/w/"),
                                        NativePathKey::create("/w/./")};
  EXPECT_EQ(set.size(), 1u);
}

TEST(NativePathKey, ListsComponentsInOrder) {
  using Kind = NativeComponentKey::Kind;
  auto key = NativePathKey::create("/a/../b");
  // Root and Parent carry empty text and only Normal carries a name; ".." stays in place rather
  // than cancelling "a".
  const std::vector<NativeComponentKey> expected = {
      {Kind::Root, ""}, {Kind::Normal, "a"}, {Kind::Parent, ""}, {Kind::Normal, "b"}};
  EXPECT_EQ(key.components(), expected);
}

TEST(IsAbsoluteText, PosixAndWindowsSemantics) {
  struct Case {
    const char* text;
    bool windows;
    bool expected;
  };
  // In Windows mode a drive letter followed by either separator is absolute, and so is a leading
  // pair of identical separators. A bare drive, drive-relative text, a single leading separator, a
  // mixed pair, a digit before the colon and empty text are not absolute. In POSIX mode only a
  // leading slash counts.
  const Case cases[] = {
      {"/x", false, true},     {"x", false, false},   {"", false, false},
      {"C:\\x", false, false}, {"C:\\x", true, true}, {"c:/x", true, true},
      {"\\\\srv", true, true}, {"//srv", true, true}, {"\\\\", true, true},
      {"C:", true, false},     {"C:x", true, false},  {"/x", true, false},
      {"\\/x", true, false},   {"/\\x", true, false}, {"1:/x", true, false},
      {"", true, false},       {"\\", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_absolute_text(c.text, c.windows), c.expected)
        << c.text << " windows=" << c.windows;
  }
}

TEST(ContainsParentTraversalText, SplitsAtTheSemanticsSeparators) {
  struct Case {
    const char* text;
    bool windows;
    bool expected;
  };
  // A backslash splits segments only in Windows mode, so "a\..\b" traverses only there; three dots
  // and dots inside a longer name are never traversal.
  const Case cases[] = {
      {"a\\..\\b", false, false}, {"a\\..\\b", true, true},   {"a/.../b", false, false},
      {"a/.../b", true, false},   {"..", false, true},        {"a/..", false, true},
      {"../a", true, true},       {"a/..x/x..", true, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_parent_traversal_text(c.text, c.windows), c.expected)
        << c.text << " windows=" << c.windows;
  }
}

using Kind = PlatformComponentKey::Kind;
using Components = std::vector<PlatformComponentKey>;

TEST(PlatformPathKey, WindowsComponents) {
  struct Case {
    const char* text;
    Components expected;
  };
  // In Windows mode a drive gives a lower-cased Prefix, and a Root follows only when a separator
  // does. The UNC forms give Root then a "unc" Prefix. The device form and the bare verbatim
  // prefix give neither. A drive-like segment after a leading drive or UNC server is dropped, and
  // one after an ordinary name stays a name.
  const Case cases[] = {
      {"C:\\Users\\X",
       {{Kind::Prefix, "c:"}, {Kind::Root, ""}, {Kind::Normal, "users"}, {Kind::Normal, "x"}}},
      {"\\\\?\\UNC\\srv\\share",
       {{Kind::Root, ""}, {Kind::Prefix, "unc"}, {Kind::Normal, "srv"}, {Kind::Normal, "share"}}},
      {"\\\\.\\pipe\\p", {{Kind::Normal, "pipe"}, {Kind::Normal, "p"}}},
      {"\\\\?\\", {}},
      {"C:", {{Kind::Prefix, "c:"}}},
      {"C:\\", {{Kind::Prefix, "c:"}, {Kind::Root, ""}}},
      {"C:\\..\\", {{Kind::Prefix, "c:"}, {Kind::Root, ""}, {Kind::Parent, ""}}},
      {"C:x", {{Kind::Normal, "c:x"}}},
      {"c:/d:/x", {{Kind::Prefix, "c:"}, {Kind::Root, ""}, {Kind::Normal, "x"}}},
      {"x/C:/y", {{Kind::Normal, "x"}, {Kind::Normal, "c:"}, {Kind::Normal, "y"}}},
      {"//srv/C:/x",
       {{Kind::Root, ""}, {Kind::Prefix, "unc"}, {Kind::Normal, "srv"}, {Kind::Normal, "x"}}},
      {"a/../B", {{Kind::Normal, "a"}, {Kind::Parent, ""}, {Kind::Normal, "b"}}},
      // Whole-segment lower case: a final capital sigma becomes the final form, and
      // U+0130 expands to two characters.
      {"/ΟΔΟΣ/\xC4\xB0", {{Kind::Normal, "οδος"}, {Kind::Normal, "i\xCC\x87"}}},
      // Bytes that are not UTF-8 are kept; the valid text around them is lower-cased.
      {"A\xFF"
       "B",
       {{Kind::Normal,
         "a\xFF"
         "b"}}},
  };
  for (const auto& c : cases) {
    // The second argument selects Windows rules, and the key keeps that choice, as windows()
    // reports.
    auto key = PlatformPathKey::create(c.text, true);
    EXPECT_TRUE(key.windows());
    EXPECT_EQ(key.components(), c.expected) << c.text;
  }
}

TEST(PlatformPathKey, WindowsSpellingsOfOnePathAreEqual) {
  // Each row holds spellings that must give one key. They differ in separator kind, trailing
  // separator, verbatim prefix, case and UNC form. The last row shows that Windows mode counts
  // "/a" and "a" as equal, unlike the native key.
  const char* groups[][3] = {
      {"C:\\Users\\X", "c:/users/x/", "\\\\?\\C:\\Users\\X"},
      {"\\\\?\\UNC\\srv\\share", "\\\\srv\\share", "//./unc/SRV/share"},
      {"/a", "a", "./A/"},
  };
  for (const auto& group : groups) {
    auto first = PlatformPathKey::create(group[0], true);
    for (const char* other : group) {
      auto key = PlatformPathKey::create(other, true);
      EXPECT_EQ(key, first) << group[0] << " vs " << other;
      EXPECT_EQ(std::hash<PlatformPathKey>{}(key), std::hash<PlatformPathKey>{}(first));
    }
  }
}

TEST(PlatformPathKey, PosixKeepsBytesAndNeverEqualsWindows) {
  EXPECT_NE(PlatformPathKey::create("/A", false), PlatformPathKey::create("/a", false));
  EXPECT_EQ(PlatformPathKey::create("/a//./b/", false), PlatformPathKey::create("/a/b", false));
  // Under POSIX rules a backslash is an ordinary byte, so "a\b" stays one component.
  EXPECT_EQ(PlatformPathKey::create("a\\b", false).components(),
            (Components{{Kind::Normal, "a\\b"}}));
  EXPECT_EQ(PlatformPathKey::create("/a/..", false).components(),
            (Components{{Kind::Root, ""}, {Kind::Normal, "a"}, {Kind::Parent, ""}}));
  // The mode is part of the key, so the same text under the two modes never compares equal.
  EXPECT_NE(PlatformPathKey::create("a", false), PlatformPathKey::create("a", true));
}

}  // namespace
}  // namespace burrowkit::path
