// Plans and the capability texts of a policy.
#include "burrowkit/preflight/plan.hpp"

#include <algorithm>
#include <variant>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/sha256.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/compose/compose.hpp"
#include "burrowkit/permissions/capability.hpp"
#include "capability_lookup.hpp"

namespace burrowkit::preflight {
namespace {

using permissions::FilesystemOperation;
using permissions::PermissionSet;

// Sorts and de-duplicates once at the end, which gives the set that adding each record
// in turn gives (every list sorted, free of duplicates) without re-sorting per record.
// Records are collected in policy order, which decides only which failure is first.
class SetBuilder {
 public:
  // Validates the path before recording it. On failure nothing is added and the PermissionError
  // comes back wrapped as a preflight permission error.
  std::expected<void, PreflightError> filesystem(FilesystemOperation operation, std::string path) {
    if (auto valid = permissions::validate_path(path); !valid) {
      return std::unexpected(PreflightError::permission(std::move(valid.error())));
    }
    set_.filesystem.push_back({operation, std::move(path)});
    return {};
  }
  // NetworkCapability::create checks the endpoint text. A rejected endpoint leaves the set
  // unchanged and comes back wrapped as a permission error.
  std::expected<void, PreflightError> network(std::string endpoint) {
    auto capability = permissions::NetworkCapability::create(std::move(endpoint));
    if (!capability) {
      return std::unexpected(PreflightError::permission(std::move(capability.error())));
    }
    set_.network.push_back(std::move(*capability));
    return {};
  }
  // Rvalue-qualified, so it is called on a builder that is being given up. Sorting here makes the
  // result independent of the order in which records were added.
  PermissionSet take() && {
    sort_unique(set_.filesystem);
    sort_unique(set_.network);
    return std::move(set_);
  }

 private:
  // Sort first so equal entries sit next to each other. unique then moves the repeats to the tail
  // and erase drops them. For example, [b, a, b] sorts to [a, b, b] and ends as [a, b].
  template <class T>
  static void sort_unique(std::vector<T>& list) {
    std::ranges::sort(list);
    const auto [first, last] = std::ranges::unique(list);
    list.erase(first, last);
  }

  // Only the filesystem and network lists are filled here. Child processes are added later through
  // with_process_program.
  PermissionSet set_;
};

// Order per rule: the target's paths, then its read-only subpaths. After all rules come the
// unrestricted sentinels and then the context's executable roots. The first failed record ends the
// walk and is returned.
std::expected<void, PreflightError> add_filesystem_rules(
    SetBuilder& set, const policy::FilesystemPolicy& filesystem,
    const policy::PathResolutionContext& context) {
  for (const policy::FilesystemRule& rule : filesystem.rules) {
    const FilesystemOperation operation = detail::operation_of(rule.access);
    if (const auto* selector = std::get_if<policy::PathSelector>(&rule.target)) {
      const std::vector<std::string> paths = selector->resolve(context);
      // A selector that resolves to nothing still leaves one "selector:" entry, so the rule stays
      // visible in the request. A subpath selector that resolves to nothing adds no entry.
      if (paths.empty()) {
        if (auto added = set.filesystem(operation, "selector:" + selector->debug()); !added) {
          return added;
        }
      }
      for (const std::string& path : paths) {
        if (auto added = set.filesystem(operation, base::to_utf8_lossy(path)); !added) return added;
      }
    } else {
      // The only other alternative of the target is a glob, recorded with its pattern text behind
      // "glob:". std::get throws if the variant holds anything else.
      const auto& pattern = std::get<policy::PathPattern>(rule.target);
      if (auto added = set.filesystem(operation, "glob:" + pattern.pattern()); !added) return added;
    }
    // Subpaths are recorded as Read whatever the rule's own operation is.
    for (const policy::PathSelector& subpath : rule.read_only_subpaths) {
      for (const std::string& path : subpath.resolve(context)) {
        if (auto added = set.filesystem(FilesystemOperation::Read, base::to_utf8_lossy(path));
            !added) {
          return added;
        }
      }
    }
  }
  // Both Read and Write are recorded for an unrestricted filesystem. Narrowing later requires both
  // to be approved before it keeps that mode.
  if (filesystem.mode == policy::FilesystemMode::Unrestricted) {
    for (FilesystemOperation operation : {FilesystemOperation::Read, FilesystemOperation::Write}) {
      if (auto added = set.filesystem(operation, std::string(kFilesystemUnrestricted)); !added) {
        return added;
      }
    }
  }
  // The roots come from the context, not the policy, so they are added as MapExecutable for every
  // policy.
  for (const std::string& root : context.executable_roots()) {
    if (auto added = set.filesystem(FilesystemOperation::MapExecutable, base::to_utf8_lossy(root));
        !added) {
      return added;
    }
  }
  return {};
}

// Only Allow rules become entries; deny rules add nothing here. Domains pass their pattern as is,
// Unix sockets go through unix_socket_entry and local IPC endpoints through
// detail::local_ipc_entry.
std::expected<void, PreflightError> add_network_rules(SetBuilder& set,
                                                      const policy::NetworkPolicy& network) {
  using policy::NetworkAccess;
  for (const policy::DomainRule& rule : network.domains()) {
    if (rule.access() != NetworkAccess::Allow) continue;
    if (auto added = set.network(rule.pattern()); !added) return added;
  }
  for (const policy::UnixSocketRule& rule : network.unix_sockets()) {
    if (rule.access != NetworkAccess::Allow) continue;
    auto entry = unix_socket_entry(rule.path);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto added = set.network(std::move(*entry)); !added) return added;
  }
  for (const policy::LocalIpcRule& rule : network.local_ipc()) {
    if (rule.access != NetworkAccess::Allow) continue;
    auto entry = detail::local_ipc_entry(rule.endpoint);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (auto added = set.network(std::move(*entry)); !added) return added;
  }
  // The domain and Unix socket sentinels need both the network enabled and their own mode enabled.
  // The local network sentinel depends only on its flag.
  const bool enabled = network.mode == policy::NetworkMode::Enabled;
  if (enabled && network.domain_mode == policy::DomainMode::Enabled) {
    if (auto added = set.network(std::string(kNetworkEnabled)); !added) return added;
  }
  if (enabled && network.unix_socket_mode == policy::UnixSocketMode::Enabled) {
    if (auto added = set.network(std::string(kUnixSocketsEnabled)); !added) return added;
  }
  if (network.local_network_access) {
    if (auto added = set.network(std::string(kLocalNetwork)); !added) return added;
  }
  return {};
}

// The request is built from the identity fields plus the given capabilities. A rejection by
// PermissionRequest::create is wrapped as a permission error.
std::expected<permissions::PermissionRequest, PreflightError> request_for(
    const PreflightIdentity& identity, PermissionSet capabilities) {
  auto request = permissions::PermissionRequest::create(
      identity.tool_id, identity.tool_version, identity.manifest_digest, identity.config_digest,
      identity.platform, identity.architecture, std::move(capabilities));
  if (!request) return std::unexpected(PreflightError::permission(std::move(request.error())));
  return std::move(*request);
}

}  // namespace

PreflightIdentity PreflightIdentity::create(std::string tool_id, std::string tool_version,
                                            std::string manifest_digest, std::string config_digest,
                                            permissions::PlatformId platform,
                                            std::string architecture) {
  return PreflightIdentity{std::move(tool_id),
                           std::move(tool_version),
                           std::move(manifest_digest),
                           std::move(config_digest),
                           platform,
                           std::move(architecture)};
}

// Reads the identity back out of a request, so a rebuilt request keeps the tool, digests and
// platform of the one it replaces.
PreflightIdentity PreflightIdentity::of(const permissions::PermissionRequest& request) {
  return create(request.tool_id(), request.tool_version(), request.manifest_digest(),
                request.config_digest(), request.platform(), request.architecture());
}

std::expected<std::string, PreflightError> unix_socket_entry(std::string_view path) {
  std::string text = base::to_utf8_lossy(path);
  if (text.starts_with("//")) {
    return std::unexpected(PreflightError::permission(permissions::PermissionError::capability(
        "Unix socket path " + base::quoted(path) +
        " must not begin with \"//\", since \"unix://\" entries are reserved")));
  }
  return std::string(kUnixSocketPrefix) + text;
}

// Filesystem entries are added before network ones. Either helper's first error ends the build,
// and take() returns the sorted, de-duplicated set.
std::expected<PermissionSet, PreflightError> permission_set(
    const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context) {
  SetBuilder set;
  if (auto added = add_filesystem_rules(set, policy.filesystem, context); !added) {
    return std::unexpected(std::move(added.error()));
  }
  if (auto added = add_network_rules(set, policy.network); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return std::move(set).take();
}

std::string sha256_digest(std::string_view bytes) { return base::to_hex(base::sha256(bytes)); }

// Leaves narrowing_ empty, so a plan made here has no inputs for narrowing.
std::expected<PreflightPlan, PreflightError> PreflightPlan::from_policy(
    const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context,
    compose::EffectiveSandbox sandbox, PreflightIdentity identity) {
  auto capabilities = permission_set(policy, context);
  if (!capabilities) return std::unexpected(std::move(capabilities.error()));
  auto request = request_for(identity, std::move(*capabilities));
  if (!request) return std::unexpected(std::move(request.error()));
  return PreflightPlan(std::move(*request), std::move(sandbox));
}

std::expected<PreflightPlan, PreflightError> PreflightPlan::from_policy_with_ceiling(
    const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context,
    compose::EffectiveSandbox sandbox, const command::EnvironmentSpec& environment,
    const compose::PolicyCeiling& ceiling, PreflightIdentity identity) {
  // The roots are read before the sandbox is moved into from_policy, which leaves it unusable
  // afterwards.
  std::optional<std::vector<std::string>> roots = sandbox.requested_workspace_roots();
  auto plan = from_policy(policy, context, std::move(sandbox), std::move(identity));
  if (!plan) return plan;
  // The narrowing inputs are stored only when the plan was built; an error returns as it came.
  plan->narrowing_.emplace(
      NarrowingInputs{policy, context, environment, ceiling, std::move(roots)});
  return plan;
}

// The request is replaced only after the widened one was created, so a failure leaves request_ as
// it was. The new capability joins a copy of the current set.
std::expected<PreflightPlan, PreflightError> PreflightPlan::with_process_program(
    std::string program) && {
  auto capability = permissions::ProcessCapability::create(std::move(program));
  if (!capability)
    return std::unexpected(PreflightError::permission(std::move(capability.error())));
  PermissionSet capabilities =
      PermissionSet(request_.capabilities()).with_child_process(std::move(*capability));
  auto request = request_for(PreflightIdentity::of(request_), std::move(capabilities));
  if (!request) return std::unexpected(std::move(request.error()));
  request_ = std::move(*request);
  return std::move(*this);
}

std::expected<PreflightPlan, PreflightError> PreflightPlan::successor(
    const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context) const {
  // narrowing_ is dereferenced without a check, so this needs a plan built by
  // from_policy_with_ceiling.
  const NarrowingInputs& inputs = *narrowing_;
  // Without the external-owner proof: a policy with an external boundary cannot be
  // composed again here, and is refused.
  auto request = compose::CompositionRequest::create(policy, inputs.environment, inputs.ceiling);
  // The stored workspace roots are applied again, so the new sandbox resolves against the same
  // roots as the current one.
  if (inputs.workspace_roots) {
    auto with_roots = std::move(request).with_workspace_roots(*inputs.workspace_roots);
    if (!with_roots)
      return std::unexpected(PreflightError::narrowing_failed(std::move(with_roots.error())));
    request = std::move(*with_roots);
  }
  // A composition error is returned as NarrowingFailed carrying the error's text.
  auto sandbox = compose::compose(std::move(request));
  if (!sandbox)
    return std::unexpected(PreflightError::narrowing_failed(std::move(sandbox.error())));

  // The new plan keeps the current request's identity, not one built from new inputs.
  auto plan = from_policy_with_ceiling(policy, context, std::move(*sandbox), inputs.environment,
                                       inputs.ceiling, PreflightIdentity::of(request_));
  // Every child process of the current request is added again in order. The first failure ends the
  // loop, and the plan then holds that error.
  for (const permissions::ProcessCapability& process : request_.capabilities().child_processes) {
    if (!plan) break;
    plan = std::move(*plan).with_process_program(process.program);
  }
  return plan;
}

}  // namespace burrowkit::preflight
