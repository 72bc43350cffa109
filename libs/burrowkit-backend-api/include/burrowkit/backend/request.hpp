// A command request paired with an effective sandbox (`BackendRequest`), the
// capabilities running it safely requires, and its preparation for one backend
// instance (`PreparedBackendRequest`), whose every read re-checks that it is used with
// that instance and that the instance still offers what it offered at preparation.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "burrowkit/backend/capability.hpp"
#include "burrowkit/backend/contract_error.hpp"
#include "burrowkit/backend/identity.hpp"
#include "burrowkit/backend/sandbox_backend.hpp"
#include "burrowkit/command/command.hpp"
#include "burrowkit/compose/effective_sandbox.hpp"
#include "burrowkit/policy/selector.hpp"

namespace burrowkit::backend {

class PreparedBackendRequest;

// Borrows both; they must outlive it and every request prepared from it.
class BackendRequest {
 public:
  static BackendRequest create(const command::CommandRequest& request,
                               const compose::EffectiveSandbox& sandbox) {
    return BackendRequest(request, sandbox);
  }
  template <class R, class S>
  requires(std::is_rvalue_reference_v<R&&> || std::is_rvalue_reference_v<S&&>) static BackendRequest
      create(R&&, S&&) = delete;

  const command::CommandRequest& request() const { return *request_; }
  const compose::EffectiveSandbox& sandbox() const { return *sandbox_; }

  // Always CommandExecution and WorkingDirectory, then what the streams, the timeout,
  // both filesystem and network policies and both environment specifications use.
  // FilesystemExecutableMapping is checked separately, by `prepare_for`.
  BackendCapabilities required_capabilities() const;

  // In this order: capability snapshot; the request's environment equals the
  // sandbox's requested one; every required capability offered (the lowest missing one
  // is named); the path context; executable-root mapping; the working directory
  // resolved and not denied.
  std::expected<PreparedBackendRequest, BackendContractError> prepare_for(
      const SandboxBackend& backend, const policy::PathResolutionContext& runtime) const;

 private:
  BackendRequest(const command::CommandRequest& request, const compose::EffectiveSandbox& sandbox)
      : request_(&request), sandbox_(&sandbox) {}

  const command::CommandRequest* request_;
  const compose::EffectiveSandbox* sandbox_;
};

// stdin, stdout, stderr.
using StdioModes = std::array<command::StdioMode, 3>;

// Valid only with the backend instance that prepared it, and only while that backend
// reports the capabilities it reported then. Each accessor checks both first
// (BackendIdentityMismatch, then BackendCapabilitiesMismatch). Borrows the command
// request and the sandbox.
class PreparedBackendRequest {
 public:
  PreparedBackendRequest(PreparedBackendRequest&&) = default;
  PreparedBackendRequest& operator=(PreparedBackendRequest&&) = default;
  PreparedBackendRequest(const PreparedBackendRequest&) = delete;
  PreparedBackendRequest& operator=(const PreparedBackendRequest&) = delete;

  std::expected<command::CommandSpec, BackendContractError> command_spec(
      const SandboxBackend& backend) const;
  std::expected<command::TimeoutPolicy, BackendContractError> timeout_policy(
      const SandboxBackend& backend) const;
  // The command's variables: the sandbox's requested, then ceiling specification,
  // applied to `input`. Failures are EnvironmentPreparation. `input` is consumed
  // whatever the outcome.
  std::expected<std::map<std::string, std::string>, BackendContractError> apply_environment(
      const SandboxBackend& backend, command::EnvironmentInput input) const;
  // Absolute and lexically normalized.
  std::expected<std::string, BackendContractError> working_directory(
      const SandboxBackend& backend) const;
  // The path's access under both policies in the prepared path context; failures are
  // FilesystemEvaluation.
  std::expected<policy::PathAccess, BackendContractError> filesystem_access_for_path(
      const SandboxBackend& backend, std::string_view path) const;
  std::expected<StdioModes, BackendContractError> stdio(const SandboxBackend& backend) const;
  // What a backend's lowering needs besides single-path decisions.
  std::expected<std::reference_wrapper<const compose::EffectiveSandbox>, BackendContractError>
  sandbox(const SandboxBackend& backend) const;
  std::expected<std::reference_wrapper<const compose::EffectivePathContext>, BackendContractError>
  path_context(const SandboxBackend& backend) const;

 private:
  friend class BackendRequest;
  PreparedBackendRequest(compose::EffectivePathContext path_context, std::string working_directory,
                         const command::CommandRequest& request,
                         const compose::EffectiveSandbox& sandbox, BackendIdentity identity,
                         BackendCapabilities capabilities)
      : path_context_(std::move(path_context)),
        working_directory_(std::move(working_directory)),
        request_(&request),
        sandbox_(&sandbox),
        identity_(std::move(identity)),
        capabilities_(capabilities) {}

  std::expected<void, BackendContractError> check(const SandboxBackend& backend) const;

  compose::EffectivePathContext path_context_;
  std::string working_directory_;
  const command::CommandRequest* request_;
  const compose::EffectiveSandbox* sandbox_;
  BackendIdentity identity_;
  BackendCapabilities capabilities_;
};

}  // namespace burrowkit::backend
