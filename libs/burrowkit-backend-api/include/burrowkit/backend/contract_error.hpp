// The error of backend preparation and of every read of a prepared request.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "burrowkit/backend/capability.hpp"
#include "burrowkit/base/error.hpp"
#include "burrowkit/compose/composition_error.hpp"

namespace burrowkit::backend {

// One error type for every failure of preparing or reading a prepared request. Each factory below
// fixes the kind and fills only the fields that kind uses.
class BackendContractError final : public base::Error {
 public:
  enum class Kind {
    UnsupportedCapability,
    CommandEnvironmentMismatch,
    InvalidRuntimeContext,
    EnvironmentPreparation,
    FilesystemEvaluation,
    WorkingDirectoryDenied,
    WorkingDirectoryResolution,
    MissingRuntimeCurrentDirectory,
    NetworkEvaluation,
    BackendIdentityMismatch,
    BackendCapabilitiesMismatch,
  };

  static BackendContractError unsupported_capability(BackendCapability capability);
  static BackendContractError command_environment_mismatch();
  // The four factories that take a CompositionError keep it as the shared source, so
  // `composition_error` and `source` return the same object.
  static BackendContractError invalid_runtime_context(compose::CompositionError source);
  static BackendContractError environment_preparation(compose::CompositionError source);
  static BackendContractError filesystem_evaluation(compose::CompositionError source);
  // Both path factories store the path, which `path` then returns; every other kind leaves it
  // empty.
  static BackendContractError working_directory_denied(std::string path);
  static BackendContractError working_directory_resolution(std::string path);
  static BackendContractError missing_runtime_current_directory();
  static BackendContractError network_evaluation(compose::CompositionError source);
  static BackendContractError backend_identity_mismatch();
  static BackendContractError backend_capabilities_mismatch();

  Kind kind() const { return kind_; }
  // UnsupportedCapability.
  BackendCapability capability() const { return capability_; }
  // WorkingDirectoryDenied, WorkingDirectoryResolution; empty otherwise.
  const std::string& path() const { return path_; }
  // The wrapped failure of InvalidRuntimeContext, EnvironmentPreparation,
  // FilesystemEvaluation and NetworkEvaluation, else null.
  const compose::CompositionError* composition_error() const { return source_.get(); }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }
  // The variant with its fields by name, e.g.
  // `UnsupportedCapability { capability: TimeoutBackendDefault }`.
  std::string debug() const;

  friend bool operator==(const BackendContractError& a, const BackendContractError& b);

 private:
  // Private, so an error exists only through a factory and never with a kind whose fields are
  // unset.
  explicit BackendContractError(Kind kind) : kind_(kind) {}

  Kind kind_;
  // Kinds other than UnsupportedCapability keep this default, so `capability` returns
  // CommandExecution for them rather than anything meaningful.
  BackendCapability capability_ = BackendCapability::CommandExecution;
  std::string path_;
  // Shared, so copies of the error point to one wrapped failure, and `source` can hand it out as a
  // base::Error without copying it.
  std::shared_ptr<const compose::CompositionError> source_;
};

std::string_view debug_name(BackendContractError::Kind kind);

}  // namespace burrowkit::backend
