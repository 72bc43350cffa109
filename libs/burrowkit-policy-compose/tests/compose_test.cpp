/*
 * Tests for composing a requested sandbox policy with a policy ceiling. Root validation and
 * normalization are tested on their own first, then compose_workspace_roots, then full composition
 * through the Inputs helper. The Inputs cases fix the order in which failures are reported:
 * requested policy, ceiling policy, enforcement ownership, owner proofs, and workspace roots last.
 * The later cases check what an EffectiveSandbox keeps and how identity tokens behave across
 * copies, clones and moves. Compile-time checks confirm that CompositionRequest only accepts
 * lvalue inputs.
 */
#include "burrowkit/compose/compose.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose_support.hpp"

namespace burrowkit::compose {
namespace {

using namespace std::string_literals;
using testing::Inputs;
using testing::ok;
using testing::sandbox_policy;
using Roots = std::vector<std::string>;
using FM = policy::FilesystemMode;
using NM = policy::NetworkMode;

// The checks run in a fixed order, and only the first failing reason is reported: empty, then NUL,
// then parent traversal, then not absolute. A failed root never carries a wrapped source error.
TEST(ValidateRoot, ReasonsInOrder) {
  struct Case {
    std::string path;
    const char* message;  // empty: valid
  };
  // The s suffix is needed so that the std::string keeps the embedded NUL; a plain literal would
  // stop at it. The expected messages, being raw strings, show the NUL escaped as \0.
  const Case cases[] = {
      {"", R"(invalid workspace root "": root must not be empty)"},
      {"/w/a\0b"s, R"(invalid workspace root "/w/a\0b": root must not contain NUL)"},
      // The NUL check comes before the other two.
      {"rel/..\0"s, R"(invalid workspace root "rel/..\0": root must not contain NUL)"},
      {"/a/../b", R"(invalid workspace root "/a/../b": parent traversal is not allowed)"},
      // A relative path with ".." reports the traversal, which is checked first.
      {"a/../b", R"(invalid workspace root "a/../b": parent traversal is not allowed)"},
      {"rel", R"(invalid workspace root "rel": root must be absolute at composition time)"},
      {"./w", R"(invalid workspace root "./w": root must be absolute at composition time)"},
      {"/w", ""},
      {"/", ""},
      {"/w/./a/", ""},
      {"/w/..a", ""},
  };
  for (const Case& c : cases) {
    auto result = validate_root(c.path);
    // An empty expected message marks a root that must validate.
    if (*c.message == '\0') {
      EXPECT_TRUE(result) << c.path;
      continue;
    }
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind(), CompositionError::Kind::InvalidWorkspaceRoot);
    EXPECT_EQ(result.error().path(), c.path);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(result.error().source(), nullptr);
  }
}

TEST(NormalizeRoots, KeepsFirstSpellingInFirstSeenOrder) {
  // "/w/a/", "/w//a" and "/w/a/./" all normalize to the same root, and "/w/b/." normalizes to
  // "/w/b". Only the first spelling of each survives, in first-seen order, so the result is
  // {"/w/b", "/w/a/"}.
  const Roots roots{"/w/b", "/w/a/", "/w//a", "/w/b/.", "/w/a/./"};
  EXPECT_EQ(ok(normalize_roots(roots)), (Roots{"/w/b", "/w/a/"}));
  EXPECT_EQ(ok(normalize_roots(Roots{})), Roots{});
}

TEST(NormalizeRoots, FirstBadRootFailsTheWholeList) {
  // Both "rel" and "" are invalid, but the error names only "rel", the first bad root in list
  // order. No partial list is returned.
  auto result = normalize_roots(Roots{"/w", "rel", ""});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CompositionError::invalid_workspace_root(
                                "rel", "root must be absolute at composition time"));
}

// with_workspace_roots consumes its builder and returns a result. A later call replaces the
// earlier list rather than appending to it. An explicitly empty list gives an engaged but empty
// optional, which is distinct from never setting roots.
TEST(WorkspaceRootBuilders, ReplaceEarlierListsAndKeepEmptyOnes) {
  const auto policy = sandbox_policy(testing::restricted());
  const auto environment = command::EnvironmentSpec::inherit_core();

  PolicyCeiling ceiling = PolicyCeiling::create(policy, environment);
  // A freshly created ceiling has no root list at all (nullopt), not an empty list.
  EXPECT_FALSE(ceiling.workspace_roots());
  ceiling = ok(std::move(ceiling).with_workspace_roots({"/a", "/a/"}));
  ceiling = ok(std::move(ceiling).with_workspace_roots({"/b"}));
  EXPECT_EQ(ceiling.workspace_roots(), Roots{"/b"});

  CompositionRequest request = CompositionRequest::create(policy, environment, ceiling);
  EXPECT_FALSE(request.workspace_roots());
  request = ok(std::move(request).with_workspace_roots({}));
  ASSERT_TRUE(request.workspace_roots());
  EXPECT_TRUE(request.workspace_roots()->empty());

  // One bad root fails the whole call, even though "/ok" comes first.
  auto bad = std::move(request).with_workspace_roots({"/ok", "/x/../y"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            R"(invalid workspace root "/x/../y": parent traversal is not allowed)");
  EXPECT_FALSE(PolicyCeiling::create(policy, environment).with_workspace_roots({""}));
}

// Containment is tested per path component, not by string prefix, so "/wa" is not inside "/w". A
// nullopt ceiling leaves requested roots unbounded. An empty ceiling list grants nothing. On
// failure, the first requested root not covered by any ceiling root is named.
TEST(ComposeWorkspaceRoots, RequestedRootsMustLieWithinCeilingRoots) {
  struct Case {
    const char* name;
    OptionalRoots requested;
    OptionalRoots ceiling;
    const char* not_granted;  // null: composes
  };
  const Case cases[] = {
      {"inside", Roots{"/w/a"}, Roots{"/w"}, nullptr},
      {"a root contains itself", Roots{"/w/"}, Roots{"/w"}, nullptr},
      {"any ceiling root will do", Roots{"/y/1", "/x"}, Roots{"/x", "/y"}, nullptr},
      {"outside", Roots{"/w/a"}, Roots{"/x"}, "/w/a"},
      {"a name prefix is no containment", Roots{"/wa"}, Roots{"/w"}, "/wa"},
      {"the first outside root is named", Roots{"/w/a", "/x", "/y"}, Roots{"/w"}, "/x"},
      {"an empty ceiling list grants nothing", Roots{"/w"}, Roots{}, "/w"},
      {"no ceiling roots: unbounded", Roots{"/anywhere"}, std::nullopt, nullptr},
      {"no requested roots", std::nullopt, Roots{"/w"}, nullptr},
  };
  for (const Case& c : cases) {
    auto result = compose_workspace_roots(c.requested, c.ceiling);
    if (c.not_granted == nullptr) {
      // On success, each side of the returned pair is present exactly when the matching input was
      // present.
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->first.has_value(), c.requested.has_value()) << c.name;
      EXPECT_EQ(result->second.has_value(), c.ceiling.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), CompositionError::workspace_root_not_granted(c.not_granted))
        << c.name;
  }
}

TEST(ComposeWorkspaceRoots, NormalizesBothListsRequestedFirst) {
  // Both lists are normalized before the containment check: {"/w/a", "/w/a/"} becomes {"/w/a"},
  // and {"/w", "/w/."} becomes {"/w"}.
  auto result = ok(compose_workspace_roots(Roots{"/w/a", "/w/a/"}, Roots{"/w", "/w/."}));
  EXPECT_EQ(result.first, Roots{"/w/a"});
  EXPECT_EQ(result.second, Roots{"/w"});

  // Both lists are invalid here, and the error names "rel", which shows that the requested list is
  // validated before the ceiling list.
  auto both_bad = compose_workspace_roots(Roots{"rel"}, Roots{""});
  ASSERT_FALSE(both_bad);
  EXPECT_EQ(both_bad.error().path(), "rel");
  // A ceiling list is validated even when no roots are requested.
  auto ceiling_bad = compose_workspace_roots(std::nullopt, Roots{"/x/../y"});
  ASSERT_FALSE(ceiling_bad);
  EXPECT_EQ(ceiling_bad.error().reason(), "parent traversal is not allowed");
}

// Maps a filesystem mode to a policy built in that mode; Restricted uses the test helper's default
// policy. The return after the switch only runs for a value outside the enumerators.
policy::FilesystemPolicy filesystem_of(FM mode) {
  switch (mode) {
    case FM::Restricted:
      return testing::restricted();
    case FM::Unrestricted:
      return policy::FilesystemPolicy::unrestricted();
    case FM::External:
      return policy::FilesystemPolicy::external();
  }
  return testing::restricted();
}

// Network counterpart of filesystem_of, which falls back to a disabled policy after the switch.
policy::NetworkPolicy network_of(NM mode) {
  switch (mode) {
    case NM::Disabled:
      return policy::NetworkPolicy::disabled();
    case NM::Enabled:
      return policy::NetworkPolicy::enabled();
    case NM::External:
      return policy::NetworkPolicy::external();
  }
  return policy::NetworkPolicy::disabled();
}

// The cases fix a precedence. An External mode on only one side of a boundary is an ownership
// conflict, checked for the filesystem before the network and before any owner check. When both
// sides are External, both must carry owners that compare equal. Owners supplied with no External
// boundary are unexpected, and are reported against the filesystem boundary, as the cases show.
TEST(Compose, EnforcementOwnershipAndOwnerProofs) {
  const ExternalOwner shared = ExternalOwner::create();
  const ExternalOwner other = ExternalOwner::create();
  using B = CompositionBoundary;
  struct Case {
    const char* name;
    FM requested_fs, ceiling_fs;
    NM requested_net, ceiling_net;
    std::optional<ExternalOwner> requested_owner, ceiling_owner;
    // An empty expected error means the inputs must compose.
    std::optional<CompositionError> expected;  // nothing: composes
  };
  const std::optional<ExternalOwner> none;
  const Case cases[] = {
      {"no external boundary, no owner", FM::Restricted, FM::Unrestricted, NM::Enabled,
       NM::Disabled, none, none, std::nullopt},
      {"requested filesystem external alone", FM::External, FM::Restricted, NM::Disabled,
       NM::Disabled, shared, shared,
       CompositionError::enforcement_ownership_conflict(B::Filesystem)},
      {"ceiling filesystem external alone", FM::Unrestricted, FM::External, NM::Disabled,
       NM::Disabled, none, none, CompositionError::enforcement_ownership_conflict(B::Filesystem)},
      {"filesystem is checked before network", FM::External, FM::Restricted, NM::External,
       NM::Enabled, none, none, CompositionError::enforcement_ownership_conflict(B::Filesystem)},
      {"requested network external alone", FM::Restricted, FM::Restricted, NM::External,
       NM::Enabled, none, none, CompositionError::enforcement_ownership_conflict(B::Network)},
      {"ceiling network external alone", FM::Restricted, FM::Restricted, NM::Disabled, NM::External,
       shared, shared, CompositionError::enforcement_ownership_conflict(B::Network)},
      {"external filesystem without owners", FM::External, FM::External, NM::Disabled, NM::Disabled,
       none, none, CompositionError::external_owner_mismatch(B::Filesystem)},
      {"external filesystem, owner on the request only", FM::External, FM::External, NM::Disabled,
       NM::Disabled, shared, none, CompositionError::external_owner_mismatch(B::Filesystem)},
      {"external filesystem, owner on the ceiling only", FM::External, FM::External, NM::Disabled,
       NM::Disabled, none, shared, CompositionError::external_owner_mismatch(B::Filesystem)},
      {"external filesystem, two different tokens", FM::External, FM::External, NM::Disabled,
       NM::Disabled, shared, other, CompositionError::external_owner_mismatch(B::Filesystem)},
      {"external filesystem, copies of one token", FM::External, FM::External, NM::Disabled,
       NM::Disabled, shared, shared, std::nullopt},
      {"external network, one shared token", FM::Restricted, FM::Restricted, NM::External,
       NM::External, shared, shared, std::nullopt},
      {"external network without owners", FM::Restricted, FM::Restricted, NM::External,
       NM::External, none, none, CompositionError::external_owner_mismatch(B::Network)},
      {"external network, two different tokens", FM::Unrestricted, FM::Unrestricted, NM::External,
       NM::External, other, shared, CompositionError::external_owner_mismatch(B::Network)},
      {"both boundaries external, one token", FM::External, FM::External, NM::External,
       NM::External, shared, shared, std::nullopt},
      {"owner on the request without external boundary", FM::Restricted, FM::Restricted,
       NM::Enabled, NM::Enabled, shared, none,
       CompositionError::unexpected_external_owner(B::Filesystem)},
      {"owner on the ceiling without external boundary", FM::Restricted, FM::Restricted,
       NM::Disabled, NM::Disabled, none, shared,
       CompositionError::unexpected_external_owner(B::Filesystem)},
      {"shared owners without external boundary", FM::Unrestricted, FM::Restricted, NM::Disabled,
       NM::Enabled, shared, shared, CompositionError::unexpected_external_owner(B::Filesystem)},
  };
  for (const Case& c : cases) {
    // The owners go straight into Inputs, while each side's policy is built from the two modes of
    // the case.
    Inputs inputs{
        .requested = sandbox_policy(filesystem_of(c.requested_fs), network_of(c.requested_net)),
        .ceiling_policy = sandbox_policy(filesystem_of(c.ceiling_fs), network_of(c.ceiling_net)),
        .requested_owner = c.requested_owner,
        .ceiling_owner = c.ceiling_owner};
    auto result = inputs.compose();
    if (!c.expected) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    // debug() is streamed so that a mismatch shows the full structured form of the error.
    EXPECT_EQ(result.error(), *c.expected) << c.name << ": " << result.error().debug();
  }
}

// An External network policy that still holds a domain rule; only direct field
// assignment can build one.
policy::NetworkPolicy external_with_rule() {
  // The policy starts as an Enabled one, so that with_domain accepts the domain rule; only then is
  // the mode switched to External.
  auto network =
      ok(policy::NetworkPolicy::enabled().with_domain("a.example", policy::NetworkAccess::Allow));
  network.mode = NM::External;
  return network;
}

// Each case makes two steps fail at once, or sets up roots that would fail. The expected message
// shows which step runs first: requested policy, ceiling policy, enforcement ownership, owner
// proofs, workspace roots.
TEST(Compose, StepsFailInOrder) {
  const auto bad_network = sandbox_policy(testing::restricted(), external_with_rule());
  // An unrestricted policy cannot carry rules; only direct assignment builds one.
  auto bad_filesystem_policy = policy::FilesystemPolicy::unrestricted();
  // The rule is pushed straight into the rules vector, so no builder check can refuse it.
  bad_filesystem_policy.rules.push_back(testing::absolute_rule("/x", policy::AccessMode::Read));
  const auto bad_filesystem = sandbox_policy(std::move(bad_filesystem_policy));
  const auto fine = sandbox_policy(testing::restricted());
  // An External filesystem request against a Restricted ceiling triggers the ownership conflict in
  // the fourth case.
  const auto external_fs = sandbox_policy(policy::FilesystemPolicy::external());

  struct Case {
    const char* name;
    Inputs inputs;
    const char* message;
  };
  const Case cases[] = {
      {"invalid request before invalid ceiling",
       Inputs{.requested = bad_network, .ceiling_policy = bad_filesystem},
       "requested sandbox policy is invalid: external network policies cannot contain local "
       "settings"},
      {"invalid ceiling", Inputs{.requested = fine, .ceiling_policy = bad_filesystem},
       "policy ceiling is invalid: unrestricted and external filesystem policies cannot contain "
       "local settings"},
      {"invalid ceiling before ownership",
       Inputs{.requested = external_fs, .ceiling_policy = bad_network},
       "policy ceiling is invalid: external network policies cannot contain local settings"},
      {"ownership before workspace roots",
       Inputs{.requested = external_fs,
              .ceiling_policy = fine,
              .requested_roots = Roots{"/x"},
              .ceiling_roots = Roots{"/w"}},
       "filesystem enforcement ownership cannot be composed safely"},
      {"owner proofs before workspace roots",
       Inputs{.requested = fine,
              .ceiling_policy = fine,
              .requested_roots = Roots{"/x"},
              .ceiling_roots = Roots{"/w"},
              .requested_owner = ExternalOwner::create()},
       "filesystem external owner proof is only valid for external enforcement"},
      {"workspace roots last",
       Inputs{.requested = fine,
              .ceiling_policy = fine,
              .requested_roots = Roots{"/x"},
              .ceiling_roots = Roots{"/w"}},
       R"(requested workspace root "/x" is outside the policy ceiling)"},
  };
  for (const Case& c : cases) {
    auto result = c.inputs.compose();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

TEST(Compose, InvalidRequestedPolicyKeepsThePolicyErrorAsSource) {
  // Composition wraps the policy's own validation error rather than replacing it.
  auto result = Inputs{.requested = sandbox_policy(testing::restricted(), external_with_rule()),
                       .ceiling_policy = sandbox_policy(testing::restricted())}
                    .compose();
  ASSERT_FALSE(result);
  const auto* source = dynamic_cast<const policy::PolicyError*>(result.error().source().get());
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(*source, policy::PolicyError::invalid_rule(
                         "external network policies cannot contain local settings"));
  // policy_error() gives the same object as source(), not a copy.
  EXPECT_EQ(result.error().policy_error(), source);
}

TEST(Compose, KeepsBothPoliciesNormalizedAndTheInputsUntouched) {
  using policy::AccessMode;
  // Two rules on one target merge into one (Read wins over Write) on each side alone.
  const auto requested =
      sandbox_policy(testing::restricted({testing::absolute_rule("/d", AccessMode::Write),
                                          testing::absolute_rule("/d/", AccessMode::Read)}));
  // On the ceiling side, the Deny rule wins over Read on the same target, as the later assertion
  // shows.
  const auto ceiling =
      sandbox_policy(testing::restricted({testing::absolute_rule("/c", AccessMode::Read),
                                          testing::absolute_rule("/c", AccessMode::Deny)}));
  const auto sandbox =
      testing::compose_ok(Inputs{.requested = requested, .ceiling_policy = ceiling});

  ASSERT_EQ(sandbox.filesystem().requested().rules.size(), 1u);
  EXPECT_EQ(sandbox.filesystem().requested().rules[0].access, AccessMode::Read);
  ASSERT_EQ(sandbox.filesystem().ceiling().rules.size(), 1u);
  EXPECT_EQ(sandbox.filesystem().ceiling().rules[0].access, AccessMode::Deny);
  // The caller's policies still hold both rules each, so normalization works on copies inside the
  // sandbox.
  EXPECT_EQ(requested.filesystem.rules.size(), 2u);
  EXPECT_EQ(ceiling.filesystem.rules.size(), 2u);
}

TEST(Compose, CarriesRootsAndBothEnvironmentSpecifications) {
  auto sandbox =
      testing::compose_ok(Inputs{.requested = sandbox_policy(testing::restricted()),
                                 .requested_environment = command::EnvironmentSpec::empty(),
                                 .ceiling_policy = sandbox_policy(testing::restricted()),
                                 .ceiling_environment = command::EnvironmentSpec::inherit_core(),
                                 .requested_roots = Roots{"/w/a/", "/w/a"},
                                 .ceiling_roots = Roots{"/w"}});
  // The requested list {"/w/a/", "/w/a"} keeps only its first spelling, "/w/a/". Both environment
  // specifications are stored as given, not merged.
  EXPECT_EQ(sandbox.requested_workspace_roots(), Roots{"/w/a/"});
  EXPECT_EQ(sandbox.ceiling_workspace_roots(), Roots{"/w"});
  EXPECT_EQ(sandbox.environment().requested(), command::EnvironmentSpec::empty());
  EXPECT_EQ(sandbox.environment().ceiling(), command::EnvironmentSpec::inherit_core());

  auto unbounded =
      testing::compose_ok(Inputs{.requested = sandbox_policy(testing::restricted()),
                                 .ceiling_policy = sandbox_policy(testing::restricted())});
  // With no roots supplied on either side, both accessors stay unset rather than empty.
  EXPECT_FALSE(unbounded.requested_workspace_roots());
  EXPECT_FALSE(unbounded.ceiling_workspace_roots());
}

TEST(Compose, EachCompositionHasItsOwnIdentity) {
  const Inputs inputs{.requested = sandbox_policy(testing::restricted()),
                      .ceiling_policy = sandbox_policy(testing::restricted())};
  // Two compositions of identical inputs still get distinct identities. A clone shares its
  // source's identity, and so does the sandbox's filesystem view.
  const auto first = testing::compose_ok(inputs);
  const auto second = testing::compose_ok(inputs);
  const EffectiveSandbox copy = first.clone();
  EXPECT_FALSE(first.identity() == second.identity());
  EXPECT_TRUE(copy.identity() == first.identity());
  EXPECT_TRUE(first.filesystem().identity() == first.identity());
}

// A request borrows its inputs, so it refuses temporaries at compile time.
template <class Policy, class Environment, class Ceiling>
concept Borrowable = requires(Policy&& p, Environment&& e, Ceiling&& c) {
  CompositionRequest::create(std::forward<Policy>(p), std::forward<Environment>(e),
                             std::forward<Ceiling>(c));
};
using Env = command::EnvironmentSpec;
// Lvalues are accepted whether const or not. A prvalue in any one of the three positions makes the
// call ill-formed, and each position is checked alone.
static_assert(Borrowable<const policy::SandboxPolicy&, const Env&, const PolicyCeiling&>);
static_assert(Borrowable<policy::SandboxPolicy&, Env&, PolicyCeiling&>);
static_assert(!Borrowable<policy::SandboxPolicy, const Env&, const PolicyCeiling&>);
static_assert(!Borrowable<const policy::SandboxPolicy&, Env, const PolicyCeiling&>);
static_assert(!Borrowable<const policy::SandboxPolicy&, const Env&, PolicyCeiling>);

TEST(IdentityTokens, CompareByTokenNeverByValue) {
  const ExternalOwner a = ExternalOwner::create();
  const ExternalOwner b = ExternalOwner::create();
  // Copies compare equal to their source. Assigning a different token makes the copy take on that
  // token's identity and drop the old one.
  ExternalOwner copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_TRUE(a.same_as(copy));
  EXPECT_FALSE(a == b);
  copy = b;
  EXPECT_TRUE(copy == b);
  EXPECT_FALSE(copy == a);
}

TEST(IdentityTokens, MovedFromTokensKeepTheirIdentity) {
  ExternalOwner a = ExternalOwner::create();
  ExternalOwner b = ExternalOwner::create();
  const ExternalOwner moved_a = std::move(a);
  ExternalOwner moved_b = ExternalOwner::create();
  moved_b = std::move(b);
  // Two tokens left behind by moves must not turn into one shared "empty" identity.
  EXPECT_FALSE(a == b);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(a == moved_a);
  EXPECT_TRUE(b == moved_b);

  // The same holds for what carries a token: a moved-from sandbox still refuses the
  // path contexts of an unrelated moved-from sandbox.
  const Inputs inputs{.requested = sandbox_policy(policy::FilesystemPolicy::unrestricted()),
                      .ceiling_policy = sandbox_policy(policy::FilesystemPolicy::unrestricted())};
  EffectiveSandbox first = testing::compose_ok(inputs);
  EffectiveSandbox second = testing::compose_ok(inputs);
  const EffectiveSandbox kept_first = std::move(first);
  const EffectiveSandbox kept_second = std::move(second);
  // The context comes from the moved-from second sandbox, and the moved-from first sandbox must
  // reject it.
  const auto context = ok(second.path_context(policy::PathResolutionContext::create()));
  auto refused = first.filesystem().access_for_path("/x", context);  // NOLINT
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CompositionError::path_context_mismatch());
}

}  // namespace
}  // namespace burrowkit::compose
