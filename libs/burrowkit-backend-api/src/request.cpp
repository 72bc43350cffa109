// Required capabilities of a request, its preparation for one backend instance, and
// the re-checked reads of a prepared request.
#include "burrowkit/backend/request.hpp"

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::backend {

using BC = BackendCapability;
using command::EnvironmentBase;
using command::StdioMode;

namespace {

// The three stream calls in required_capabilities may map to the same capability; with() keeps it
// once.
BackendCapability stdio_capability(StdioMode mode) {
  switch (mode) {
    case StdioMode::Inherit:
      return BC::StdioInherit;
    case StdioMode::Null:
      return BC::StdioNull;
    case StdioMode::Pipe:
      return BC::StdioPipe;
  }
  return BC::StdioPipe;
}

// The trailing return is reached only for a kind outside the enumeration.
BackendCapability timeout_capability(command::TimeoutPolicy::Kind kind) {
  switch (kind) {
    case command::TimeoutPolicy::Kind::BackendDefault:
      return BC::TimeoutBackendDefault;
    case command::TimeoutPolicy::Kind::Limit:
      return BC::TimeoutLimit;
    case command::TimeoutPolicy::Kind::Disabled:
      return BC::TimeoutDisabled;
  }
  return BC::TimeoutBackendDefault;
}

// Adds `capability` when `needed` holds.
void require_if(BackendCapabilities& set, bool needed, BackendCapability capability) {
  if (needed) set = set.with(capability);
}

}  // namespace

// Always requires command execution and working-directory support. It then adds one mode
// capability each for filesystem, network and environment, plus feature capabilities only where
// the composed requirements report that feature. The result is what prepare_for checks against the
// backend's snapshot.
BackendCapabilities BackendRequest::required_capabilities() const {
  const command::CommandRequest& request = *request_;
  const compose::EffectiveSandbox& sandbox = *sandbox_;
  BackendCapabilities set =
      BackendCapabilities().with(BC::CommandExecution).with(BC::WorkingDirectory);

  set = set.with(stdio_capability(request.stdin()))
            .with(stdio_capability(request.stdout()))
            .with(stdio_capability(request.stderr()))
            .with(timeout_capability(request.timeout().kind()));

  const compose::FilesystemRequirements fs = sandbox.filesystem().requirements();
  switch (fs.mode) {
    case policy::FilesystemMode::Restricted:
      set = set.with(BC::FilesystemRestricted);
      break;
    case policy::FilesystemMode::Unrestricted:
      set = set.with(BC::FilesystemUnrestricted);
      break;
    case policy::FilesystemMode::External:
      set = set.with(BC::FilesystemExternal);
      break;
  }
  // Workspace roots must be resolved whatever the mode; rule scopes only matter when
  // this backend lays out a restricted view.
  const bool has_roots = sandbox.requested_workspace_roots().has_value() ||
                         sandbox.ceiling_workspace_roots().has_value();
  // Example: an Unrestricted sandbox with workspace roots on either side still requires
  // FilesystemScopes and FilesystemWorkspaceScopes, but none of the rule-specific capabilities
  // below.
  const bool restricted = fs.mode == policy::FilesystemMode::Restricted;
  require_if(set, has_roots || (restricted && fs.scopes), BC::FilesystemScopes);
  require_if(set, has_roots || (restricted && fs.workspace_scopes), BC::FilesystemWorkspaceScopes);
  require_if(set, restricted && fs.absolute_scopes, BC::FilesystemAbsoluteScopes);
  require_if(set, restricted && fs.root_scopes, BC::FilesystemRootScopes);
  require_if(set, restricted && fs.minimal_scopes, BC::FilesystemMinimalScopes);
  require_if(set, restricted && fs.tmpdir_scopes, BC::FilesystemTmpdirScopes);
  require_if(set, restricted && fs.conventional_temporary_scopes,
             BC::FilesystemConventionalTemporaryScopes);
  require_if(set, restricted && fs.globs, BC::FilesystemGlobs);
  // Deny globs call for scan-depth semantics, a separate capability from glob matching itself.
  require_if(set, restricted && fs.deny_globs, BC::FilesystemGlobScanDepth);
  require_if(set, restricted && fs.read_only_subpaths, BC::FilesystemReadOnlySubpaths);
  require_if(set, restricted && fs.selector_rules, BC::FilesystemMissingPathBehavior);
  require_if(set, restricted && fs.protected_paths, BC::FilesystemProtectedPaths);

  const compose::NetworkRequirements net = sandbox.network().requirements();
  switch (net.mode) {
    case policy::NetworkMode::Disabled:
      set = set.with(BC::NetworkDisabled);
      break;
    case policy::NetworkMode::Enabled:
      set = set.with(BC::NetworkEnabled);
      break;
    case policy::NetworkMode::External:
      set = set.with(BC::NetworkExternal);
      break;
  }
  // Named-pipe rules are required in every network mode. The rules below are required only when
  // the network is Enabled.
  require_if(set, net.windows_named_pipe_rules, BC::NetworkWindowsNamedPipeRules);
  const bool enabled = net.mode == policy::NetworkMode::Enabled;
  require_if(set, enabled && net.domain_rules, BC::NetworkDomainRules);
  require_if(set, enabled && net.local_address_restrictions, BC::NetworkLocalAddressRestrictions);
  require_if(set, enabled && net.resolved_targets, BC::NetworkResolvedTargets);
  require_if(set, enabled && net.local_ipc_isolation, BC::NetworkLocalIpcIsolation);
  require_if(set, enabled && net.local_ipc_rules, BC::NetworkLocalIpcRules);
  require_if(set, enabled && net.local_ipc_deny_rules, BC::NetworkLocalIpcDenyRules);

  const compose::EffectiveEnvironment& environment = sandbox.environment();
  switch (environment.effective_base()) {
    case EnvironmentBase::None:
      set = set.with(BC::EnvironmentNone);
      break;
    case EnvironmentBase::Core:
      set = set.with(BC::EnvironmentCore);
      break;
    case EnvironmentBase::All:
      set = set.with(BC::EnvironmentAll);
      break;
  }
  // Filters or overrides on either the requested or the ceiling side require the matching
  // capability.
  require_if(set,
             !environment.requested().filters().empty() || !environment.ceiling().filters().empty(),
             BC::EnvironmentFilters);
  require_if(
      set,
      !environment.requested().overrides().empty() || !environment.ceiling().overrides().empty(),
      BC::EnvironmentOverrides);
  return set;
}

// Steps run in a fixed order, and the first failure is returned: environment match, required
// capabilities, path context, executable mapping, working-directory resolution, then access to
// that directory. On success the prepared request keeps the backend's identity and the capability
// snapshot, which check() later compares.
std::expected<PreparedBackendRequest, BackendContractError> BackendRequest::prepare_for(
    const SandboxBackend& backend, const policy::PathResolutionContext& runtime) const {
  // One snapshot: every later read of the prepared request is compared against it.
  const BackendCapabilities snapshot = backend.capabilities();
  BackendIdentity identity = backend.identity();

  // Checked before capabilities, so a mismatched environment is reported as such even when the
  // backend also lacks capabilities.
  if (!sandbox_->environment().requested_matches(request_->environment())) {
    return std::unexpected(BackendContractError::command_environment_mismatch());
  }
  // Only the first unsupported capability, in the set's declaration order, is reported.
  for (BackendCapability capability : required_capabilities().values()) {
    if (!snapshot.supports(capability)) {
      return std::unexpected(BackendContractError::unsupported_capability(capability));
    }
  }

  auto path_context = sandbox_->path_context(runtime);
  if (!path_context) {
    return std::unexpected(
        BackendContractError::invalid_runtime_context(std::move(path_context.error())));
  }
  // Executable roots are known only once the path context is built, so this capability is checked
  // here rather than in required_capabilities.
  if (!path_context->context().executable_roots().empty() &&
      !snapshot.supports(BC::FilesystemExecutableMapping)) {
    return std::unexpected(
        BackendContractError::unsupported_capability(BC::FilesystemExecutableMapping));
  }

  // Without a requested directory, the runtime current directory is used. An absolute request
  // stands alone, and a relative one is joined to the current directory; e.g. current "/work" with
  // "out" gives "/work/out" before lexical normalization.
  const std::optional<std::string>& current = path_context->context().current_directory();
  const std::optional<std::string>& requested = request_->working_directory();
  std::string directory;
  if (!requested) {
    if (!current) {
      return std::unexpected(BackendContractError::missing_runtime_current_directory());
    }
    directory = path::normalize_lexical_path(*current);
  } else if (!requested->empty() && requested->front() == '/') {
    directory = path::normalize_lexical_path(*requested);
  } else if (!current) {
    return std::unexpected(BackendContractError::working_directory_resolution(*requested));
  } else {
    directory = path::normalize_lexical_path(*current + "/" + *requested);
  }

  // Access is evaluated on the resolved, normalized directory, so a denial reports that path
  // rather than the requested text.
  auto access = sandbox_->filesystem().access_for_path(directory, *path_context);
  if (!access) {
    return std::unexpected(BackendContractError::filesystem_evaluation(std::move(access.error())));
  }
  if (*access == policy::PathAccess::Denied) {
    return std::unexpected(BackendContractError::working_directory_denied(std::move(directory)));
  }
  // Stores the identity and the snapshot taken at the start, not fresh reads from the backend.
  return PreparedBackendRequest(std::move(*path_context), std::move(directory), *request_,
                                *sandbox_, std::move(identity), snapshot);
}

// Each accessor below calls this first. The backend must be the same instance and report exactly
// the snapshot's capabilities, so gaining a capability fails as surely as losing one.
std::expected<void, BackendContractError> PreparedBackendRequest::check(
    const SandboxBackend& backend) const {
  if (!backend.identity().same_as(identity_)) {
    return std::unexpected(BackendContractError::backend_identity_mismatch());
  }
  if (backend.capabilities() != capabilities_) {
    return std::unexpected(BackendContractError::backend_capabilities_mismatch());
  }
  return {};
}

std::expected<command::CommandSpec, BackendContractError> PreparedBackendRequest::command_spec(
    const SandboxBackend& backend) const {
  if (auto ok = check(backend); !ok) return std::unexpected(std::move(ok.error()));
  return request_->command();
}

std::expected<command::TimeoutPolicy, BackendContractError> PreparedBackendRequest::timeout_policy(
    const SandboxBackend& backend) const {
  if (auto ok = check(backend); !ok) return std::unexpected(std::move(ok.error()));
  return request_->timeout();
}

// Applies the sandbox's effective environment to the caller's input. A composition failure there
// is wrapped as EnvironmentPreparation.
std::expected<std::map<std::string, std::string>, BackendContractError>
PreparedBackendRequest::apply_environment(const SandboxBackend& backend,
                                          command::EnvironmentInput input) const {
  if (auto ok = check(backend); !ok) return std::unexpected(std::move(ok.error()));
  auto variables = sandbox_->environment().apply_to(std::move(input));
  if (!variables) {
    return std::unexpected(
        BackendContractError::environment_preparation(std::move(variables.error())));
  }
  return std::move(*variables);
}

std::expected<std::string, BackendContractError> PreparedBackendRequest::working_directory(
    const SandboxBackend& backend) const {
  if (auto ok = check(backend); !ok) return std::unexpected(std::move(ok.error()));
  return working_directory_;
}

// Evaluates any path against the stored path context, so the runtime context is not resolved
// again.
std::expected<policy::PathAccess, BackendContractError>
PreparedBackendRequest::filesystem_access_for_path(const SandboxBackend& backend,
                                                   std::string_view path) const {
  if (auto ok = check(backend); !ok) return std::unexpected(std::move(ok.error()));
  auto access = sandbox_->filesystem().access_for_path(path, path_context_);
  if (!access) {
    return std::unexpected(BackendContractError::filesystem_evaluation(std::move(access.error())));
  }
  return *access;
}

std::expected<StdioModes, BackendContractError> PreparedBackendRequest::stdio(
    const SandboxBackend& backend) const {
  if (auto ok = check(backend); !ok) return std::unexpected(std::move(ok.error()));
  return StdioModes{request_->stdin(), request_->stdout(), request_->stderr()};
}

// Gives the composed sandbox by reference after the same identity and capability check.
std::expected<std::reference_wrapper<const compose::EffectiveSandbox>, BackendContractError>
PreparedBackendRequest::sandbox(const SandboxBackend& backend) const {
  if (auto ok = check(backend); !ok) return std::unexpected(std::move(ok.error()));
  return std::cref(*sandbox_);
}

std::expected<std::reference_wrapper<const compose::EffectivePathContext>, BackendContractError>
PreparedBackendRequest::path_context(const SandboxBackend& backend) const {
  if (auto ok = check(backend); !ok) return std::unexpected(std::move(ok.error()));
  return std::cref(path_context_);
}

}  // namespace burrowkit::backend
