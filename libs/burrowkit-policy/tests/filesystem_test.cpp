/*
 * Pins how FilesystemPolicy decides access and how its builders, validation and merging behave.
 * policy_of folds rules into a restricted policy through with_rule. expect_access resolves each
 * path against a PathResolutionContext and compares the PathAccess by debug name. The decision
 * order follows from the cases: deny rules win outright; otherwise the most specific matching
 * location decides, and ties go to read-only. Protected relative paths such as .git and read-only
 * subpaths then cap write access at read-only. Further tables cover rule and protected-path
 * checks, mode checks on builders, validate, normalized and FilesystemTargetKey.
 */
#include "burrowkit/policy/filesystem.hpp"

#include <gtest/gtest.h>

#include <string>

#include "burrowkit/path/lexical.hpp"
#include "test_support.hpp"

namespace burrowkit::policy {
namespace {

using namespace std::string_literals;
using testing::err;
using testing::ok;
using Kind = PolicyError::Kind;

// Each helper unwraps its factory result with ok(), so the case tables can hold plain values.
PathSelector abs_selector(const char* path) { return ok(PathSelector::absolute(path)); }
PathSelector ws_selector(const char* path) { return ok(PathSelector::workspace(path)); }
PathPattern glob(const char* text, bool absolute) {
  return ok(PathPattern::create(text, absolute));
}

FilesystemRule rule(FilesystemTarget target, AccessMode access) {
  return ok(FilesystemRule::from_target(std::move(target), access));
}

// Starts from restricted() because with_rule refuses unrestricted and external policies. That base
// also carries the default .git protection into every policy built here. Each with_rule call takes
// the moved previous policy and returns the next one.
FilesystemPolicy policy_of(std::vector<FilesystemRule> rules) {
  FilesystemPolicy policy = FilesystemPolicy::restricted();
  for (auto& r : rules) policy = ok(std::move(policy).with_rule(std::move(r)));
  return policy;
}

// One workspace root /w plus the root /. It is built once as a function-local static, so the
// returned reference stays valid for every test.
const PathResolutionContext& workspace_w() {
  static const PathResolutionContext context =
      ok(ok(PathResolutionContext::create().with_workspace_root("/w")).with_root("/"));
  return context;
}

struct AccessCase {
  const char* path;
  PathAccess expected;
};

// ASSERT inside this void helper returns from the helper only, skipping *access on an error while
// the calling test continues. Comparing debug names prints readable values on a mismatch.
void expect_access(const FilesystemPolicy& policy, const PathResolutionContext& context,
                   std::initializer_list<AccessCase> cases) {
  for (const AccessCase& c : cases) {
    const auto access = policy.access_for_path(c.path, context);
    ASSERT_TRUE(access.has_value()) << c.path << ": " << access.error().message();
    EXPECT_EQ(debug_name(*access), debug_name(c.expected)) << c.path;
  }
}

TEST(FilesystemPolicy, FreshRestrictedPolicyDeniesEverything) {
  const FilesystemPolicy policy = FilesystemPolicy::restricted();
  EXPECT_EQ(policy.mode, FilesystemMode::Restricted);
  EXPECT_TRUE(policy.rules.empty());
  EXPECT_EQ(policy.protected_relative_paths, std::vector<std::string>{".git"});
  EXPECT_FALSE(policy.glob_scan_max_depth.has_value());
  expect_access(policy, workspace_w(), {{"/", PathAccess::Denied}, {"/w/a", PathAccess::Denied}});
}

// The workspace-root write rule sits at /w (specificity 1), and docs adds a component (2).
// /w/docsx only shares a text prefix with docs, so it stays writable. Protection matches a whole
// component named .git at any depth, which is why .gitignore stays writable.
TEST(FilesystemPolicy, MostSpecificRuleWinsAndProtectedNamesStayReadOnly) {
  const FilesystemPolicy policy =
      policy_of({rule(PathSelector::workspace_root(), AccessMode::Write),
                 rule(ws_selector("docs"), AccessMode::Read)});
  expect_access(policy, workspace_w(),
                {{"/w/src/a", PathAccess::ReadWrite},
                 {"/w", PathAccess::ReadWrite},
                 {"/w/docs/x", PathAccess::ReadOnly},  // specificity 2 beats 1
                 {"/w/docs", PathAccess::ReadOnly},
                 {"/w/docsx", PathAccess::ReadWrite},
                 {"/w/.git/config", PathAccess::ReadOnly},
                 {"/w/sub/.git", PathAccess::ReadOnly},
                 {"/w/.gitignore", PathAccess::ReadWrite},
                 {"/etc/passwd", PathAccess::Denied}});
}

TEST(FilesystemPolicy, RuleOrderDoesNotChangeTheMostSpecificAnswer) {
  const auto wide_read = [] { return rule(abs_selector("/a"), AccessMode::Read); };
  const auto narrow_write = [] { return rule(abs_selector("/a/b"), AccessMode::Write); };
  for (const FilesystemPolicy& policy :
       {policy_of({wide_read(), narrow_write()}), policy_of({narrow_write(), wide_read()})}) {
    expect_access(policy, workspace_w(),
                  {{"/a/b/c", PathAccess::ReadWrite}, {"/a/c", PathAccess::ReadOnly}});
  }
}

// /d and /d/ name the same location at equal specificity, so write and read tie and read wins. /e
// and /e/. are both write, so the tie stays writable. normalized folds each pair into one rule;
// the /d rule keeps the target text /d and read access.
TEST(FilesystemPolicy, TiesGoToReadOnly) {
  const FilesystemPolicy policy = policy_of(
      {rule(abs_selector("/d"), AccessMode::Write), rule(abs_selector("/d/"), AccessMode::Read),
       rule(abs_selector("/e"), AccessMode::Write), rule(abs_selector("/e/."), AccessMode::Write)});
  expect_access(policy, workspace_w(),
                {{"/d/x", PathAccess::ReadOnly}, {"/e/x", PathAccess::ReadWrite}});

  const FilesystemPolicy merged = ok(policy.normalized());
  ASSERT_EQ(merged.rules.size(), 2u);
  EXPECT_EQ(merged.rules[0].access, AccessMode::Read);
  EXPECT_EQ(std::get<PathSelector>(merged.rules[0].target).path(), "/d");
  EXPECT_TRUE(merged.rules[0].read_only_subpaths.empty());
  EXPECT_EQ(merged.rules[1].access, AccessMode::Write);
}

TEST(FilesystemPolicy, SelectorSpecificityIsTheDeepestContainingPath) {
  // Root (specificity 0) writable, minimal paths read-only: /usr/x is read-only
  // because /usr (1) is more specific than / (0).
  const auto context =
      ok(ok(ok(PathResolutionContext::create().with_root("/")).with_minimal_path("/usr"))
             .with_minimal_path("/usr/lib"));
  // The minimal selector resolves to every minimal path in the context, so one rule covers both
  // /usr and /usr/lib. A path takes the deepest of them as the rule's specificity.
  const FilesystemPolicy policy = policy_of({rule(PathSelector::minimal(), AccessMode::Read),
                                             rule(PathSelector::root(), AccessMode::Write),
                                             rule(abs_selector("/usr/lib/x"), AccessMode::Write)});
  expect_access(policy, context,
                {{"/home", PathAccess::ReadWrite},
                 {"/usr/bin", PathAccess::ReadOnly},
                 {"/usr/lib/x/y", PathAccess::ReadWrite},  // 3 beats the minimal path's 2
                 {"/usr/lib/z", PathAccess::ReadOnly}});
}

// The relative .pem glob resolves under the workspace root and matches at any depth below it. Once
// a deny applies, a more specific write rule such as /w/keys/public does not restore access. An
// exact deny on x.pub also covers paths below it.
TEST(FilesystemPolicy, DenyRulesWinOutright) {
  const FilesystemPolicy policy =
      policy_of({rule(abs_selector("/w/keys"), AccessMode::Write),
                 rule(glob("**/*.pem", false), AccessMode::Deny),
                 rule(abs_selector("/w/keys/public"), AccessMode::Write),
                 rule(abs_selector("/w/keys/public/x.pub"), AccessMode::Deny)});
  expect_access(policy, workspace_w(),
                {{"/w/keys/a.pem", PathAccess::Denied},
                 {"/w/keys/public/b.pem", PathAccess::Denied},
                 {"/w/keys/public/x.pub", PathAccess::Denied},
                 {"/w/keys/public/x.pub/inner", PathAccess::Denied},
                 {"/w/keys/a.key", PathAccess::ReadWrite}});
  // Outside every workspace root the workspace glob matches nothing.
  const FilesystemPolicy elsewhere = policy_of({rule(abs_selector("/k"), AccessMode::Write),
                                                rule(glob("**/*.pem", false), AccessMode::Deny)});
  expect_access(elsewhere, PathResolutionContext::create(), {{"/k/a.pem", PathAccess::ReadWrite}});
}

// A read-only subpath makes its own location and everything below it read-only within the writable
// rule. The separate write rule on /data/ro/deep (specificity 3) beats the subpath's 2 and
// restores write below it.
TEST(FilesystemPolicy, ReadOnlySubpathsOfAWritableRule) {
  FilesystemRule data = ok(rule(abs_selector("/data"), AccessMode::Write)
                               .with_read_only_subpath(abs_selector("/data/ro")));
  const FilesystemPolicy policy =
      policy_of({std::move(data), rule(abs_selector("/data/ro/deep"), AccessMode::Write)});
  expect_access(policy, workspace_w(),
                {{"/data/ro/x", PathAccess::ReadOnly},
                 {"/data/ro", PathAccess::ReadOnly},
                 {"/data/rw", PathAccess::ReadWrite},
                 {"/data/ro/deep/x", PathAccess::ReadWrite}});

  // The subpath raises the rule's specificity: /data/ro/deep (3, read-only through
  // the subpath) beats the separate write rule on /data/ro (2).
  FilesystemRule deep = ok(rule(abs_selector("/data"), AccessMode::Write)
                               .with_read_only_subpath(abs_selector("/data/ro/deep")));
  const FilesystemPolicy raised =
      policy_of({std::move(deep), rule(abs_selector("/data/ro"), AccessMode::Write)});
  expect_access(raised, workspace_w(),
                {{"/data/ro/deep/x", PathAccess::ReadOnly}, {"/data/ro/y", PathAccess::ReadWrite}});

  // A workspace subpath below a workspace target resolves under every root.
  FilesystemRule ws = ok(rule(PathSelector::workspace_root(), AccessMode::Write)
                             .with_read_only_subpath(ws_selector("vendor")));
  expect_access(policy_of({std::move(ws)}), workspace_w(),
                {{"/w/vendor/a", PathAccess::ReadOnly}, {"/w/src", PathAccess::ReadWrite}});
}

// Containment is checked only when parent and subpath are the same selector kind. /database shares
// a text prefix with /data but is not below it. /data/./ normalizes to /data itself and is
// accepted, so containment includes the parent's own location. Read and deny parents are refused
// with a separate message.
TEST(FilesystemRule, SubpathChecks) {
  const struct {
    FilesystemTarget target;
    AccessMode access;
    PathSelector subpath;
    std::string error;  // empty when accepted
  } cases[] = {
      {abs_selector("/data"), AccessMode::Write, abs_selector("/other"),
       "read-only subpath must be below the writable parent rule"},
      {abs_selector("/data"), AccessMode::Write, abs_selector("/database"),
       "read-only subpath must be below the writable parent rule"},
      {abs_selector("/data"), AccessMode::Write, abs_selector("/data/./"), ""},
      {ws_selector("src"), AccessMode::Write, ws_selector("lib"),
       "read-only subpath must be below the writable parent rule"},
      {ws_selector("src"), AccessMode::Write, ws_selector("src/gen"), ""},
      {PathSelector::workspace_root(), AccessMode::Write, ws_selector("x"), ""},
      // Different kinds are accepted without a check.
      {abs_selector("/data"), AccessMode::Write, ws_selector("x"), ""},
      {PathSelector::root(), AccessMode::Write, abs_selector("/anything"), ""},
      {abs_selector("/data"), AccessMode::Read, abs_selector("/data/ro"),
       "read-only subpaths require a writable parent rule"},
      {abs_selector("/data"), AccessMode::Deny, abs_selector("/data/ro"),
       "read-only subpaths require a writable parent rule"},
  };
  for (const auto& c : cases) {
    auto result = rule(c.target, c.access).with_read_only_subpath(c.subpath);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.subpath.debug() << ": " << result.error().message();
      EXPECT_EQ(result->read_only_subpaths.size(), 1u);
    } else {
      EXPECT_EQ(err(result).kind(), Kind::InvalidRule);
      EXPECT_EQ(err(result).message(), c.error) << c.subpath.debug();
    }
  }
}

// The refused access appears both in the error's access() and by debug name at the end of the
// message. An accepted glob rule starts with missing_path Error and no subpaths.
TEST(FilesystemRule, GlobTargetsOnlyDeny) {
  const struct {
    AccessMode access;
    std::string error;
  } cases[] = {
      {AccessMode::Read, "filesystem glob rules support only deny access; requested Read"},
      {AccessMode::Write, "filesystem glob rules support only deny access; requested Write"},
      {AccessMode::Deny, ""},
  };
  for (const auto& c : cases) {
    auto result = FilesystemRule::from_target(glob("/x/*", true), c.access);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->missing_path, MissingPathBehavior::Error);
      EXPECT_TRUE(result->read_only_subpaths.empty());
    } else {
      EXPECT_EQ(err(result).kind(), Kind::UnsupportedGlobAccess);
      EXPECT_EQ(err(result).access(), c.access);
      EXPECT_EQ(err(result).message(), c.error);
    }
  }
  // with_rule refuses a glob rule built around the factory.
  FilesystemRule bypass{glob("/x/*", true), AccessMode::Write, {}, MissingPathBehavior::Error};
  EXPECT_EQ(err(FilesystemPolicy::restricted().with_rule(bypass)).message(),
            "filesystem glob rules support only deny access; requested Write");
}

// A refusal keeps the raw input in path() and gives a fixed reason. An accepted path comes back
// normalized: a leading ./, repeated slashes, inner dots and a trailing slash are removed. A path
// that reduces to nothing, such as "./", names no descendant and is refused separately from the
// empty string.
TEST(FilesystemPolicy, ProtectedRelativePathValidation) {
  const struct {
    std::string input;
    std::string result_or_reason;
    bool ok;
  } cases[] = {
      {"", "path must not be empty", false},
      {"a\0"s, "path must not contain a NUL character", false},
      {"/abs", "path must be relative", false},
      {"a/../b", "path must not contain parent traversal or a root", false},
      {"..", "path must not contain parent traversal or a root", false},
      {".", "path must name a descendant", false},
      {"./", "path must name a descendant", false},
      {"./node_modules/", "node_modules", true},
      {"a//b/./c", "a/b/c", true},
  };
  for (const auto& c : cases) {
    auto result = validate_protected_relative_path(c.input);
    if (c.ok) {
      EXPECT_EQ(ok(std::move(result)), c.result_or_reason);
    } else {
      const PolicyError error = err(result);
      EXPECT_EQ(error.kind(), Kind::InvalidProtectedPath);
      EXPECT_EQ(error.path(), c.input);
      EXPECT_EQ(error.reason(), c.result_or_reason);
    }
  }
  // message() quotes the path, and the NUL shows as a backslash followed by 0.
  EXPECT_EQ(err(validate_protected_relative_path("/abs")).message(),
            "invalid protected relative path \"/abs\": path must be relative");
  EXPECT_EQ(err(validate_protected_relative_path("a\0"s)).message(),
            "invalid protected relative path \"a\\0\": path must not contain a NUL character");
}

// Additions are normalized before duplicates are dropped. So ./.git repeats the default .git, and
// a/b/ and a//b add a/b only once.
TEST(FilesystemPolicy, AddingProtectedPaths) {
  FilesystemPolicy policy =
      ok(FilesystemPolicy::restricted().with_additional_protected_relative_path("./.git"));
  EXPECT_EQ(policy.protected_relative_paths, std::vector<std::string>{".git"});
  policy = ok(std::move(policy).with_additional_protected_relative_path("a/b/"));
  policy = ok(std::move(policy).with_additional_protected_relative_path("a//b"));
  EXPECT_EQ(policy.protected_relative_paths, (std::vector<std::string>{".git", "a/b"}));
  EXPECT_EQ(
      err(FilesystemPolicy::restricted().with_additional_protected_relative_path(".")).reason(),
      "path must name a descendant");

  // A multi-component name must occur as a contiguous run.
  policy = ok(std::move(policy).with_rule(rule(abs_selector("/w"), AccessMode::Write)));
  // /w/x/a/b/c holds a directly followed by b. /w/a/x/b has them apart and /w/b/a has them
  // reversed, so both stay writable.
  expect_access(policy, workspace_w(),
                {{"/w/x/a/b/c", PathAccess::ReadOnly},
                 {"/w/a/x/b", PathAccess::ReadWrite},
                 {"/w/b/a", PathAccess::ReadWrite}});
}

// dangerously_allow_git_write returns a policy, not a result, and empties the protected list,
// including the default .git. On an unrestricted policy it keeps the mode.
TEST(FilesystemPolicy, AllowingGitWrite) {
  const FilesystemPolicy policy =
      ok(FilesystemPolicy::restricted().dangerously_allow_git_write().with_rule(
          rule(abs_selector("/w"), AccessMode::Write)));
  EXPECT_TRUE(policy.protected_relative_paths.empty());
  expect_access(policy, workspace_w(), {{"/w/.git/config", PathAccess::ReadWrite}});
  EXPECT_EQ(FilesystemPolicy::unrestricted().dangerously_allow_git_write().mode,
            FilesystemMode::Unrestricted);
}

// These modes answer without consulting rules: unrestricted grants ReadWrite everywhere, even
// under .git, and external answers External.
TEST(FilesystemPolicy, ModesWithoutRulesAnswerAtOnce) {
  expect_access(FilesystemPolicy::unrestricted(), workspace_w(),
                {{"/", PathAccess::ReadWrite}, {"/w/.git/x", PathAccess::ReadWrite}});
  expect_access(FilesystemPolicy::external(), workspace_w(), {{"/etc", PathAccess::External}});
}

// Path checks come before the mode shortcut, so unrestricted and external policies also refuse bad
// paths, and path() holds the input unchanged. A NUL is reported ahead of relativeness, as "rel\0"
// shows.
TEST(FilesystemPolicy, AccessForMalformedPathsFailsInEveryMode) {
  const struct {
    std::string path;
    Kind kind;
  } cases[] = {
      {"rel", Kind::ExpectedAbsolute},    {"", Kind::ExpectedAbsolute},
      {"/a\0"s, Kind::PathContainsNul},   {"rel\0"s, Kind::PathContainsNul},
      {"/a/../b", Kind::ParentTraversal}, {"/..", Kind::ParentTraversal},
  };
  for (const FilesystemPolicy& policy :
       {FilesystemPolicy::restricted(), FilesystemPolicy::unrestricted(),
        FilesystemPolicy::external(),
        policy_of({rule(PathSelector::workspace_root(), AccessMode::Write)})}) {
    for (const auto& c : cases) {
      const PolicyError error = err(policy.access_for_path(c.path, workspace_w()));
      EXPECT_EQ(error.kind(), c.kind) << c.path;
      EXPECT_EQ(error.path(), c.path);
    }
  }
  EXPECT_EQ(err(FilesystemPolicy::restricted().access_for_path("rel/x", workspace_w())).message(),
            "path must be absolute: rel/x");
}

// Without a tmpdir or a workspace root in the context, those selectors resolve to no location and
// grant nothing, so the default Denied stands. Adding a tmpdir lets the first rule apply.
TEST(FilesystemPolicy, SelectorsThatResolveToNothingNeverMatch) {
  const FilesystemPolicy policy =
      policy_of({rule(PathSelector::tmpdir(), AccessMode::Write),
                 rule(PathSelector::workspace_root(), AccessMode::Read)});
  expect_access(policy, PathResolutionContext::create(),
                {{"/tmp/x", PathAccess::Denied}, {"/w/x", PathAccess::Denied}});
  const auto with_tmp = ok(PathResolutionContext::create().with_tmpdir("/tmp"));
  expect_access(policy, with_tmp, {{"/tmp/x", PathAccess::ReadWrite}});
}

// FilesystemPolicy(base) makes a fresh copy of the const base for each builder call. The mode is
// checked before any argument, including an invalid path or a zero depth.
TEST(FilesystemPolicy, BuildersRequireARestrictedPolicy) {
  for (const FilesystemPolicy& base :
       {FilesystemPolicy::unrestricted(), FilesystemPolicy::external()}) {
    EXPECT_EQ(
        err(FilesystemPolicy(base).with_rule(rule(abs_selector("/a"), AccessMode::Read))).message(),
        "filesystem rules require a restricted filesystem policy");
    EXPECT_EQ(err(FilesystemPolicy(base).with_additional_protected_relative_path("x")).message(),
              "protected paths require a restricted filesystem policy");
    // The mode is checked before the path.
    EXPECT_EQ(err(FilesystemPolicy(base).with_additional_protected_relative_path("/x")).message(),
              "protected paths require a restricted filesystem policy");
    EXPECT_EQ(err(FilesystemPolicy(base).with_glob_scan_max_depth(3)).message(),
              "glob scan depth requires a restricted filesystem policy");
    EXPECT_EQ(err(FilesystemPolicy(base).with_glob_scan_max_depth(0)).message(),
              "glob scan depth requires a restricted filesystem policy");
  }
  // A second depth replaces the first: 3 and then 5 leave 5. Zero is refused on a restricted
  // policy as InvalidRule.
  FilesystemPolicy policy = ok(
      ok(FilesystemPolicy::restricted().with_glob_scan_max_depth(3)).with_glob_scan_max_depth(5));
  EXPECT_EQ(policy.glob_scan_max_depth, 5u);
  const PolicyError zero = err(FilesystemPolicy::restricted().with_glob_scan_max_depth(0));
  EXPECT_EQ(zero.kind(), Kind::InvalidRule);
  EXPECT_EQ(zero.message(), "glob scan depth must be greater than zero");
}

// These policies are assembled through their fields, bypassing the builders, so only validate sees
// the problem. normalized must report the same first message.
TEST(FilesystemPolicy, ValidateReportsTheFirstProblem) {
  const std::string local =
      "unrestricted and external filesystem policies cannot contain local settings";
  FilesystemPolicy with_rule = FilesystemPolicy::external();
  with_rule.rules.push_back(rule(abs_selector("/a"), AccessMode::Read));
  FilesystemPolicy with_protected = FilesystemPolicy::unrestricted();
  with_protected.protected_relative_paths = {".git"};
  FilesystemPolicy with_depth = FilesystemPolicy::unrestricted();
  with_depth.glob_scan_max_depth = 2;

  FilesystemPolicy glob_read = FilesystemPolicy::restricted();
  // This rule breaks two checks at once, read access on a glob and subpaths under a read rule; the
  // expected message is the glob one.
  FilesystemRule bad_glob{
      glob("/a/*", true), AccessMode::Read, {abs_selector("/a/b")}, MissingPathBehavior::Error};
  glob_read.rules = {rule(abs_selector("/ok"), AccessMode::Read), bad_glob};
  FilesystemPolicy read_with_subpath = FilesystemPolicy::restricted();
  read_with_subpath.rules.push_back(FilesystemRule{
      abs_selector("/a"), AccessMode::Read, {abs_selector("/a/b")}, MissingPathBehavior::Error});
  FilesystemPolicy bad_protected = FilesystemPolicy::restricted();
  bad_protected.protected_relative_paths.push_back("../x");

  const struct {
    const FilesystemPolicy* policy;
    std::string message;
  } cases[] = {
      {&with_rule, local},
      {&with_protected, local},
      {&with_depth, local},
      {&glob_read, "filesystem glob rules support only deny access; requested Read"},
      {&read_with_subpath, "read-only subpaths require a writable parent rule"},
      {&bad_protected,
       "invalid protected relative path \"../x\": path must not contain parent traversal or a "
       "root"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.policy->validate()).message(), c.message);
    EXPECT_EQ(err(c.policy->normalized()).message(), c.message);
  }
  EXPECT_TRUE(FilesystemPolicy::restricted().validate().has_value());
  EXPECT_TRUE(FilesystemPolicy::external().validate().has_value());
}

// normalized merges rules whose target keys are equal. The merged rule takes the first
// occurrence's position and target text. Its subpaths are deduplicated after normalization (/a/x
// and /a/./x) and keep the order first seen.
TEST(FilesystemPolicy, NormalizedMergesEqualTargets) {
  auto with_missing = [](FilesystemRule r, MissingPathBehavior m) {
    return std::move(r).with_missing_path(m);
  };
  FilesystemRule write_a =
      ok(rule(abs_selector("/a"), AccessMode::Write).with_read_only_subpath(abs_selector("/a/x")));
  FilesystemRule write_a_again = ok(ok(rule(abs_selector("/a/."), AccessMode::Write)
                                           .with_read_only_subpath(abs_selector("/a/./x")))
                                        .with_read_only_subpath(abs_selector("/a/y")));
  FilesystemPolicy policy = policy_of({
      with_missing(std::move(write_a), MissingPathBehavior::Skip),
      rule(glob("/logs//*.log", true), AccessMode::Deny),
      with_missing(std::move(write_a_again), MissingPathBehavior::Skip),
      rule(abs_selector("/b"), AccessMode::Write),
      rule(glob("/logs/./*.log", true), AccessMode::Deny),
      with_missing(rule(abs_selector("/b/"), AccessMode::Write), MissingPathBehavior::Skip),
      rule(abs_selector("/c"), AccessMode::Read), rule(abs_selector("/c"), AccessMode::Deny),
      rule(glob("/c", true), AccessMode::Deny),  // a glob never merges with a selector
  });
  policy = ok(std::move(policy).with_glob_scan_max_depth(4));
  const FilesystemPolicy merged = ok(policy.normalized());
  // Nine rules become five: /a and /a/.; the two .log globs; /b and /b/; /c read and deny; and the
  // /c glob on its own. Missing-path Skip survives only where both are Skip. Read with deny yields
  // deny.
  ASSERT_EQ(merged.rules.size(), 5u);

  EXPECT_EQ(std::get<PathSelector>(merged.rules[0].target).path(), "/a");
  EXPECT_EQ(merged.rules[0].access, AccessMode::Write);
  EXPECT_EQ(merged.rules[0].missing_path, MissingPathBehavior::Skip);
  EXPECT_EQ(merged.rules[0].read_only_subpaths,
            (std::vector<PathSelector>{abs_selector("/a/x"), abs_selector("/a/y")}));
  EXPECT_EQ(merged.rules[0].read_only_subpaths[0].path(), "/a/x");

  EXPECT_EQ(std::get<PathPattern>(merged.rules[1].target).pattern(), "/logs//*.log");
  EXPECT_EQ(merged.rules[2].missing_path, MissingPathBehavior::Error);  // Error and Skip
  EXPECT_EQ(merged.rules[3].access, AccessMode::Deny);
  EXPECT_TRUE(std::holds_alternative<PathPattern>(merged.rules[4].target));
  EXPECT_EQ(merged.protected_relative_paths, policy.protected_relative_paths);
  EXPECT_EQ(merged.glob_scan_max_depth, 4u);

  // Write merged with read loses its subpaths.
  FilesystemRule writable =
      ok(rule(abs_selector("/d"), AccessMode::Write).with_read_only_subpath(abs_selector("/d/x")));
  const FilesystemPolicy narrowed =
      ok(policy_of({std::move(writable), rule(abs_selector("/d"), AccessMode::Read)}).normalized());
  ASSERT_EQ(narrowed.rules.size(), 1u);
  EXPECT_EQ(narrowed.rules[0].access, AccessMode::Read);
  EXPECT_TRUE(narrowed.rules[0].read_only_subpaths.empty());

  // normalized succeeds on an unrestricted policy and keeps its mode.
  EXPECT_EQ(ok(FilesystemPolicy::unrestricted().normalized()).mode, FilesystemMode::Unrestricted);
}

// Keys compare selectors and globs after lexical normalization, and equal keys hash alike.
// Absoluteness, letter case and the selector/glob distinction keep keys apart.
TEST(FilesystemTargetKey, EqualityFollowsTheTarget) {
  const auto key = [](FilesystemTarget t) { return FilesystemTargetKey::of(t); };
  EXPECT_EQ(key(abs_selector("/a/b")), key(abs_selector("/a/./b/")));
  EXPECT_EQ(key(abs_selector("/a/b")).hash(), key(abs_selector("/a/./b/")).hash());
  EXPECT_EQ(key(glob("/x//*.log", true)), key(glob("/x/./*.log", true)));
  EXPECT_EQ(key(glob("/x//*.log", true)).hash(), key(glob("/x/./*.log", true)).hash());
  EXPECT_NE(key(glob("/x/*.log", true)), key(glob("x/*.log", false)));
  EXPECT_NE(key(glob("/x/*.log", true)), key(glob("/x/*.LOG", true)));
  EXPECT_NE(key(abs_selector("/x")), key(glob("/x", true)));
  EXPECT_NE(key(ws_selector("x")), key(glob("x", false)));
}

}  // namespace
}  // namespace burrowkit::policy

namespace burrowkit::policy {
namespace {

// Access decisions walk each rule's locations against the split path instead of calling
// `is_within` per location; a single writable rule must agree with `is_within` exactly.
TEST(FilesystemPolicy, SelectorContainmentAgreesWithIsWithin) {
  const char* locations[] = {"/", "/a", "/a/", "//a//", "/a/.", "/a/b", "/ab", "/a/b/c"};
  const char* paths[] = {"/",      "/a",       "/a/",   "/ab",      "/a/b",
                         "/a/./b", "//a//b//", "/a/bc", "/a/b/c/d", "/b"};
  for (const char* location : locations) {
    // Clearing the protected names leaves containment as the only thing that decides.
    const FilesystemPolicy policy =
        policy_of({rule(abs_selector(location), AccessMode::Write)}).dangerously_allow_git_write();
    for (const char* path : paths) {
      // For example, /ab is not within /a, while //a//b// is within /a/.
      const PathAccess expected =
          path::is_within(path, location) ? PathAccess::ReadWrite : PathAccess::Denied;
      expect_access(policy, workspace_w(), {{path, expected}});
    }
  }
  // Workspace roots with and without a trailing slash, joined with the relative path.
  const auto roots =
      ok(ok(PathResolutionContext::create().with_workspace_root("/w/")).with_workspace_root("/v"));
  const FilesystemPolicy src = policy_of({rule(ws_selector("src"), AccessMode::Write)});
  // /w/ with its trailing slash still yields /w/src, and /v yields /v/src. The root itself, a
  // sibling that only shares a prefix, and /src outside both roots are denied.
  expect_access(src, roots,
                {{"/w/src/x", PathAccess::ReadWrite},
                 {"/v/src", PathAccess::ReadWrite},
                 {"/w/srcx", PathAccess::Denied},
                 {"/w", PathAccess::Denied},
                 {"/src", PathAccess::Denied}});
}

}  // namespace
}  // namespace burrowkit::policy
