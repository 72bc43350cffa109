// The allocation-free path checks against the general forms built on split components:
// they must agree on every path, valid or not.
#include "../src/path_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "burrowkit/path/lexical.hpp"
#include "burrowkit/policy/filesystem.hpp"
#include "burrowkit/policy/selector.hpp"

namespace burrowkit::policy {
namespace {

using namespace std::string_literals;

// Short paths over the characters that matter to splitting, NUL included.
std::vector<std::string> sample_paths() {
  // A plain literal would stop at the NUL, so "a\0b"s is needed to keep the embedded NUL in the
  // string.
  std::vector<std::string> paths = {"",      "/",      "//",    ".",     "..",          "./",
                                    "a",     "a/",     "/a",    "a//b",  "a/./b",       "a/../b",
                                    "./a/",  "...",    ".a",    "a.",    "/a/b",        "//a/b/",
                                    "a/b/.", "a/b/..", "a\0b"s, "src/x", "src/x/vendor"};
  // A fixed seed gives the same random paths on every run, so a failing path can be reproduced.
  std::mt19937 random(20261214);
  const char alphabet[] = {'/', '.', 'a', 'b', '\0'};
  for (int i = 0; i < 3000; ++i) {
    std::string path;
    // Lengths run from 0 to 8, so random empty paths appear too, and each byte is one of five, NUL
    // included.
    const int length = static_cast<int>(random() % 9);
    for (int j = 0; j < length; ++j) path.push_back(alphabet[random() % 5]);
    paths.push_back(std::move(path));
  }
  return paths;
}

// The forms these checks replace, spelled as before.
std::string joined_normals(const std::string& path) {
  std::string result;
  // Only Normal components survive, joined by single slashes, so an empty result means the path
  // has no Normal component.
  for (const path::Component& component : path::split_components(path)) {
    if (component.kind != path::Component::Kind::Normal) continue;
    if (!result.empty()) result.push_back('/');
    result.append(component.bytes);
  }
  return result;
}

// The checks run in a fixed order and the first failing one gives the reason; the tests compare
// reason strings exactly, so reordering them changes the expected text.
std::string protected_reason(const std::string& path) {
  if (path.empty()) return "path must not be empty";
  if (path::contains_nul(path)) return "path must not contain a NUL character";
  // Checked before the component scan, so "/a" gets the relative message rather than the root one.
  if (path.front() == '/') return "path must be relative";
  for (const path::Component& component : path::split_components(path)) {
    // Any kind other than Normal fails, not only Parent and Root.
    if (component.kind != path::Component::Kind::Normal) {
      return "path must not contain parent traversal or a root";
    }
  }
  if (joined_normals(path).empty()) return "path must name a descendant";
  return {};
}

// Reference answer: a Parent component on either side rules the pair out; an empty root accepts
// any path that does not start at a Root; otherwise the root's components must be a prefix of the
// path's, so "a/b" is within "a" but "ab" is not.
bool is_within_by_lists(const std::string& path, const std::string& root) {
  const auto path_components = path::split_components(path);
  const auto root_components = path::split_components(root);
  const auto parent = [](const path::Component& c) {
    return c.kind == path::Component::Kind::Parent;
  };
  if (std::any_of(path_components.begin(), path_components.end(), parent) ||
      std::any_of(root_components.begin(), root_components.end(), parent)) {
    return false;
  }
  if (root_components.empty()) {
    return path_components.empty() || path_components.front().kind != path::Component::Kind::Root;
  }
  // Keeps std::equal from reading past the end of the path's components.
  if (root_components.size() > path_components.size()) return false;
  return std::equal(root_components.begin(), root_components.end(), path_components.begin());
}

TEST(PathText, IsWithinAgreesWithSplitComponents) {
  const std::vector<std::string> paths = sample_paths();
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string& path = paths[random() % paths.size()];
    const std::string& root = paths[random() % paths.size()];
    EXPECT_EQ(path::is_within(path, root), is_within_by_lists(path, root))
        << '"' << path << "\" in \"" << root << '"';
  }
  // Random pairs seldom draw the same path twice, so every path is also checked against itself.
  for (const std::string& path : paths) {
    EXPECT_EQ(path::is_within(path, path), is_within_by_lists(path, path)) << path;
  }
}

TEST(PathText, PlainRelativePathsAreTheirOwnNormalForm) {
  for (const std::string& path : sample_paths()) {
    // A path accepted as plain relative must already be its own joined form.
    if (!detail::is_plain_relative(path)) continue;
    EXPECT_EQ(joined_normals(path), path);
  }
  EXPECT_TRUE(detail::is_plain_relative("src/module-0/vendor"));
  EXPECT_TRUE(detail::is_plain_relative("..."));
  // Empty, rooted, trailing-slash, doubled-slash and dot-component spellings must all be refused.
  for (const char* path : {"", "/a", "a/", "a//b", "./a", "a/.", "a/..", "."}) {
    EXPECT_FALSE(detail::is_plain_relative(path)) << path;
  }
}

TEST(PathText, NormalizedRelativePathsMatchTheGeneralForm) {
  for (const std::string& path : sample_paths()) {
    auto normalized = normalize_relative_path(path);
    // Any of these four conditions must make normalization fail, and the error must carry the path
    // as given.
    if (path.empty() || path::contains_nul(path) || path.front() == '/' ||
        path::contains_parent_traversal(path)) {
      ASSERT_FALSE(normalized) << path;
      EXPECT_EQ(normalized.error().path(), path);
      continue;
    }
    ASSERT_TRUE(normalized) << path;
    const std::string expected = joined_normals(path);
    // When no Normal component remains, the general form is written ".".
    EXPECT_EQ(*normalized, expected.empty() ? "." : expected) << path;
  }
}

TEST(PathText, ProtectedPathChecksMatchTheGeneralForm) {
  for (const std::string& path : sample_paths()) {
    const std::string reason = protected_reason(path);
    auto validated = validate_protected_relative_path(path);
    // `validate` reports a stored protected path exactly as the builder refuses it.
    FilesystemPolicy policy = FilesystemPolicy::restricted();
    // Pushing straight onto the list skips the builder, so validate must catch the bad entry
    // itself and return an error equal to the validator's.
    policy.protected_relative_paths.push_back(path);
    auto valid = policy.validate();
    if (reason.empty()) {
      ASSERT_TRUE(validated) << path;
      EXPECT_EQ(*validated, joined_normals(path));
      EXPECT_TRUE(valid) << path;
    } else {
      ASSERT_FALSE(validated) << path;
      EXPECT_EQ(validated.error().path(), path);
      EXPECT_EQ(validated.error().reason(), reason);
      ASSERT_FALSE(valid) << path;
      EXPECT_EQ(valid.error(), validated.error());
    }
  }
}

// A protected name already present under any spelling is not added again, whether the
// stored name is in its normal form or was put there by hand.
TEST(PathText, ProtectedNamesDeduplicateByComponents) {
  const std::vector<std::string> paths = sample_paths();
  std::mt19937 random(99);
  for (int i = 0; i < 5000; ++i) {
    const std::string& stored = paths[random() % paths.size()];
    const std::string& added = paths[random() % paths.size()];
    auto normalized = validate_protected_relative_path(added);
    // Paths the validator refuses are skipped, because adding them is expected to fail.
    if (!normalized) continue;
    FilesystemPolicy policy = FilesystemPolicy::restricted();
    policy.protected_relative_paths = {stored};
    ASSERT_TRUE(policy.add_additional_protected_relative_path(added));
    // With stored "a//b" and added "a/b", the spellings differ but the paths are equal, so the
    // list keeps one entry; otherwise it holds two.
    const bool present = path::paths_equal(stored, *normalized);
    EXPECT_EQ(policy.protected_relative_paths.size(), present ? 1u : 2u)
        << '"' << stored << "\" then \"" << added << '"';
  }
}

}  // namespace
}  // namespace burrowkit::policy
