/*
 * Tests contract errors. One table checks each factory's message and debug text, and that a
 * composition source is exposed only for the four wrapping kinds. A second test checks that the
 * error chain can be searched down to the policy error at its root.
 */
#include "burrowkit/backend/contract_error.hpp"

#include <gtest/gtest.h>

namespace burrowkit::backend {
namespace {

using compose::CompositionError;

TEST(BackendContractError, MessagesAndDebugForms) {
  // Two composition errors reused as sources by several cases below.
  const auto mismatch = CompositionError::path_context_mismatch();
  const auto too_broad = CompositionError::environment_base_too_permissive(
      command::EnvironmentBase::Core, command::EnvironmentBase::All);
  struct Case {
    BackendContractError error;
    const char* message;
    const char* debug;
  };
  // Each of the eleven kinds appears once. In the network case the prefix appears twice because
  // the contract error and the composition error each add their own, and quoted paths show the tab
  // in "build\tout" escaped.
  const Case cases[] = {
      {BackendContractError::unsupported_capability(BackendCapability::TimeoutBackendDefault),
       "backend cannot safely enforce required capability: backend-default timeout",
       "UnsupportedCapability { capability: TimeoutBackendDefault }"},
      {BackendContractError::command_environment_mismatch(),
       "command environment does not match the composed requested environment",
       "CommandEnvironmentMismatch"},
      {BackendContractError::invalid_runtime_context(
           CompositionError::invalid_path_context(policy::PolicyError::expected_absolute("tmp"))),
       "invalid backend runtime context: effective path context is invalid: path must be "
       "absolute: tmp",
       R"(InvalidRuntimeContext { source: InvalidPathContext { source: ExpectedAbsolute { path: "tmp" } } })"},
      {BackendContractError::environment_preparation(too_broad),
       "environment preparation failed: environment input base All is broader than effective "
       "base Core",
       "EnvironmentPreparation { source: EnvironmentBaseTooPermissive { required: Core, "
       "supplied: All } }"},
      {BackendContractError::filesystem_evaluation(mismatch),
       "filesystem policy evaluation failed: effective path context belongs to a different "
       "composed sandbox",
       "FilesystemEvaluation { source: PathContextMismatch }"},
      {BackendContractError::working_directory_denied("/etc"),
       R"(working directory "/etc" is denied by the effective filesystem policy)",
       R"(WorkingDirectoryDenied { path: "/etc" })"},
      {BackendContractError::working_directory_resolution("build\tout"),
       R"(relative working directory "build\tout" requires a runtime current directory)",
       R"(WorkingDirectoryResolution { path: "build\tout" })"},
      {BackendContractError::missing_runtime_current_directory(),
       "runtime current directory is required for backend preflight",
       "MissingRuntimeCurrentDirectory"},
      {BackendContractError::network_evaluation(
           CompositionError::policy_evaluation(compose::CompositionBoundary::Network,
                                               policy::PolicyError::invalid_domain_pattern("*"))),
       "network policy evaluation failed: network policy evaluation failed: invalid domain "
       "pattern: *",
       R"(NetworkEvaluation { source: PolicyEvaluation { boundary: Network, source: InvalidDomainPattern { pattern: "*" } } })"},
      {BackendContractError::backend_identity_mismatch(),
       "prepared backend request belongs to a different backend instance",
       "BackendIdentityMismatch"},
      {BackendContractError::backend_capabilities_mismatch(),
       "backend capabilities changed after request preparation", "BackendCapabilitiesMismatch"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    // Only wrapping kinds expose a composition error; every other kind gives null.
    const bool wraps = c.error.composition_error() != nullptr;
    // source() and composition_error() must name the same object, or both be null.
    EXPECT_EQ(c.error.source().get(), static_cast<const base::Error*>(c.error.composition_error()));
    // Wrapping must hold for exactly the four evaluation and preparation kinds.
    EXPECT_EQ(wraps, c.error.kind() == BackendContractError::Kind::InvalidRuntimeContext ||
                         c.error.kind() == BackendContractError::Kind::EnvironmentPreparation ||
                         c.error.kind() == BackendContractError::Kind::FilesystemEvaluation ||
                         c.error.kind() == BackendContractError::Kind::NetworkEvaluation)
        << c.debug;
  }
}

// find_in_chain passes through two wrappers to reach the PolicyError, whose path() is the
// offending "tmp".
TEST(BackendContractError, ChainsReachThePolicyError) {
  const auto error = BackendContractError::invalid_runtime_context(
      CompositionError::invalid_path_context(policy::PolicyError::expected_absolute("tmp")));
  const auto* policy_error = base::find_in_chain<policy::PolicyError>(error);
  ASSERT_NE(policy_error, nullptr);
  EXPECT_EQ(policy_error->path(), "tmp");
}

}  // namespace
}  // namespace burrowkit::backend
