// Messages and debug forms of `CompositionError`. The texts reach users inside
// diagnostics and exceptions, so they are fixed.
#include "burrowkit/compose/composition_error.hpp"

#include "burrowkit/base/quote.hpp"

namespace burrowkit::compose {

// Every value other than Filesystem maps to "network".
std::string_view to_string(CompositionBoundary boundary) {
  return boundary == CompositionBoundary::Filesystem ? "filesystem" : "network";
}

std::string_view debug_name(CompositionBoundary boundary) {
  return boundary == CompositionBoundary::Filesystem ? "Filesystem" : "Network";
}

// The switch covers every Kind. The trailing return is reached only for a value outside the
// enumerators, and it falls back to the last name.
std::string_view debug_name(CompositionError::Kind kind) {
  using K = CompositionError::Kind;
  switch (kind) {
    case K::InvalidRequestedPolicy:
      return "InvalidRequestedPolicy";
    case K::InvalidCeiling:
      return "InvalidCeiling";
    case K::InvalidWorkspaceRoot:
      return "InvalidWorkspaceRoot";
    case K::WorkspaceRootNotGranted:
      return "WorkspaceRootNotGranted";
    case K::InvalidPathContext:
      return "InvalidPathContext";
    case K::PathContextMismatch:
      return "PathContextMismatch";
    case K::EnvironmentBaseTooPermissive:
      return "EnvironmentBaseTooPermissive";
    case K::EnvironmentApplication:
      return "EnvironmentApplication";
    case K::EnforcementOwnershipConflict:
      return "EnforcementOwnershipConflict";
    case K::ExternalOwnerMismatch:
      return "ExternalOwnerMismatch";
    case K::UnexpectedExternalOwner:
      return "UnexpectedExternalOwner";
    case K::PolicyEvaluation:
      return "PolicyEvaluation";
  }
  return "PolicyEvaluation";
}

namespace {

// The source is held behind a shared pointer to const, so it cannot change after it is wrapped.
std::shared_ptr<const policy::PolicyError> share(policy::PolicyError error) {
  return std::make_shared<const policy::PolicyError>(std::move(error));
}

}  // namespace

// Each factory sets only the fields its kind uses. The rest keep their defaults, which matters
// because operator== compares every field.
CompositionError CompositionError::invalid_requested_policy(policy::PolicyError source) {
  CompositionError error(Kind::InvalidRequestedPolicy);
  error.policy_source_ = share(std::move(source));
  return error;
}

CompositionError CompositionError::invalid_ceiling(policy::PolicyError source) {
  CompositionError error(Kind::InvalidCeiling);
  error.policy_source_ = share(std::move(source));
  return error;
}

// The path is stored unmodified, and the reason text comes from the caller, such as validate_root.
CompositionError CompositionError::invalid_workspace_root(std::string path, std::string reason) {
  CompositionError error(Kind::InvalidWorkspaceRoot);
  error.path_ = std::move(path);
  error.reason_ = std::move(reason);
  return error;
}

CompositionError CompositionError::workspace_root_not_granted(std::string path) {
  CompositionError error(Kind::WorkspaceRootNotGranted);
  error.path_ = std::move(path);
  return error;
}

CompositionError CompositionError::invalid_path_context(policy::PolicyError source) {
  CompositionError error(Kind::InvalidPathContext);
  error.policy_source_ = share(std::move(source));
  return error;
}

CompositionError CompositionError::path_context_mismatch() {
  return CompositionError(Kind::PathContextMismatch);
}

// required is the effective base and supplied is the input's base. Both the message and the debug
// form print both of them.
CompositionError CompositionError::environment_base_too_permissive(
    command::EnvironmentBase required, command::EnvironmentBase supplied) {
  CompositionError error(Kind::EnvironmentBaseTooPermissive);
  error.required_ = required;
  error.supplied_ = supplied;
  return error;
}

// Command errors go to a field separate from policy errors, and source() checks the policy field
// first.
CompositionError CompositionError::environment_application(command::CommandError source) {
  CompositionError error(Kind::EnvironmentApplication);
  error.command_source_ = std::make_shared<const command::CommandError>(std::move(source));
  return error;
}

CompositionError CompositionError::enforcement_ownership_conflict(CompositionBoundary boundary) {
  CompositionError error(Kind::EnforcementOwnershipConflict);
  error.boundary_ = boundary;
  return error;
}

CompositionError CompositionError::external_owner_mismatch(CompositionBoundary boundary) {
  CompositionError error(Kind::ExternalOwnerMismatch);
  error.boundary_ = boundary;
  return error;
}

CompositionError CompositionError::unexpected_external_owner(CompositionBoundary boundary) {
  CompositionError error(Kind::UnexpectedExternalOwner);
  error.boundary_ = boundary;
  return error;
}

// The only kind that carries both a boundary and a source.
CompositionError CompositionError::policy_evaluation(CompositionBoundary boundary,
                                                     policy::PolicyError source) {
  CompositionError error(Kind::PolicyEvaluation);
  error.boundary_ = boundary;
  error.policy_source_ = share(std::move(source));
  return error;
}

// Kinds that carry a source dereference it without a check, so they depend on the error having
// been built by its factory. The boundary string is built for every kind, but only the last four
// cases use it.
std::string CompositionError::message() const {
  const std::string boundary(to_string(boundary_));
  switch (kind_) {
    case Kind::InvalidRequestedPolicy:
      return "requested sandbox policy is invalid: " + policy_source_->message();
    case Kind::InvalidCeiling:
      return "policy ceiling is invalid: " + policy_source_->message();
    case Kind::InvalidWorkspaceRoot:
      return "invalid workspace root " + base::quoted(path_) + ": " + reason_;
    case Kind::WorkspaceRootNotGranted:
      return "requested workspace root " + base::quoted(path_) + " is outside the policy ceiling";
    case Kind::InvalidPathContext:
      return "effective path context is invalid: " + policy_source_->message();
    case Kind::PathContextMismatch:
      return "effective path context belongs to a different composed sandbox";
    case Kind::EnvironmentBaseTooPermissive:
      // Prints the supplied base before the required one.
      return "environment input base " + std::string(command::debug_name(supplied_)) +
             " is broader than effective base " + std::string(command::debug_name(required_));
    case Kind::EnvironmentApplication:
      return "environment transformation failed: " + command_source_->message();
    case Kind::EnforcementOwnershipConflict:
      return boundary + " enforcement ownership cannot be composed safely";
    case Kind::ExternalOwnerMismatch:
      return boundary + " external enforcement requires one shared owner proof";
    case Kind::UnexpectedExternalOwner:
      return boundary + " external owner proof is only valid for external enforcement";
    case Kind::PolicyEvaluation:
      return boundary + " policy evaluation failed: " + policy_source_->message();
  }
  // Reached only for a kind outside the enumerators, and yields an empty message.
  return {};
}

// The policy source takes precedence. Otherwise the command source is returned, which is null for
// kinds that carry no source.
std::shared_ptr<const base::Error> CompositionError::source() const {
  if (policy_source_) return policy_source_;
  return command_source_;
}

// Produces the kind's name followed by its fields in braces. PathContextMismatch has no fields.
// Command sources use debug_string and policy sources use debug.
std::string CompositionError::debug() const {
  std::string out(debug_name(kind_));
  switch (kind_) {
    case Kind::InvalidRequestedPolicy:
    case Kind::InvalidCeiling:
    case Kind::InvalidPathContext:
      out += " { source: " + policy_source_->debug() + " }";
      break;
    case Kind::InvalidWorkspaceRoot:
      out += " { path: " + base::quoted(path_) + ", reason: " + base::quoted(reason_) + " }";
      break;
    case Kind::WorkspaceRootNotGranted:
      out += " { path: " + base::quoted(path_) + " }";
      break;
    case Kind::PathContextMismatch:
      break;
    case Kind::EnvironmentBaseTooPermissive:
      out += " { required: " + std::string(command::debug_name(required_)) +
             ", supplied: " + std::string(command::debug_name(supplied_)) + " }";
      break;
    case Kind::EnvironmentApplication:
      out += " { source: " + command_source_->debug_string() + " }";
      break;
    case Kind::EnforcementOwnershipConflict:
    case Kind::ExternalOwnerMismatch:
    case Kind::UnexpectedExternalOwner:
      out += " { boundary: " + std::string(debug_name(boundary_)) + " }";
      break;
    case Kind::PolicyEvaluation:
      out += " { boundary: " + std::string(debug_name(boundary_)) +
             ", source: " + policy_source_->debug() + " }";
      break;
  }
  return out;
}

namespace {

template <class T>
bool same_source(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  // Null equals only null. Otherwise the pointees are compared by value, so two separately wrapped
  // but equal sources compare equal.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

// Unused fields hold their defaults, so two errors built by the same factory from equal arguments
// compare equal.
bool operator==(const CompositionError& a, const CompositionError& b) {
  return a.kind_ == b.kind_ && a.path_ == b.path_ && a.reason_ == b.reason_ &&
         a.boundary_ == b.boundary_ && a.required_ == b.required_ && a.supplied_ == b.supplied_ &&
         same_source(a.policy_source_, b.policy_source_) &&
         same_source(a.command_source_, b.command_source_);
}

}  // namespace burrowkit::compose
