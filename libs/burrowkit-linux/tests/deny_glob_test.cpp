// Deny-glob expansion against real directory trees.
#include "burrowkit/linux_backend/deny_glob.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using testing::ok;
using testing::TempTree;
using Kind = LinuxBackendError::Kind;

struct Scan {
  compose::EffectiveSandbox sandbox;
  compose::EffectivePathContext context;
};

// A context whose workspace roots are `roots`; the policy itself plays no part in a scan.
Scan context_with(std::vector<std::string> roots) {
  testing::Sides sides;
  sides.workspace_roots = std::move(roots);
  auto sandbox = sides.sandbox();
  auto context = ok(sandbox.path_context(sides.runtime("/")));
  return {std::move(sandbox), std::move(context)};
}

std::expected<glob::GlobMatches, LinuxBackendError> expand(
    const std::string& pattern, bool absolute, const std::vector<std::string>& roots = {},
    std::optional<std::size_t> depth = std::nullopt) {
  const auto scan = context_with(roots);
  const auto compiled = ok(policy::PathPattern::create(pattern, absolute));
  return glob::expand(compiled, scan.context, depth);
}

std::vector<std::pair<std::string, bool>> entries(const glob::GlobMatches& matches) {
  return {matches.begin(), matches.end()};
}

TEST(DenyGlob, RefusesToScanFromTheRoot) {
  // The literal part of each pattern is the root alone, so nothing may be read.
  for (const char* pattern : {"/*", "/**/id_rsa", "/{etc,home}/x", "/[ab]"}) {
    auto result = expand(pattern, true);
    ASSERT_FALSE(result) << pattern;
    EXPECT_EQ(result.error().kind(), Kind::UnsafeGlobScan) << pattern;
    EXPECT_EQ(result.error().message(),
              "deny-glob \"" + std::string(pattern) + "\" cannot be scanned safely from \"/\"");
  }
}

TEST(DenyGlob, WorkspacePatternScansEveryRootInOrderAndSkipsMissingOnes) {
  TempTree tree;
  const std::string first = tree.dir("one");
  const std::string second = tree.dir("two");
  tree.file("one/a.pem");
  tree.file("one/deep/er/b.pem");
  tree.file("one/c.txt");
  tree.file("two/d.pem");
  // A root below a file is missing just the same (a directory replaced by a file).
  tree.file("plain");
  auto matches =
      ok(expand("**/*.pem", false, {first, tree.path("missing"), tree.path("plain/sub"), second}));
  const std::vector<std::pair<std::string, bool>> expected{
      {tree.path("one/a.pem"), true},
      {tree.path("one/deep/er/b.pem"), true},
      {tree.path("two/d.pem"), true},
  };
  EXPECT_EQ(entries(matches), expected);
}

TEST(DenyGlob, LiteralPatternNamesOnlyItsStart) {
  TempTree tree;
  const std::string secret = tree.file("secret");
  tree.file("secret-not");
  EXPECT_EQ(entries(ok(expand(secret, true))),
            (std::vector<std::pair<std::string, bool>>{{secret, true}}));
  EXPECT_TRUE(ok(expand(tree.path("absent"), true)).empty());
}

TEST(DenyGlob, DepthLimitsWhichDirectoriesAreListed) {
  TempTree tree;
  tree.file("a.key");
  tree.file("sub/b.key");
  tree.file("sub/deeper/c.key");
  struct Case {
    std::optional<std::size_t> depth;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {1, {"a.key"}},
      {2, {"a.key", "sub/b.key"}},
      {std::nullopt, {"a.key", "sub/b.key", "sub/deeper/c.key"}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, bool>> expected;
    for (const std::string& name : c.found) expected.emplace_back(tree.path(name), true);
    EXPECT_EQ(entries(ok(expand(tree.root() + "/**/*.key", true, {}, c.depth))), expected)
        << (c.depth ? std::to_string(*c.depth) : "unbounded");
  }
}

TEST(DenyGlob, LinkBackToAnAncestorIsMatchedButNotListedAgain) {
  TempTree tree;
  tree.file("d/x.key");
  tree.link("d/loop", tree.root());
  auto matches = ok(expand(tree.root() + "/**/loop", true));
  // The link's own path, and its target (the tree itself) as the canonical form.
  const std::vector<std::pair<std::string, bool>> expected{
      {tree.root(), false},
      {tree.path("d/loop"), true},
  };
  EXPECT_EQ(entries(matches), expected);
  // The loop leads back onto the walk path, so x.key is found once and the walk ends.
  auto keys = ok(expand(tree.root() + "/**/*.key", true));
  EXPECT_EQ(entries(keys),
            (std::vector<std::pair<std::string, bool>>{{tree.path("d/x.key"), true}}));
}

TEST(DenyGlob, MatchingLinkRecordsItsTargetAsCanonical) {
  TempTree tree;
  const std::string target = tree.file("store/real.txt");
  const std::string link = tree.link("ws/alias.key", target);
  EXPECT_EQ(entries(ok(expand(tree.root() + "/ws/*.key", true))),
            (std::vector<std::pair<std::string, bool>>{{target, false}, {link, true}}));
  // A target that matches by itself keeps its true flag.
  const std::string key = tree.file("ws/real.key");
  tree.link("ws/other.key", key);
  auto matches = ok(expand(tree.root() + "/ws/*.key", true));
  EXPECT_TRUE(matches.at(key));
  EXPECT_TRUE(matches.at(tree.path("ws/other.key")));
}

TEST(DenyGlob, DanglingLinks) {
  TempTree tree;
  tree.link("ws/dangling", tree.path("nowhere"));
  tree.file("ws/a.key");
  // Not a match: skipped.
  EXPECT_EQ(ok(expand(tree.root() + "/ws/*.key", true)).size(), 1u);
  // A match that cannot be canonicalized fails, naming the link.
  tree.link("ws/b.key", tree.path("nowhere"));
  auto result = expand(tree.root() + "/ws/*.key", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::GlobScanFailed);
  EXPECT_EQ(result.error().message(), "failed to expand deny-glob \"" + tree.root() +
                                          "/ws/*.key\" at \"" + tree.path("ws/b.key") +
                                          "\": No such file or directory (os error 2)");
}

TEST(DenyGlob, MatchLimit) {
  TempTree tree;
  const std::string dir = tree.dir("many");
  // Each file is recorded once: its path is its own canonical form. 8192 fit.
  for (std::size_t i = 0; i < glob::kMatchLimit; ++i) {
    ::close(::open((dir + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  }
  EXPECT_EQ(ok(expand(dir + "/*", true)).size(), glob::kMatchLimit);
  ::close(::open((dir + "/one-more").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  auto result = expand(dir + "/*", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "deny-glob \"" + dir + "/*\" matched more than 8192 paths");
}

TEST(DenyGlob, EntryLimitCountsEntriesThatDoNotMatch) {
  TempTree tree;
  // Level i holds two links to level i + 1: 2^17 walk paths through 18 directories,
  // more than 100000 entries read without any directory on a walk path twice.
  constexpr int kLevels = 17;
  for (int level = 0; level <= kLevels; ++level) tree.dir("l" + std::to_string(level));
  for (int level = 0; level < kLevels; ++level) {
    const std::string next = tree.path("l" + std::to_string(level + 1));
    tree.link("l" + std::to_string(level) + "/a", next);
    tree.link("l" + std::to_string(level) + "/b", next);
  }
  const std::string pattern = tree.path("l0") + "/**/nothing-here";
  auto result = expand(pattern, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Kind::GlobScanEntryLimitExceeded);
  EXPECT_EQ(result.error().message(),
            "deny-glob \"" + pattern + "\" scanned more than 100000 filesystem entries");
  // Within a depth limit the same tree is fine.
  EXPECT_TRUE(ok(expand(pattern, true, {}, 10)).empty());
}

TEST(DenyGlob, EntriesComingAndGoingDuringTheWalkAreSkipped) {
  // A build beside the walk: files, keys and whole directories made and removed, and
  // files replaced by directories, as fast as a thread can.
  TempTree tree;
  for (int i = 0; i < 200; ++i) tree.file("ws/stable" + std::to_string(i) + ".o");
  const std::string kept = tree.file("ws/kept.pem");
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    namespace fs = std::filesystem;
    std::error_code ignored;
    for (int n = 0; !stop; ++n) {
      const std::string d = tree.path("ws/cc" + std::to_string(n % 5));
      fs::create_directories(d + "/sub", ignored);
      for (const char* name : {"/cc1.o", "/cc1.pem", "/sub/cc2.pem", "/x"}) {
        ::close(::open((d + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
      }
      fs::remove(d + "/x", ignored);
      fs::create_directory(d + "/x", ignored);
      if (n % 2 != 0) {
        fs::remove_all(d, ignored);
      } else {
        for (const char* name : {"/cc1.o", "/cc1.pem", "/sub/cc2.pem", "/x"})
          fs::remove(d + name, ignored);
      }
    }
  });
  int failures = 0;
  std::string first_failure;
  for (int i = 0; i < 300; ++i) {
    auto matches = expand("**/*.pem", false, {tree.path("ws")});
    if (!matches) {
      if (failures++ == 0) first_failure = matches.error().message();
    } else {
      EXPECT_TRUE(matches->contains(kept));
    }
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0) << first_failure;
}

TEST(DenyGlob, UnreadableDirectoryBelowTheStartFails) {
  TempTree tree;
  tree.file("ws/closed/x.key");
  ::chmod(tree.path("ws/closed").c_str(), 0);
  testing::without_capabilities([&] {
    auto result = expand(tree.root() + "/ws/**/*.key", true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to expand deny-glob \"" + tree.root() +
                                            "/ws/**/*.key\" at \"" + tree.path("ws/closed") +
                                            "\": Permission denied (os error 13)");
  });
}

}  // namespace
}  // namespace burrowkit::linux_backend
