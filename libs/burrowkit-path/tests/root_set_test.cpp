/*
 * Tests RootSet against a brute-force reference: for each path, holds, holds_strictly and contains
 * must give the answer of a scan over every root with is_within and paths_equal. A second test
 * pins the edge roots "/" and ".", which hold only absolute and only relative paths respectively,
 * and neither strictly holds itself.
 */
#include "burrowkit/path/root_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::path {
namespace {

// Every answer is the one a scan of the roots with the lexical functions gives, for
// spellings that differ, siblings that share a prefix, the root, relative paths and "..".
TEST(RootSet, AnswersAsAScanOfEveryRoot) {
  // The roots mix a doubled separator, a root containing "..", a relative root, and a sibling
  // sharing the "/a/b" prefix.
  const std::vector<std::string> roots = {"/a/b", "/srv//data/", "/x/../y", "rel/dir", "/a/bc/d"};
  const std::vector<std::string> paths = {
      "/a/b",      "/a/b/",    "/a/./b/c",  "/a/bc",     "/a", "/",       "/srv/data",
      "/srv",      "/srv/d",   "/x/../y",   "/x/../y/z", "/y", "rel",     "rel/dir/f",
      "./rel/dir", "/rel/dir", "/a/bc/d/e", "/a/b/../b", "",   "/a/bc/dd"};
  const RootSet set(roots);
  for (const std::string& path : paths) {
    const auto any = [&](auto predicate) {
      return std::any_of(roots.begin(), roots.end(), predicate);
    };
    EXPECT_EQ(set.holds(path), any([&](const auto& root) { return is_within(path, root); }))
        << path;
    // Strict holding means being within some root without equaling that same root; the path may
    // still equal a different root.
    EXPECT_EQ(set.holds_strictly(path), any([&](const auto& root) {
                return is_within(path, root) && !paths_equal(path, root);
              }))
        << path;
    EXPECT_EQ(set.contains(path), any([&](const auto& root) { return paths_equal(path, root); }))
        << path;
  }
}

TEST(RootSet, TheRootAndTheEmptyRootHoldTheirOwnKind) {
  const RootSet slash({"/"});
  EXPECT_TRUE(slash.holds("/"));
  EXPECT_FALSE(slash.holds_strictly("/"));
  EXPECT_TRUE(slash.holds_strictly("/any/where"));
  EXPECT_FALSE(slash.holds("relative"));
  const RootSet empty({"."});
  EXPECT_TRUE(empty.holds("relative/path"));
  EXPECT_TRUE(empty.holds(""));
  EXPECT_FALSE(empty.holds_strictly(""));
  EXPECT_FALSE(empty.holds("/absolute"));
}

}  // namespace
}  // namespace burrowkit::path
