/*
 * Composes a requested filesystem policy with a ceiling policy and checks what the effective
 * sandbox answers. The `compose_support` helpers build the policies and run the composition. Each
 * test then queries the composed filesystem for path access, bound path contexts, requirements or
 * lowering. Every path query needs an `EffectivePathContext` made by `path_context` on the same
 * sandbox, from a runtime `PathResolutionContext`. Composition is expected to combine the two
 * sides so that the stricter answer wins.
 */
#include "burrowkit/compose/effective_filesystem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose_support.hpp"

namespace burrowkit::compose {
namespace {

using policy::AccessMode;
using policy::FilesystemPolicy;
using policy::PathAccess;
using policy::PathResolutionContext;
using policy::PathSelector;
using testing::absolute_rule;
using testing::compose_filesystem;
using testing::Inputs;
using testing::ok;
using testing::restricted;
using testing::sandbox_policy;
using Roots = std::vector<std::string>;

// Adds the given workspace roots to a fresh runtime context in list order, moving the context
// through each builder call and unwrapping every result with `ok`.
PathResolutionContext workspace_context(const Roots& roots) {
  PathResolutionContext context = PathResolutionContext::create();
  for (const std::string& root : roots) context = ok(std::move(context).with_workspace_root(root));
  return context;
}

// Looks up the access for one path. On an error it records a failure with the path and the error
// message, then returns External so the caller's comparison fails too. gtest evaluates the
// streamed message only when the check fails, so `error()` is never read from a successful result.
PathAccess access(const EffectiveSandbox& sandbox, const EffectivePathContext& context,
                  const std::string& path) {
  auto result = sandbox.filesystem().access_for_path(path, context);
  EXPECT_TRUE(result) << path << ": " << result.error().message();
  return result.value_or(PathAccess::External);
}

// The table is symmetric, so the order of the sides never changes the result. For example,
// ReadWrite against ReadOnly gives ReadOnly. Denied on either side gives Denied. External survives
// only against External; External with ReadOnly gives Denied.
TEST(CombinePathAccess, TheMoreRestrictiveAnswer) {
  const PathAccess RO = PathAccess::ReadOnly, RW = PathAccess::ReadWrite, D = PathAccess::Denied,
                   E = PathAccess::External;
  // The order here must match the row and column order of `expected`, because both are indexed by
  // the same loop counters.
  const PathAccess all[] = {RO, RW, D, E};
  // Rows: requested; columns: ceiling.
  const PathAccess expected[4][4] = {
      {RO, RO, D, D},
      {RO, RW, D, D},
      {D, D, D, D},
      {D, D, D, E},
  };
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // The streamed indices identify the failing cell, since one failure message covers all
      // sixteen pairs.
      EXPECT_EQ(combine_path_access(all[r], all[c]), expected[r][c]) << r << "," << c;
    }
  }
}

// Each case puts one policy on each side and probes a single path. A restricted side denies paths
// outside its rules, such as /etc/passwd. It lowers `.git` under a writable root to ReadOnly, and
// a deny glob on either side denies only the files it matches.
TEST(EffectiveFilesystemPolicy, AsksBothSides) {
  // These factories return a new policy on every call, because each `Case` holds its two
  // `FilesystemPolicy` values by value.
  const auto read_w = [] { return restricted({absolute_rule("/w", AccessMode::Read)}); };
  const auto write_w = [] { return restricted({absolute_rule("/w", AccessMode::Write)}); };
  // The `true` argument makes the glob absolute; the requirements test below shows it setting the
  // absolute flag, not the workspace flag.
  const auto write_w_deny_pem = [] {
    return restricted(
        {absolute_rule("/w", AccessMode::Write), testing::deny_glob("/w/**/*.pem", true)});
  };
  const auto open = [] { return FilesystemPolicy::unrestricted(); };
  struct Case {
    const char* name;
    FilesystemPolicy requested;
    FilesystemPolicy ceiling;
    const char* path;
    PathAccess expected;
  };
  const Case cases[] = {
      {"requested ReadWrite, ceiling ReadOnly", open(), read_w(), "/w/x", PathAccess::ReadOnly},
      {"requested ReadOnly, ceiling ReadWrite", read_w(), open(), "/w/x", PathAccess::ReadOnly},
      {"both ReadWrite", write_w(), open(), "/w/x", PathAccess::ReadWrite},
      {"unrestricted on both sides", open(), open(), "/anything", PathAccess::ReadWrite},
      {"requested denies", write_w(), open(), "/etc/passwd", PathAccess::Denied},
      {"ceiling denies", open(), write_w(), "/etc/passwd", PathAccess::Denied},
      {"requested protects .git", write_w(), open(), "/w/.git/config", PathAccess::ReadOnly},
      {"ceiling protects .git", open(), write_w(), "/w/.git/config", PathAccess::ReadOnly},
      {"requested deny glob", write_w_deny_pem(), write_w(), "/w/k/a.pem", PathAccess::Denied},
      {"ceiling deny glob", write_w(), write_w_deny_pem(), "/w/k/a.pem", PathAccess::Denied},
      {"deny glob leaves the rest", write_w(), write_w_deny_pem(), "/w/k/a.txt",
       PathAccess::ReadWrite},
  };
  for (const Case& c : cases) {
    // The path context must come from this same composed sandbox, or `access_for_path` refuses it
    // (see RefusesPathContextsOfOtherSandboxes).
    const auto sandbox = compose_filesystem(c.requested, c.ceiling);
    const auto context = ok(sandbox.path_context(PathResolutionContext::create()));
    EXPECT_EQ(access(sandbox, context, c.path), c.expected) << c.name;
  }
}

// Both sides are External and both get the same `ExternalOwner`. Only then is the answer for a
// path External; the combine table gives Denied for External against any other access.
TEST(EffectiveFilesystemPolicy, ExternalOnlyWhenBothSidesAreExternal) {
  const ExternalOwner owner = ExternalOwner::create();
  const auto sandbox =
      testing::compose_ok(Inputs{.requested = sandbox_policy(FilesystemPolicy::external()),
                                 .ceiling_policy = sandbox_policy(FilesystemPolicy::external()),
                                 .requested_owner = owner,
                                 .ceiling_owner = owner});
  const auto context = ok(sandbox.path_context(PathResolutionContext::create()));
  EXPECT_EQ(access(sandbox, context, "/x"), PathAccess::External);
}

// The ceiling admits only the workspace root /w, while the runtime offers /w/a and /x. /w/a lies
// under /w and is kept; /x lies outside and is dropped. The workspace-root write rule therefore
// covers /w/a/src but not /x/src, which falls through to Denied.
TEST(EffectiveFilesystemPolicy, WorkspaceRulesSeeOnlyRootsTheCeilingGrants) {
  const auto write_workspace =
      restricted({testing::selector_rule(PathSelector::workspace_root(), AccessMode::Write)});
  const auto sandbox = testing::compose_ok(Inputs{.requested = sandbox_policy(write_workspace),
                                                  .ceiling_policy = sandbox_policy(write_workspace),
                                                  .ceiling_roots = Roots{"/w"}});
  const auto context = ok(sandbox.path_context(workspace_context({"/w/a", "/x"})));
  EXPECT_EQ(access(sandbox, context, "/w/a/src"), PathAccess::ReadWrite);
  EXPECT_EQ(access(sandbox, context, "/x/src"), PathAccess::Denied);
}

// `twin` comes from identical inputs but is a separate composition, so its identity differs.
// `clone()` keeps the original identity, so the clone accepts the original's context and the twin
// rejects it.
TEST(EffectiveFilesystemPolicy, RefusesPathContextsOfOtherSandboxes) {
  const Inputs inputs{.requested = sandbox_policy(FilesystemPolicy::unrestricted()),
                      .ceiling_policy = sandbox_policy(FilesystemPolicy::unrestricted())};
  const auto sandbox = testing::compose_ok(inputs);
  const auto twin = testing::compose_ok(inputs);
  const auto copy = sandbox.clone();
  const auto context = ok(sandbox.path_context(PathResolutionContext::create()));

  // The clone accepts a context that was bound by the original sandbox.
  EXPECT_EQ(access(copy, context, "/x"), PathAccess::ReadWrite);
  auto refused = twin.filesystem().access_for_path("/x", context);
  ASSERT_FALSE(refused);
  // The error compares equal to the `path_context_mismatch` value and also carries the fixed
  // message checked below.
  EXPECT_EQ(refused.error(), CompositionError::path_context_mismatch());
  EXPECT_EQ(refused.error().message(),
            "effective path context belongs to a different composed sandbox");
}

// Path validation runs before either side decides anything. Each malformed path therefore fails
// with kind PolicyEvaluation on the Filesystem boundary, and the message is a fixed prefix plus
// the specific reason and the path.
TEST(EffectiveFilesystemPolicy, MalformedPathsAreEvaluationFailures) {
  const auto sandbox = compose_filesystem(FilesystemPolicy::unrestricted(), restricted());
  const auto context = ok(sandbox.path_context(PathResolutionContext::create()));
  struct Case {
    std::string path;
    std::string message;
  };
  using namespace std::string_literals;
  // The `s` suffix makes a `std::string` that keeps the embedded NUL; a plain string literal would
  // stop at it and become "/a".
  const Case cases[] = {
      {"rel", "filesystem policy evaluation failed: path must be absolute: rel"},
      {"", "filesystem policy evaluation failed: path must be absolute: "},
      {"/a/../b",
       "filesystem policy evaluation failed: workspace-relative path cannot contain parent "
       "traversal: /a/../b"},
      {"/a\0"s,
       "filesystem policy evaluation failed: path must not contain a NUL character: /a\0"s},
  };
  for (const Case& c : cases) {
    auto result = sandbox.filesystem().access_for_path(c.path, context);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind(), CompositionError::Kind::PolicyEvaluation);
    EXPECT_EQ(result.error().boundary(), CompositionBoundary::Filesystem);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Binding copies every runtime field except the workspace roots, which it recomputes. With no
// bounds, the runtime roots are kept in runtime order. A ceiling list keeps only roots under it,
// so /x is dropped against /w. Requested roots replace the runtime's and are still bounded, so
// /w/b under /w is kept. Without a ceiling, /y passes. An empty ceiling list admits nothing, while
// nullopt means no bound at all.
TEST(EffectivePathContext, RebuildsTheRuntimeContextBoundedByTheCeiling) {
  PathResolutionContext runtime = PathResolutionContext::create();
  runtime = ok(std::move(runtime).with_root("/"));
  runtime = ok(std::move(runtime).with_minimal_path("/usr"));
  runtime = ok(std::move(runtime).with_executable_root("/opt/tool"));
  runtime = ok(std::move(runtime).with_workspace_root("/w/a"));
  runtime = ok(std::move(runtime).with_workspace_root("/x"));
  // /w is added after /w/a even though it contains it; the expected lists show both kept, in
  // insertion order.
  runtime = ok(std::move(runtime).with_workspace_root("/w"));
  runtime = ok(std::move(runtime).with_tmpdir("/tmp/t"));
  runtime = ok(std::move(runtime).with_slash_tmp("/tmp"));
  runtime = ok(std::move(runtime).with_current_directory("/w/a"));

  struct Case {
    const char* name;
    std::optional<Roots> requested_roots;
    std::optional<Roots> ceiling_roots;
    Roots expected;
  };
  const Case cases[] = {
      {"runtime roots, unbounded", std::nullopt, std::nullopt, {"/w/a", "/x", "/w"}},
      {"runtime roots outside the ceiling are skipped", std::nullopt, Roots{"/w"}, {"/w/a", "/w"}},
      {"requested roots replace the runtime's", Roots{"/w/b"}, Roots{"/w"}, {"/w/b"}},
      {"requested roots without a ceiling bound", Roots{"/y"}, std::nullopt, {"/y"}},
      {"an empty ceiling list admits none", std::nullopt, Roots{}, {}},
  };
  for (const Case& c : cases) {
    const auto sandbox = testing::compose_ok(Inputs{.requested = sandbox_policy(restricted()),
                                                    .ceiling_policy = sandbox_policy(restricted()),
                                                    .requested_roots = c.requested_roots,
                                                    .ceiling_roots = c.ceiling_roots});
    // `path_context` is given the same runtime context for every case, so only the two root lists
    // vary between cases.
    const auto bound = ok(sandbox.path_context(runtime));
    EXPECT_EQ(bound.context().workspace_roots(), c.expected) << c.name;
    // The bound context carries the sandbox's identity; `access_for_path` checks this identity to
    // refuse contexts from other compositions.
    EXPECT_TRUE(bound.identity() == sandbox.identity());
    EXPECT_EQ(bound.context().roots(), Roots{"/"});
    EXPECT_EQ(bound.context().minimal_paths(), Roots{"/usr"});
    EXPECT_EQ(bound.context().executable_roots(), Roots{"/opt/tool"});
    EXPECT_EQ(bound.context().tmpdir(), "/tmp/t");
    EXPECT_EQ(bound.context().slash_tmp(), "/tmp");
    EXPECT_EQ(bound.context().current_directory(), "/w/a");
  }
}

// `glob_search_roots` gives the directory prefix before the first wildcard. An absolute pattern
// uses its own prefix, /etc/ssh, with or without workspace roots. A relative pattern uses each
// workspace root joined with its literal prefix. With no workspace roots a relative pattern has no
// search roots.
TEST(EffectivePathContext, PatternsAndSelectorsInTheBoundContext) {
  const auto sandbox = compose_filesystem(restricted(), restricted());
  const auto context = ok(sandbox.path_context(workspace_context({"/w", "/v/"})));
  const auto empty = ok(sandbox.path_context(PathResolutionContext::create()));

  const auto absolute = ok(policy::PathPattern::create("/etc/ssh/*.pub", true));
  const auto nested = ok(policy::PathPattern::create("src/**/*.rs", false));
  const auto anywhere = ok(policy::PathPattern::create("**/*.pem", false));
  EXPECT_EQ(context.glob_search_roots(absolute), Roots{"/etc/ssh"});
  EXPECT_EQ(context.glob_search_roots(nested), (Roots{"/w/src", "/v/src"}));
  // With no literal prefix the roots come back exactly as given, trailing slash of "/v/" included.
  EXPECT_EQ(context.glob_search_roots(anywhere), (Roots{"/w", "/v/"}));
  EXPECT_EQ(empty.glob_search_roots(nested), Roots{});
  EXPECT_EQ(empty.glob_search_roots(absolute), Roots{"/etc/ssh"});

  // A relative pattern matches only beneath a workspace root. /x is not a root here, and the empty
  // context has no roots at all, so neither matches.
  EXPECT_TRUE(context.pattern_matches(anywhere, "/v/keys/a.pem"));
  EXPECT_FALSE(context.pattern_matches(anywhere, "/x/a.pem"));
  EXPECT_FALSE(empty.pattern_matches(anywhere, "/w/a.pem"));

  EXPECT_EQ(context.resolve(ok(PathSelector::absolute("/etc"))), Roots{"/etc"});
  // Joining keeps a single separator: "/v/" with "docs" gives "/v/docs".
  EXPECT_EQ(context.resolve(ok(PathSelector::workspace("docs"))), (Roots{"/w/docs", "/v/docs"}));
  // The empty context has no tmpdir set, so the tmpdir selector resolves to no paths instead of
  // failing.
  EXPECT_EQ(empty.resolve(PathSelector::tmpdir()), Roots{});
}

// Only the named flags set (and the mode Restricted).
struct Flags {
  // These fields are declared in the same order as the positional initializer in `requirements()`.
  // They are all bool, so reordering either side would silently swap flags.
  bool scopes = false, absolute = false, workspace = false, root = false, minimal = false,
       tmpdir = false, slash_tmp = false, globs = false, deny_globs = false, subpaths = false,
       selectors = false, protected_paths = false;

  // Builds the requirements positionally, in `FilesystemRequirements` field order, with the mode
  // always Restricted.
  FilesystemRequirements requirements() const {
    return {scopes,
            absolute,
            workspace,
            root,
            minimal,
            tmpdir,
            slash_tmp,
            globs,
            deny_globs,
            subpaths,
            selectors,
            protected_paths,
            policy::FilesystemMode::Restricted};
  }
};

// Each rule set sits on one side against an unrestricted side, and must give the same requirements
// whichever side it is on. Selector rules set `selectors` plus their selector's kind. Deny globs
// set `globs` and `deny_globs` plus absolute or workspace, but not `selectors`. A read-only
// subpath adds `subpaths` and its own kind, such as tmpdir.
TEST(FilesystemRequirements, CountRulesOfEitherSideWhateverTheOtherSideIs) {
  auto with_subpath = [](policy::FilesystemRule rule, PathSelector subpath) {
    return ok(std::move(rule).with_read_only_subpath(std::move(subpath)));
  };
  using testing::selector_rule;
  struct Case {
    const char* name;
    std::vector<policy::FilesystemRule> rules;
    Flags flags;
  };
  const Case cases[] = {
      {"absolute selector",
       {absolute_rule("/a", AccessMode::Read)},
       {.scopes = true, .absolute = true, .selectors = true}},
      {"workspace selector",
       {selector_rule(ok(PathSelector::workspace("src")), AccessMode::Read)},
       {.scopes = true, .workspace = true, .selectors = true}},
      {"root selector",
       {selector_rule(PathSelector::root(), AccessMode::Read)},
       {.scopes = true, .root = true, .selectors = true}},
      {"minimal selector",
       {selector_rule(PathSelector::minimal(), AccessMode::Read)},
       {.scopes = true, .minimal = true, .selectors = true}},
      {"tmpdir selector",
       {selector_rule(PathSelector::tmpdir(), AccessMode::Write)},
       {.scopes = true, .tmpdir = true, .selectors = true}},
      {"/tmp selector",
       {selector_rule(PathSelector::slash_tmp(), AccessMode::Deny)},
       {.scopes = true, .slash_tmp = true, .selectors = true}},
      {"absolute deny glob",
       {testing::deny_glob("/home/*/.ssh/**", true)},
       {.scopes = true, .absolute = true, .globs = true, .deny_globs = true}},
      {"workspace deny glob",
       {testing::deny_glob("**/*.pem", false)},
       {.scopes = true, .workspace = true, .globs = true, .deny_globs = true}},
      {"read-only subpath kinds count as scopes",
       {with_subpath(absolute_rule("/d", AccessMode::Write), PathSelector::tmpdir())},
       {.scopes = true, .absolute = true, .tmpdir = true, .subpaths = true, .selectors = true}},
      {"workspace subpath",
       {with_subpath(selector_rule(PathSelector::workspace_root(), AccessMode::Write),
                     ok(PathSelector::workspace("ro")))},
       {.scopes = true, .workspace = true, .subpaths = true, .selectors = true}},
  };
  for (const Case& c : cases) {
    // ".git" is dropped so that only the rules show.
    auto with_rules = restricted(c.rules).dangerously_allow_git_write();
    // The expected requirements are the same for both placements of the rules.
    const FilesystemRequirements expected = c.flags.requirements();
    EXPECT_EQ(compose_filesystem(with_rules, FilesystemPolicy::unrestricted())
                  .filesystem()
                  .requirements(),
              expected)
        << "requested side: " << c.name;
    EXPECT_EQ(compose_filesystem(FilesystemPolicy::unrestricted(), with_rules)
                  .filesystem()
                  .requirements(),
              expected)
        << "ceiling side: " << c.name;
  }
  // A restricted policy with no rules still protects `.git`, so `protected_paths` is the only flag
  // set; `scopes` stays false.
  EXPECT_EQ(compose_filesystem(restricted(), FilesystemPolicy::unrestricted())
                .filesystem()
                .requirements(),
            Flags{.protected_paths = true}.requirements());
  EXPECT_EQ(compose_filesystem(FilesystemPolicy::unrestricted(), restricted())
                .filesystem()
                .requirements(),
            Flags{.protected_paths = true}.requirements());
}

// The mode is Unrestricted only when both sides are unrestricted. Restricted on either side gives
// Restricted, and External needs both sides External.
TEST(FilesystemRequirements, EffectiveMode) {
  using FM = policy::FilesystemMode;
  const ExternalOwner owner = ExternalOwner::create();
  auto mode_of = [&](FilesystemPolicy requested, FilesystemPolicy ceiling) {
    // The mode is read before `requested` is moved into the inputs, because the moved-from policy
    // is not read again.
    const bool external = requested.mode == FM::External;
    Inputs inputs{.requested = sandbox_policy(std::move(requested)),
                  .ceiling_policy = sandbox_policy(std::move(ceiling))};
    // Only the External pair needs owners; both sides get the same one, as in
    // ExternalOnlyWhenBothSidesAreExternal.
    if (external) inputs.requested_owner = inputs.ceiling_owner = owner;
    return testing::compose_ok(inputs).filesystem().requirements().mode;
  };
  EXPECT_EQ(mode_of(FilesystemPolicy::unrestricted(), FilesystemPolicy::unrestricted()),
            FM::Unrestricted);
  EXPECT_EQ(mode_of(FilesystemPolicy::unrestricted(), restricted()), FM::Restricted);
  EXPECT_EQ(mode_of(restricted(), FilesystemPolicy::unrestricted()), FM::Restricted);
  EXPECT_EQ(mode_of(restricted(), restricted()), FM::Restricted);
  EXPECT_EQ(mode_of(FilesystemPolicy::external(), FilesystemPolicy::external()), FM::External);
}

// The lowered scan depth is the largest depth among the sides that carry deny globs, so 3 and 5
// give 5. A side without deny globs is ignored, so 3 against a glob-free 7 gives 3. It is nullopt
// when any globbed side sets no depth, or when neither side has deny globs.
TEST(FilesystemLowering, ScanDepthOfTheSidesWithDenyGlobs) {
  // Zero marks a side whose depth is never set; `with_glob_scan_max_depth` is not called for it,
  // so this table never tests a depth of zero.
  constexpr std::size_t kUnset = 0;
  auto side = [](bool deny_glob, std::size_t depth) {
    FilesystemPolicy policy = restricted({absolute_rule("/w", AccessMode::Write)});
    if (deny_glob)
      policy = ok(std::move(policy).with_rule(testing::deny_glob("/w/**/*.key", true)));
    // The depth is set even on sides without deny globs, to show that such a depth has no effect.
    if (depth != kUnset) policy = ok(std::move(policy).with_glob_scan_max_depth(depth));
    return policy;
  };
  struct Case {
    bool requested_glob;
    std::size_t requested_depth;
    bool ceiling_glob;
    std::size_t ceiling_depth;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {true, 3, true, 5, 5},
      {true, 5, true, 3, 5},
      {true, 3, true, kUnset, std::nullopt},
      {true, kUnset, true, 3, std::nullopt},
      {true, 3, false, 7, 3},
      {false, 7, true, 4, 4},
      {false, 7, true, kUnset, std::nullopt},
      {false, 2, false, 9, std::nullopt},
      {true, kUnset, false, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto sandbox = compose_filesystem(side(c.requested_glob, c.requested_depth),
                                            side(c.ceiling_glob, c.ceiling_depth));
    const FilesystemLowering lowering = sandbox.filesystem().lowering();
    EXPECT_EQ(lowering.glob_scan_max_depth(), c.expected)
        << c.requested_glob << c.requested_depth << c.ceiling_glob << c.ceiling_depth;
    // Address equality shows that the lowering refers to the filesystem's own requested and
    // ceiling policies rather than holding copies.
    EXPECT_EQ(&lowering.requested(), &sandbox.filesystem().requested());
    EXPECT_EQ(&lowering.ceiling(), &sandbox.filesystem().ceiling());
  }
}

}  // namespace
}  // namespace burrowkit::compose
