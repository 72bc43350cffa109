// The error of composition and of every decision of an effective sandbox. Wrapped
// policy and command errors are kept as the source, and their text ends the message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "burrowkit/base/error.hpp"
#include "burrowkit/command/command_error.hpp"
#include "burrowkit/command/environment_base.hpp"
#include "burrowkit/policy/policy_error.hpp"

namespace burrowkit::compose {

enum class CompositionBoundary { Filesystem, Network };

// "filesystem", "network": the form messages show.
std::string_view to_string(CompositionBoundary boundary);
// "Filesystem", "Network".
std::string_view debug_name(CompositionBoundary boundary);

class CompositionError final : public base::Error {
 public:
  enum class Kind {
    InvalidRequestedPolicy,
    InvalidCeiling,
    InvalidWorkspaceRoot,
    WorkspaceRootNotGranted,
    InvalidPathContext,
    PathContextMismatch,
    EnvironmentBaseTooPermissive,
    EnvironmentApplication,
    EnforcementOwnershipConflict,
    ExternalOwnerMismatch,
    UnexpectedExternalOwner,
    PolicyEvaluation,
  };

  static CompositionError invalid_requested_policy(policy::PolicyError source);
  static CompositionError invalid_ceiling(policy::PolicyError source);
  // `reason` is one of the fixed texts of `validate_root`.
  static CompositionError invalid_workspace_root(std::string path, std::string reason);
  static CompositionError workspace_root_not_granted(std::string path);
  static CompositionError invalid_path_context(policy::PolicyError source);
  static CompositionError path_context_mismatch();
  static CompositionError environment_base_too_permissive(command::EnvironmentBase required,
                                                          command::EnvironmentBase supplied);
  static CompositionError environment_application(command::CommandError source);
  static CompositionError enforcement_ownership_conflict(CompositionBoundary boundary);
  static CompositionError external_owner_mismatch(CompositionBoundary boundary);
  static CompositionError unexpected_external_owner(CompositionBoundary boundary);
  static CompositionError policy_evaluation(CompositionBoundary boundary,
                                            policy::PolicyError source);

  Kind kind() const { return kind_; }
  // InvalidWorkspaceRoot, WorkspaceRootNotGranted; empty otherwise.
  const std::string& path() const { return path_; }
  // InvalidWorkspaceRoot; empty otherwise.
  const std::string& reason() const { return reason_; }
  // EnforcementOwnershipConflict, ExternalOwnerMismatch, UnexpectedExternalOwner,
  // PolicyEvaluation.
  CompositionBoundary boundary() const { return boundary_; }
  // EnvironmentBaseTooPermissive.
  command::EnvironmentBase required() const { return required_; }
  command::EnvironmentBase supplied() const { return supplied_; }
  // The wrapped policy error (InvalidRequestedPolicy, InvalidCeiling,
  // InvalidPathContext, PolicyEvaluation), else null.
  const policy::PolicyError* policy_error() const { return policy_source_.get(); }
  // The wrapped command error (EnvironmentApplication), else null.
  const command::CommandError* command_error() const { return command_source_.get(); }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override;
  // The variant and its fields by name, e.g.
  // `PolicyEvaluation { boundary: Network, source: InvalidDomainPattern { pattern: "*.b.c" } }`.
  std::string debug() const;

  friend bool operator==(const CompositionError& a, const CompositionError& b);

 private:
  explicit CompositionError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string path_;
  std::string reason_;
  CompositionBoundary boundary_ = CompositionBoundary::Filesystem;
  command::EnvironmentBase required_ = command::EnvironmentBase::All;
  command::EnvironmentBase supplied_ = command::EnvironmentBase::All;
  std::shared_ptr<const policy::PolicyError> policy_source_;
  std::shared_ptr<const command::CommandError> command_source_;
};

// The variant name, e.g. "PathContextMismatch".
std::string_view debug_name(CompositionError::Kind kind);

}  // namespace burrowkit::compose
