/*
 * Tests for CompositionError and CompositionBoundary. Each factory's message() and debug() text is
 * pinned exactly. The tests check which errors wrap a policy or command error as their source, and
 * which carry none. Equality must cover the kind, the boundary and any wrapped error.
 */
#include "burrowkit/compose/composition_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrowkit::compose {
namespace {

using command::CommandError;
using command::EnvironmentBase;
using policy::PolicyError;
using B = CompositionBoundary;

// Each case pins both the user-facing message and the structured debug form. The debug form nests
// the wrapped error's own debug form under "source".
TEST(CompositionError, MessagesAndDebugForms) {
  struct Case {
    CompositionError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {CompositionError::invalid_requested_policy(PolicyError::invalid_rule("no")),
       "requested sandbox policy is invalid: no",
       R"(InvalidRequestedPolicy { source: InvalidRule { message: "no" } })"},
      {CompositionError::invalid_ceiling(PolicyError::expected_absolute("rel")),
       "policy ceiling is invalid: path must be absolute: rel",
       R"(InvalidCeiling { source: ExpectedAbsolute { path: "rel" } })"},
      {CompositionError::invalid_workspace_root("a\"b\n",
                                                "root must be absolute at composition time"),
       R"(invalid workspace root "a\"b\n": root must be absolute at composition time)",
       R"(InvalidWorkspaceRoot { path: "a\"b\n", reason: "root must be absolute at composition time" })"},
      {CompositionError::workspace_root_not_granted("/w/a"),
       R"(requested workspace root "/w/a" is outside the policy ceiling)",
       R"(WorkspaceRootNotGranted { path: "/w/a" })"},
      {CompositionError::invalid_path_context(PolicyError::empty_path()),
       "effective path context is invalid: path cannot be empty",
       "InvalidPathContext { source: EmptyPath }"},
      {CompositionError::path_context_mismatch(),
       "effective path context belongs to a different composed sandbox", "PathContextMismatch"},
      {CompositionError::environment_base_too_permissive(EnvironmentBase::Core,
                                                         EnvironmentBase::All),
       "environment input base All is broader than effective base Core",
       "EnvironmentBaseTooPermissive { required: Core, supplied: All }"},
      {CompositionError::environment_application(
           CommandError(CommandError::Kind::EnvironmentNameContainsEquals)),
       "environment transformation failed: environment variable name must not contain '='",
       "EnvironmentApplication { source: EnvironmentNameContainsEquals }"},
      {CompositionError::enforcement_ownership_conflict(B::Filesystem),
       "filesystem enforcement ownership cannot be composed safely",
       "EnforcementOwnershipConflict { boundary: Filesystem }"},
      {CompositionError::enforcement_ownership_conflict(B::Network),
       "network enforcement ownership cannot be composed safely",
       "EnforcementOwnershipConflict { boundary: Network }"},
      {CompositionError::external_owner_mismatch(B::Network),
       "network external enforcement requires one shared owner proof",
       "ExternalOwnerMismatch { boundary: Network }"},
      {CompositionError::unexpected_external_owner(B::Filesystem),
       "filesystem external owner proof is only valid for external enforcement",
       "UnexpectedExternalOwner { boundary: Filesystem }"},
      {CompositionError::policy_evaluation(B::Network,
                                           PolicyError::invalid_domain_pattern("*.b.c")),
       "network policy evaluation failed: invalid domain pattern: *.b.c",
       R"(PolicyEvaluation { boundary: Network, source: InvalidDomainPattern { pattern: "*.b.c" } })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CompositionError, SourcesAreTheWrappedErrors) {
  // policy_evaluation keeps a PolicyError as its source, and command_error() stays null for it.
  const auto policy_wrapped =
      CompositionError::policy_evaluation(B::Filesystem, PolicyError::expected_absolute("x"));
  const auto* policy_source = dynamic_cast<const PolicyError*>(policy_wrapped.source().get());
  ASSERT_NE(policy_source, nullptr);
  EXPECT_EQ(*policy_source, PolicyError::expected_absolute("x"));
  EXPECT_EQ(policy_wrapped.command_error(), nullptr);

  const auto command_wrapped = CompositionError::environment_application(
      CommandError(CommandError::Kind::EmptyEnvironmentName));
  const auto* command_source = dynamic_cast<const CommandError*>(command_wrapped.source().get());
  ASSERT_NE(command_source, nullptr);
  EXPECT_EQ(command_source->kind(), CommandError::Kind::EmptyEnvironmentName);
  // find_in_chain finds the same CommandError object that source() returns.
  EXPECT_EQ(base::find_in_chain<CommandError>(command_wrapped), command_source);

  // These kinds wrap nothing, so each one has a null source.
  for (const auto& plain : {CompositionError::path_context_mismatch(),
                            CompositionError::workspace_root_not_granted("/x"),
                            CompositionError::external_owner_mismatch(B::Filesystem),
                            CompositionError::environment_base_too_permissive(
                                EnvironmentBase::None, EnvironmentBase::Core)}) {
    EXPECT_EQ(plain.source(), nullptr) << plain.debug();
  }
}

TEST(CompositionBoundary, DisplayAndDebugForms) {
  // to_string gives the lowercase word used in messages, and debug_name gives the capitalized name
  // used in debug forms.
  EXPECT_EQ(to_string(B::Filesystem), "filesystem");
  EXPECT_EQ(to_string(B::Network), "network");
  EXPECT_EQ(debug_name(B::Filesystem), "Filesystem");
  EXPECT_EQ(debug_name(B::Network), "Network");
}

TEST(CompositionError, EqualityLooksAtEveryField) {
  EXPECT_EQ(CompositionError::external_owner_mismatch(B::Network),
            CompositionError::external_owner_mismatch(B::Network));
  EXPECT_NE(CompositionError::external_owner_mismatch(B::Network),
            CompositionError::external_owner_mismatch(B::Filesystem));
  // The same kind with different wrapped errors compares unequal, and so does the same wrapped
  // error under different kinds.
  EXPECT_NE(CompositionError::invalid_ceiling(PolicyError::expected_absolute("a")),
            CompositionError::invalid_ceiling(PolicyError::expected_absolute("b")));
  EXPECT_NE(CompositionError::invalid_ceiling(PolicyError::empty_path()),
            CompositionError::invalid_requested_policy(PolicyError::empty_path()));
}

}  // namespace
}  // namespace burrowkit::compose
