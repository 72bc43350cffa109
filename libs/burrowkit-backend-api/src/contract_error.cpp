// Messages and debug forms of `BackendContractError`.
#include "burrowkit/backend/contract_error.hpp"

#include "burrowkit/base/quote.hpp"

namespace burrowkit::backend {

// Returns the enumerator's own spelling, which debug() uses as the head of its output. Every
// listed case returns, so the trailing return is reached only for a value outside the enumeration,
// and then it gives the first kind's name.
std::string_view debug_name(BackendContractError::Kind kind) {
  using K = BackendContractError::Kind;
  switch (kind) {
    case K::UnsupportedCapability:
      return "UnsupportedCapability";
    case K::CommandEnvironmentMismatch:
      return "CommandEnvironmentMismatch";
    case K::InvalidRuntimeContext:
      return "InvalidRuntimeContext";
    case K::EnvironmentPreparation:
      return "EnvironmentPreparation";
    case K::FilesystemEvaluation:
      return "FilesystemEvaluation";
    case K::WorkingDirectoryDenied:
      return "WorkingDirectoryDenied";
    case K::WorkingDirectoryResolution:
      return "WorkingDirectoryResolution";
    case K::MissingRuntimeCurrentDirectory:
      return "MissingRuntimeCurrentDirectory";
    case K::NetworkEvaluation:
      return "NetworkEvaluation";
    case K::BackendIdentityMismatch:
      return "BackendIdentityMismatch";
    case K::BackendCapabilitiesMismatch:
      return "BackendCapabilitiesMismatch";
  }
  return "UnsupportedCapability";
}

namespace {

// Puts a composition error behind a shared pointer to const, so copies of a BackendContractError
// share one source object. A set source_ is what message() and debug() dereference for the four
// wrapping kinds.
std::shared_ptr<const compose::CompositionError> share(compose::CompositionError error) {
  return std::make_shared<const compose::CompositionError>(std::move(error));
}

}  // namespace

// Only this factory sets capability_. Every other kind keeps the member's default, which
// operator== still compares.
BackendContractError BackendContractError::unsupported_capability(BackendCapability capability) {
  BackendContractError error(Kind::UnsupportedCapability);
  error.capability_ = capability;
  return error;
}

BackendContractError BackendContractError::command_environment_mismatch() {
  return BackendContractError(Kind::CommandEnvironmentMismatch);
}

// InvalidRuntimeContext, EnvironmentPreparation, FilesystemEvaluation and NetworkEvaluation are
// the kinds built with a source. message() and debug() read source_ for exactly these kinds
// without a null check, so they must come from these factories.
BackendContractError BackendContractError::invalid_runtime_context(
    compose::CompositionError source) {
  BackendContractError error(Kind::InvalidRuntimeContext);
  error.source_ = share(std::move(source));
  return error;
}

BackendContractError BackendContractError::environment_preparation(
    compose::CompositionError source) {
  BackendContractError error(Kind::EnvironmentPreparation);
  error.source_ = share(std::move(source));
  return error;
}

BackendContractError BackendContractError::filesystem_evaluation(compose::CompositionError source) {
  BackendContractError error(Kind::FilesystemEvaluation);
  error.source_ = share(std::move(source));
  return error;
}

// The path is stored verbatim and later passed through base::quoted in both message() and debug().
// A tab in "build\tout" therefore appears as an escape, not a raw tab.
BackendContractError BackendContractError::working_directory_denied(std::string path) {
  BackendContractError error(Kind::WorkingDirectoryDenied);
  error.path_ = std::move(path);
  return error;
}

BackendContractError BackendContractError::working_directory_resolution(std::string path) {
  BackendContractError error(Kind::WorkingDirectoryResolution);
  error.path_ = std::move(path);
  return error;
}

BackendContractError BackendContractError::missing_runtime_current_directory() {
  return BackendContractError(Kind::MissingRuntimeCurrentDirectory);
}

BackendContractError BackendContractError::network_evaluation(compose::CompositionError source) {
  BackendContractError error(Kind::NetworkEvaluation);
  error.source_ = share(std::move(source));
  return error;
}

BackendContractError BackendContractError::backend_identity_mismatch() {
  return BackendContractError(Kind::BackendIdentityMismatch);
}

BackendContractError BackendContractError::backend_capabilities_mismatch() {
  return BackendContractError(Kind::BackendCapabilitiesMismatch);
}

// Each kind has a fixed sentence, and wrapping kinds append their source's own message, so a chain
// reads outer to inner. For example, "invalid backend runtime context: effective path context is
// invalid: path must be absolute: tmp".
std::string BackendContractError::message() const {
  switch (kind_) {
    case Kind::UnsupportedCapability:
      // phrase() gives the human wording, such as "backend-default timeout", while debug() uses
      // the enumerator name TimeoutBackendDefault.
      return "backend cannot safely enforce required capability: " +
             std::string(phrase(capability_));
    case Kind::CommandEnvironmentMismatch:
      return "command environment does not match the composed requested environment";
    case Kind::InvalidRuntimeContext:
      return "invalid backend runtime context: " + source_->message();
    case Kind::EnvironmentPreparation:
      return "environment preparation failed: " + source_->message();
    case Kind::FilesystemEvaluation:
      return "filesystem policy evaluation failed: " + source_->message();
    case Kind::WorkingDirectoryDenied:
      return "working directory " + base::quoted(path_) +
             " is denied by the effective filesystem policy";
    case Kind::WorkingDirectoryResolution:
      return "relative working directory " + base::quoted(path_) +
             " requires a runtime current directory";
    case Kind::MissingRuntimeCurrentDirectory:
      return "runtime current directory is required for backend preflight";
    case Kind::NetworkEvaluation:
      return "network policy evaluation failed: " + source_->message();
    case Kind::BackendIdentityMismatch:
      return "prepared backend request belongs to a different backend instance";
    case Kind::BackendCapabilitiesMismatch:
      return "backend capabilities changed after request preparation";
  }
  // Reached only for an out-of-range kind, which yields an empty message.
  return {};
}

// Starts from the kind name and appends a braced field only for kinds that carry data. Kinds with
// no payload, such as MissingRuntimeCurrentDirectory, fall to the default branch and print the
// bare name.
std::string BackendContractError::debug() const {
  std::string out(debug_name(kind_));
  switch (kind_) {
    case Kind::UnsupportedCapability:
      out += " { capability: " + std::string(debug_name(capability_)) + " }";
      break;
    case Kind::InvalidRuntimeContext:
    case Kind::EnvironmentPreparation:
    case Kind::FilesystemEvaluation:
    case Kind::NetworkEvaluation:
      // The source's own debug() nests its braces inside this one, e.g. "FilesystemEvaluation {
      // source: PathContextMismatch }".
      out += " { source: " + source_->debug() + " }";
      break;
    case Kind::WorkingDirectoryDenied:
    case Kind::WorkingDirectoryResolution:
      out += " { path: " + base::quoted(path_) + " }";
      break;
    default:
      break;
  }
  return out;
}

// Compares kind, capability and path directly, then compares sources by value rather than by
// pointer. Two errors holding distinct but equal source objects are therefore equal.
bool operator==(const BackendContractError& a, const BackendContractError& b) {
  if (a.kind_ != b.kind_ || a.capability_ != b.capability_ || a.path_ != b.path_) return false;
  // If either side lacks a source, the errors are equal only when both lack it, so an error with a
  // source never equals one without.
  if (!a.source_ || !b.source_) return !a.source_ && !b.source_;
  return *a.source_ == *b.source_;
}

}  // namespace burrowkit::backend
