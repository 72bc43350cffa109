// Authorization of a plan against a grant, and the narrowing of its policy to what a
// partial grant approved. Narrowing only removes: whatever the grant approves beyond the
// plan's own policy is never written into a sandbox.
#include <algorithm>
#include <variant>

#include "burrowkit/base/utf8.hpp"
#include "burrowkit/path/lexical.hpp"
#include "burrowkit/permissions/capability.hpp"
#include "burrowkit/preflight/authorized_plan.hpp"
#include "burrowkit/preflight/plan.hpp"
#include "capability_lookup.hpp"

namespace burrowkit::preflight {
namespace {

using permissions::FilesystemCapability;
using permissions::FilesystemOperation;
using permissions::PermissionSet;
using policy::NetworkAccess;
using namespace detail;

constexpr std::string_view kGit = ".git";

std::expected<void, PreflightError> check_path(std::string_view path) {
  if (auto valid = permissions::validate_path(path); !valid) {
    return std::unexpected(PreflightError::permission(std::move(valid.error())));
  }
  return {};
}

// Child processes and executable roots are never narrowed: the first must be approved
// as requested, and the roots belong to the path context, which a narrowed sandbox is
// launched with unchanged.
std::expected<void, PreflightError> check_unnarrowed(const PermissionSet& requested,
                                                     const PermissionSet& approved) {
  if (approved.child_processes != requested.child_processes) {
    return std::unexpected(PreflightError::partial_grant());
  }
  for (const FilesystemCapability& capability : requested.filesystem) {
    if (capability.operation != FilesystemOperation::MapExecutable) continue;
    if (auto valid = check_path(capability.path); !valid) return valid;
    const bool read_requested = holds(requested, FilesystemOperation::Read, capability.path);
    if (!holds(approved, FilesystemOperation::MapExecutable, capability.path) ||
        (read_requested && !holds(approved, FilesystemOperation::Read, capability.path))) {
      return std::unexpected(PreflightError::partial_grant());
    }
  }
  return {};
}

// What narrowing asks of a grant, for one narrowing: whether it approves a filesystem
// capability, and whether a path lies at or below a write it approves. Both are indexed
// once, since a policy may hold many rules and a grant read from the store need not be
// sorted.
class ApprovedFilesystem {
 public:
  ApprovedFilesystem(const policy::FilesystemPolicy& filesystem,
                     const policy::PathResolutionContext& context, const PermissionSet& approved) {
    for (const FilesystemCapability& capability : approved.filesystem) {
      capabilities_.emplace_back(capability.operation, capability.path);
    }
    std::ranges::sort(capabilities_);
    for (const policy::FilesystemRule& rule : filesystem.rules) {
      const auto* selector = std::get_if<policy::PathSelector>(&rule.target);
      if (selector == nullptr || rule.access != policy::AccessMode::Write) continue;
      for (const std::string& path : selector->resolve(context)) {
        if (approves(FilesystemOperation::Write, base::to_utf8_lossy(path))) {
          writes_.push_back(path::normalize_lexical_path(path));
        }
      }
    }
    std::ranges::sort(writes_);
  }

  bool approves(FilesystemOperation operation, std::string_view path) const {
    return std::ranges::binary_search(capabilities_, std::pair{operation, path});
  }

  // Whether `path` (absolute, without "..") lies at or below an approved write: one
  // lookup for the path and for each of its ancestors.
  bool below_approved_write(std::string_view path) const {
    const std::string normal = path::normalize_lexical_path(path);
    std::string_view prefix = normal;
    for (;;) {
      if (std::ranges::binary_search(writes_, prefix)) return true;
      if (prefix == "/") return false;
      const std::size_t slash = prefix.rfind('/');
      if (slash == std::string_view::npos) return false;
      prefix = prefix.substr(0, slash == 0 ? 1 : slash);
    }
  }

 private:
  std::vector<std::pair<FilesystemOperation, std::string_view>> capabilities_;
  std::vector<std::string> writes_;
};

// Whether the narrowed policy keeps the rule's resolved `path`: a deny always, an
// approved read or write, and also an unapproved read at or below the location of a
// write that stays. Such a read only restricts: rules on one location merge into the
// most restrictive, and a more specific rule decides below it, so the read held that
// part of the write to read-only, and dropping it would let a grant of less give more.
bool keeps(const policy::FilesystemRule& rule, const std::string& path, const std::string& text,
           const ApprovedFilesystem& approved) {
  if (rule.access == policy::AccessMode::Deny) return true;
  if (approved.approves(operation_of(rule.access), text)) return true;
  return rule.access == policy::AccessMode::Read && approved.below_approved_write(path);
}

// One rule on an absolute selector per resolved path that the narrowed policy keeps,
// with the rule's resolved read-only subpaths.
std::expected<void, PreflightError> narrow_selector_rule(
    const policy::FilesystemRule& rule, const policy::PathSelector& selector,
    const policy::PathResolutionContext& context, const ApprovedFilesystem& approved,
    std::vector<policy::FilesystemRule>& out) {
  for (const std::string& path : selector.resolve(context)) {
    const std::string text = base::to_utf8_lossy(path);
    if (auto valid = check_path(text); !valid) return valid;
    if (!keeps(rule, path, text, approved)) continue;
    auto target = lowered(policy::PathSelector::absolute(path));
    if (!target) return std::unexpected(std::move(target.error()));
    auto narrowed = lowered(policy::FilesystemRule::from_target(std::move(*target), rule.access));
    if (!narrowed) return std::unexpected(std::move(narrowed.error()));
    *narrowed = std::move(*narrowed).with_missing_path(rule.missing_path);
    for (const policy::PathSelector& subpath : rule.read_only_subpaths) {
      for (const std::string& subpath_path : subpath.resolve(context)) {
        auto absolute = lowered(policy::PathSelector::absolute(subpath_path));
        if (!absolute) return std::unexpected(std::move(absolute.error()));
        narrowed = lowered(std::move(*narrowed).with_read_only_subpath(std::move(*absolute)));
        if (!narrowed) return std::unexpected(std::move(narrowed.error()));
      }
    }
    out.push_back(std::move(*narrowed));
  }
  return {};
}

std::expected<policy::FilesystemPolicy, PreflightError> narrowed_filesystem(
    const policy::FilesystemPolicy& filesystem, const policy::PathResolutionContext& context,
    const PermissionSet& approved) {
  switch (filesystem.mode) {
    case policy::FilesystemMode::Unrestricted:
      if (!holds(approved, FilesystemOperation::Read, kFilesystemUnrestricted) ||
          !holds(approved, FilesystemOperation::Write, kFilesystemUnrestricted)) {
        return std::unexpected(PreflightError::narrowing_failed(
            "unrestricted filesystem access requires an explicit full grant"));
      }
      return policy::FilesystemPolicy::unrestricted();
    case policy::FilesystemMode::External:
      return policy::FilesystemPolicy::external();
    case policy::FilesystemMode::Restricted:
      break;
  }
  const ApprovedFilesystem approved_filesystem(filesystem, context, approved);
  std::vector<policy::FilesystemRule> rules;
  for (const policy::FilesystemRule& rule : filesystem.rules) {
    if (const auto* selector = std::get_if<policy::PathSelector>(&rule.target)) {
      if (auto done = narrow_selector_rule(rule, *selector, context, approved_filesystem, rules);
          !done) {
        return std::unexpected(std::move(done.error()));
      }
    } else if (rule.access == policy::AccessMode::Deny) {
      rules.push_back(rule);
    }
  }
  policy::FilesystemPolicy narrowed = policy::FilesystemPolicy::restricted(std::move(rules));
  if (filesystem.glob_scan_max_depth) {
    auto with_depth =
        lowered(std::move(narrowed).with_glob_scan_max_depth(*filesystem.glob_scan_max_depth));
    if (!with_depth) return with_depth;
    narrowed = std::move(*with_depth);
  }
  if (std::ranges::find(filesystem.protected_relative_paths, kGit) ==
      filesystem.protected_relative_paths.end()) {
    narrowed = std::move(narrowed).dangerously_allow_git_write();
  }
  for (const std::string& name : filesystem.protected_relative_paths) {
    if (name == kGit) continue;
    auto with_name = lowered(std::move(narrowed).with_additional_protected_relative_path(name));
    if (!with_name) return with_name;
    narrowed = std::move(*with_name);
  }
  return narrowed;
}

std::expected<policy::NetworkPolicy, PreflightError> narrowed_network(
    const policy::NetworkPolicy& network, const PermissionSet& approved) {
  if (network.mode != policy::NetworkMode::Enabled) {
    policy::NetworkPolicy narrowed = policy::NetworkPolicy::disabled();
    narrowed.mode = network.mode;
    return narrowed;
  }
  const bool all_domains = holds(approved, kNetworkEnabled);
  const bool all_sockets = holds(approved, kUnixSocketsEnabled);
  policy::NetworkPolicy narrowed = policy::NetworkPolicy::enabled();
  narrowed.local_network_access = holds(approved, kLocalNetwork) && network.local_network_access;
  narrowed.domain_mode = network.domain_mode == policy::DomainMode::Enabled && !all_domains
                             ? policy::DomainMode::Restricted
                             : network.domain_mode;
  narrowed.unix_socket_mode =
      network.unix_socket_mode == policy::UnixSocketMode::Enabled && !all_sockets
          ? policy::UnixSocketMode::Restricted
          : network.unix_socket_mode;

  for (const policy::DomainRule& rule : network.domains()) {
    if (!all_domains && rule.access() == NetworkAccess::Allow && !holds(approved, rule.pattern())) {
      continue;
    }
    auto added = lowered(std::move(narrowed).with_domain(rule));
    if (!added) return added;
    narrowed = std::move(*added);
  }
  for (const policy::UnixSocketRule& rule : network.unix_sockets()) {
    if (!all_sockets && rule.access == NetworkAccess::Allow) {
      auto entry = unix_socket_entry(rule.path);
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (!holds(approved, *entry)) continue;
    }
    auto added = lowered(std::move(narrowed).with_unix_socket(rule.path, rule.access));
    if (!added) return added;
    narrowed = std::move(*added);
  }
  // "unix://enabled" covers socket rules only, never local IPC endpoints.
  for (const policy::LocalIpcRule& rule : network.local_ipc()) {
    if (rule.access == NetworkAccess::Allow) {
      auto entry = rule.endpoint.kind() == policy::LocalIpcEndpoint::Kind::UnixSocket
                       ? unix_socket_entry(rule.endpoint.text())
                       : std::expected<std::string, PreflightError>(std::string(kNamedPipePrefix) +
                                                                    rule.endpoint.text());
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (!holds(approved, *entry)) continue;
    }
    auto added = lowered(std::move(narrowed).with_local_ipc(rule.endpoint, rule.access));
    if (!added) return added;
    narrowed = std::move(*added);
  }
  return narrowed;
}

}  // namespace

std::expected<AuthorizedPlan, PreflightError> PreflightPlan::authorize(
    permissions::PermissionGrant grant) const {
  if (!grant.matches(request_)) return std::unexpected(PreflightError::grant_mismatch());
  if (grant.expires_at && permissions::current_unix_seconds() >= *grant.expires_at) {
    return std::unexpected(PreflightError::grant_expired());
  }
  const PermissionSet& requested = request_.capabilities();
  if (auto checked = check_unnarrowed(requested, grant.approved); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (grant.approved == requested) return AuthorizedPlan(std::move(grant), *this);
  if (!narrowing_) return std::unexpected(PreflightError::partial_grant());

  const NarrowingInputs& inputs = *narrowing_;
  auto filesystem = narrowed_filesystem(inputs.policy.filesystem, inputs.context, grant.approved);
  if (!filesystem) return std::unexpected(std::move(filesystem.error()));
  auto network = narrowed_network(inputs.policy.network, grant.approved);
  if (!network) return std::unexpected(std::move(network.error()));
  const policy::SandboxPolicy narrowed{std::move(*filesystem), std::move(*network)};

  auto plan = successor(narrowed, inputs.context);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return AuthorizedPlan(std::move(grant), std::move(*plan));
}

}  // namespace burrowkit::preflight
