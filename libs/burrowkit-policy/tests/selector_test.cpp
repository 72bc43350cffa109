/*
 * Tests PathSelector construction: absolute paths are checked and stored as written, workspace
 * paths are checked and cleaned. It also covers equality and hashing, exact debug escaping, and
 * resolution of every selector kind against a PathResolutionContext. The context builders'
 * validation and de-duplication and normal_component_count are tested too.
 */
#include "burrowkit/policy/selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "test_support.hpp"

namespace burrowkit::policy {
namespace {

using namespace std::string_literals;
using testing::err;
using testing::ok;
using Kind = PolicyError::Kind;

// One expected failure: the input, the error kind, and the exact message.
struct ErrorCase {
  std::string input;
  Kind kind;
  std::string message;
};

// Checks run in a fixed order: emptiness, then NUL, then absoluteness, then parent traversal. So
// "rel\0x" reports PathContainsNul, not ExpectedAbsolute.
TEST(PathSelector, AbsoluteChecksInOrder) {
  const ErrorCase cases[] = {
      {"", Kind::EmptyPath, "path cannot be empty"},
      {"rel/x", Kind::ExpectedAbsolute, "path must be absolute: rel/x"},
      // A NUL byte is reported before the path is found to be relative.
      {"rel\0x"s, Kind::PathContainsNul, "path must not contain a NUL character: rel\0x"s},
      {"/a\0"s, Kind::PathContainsNul, "path must not contain a NUL character: /a\0"s},
      {"/a/../b", Kind::ParentTraversal,
       "workspace-relative path cannot contain parent traversal: /a/../b"},
      {"/..", Kind::ParentTraversal,
       "workspace-relative path cannot contain parent traversal: /.."},
  };
  for (const ErrorCase& c : cases) {
    // err() takes the error out of the returned expected; the test-support helper is used so a
    // success fails the test.
    const PolicyError error = err(PathSelector::absolute(c.input));
    EXPECT_EQ(error.kind(), c.kind) << c.input;
    EXPECT_EQ(error.message(), c.message);
    // EmptyPath carries no path, so the stored-path check is skipped when path() is empty.
    if (!error.path().empty()) {
      EXPECT_EQ(error.path(), c.input);
    }
  }
  // Stored exactly as written.
  EXPECT_EQ(ok(PathSelector::absolute("/a/./b/")).path(), "/a/./b/");
  // "...b" is an ordinary name, not a traversal component.
  EXPECT_EQ(ok(PathSelector::absolute("/a/...b")).path(), "/a/...b");
}

// A ".." is refused even after a "." that cleaning would drop, as "./.." shows.
TEST(PathSelector, WorkspaceNormalizesOrFails) {
  const ErrorCase errors[] = {
      {"", Kind::EmptyPath, "path cannot be empty"},
      {"/abs", Kind::ExpectedRelative, "path must be workspace-relative: /abs"},
      {"/a\0"s, Kind::PathContainsNul, "path must not contain a NUL character: /a\0"s},
      {"a/../b", Kind::ParentTraversal,
       "workspace-relative path cannot contain parent traversal: a/../b"},
      {"./..", Kind::ParentTraversal,
       "workspace-relative path cannot contain parent traversal: ./.."},
  };
  for (const ErrorCase& c : errors) {
    const PolicyError error = err(PathSelector::workspace(c.input));
    EXPECT_EQ(error.kind(), c.kind) << c.input;
    EXPECT_EQ(error.message(), c.message);
  }
  // Cleaning drops "." components, empty components and trailing slashes, and an all-dot path
  // becomes ".". A backslash is not a separator, so "a\\b" stays one component.
  const struct {
    const char* input;
    const char* stored;
  } cleaned[] = {{".", "."},
                 {"./", "."},
                 {".//./", "."},
                 {"a/./b/", "a/b"},
                 {"src//lib/./x", "src/lib/x"},
                 {"a\\b", "a\\b"}};
  for (const auto& c : cleaned) {
    const PathSelector selector = ok(PathSelector::workspace(c.input));
    // Every workspace selector has kind WorkspaceRoot; the stored path tells them apart.
    EXPECT_EQ(selector.kind(), PathSelectorKind::WorkspaceRoot);
    EXPECT_EQ(selector.path(), c.stored) << c.input;
  }
  // "./" cleans to ".", so it equals the selector for the workspace root itself.
  EXPECT_EQ(ok(PathSelector::workspace("./")), PathSelector::workspace_root());
}

// Equality and hashing compare the normalized path case-sensitively and also compare the kind, so
// "/a" and workspace "a" differ.
TEST(PathSelector, EqualityAndHashAgree) {
  const PathSelector a = ok(PathSelector::absolute("/a/b"));
  const PathSelector b = ok(PathSelector::absolute("/a/./b/"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(ok(PathSelector::absolute("/a")), ok(PathSelector::workspace("a")));
  EXPECT_NE(ok(PathSelector::absolute("/A")), ok(PathSelector::absolute("/a")));
  EXPECT_EQ(PathSelector::root(), PathSelector::root());
  EXPECT_NE(PathSelector::root(), PathSelector::minimal());
  EXPECT_NE(PathSelector::tmpdir(), PathSelector::slash_tmp());

  // Five entries collapse to three: a and b are equal, the two roots are equal, and workspace
  // "a/b" differs from absolute "/a/b". This needs a std::hash specialization for PathSelector.
  std::unordered_set<PathSelector> set{a, b, PathSelector::root(), PathSelector::root(),
                                       ok(PathSelector::workspace("a/b"))};
  EXPECT_EQ(set.size(), 3u);
}

TEST(PathSelector, DebugTextIsExact) {
  const struct {
    PathSelector selector;
    std::string text;
  } cases[] = {
      {PathSelector::root(), "PathSelector { kind: Root }"},
      {PathSelector::minimal(), "PathSelector { kind: Minimal }"},
      {PathSelector::tmpdir(), "PathSelector { kind: Tmpdir }"},
      {PathSelector::slash_tmp(), "PathSelector { kind: SlashTmp }"},
      {PathSelector::workspace_root(), "PathSelector { kind: WorkspaceRoot(\".\") }"},
      {ok(PathSelector::absolute("/a/./b/")), "PathSelector { kind: Absolute(\"/a/./b/\") }"},
      {ok(PathSelector::workspace("a\"b")), "PathSelector { kind: WorkspaceRoot(\"a\\\"b\") }"},
      {ok(PathSelector::workspace("it's\\x")),
       "PathSelector { kind: WorkspaceRoot(\"it's\\\\x\") }"},
      {ok(PathSelector::absolute("/t\tr\rn\n")),
       "PathSelector { kind: Absolute(\"/t\\tr\\rn\\n\") }"},
      // Invalid UTF-8 bytes, a combining mark, a control and a non-ASCII letter.
      {ok(PathSelector::absolute("/x\xff\xfe")),
       "PathSelector { kind: Absolute(\"/x\\xFF\\xFE\") }"},
      {ok(PathSelector::absolute("/e\xcc\x81")), "PathSelector { kind: Absolute(\"/e\\u{301}\") }"},
      {ok(PathSelector::absolute("/\x7f")), "PathSelector { kind: Absolute(\"/\\u{7f}\") }"},
      {ok(PathSelector::absolute("/caf\xc3\xa9")),
       "PathSelector { kind: Absolute(\"/caf\xc3\xa9\") }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.selector.debug(), c.text);
}

TEST(PathSelector, ResolvesAgainstTheContext) {
  // Each builder returns an expected, unwrapped by ok(). "/w2/" is given with a trailing slash.
  const PathResolutionContext context =
      ok(ok(ok(ok(ok(ok(ok(ok(PathResolutionContext::create().with_workspace_root("/w1"))
                               .with_workspace_root("/w2/"))
                            .with_root("/"))
                         .with_minimal_path("/usr"))
                      .with_minimal_path("/etc"))
                   .with_executable_root("/opt/bin"))
                .with_current_directory("/w1"))
             .with_slash_tmp("/tmp"));
  using V = std::vector<std::string>;
  // A workspace selector yields one path per workspace root, in insertion order; the trailing
  // slash of "/w2/" does not double up in "/w2/src".
  EXPECT_EQ(ok(PathSelector::workspace("src")).resolve(context), (V{"/w1/src", "/w2/src"}));
  // The stored "." is appended literally rather than collapsed, giving "/w1/.".
  EXPECT_EQ(PathSelector::workspace_root().resolve(context), (V{"/w1/.", "/w2/."}));
  // An absolute selector resolves to its stored text, dots included, whatever the context holds.
  EXPECT_EQ(ok(PathSelector::absolute("/a/./b")).resolve(context), (V{"/a/./b"}));
  EXPECT_EQ(PathSelector::root().resolve(context), (V{"/"}));
  EXPECT_EQ(PathSelector::minimal().resolve(context), (V{"/usr", "/etc"}));
  // No tmpdir was set, so tmpdir resolves to nothing rather than failing.
  EXPECT_EQ(PathSelector::tmpdir().resolve(context), V{});
  EXPECT_EQ(PathSelector::slash_tmp().resolve(context), (V{"/tmp"}));

  // With an empty context every kind resolves to an empty list, not an error.
  const PathResolutionContext empty = PathResolutionContext::create();
  EXPECT_EQ(ok(PathSelector::workspace("src")).resolve(empty), V{});
  EXPECT_EQ(PathSelector::root().resolve(empty), V{});
  EXPECT_EQ(PathSelector::minimal().resolve(empty), V{});
  EXPECT_EQ(PathSelector::slash_tmp().resolve(empty), V{});

  // tmpdir holds a single value: the second call replaces "/t1" with "/t2".
  const auto twice = ok(ok(PathResolutionContext::create().with_tmpdir("/t1")).with_tmpdir("/t2"));
  EXPECT_EQ(PathSelector::tmpdir().resolve(twice), (V{"/t2"}));
}

// List builders skip a path equal, after normalizing, to one already held, and keep the first
// spelling. "/w", "/w/." and "/w/" leave only "/w".
TEST(PathResolutionContext, ListsKeepTheFirstSpelling) {
  auto context = ok(
      ok(ok(PathResolutionContext::create().with_workspace_root("/w")).with_workspace_root("/w/."))
          .with_workspace_root("/w/"));
  EXPECT_EQ(context.workspace_roots(), std::vector<std::string>{"/w"});

  context = ok(ok(PathResolutionContext::create().with_root("/w/.")).with_root("/w"));
  EXPECT_EQ(context.roots(), std::vector<std::string>{"/w/."});

  context = ok(
      ok(ok(PathResolutionContext::create().with_executable_root("/b")).with_executable_root("/a"))
          .with_executable_root("/b//"));
  // Order is insertion order, not sorted: "/b//" duplicates "/b" and is dropped, leaving "/b",
  // "/a".
  EXPECT_EQ(context.executable_roots(), (std::vector<std::string>{"/b", "/a"}));
}

TEST(PathResolutionContext, EveryBuilderValidatesItsPath) {
  using Builder =
      std::expected<PathResolutionContext, PolicyError> (PathResolutionContext::*)(std::string)&&;
  const Builder builders[] = {
      &PathResolutionContext::with_root,
      &PathResolutionContext::with_workspace_root,
      &PathResolutionContext::with_minimal_path,
      &PathResolutionContext::with_executable_root,
      &PathResolutionContext::with_tmpdir,
      &PathResolutionContext::with_slash_tmp,
      &PathResolutionContext::with_current_directory,
  };
  // Every builder applies the same checks and messages as PathSelector::absolute, including the
  // "workspace-relative" wording for traversal.
  const ErrorCase cases[] = {
      {"", Kind::EmptyPath, "path cannot be empty"},
      {"rel", Kind::ExpectedAbsolute, "path must be absolute: rel"},
      {"/x\0"s, Kind::PathContainsNul, "path must not contain a NUL character: /x\0"s},
      {"/a/..", Kind::ParentTraversal,
       "workspace-relative path cannot contain parent traversal: /a/.."},
  };
  for (const Builder builder : builders) {
    for (const ErrorCase& c : cases) {
      // The parentheses are needed because .* binds more loosely than the call.
      const PolicyError error = err((PathResolutionContext::create().*builder)(c.input));
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

// Only non-empty components other than "." count; repeated and trailing slashes add nothing, so
// "//a//b/" gives 2 and "/w/." gives 1.
TEST(PathSelector, NormalComponentCount) {
  EXPECT_EQ(normal_component_count("/"), 0u);
  EXPECT_EQ(normal_component_count("/home/u"), 2u);
  EXPECT_EQ(normal_component_count("/w/."), 1u);
  EXPECT_EQ(normal_component_count("//a//b/"), 2u);
}

}  // namespace
}  // namespace burrowkit::policy
