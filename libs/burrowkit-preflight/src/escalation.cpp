// Escalation: widening a plan's policy and path context by exactly the capabilities
// asked for, and the plan for the wider sandbox that a trusted host approves.
#include "burrowkit/preflight/escalation.hpp"

#include <algorithm>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/permissions/capability.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "capability_lookup.hpp"

namespace burrowkit::preflight {
namespace {

using permissions::FilesystemCapability;
using permissions::FilesystemOperation;
using permissions::PermissionSet;
using namespace detail;

// The policy and path context being widened together, both starting as copies of the input; read
// and write capabilities change the policy, while map-executable capabilities change only the
// context.
struct Widened {
  policy::SandboxPolicy policy;
  policy::PathResolutionContext context;
};

std::expected<void, PreflightError> widen_filesystem(Widened& widened,
                                                     const policy::SandboxPolicy& input,
                                                     const PermissionSet& additional,
                                                     const FilesystemCapability& capability) {
  // Read and Write each add one rule on an absolute selector for exactly the capability's path.
  // Deny is refused outright, and MapExecutable falls out of the switch to the checks below.
  switch (capability.operation) {
    case FilesystemOperation::Read:
    case FilesystemOperation::Write: {
      auto selector = lowered(policy::PathSelector::absolute(capability.path));
      if (!selector) return std::unexpected(std::move(selector.error()));
      auto rule = lowered(policy::FilesystemRule::from_target(
          std::move(*selector), capability.operation == FilesystemOperation::Read
                                    ? policy::AccessMode::Read
                                    : policy::AccessMode::Write));
      if (!rule) return std::unexpected(std::move(rule.error()));
      auto filesystem = lowered(std::move(widened.policy.filesystem).with_rule(std::move(*rule)));
      if (!filesystem) return std::unexpected(std::move(filesystem.error()));
      widened.policy.filesystem = std::move(*filesystem);
      return {};
    }
    case FilesystemOperation::Deny:
      return std::unexpected(PreflightError::unsupported_escalation("deny-only filesystem rule"));
    case FilesystemOperation::MapExecutable:
      break;
  }
  // Only map-executable paths are validated here; read and write paths are checked by
  // `PathSelector::absolute`, whose failure `lowered` reports as a narrowing failure.
  if (auto valid = permissions::validate_path(capability.path); !valid) {
    return std::unexpected(PreflightError::permission(std::move(valid.error())));
  }
  // A program may be mapped only from where it can also be read.
  auto readable = permission_set(input, widened.context);
  if (!readable) return std::unexpected(std::move(readable.error()));
  if (!holds(*readable, FilesystemOperation::Read, capability.path) &&
      !holds(additional, FilesystemOperation::Read, capability.path)) {
    return std::unexpected(PreflightError::unsupported_escalation("map-executable without read"));
  }
  // The path becomes an executable root of the context; no filesystem rule is added for it.
  auto context = lowered(std::move(widened.context).with_executable_root(capability.path));
  if (!context) return std::unexpected(std::move(context.error()));
  widened.context = std::move(*context);
  return {};
}

std::expected<void, PreflightError> widen_network(Widened& widened, const std::string& endpoint) {
  // Every "network://" and "unix://" text is a sentinel; no socket entry begins so.
  if (endpoint.starts_with("network://") || endpoint.starts_with("unix://")) {
    return std::unexpected(PreflightError::unsupported_escalation("unrestricted network sentinel"));
  }
  policy::NetworkPolicy& network = widened.policy.network;
  std::expected<policy::NetworkPolicy, PreflightError> result;
  // Entries with a socket or pipe prefix become local IPC allow rules; any other endpoint is
  // treated as a domain pattern.
  if (endpoint.starts_with(kUnixSocketPrefix) || endpoint.starts_with(kNamedPipePrefix)) {
    const std::string_view rest = std::string_view(endpoint).substr(kUnixSocketPrefix.size());
    auto local = lowered(endpoint.starts_with(kUnixSocketPrefix)
                             ? policy::LocalIpcEndpoint::unix_socket(std::string(rest))
                             : policy::LocalIpcEndpoint::windows_named_pipe(rest));
    if (!local) return std::unexpected(std::move(local.error()));
    result =
        lowered(std::move(network).with_local_ipc(std::move(*local), policy::NetworkAccess::Allow));
  } else {
    // Domain endpoints depend on the current mode, which an earlier endpoint of the same expansion
    // may already have switched from Disabled to Enabled.
    switch (network.mode) {
      case policy::NetworkMode::External:
        return std::unexpected(
            PreflightError::unsupported_escalation("network on externally enforced policy"));
      case policy::NetworkMode::Disabled:
        // A fresh network open only to the domains named: whatever earlier endpoints of
        // this expansion added goes with the disabled policy.
        network = policy::NetworkPolicy::enabled();
        network.domain_mode = policy::DomainMode::Restricted;
        break;
      case policy::NetworkMode::Enabled:
        break;
    }
    // The domain is added as an allow rule, so under a Restricted domain mode only the named
    // patterns are open.
    result = lowered(std::move(network).with_domain(endpoint, policy::NetworkAccess::Allow));
  }
  if (!result) return std::unexpected(std::move(result.error()));
  // `network` refers into `widened.policy`, so this assignment updates the widened policy in
  // place.
  network = std::move(*result);
  return {};
}

// Whether one side of a composed network allows `endpoint` (a domain pattern or a local
// IPC entry text, as an escalation adds them). Rules are compared by their canonical
// text, which is what the escalated request was checked to list.
bool network_allows(const policy::NetworkPolicy& network, std::string_view endpoint) {
  using policy::NetworkAccess;
  if (endpoint.starts_with(kUnixSocketPrefix) || endpoint.starts_with(kNamedPipePrefix)) {
    const bool unix_socket = endpoint.starts_with(kUnixSocketPrefix);
    const std::string_view rest = endpoint.substr(kUnixSocketPrefix.size());
    std::optional<NetworkAccess> access;
    // Once a Deny is noted it stays, so Deny wins among rules with the same text: allow then deny
    // gives false, and so does deny then allow.
    auto note = [&access](NetworkAccess rule) {
      if (access != NetworkAccess::Deny) access = rule;
    };
    // Unix socket rules are searched only for "unix" entries; local IPC rules of the matching
    // endpoint kind are searched for both entry kinds.
    if (unix_socket) {
      for (const policy::UnixSocketRule& rule : network.unix_sockets()) {
        if (rule.path == rest) note(rule.access);
      }
    }
    const auto kind = unix_socket ? policy::LocalIpcEndpoint::Kind::UnixSocket
                                  : policy::LocalIpcEndpoint::Kind::WindowsNamedPipe;
    for (const policy::LocalIpcRule& rule : network.local_ipc()) {
      if (rule.endpoint.kind() == kind && rule.endpoint.text() == rest) note(rule.access);
    }
    // With no matching rule, a unix socket falls back to the socket mode, and a named pipe is
    // never allowed.
    if (access) return *access == NetworkAccess::Allow;
    return unix_socket && network.unix_socket_mode == policy::UnixSocketMode::Enabled;
  }
  // Domains are allowed only on an enabled network; Disabled and External modes refuse every
  // domain.
  if (network.mode != policy::NetworkMode::Enabled) return false;
  std::optional<NetworkAccess> access;
  for (const policy::DomainRule& rule : network.domains()) {
    if (rule.pattern() == endpoint && access != NetworkAccess::Deny) access = rule.access();
  }
  if (access) return *access == NetworkAccess::Allow;
  // No rule names the pattern, so it is allowed only when the domain mode is Enabled, not
  // Restricted.
  return network.domain_mode == policy::DomainMode::Enabled;
}

// The first capability of `added` that `authorized`'s sandbox does not hold, as text.
// Executable roots are not looked at: they belong to the path context, which composition
// takes as it is.
std::expected<std::optional<std::string>, PreflightError> first_not_kept(
    const AuthorizedPlan& authorized, const PermissionSet& added) {
  const compose::EffectiveSandbox& sandbox = authorized.sandbox();
  const policy::PathResolutionContext* context = authorized.context();
  // Without a path context nothing is checked, and every capability counts as kept.
  if (context == nullptr) return std::nullopt;
  auto effective = sandbox.path_context(*context);
  if (!effective) return std::unexpected(PreflightError::narrowing_failed(effective.error()));
  // Only read and write are checked; deny and map-executable capabilities are skipped.
  for (const FilesystemCapability& capability : added.filesystem) {
    if (capability.operation != FilesystemOperation::Read &&
        capability.operation != FilesystemOperation::Write) {
      continue;
    }
    auto access = sandbox.filesystem().access_for_path(capability.path, *effective);
    if (!access) return std::unexpected(PreflightError::narrowing_failed(access.error()));
    // Write is kept only under ReadWrite access; Read is kept under any access other than Denied.
    const bool kept = *access == policy::PathAccess::ReadWrite ||
                      (capability.operation == FilesystemOperation::Read &&
                       *access != policy::PathAccess::Denied);
    if (!kept) {
      // The text is the operation's name followed by the quoted path, which becomes the error's
      // text.
      return std::string(permissions::to_string(capability.operation)) + " " +
             base::quoted(capability.path);
    }
  }
  // The endpoint must be allowed both by the requested network and by its ceiling; either one
  // refusing it makes it not kept.
  for (const permissions::NetworkCapability& capability : added.network) {
    if (!network_allows(sandbox.network().requested(), capability.endpoint) ||
        !network_allows(sandbox.network().ceiling(), capability.endpoint)) {
      return "network " + base::quoted(capability.endpoint);
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<AuthorizedPlan, PreflightError> PermissionEscalationPlan::authorize(
    permissions::PermissionGrant grant) const {
  // The inner plan's own authorization runs first, and any of its errors are returned unchanged.
  auto authorized = plan_.authorize(std::move(grant));
  if (!authorized) return authorized;
  // Only what the escalation adds: the rest is the sandbox escalated from, as it was.
  PermissionSet added;
  // Only capabilities of the escalation that the grant approved are checked. A capability the
  // grant left out was narrowed away and is not required of the sandbox.
  for (const FilesystemCapability& capability : escalation_.additional().filesystem) {
    if (holds(authorized->grant().approved, capability.operation, capability.path)) {
      added = std::move(added).with_filesystem(capability);
    }
  }
  for (const permissions::NetworkCapability& capability : escalation_.additional().network) {
    if (holds(authorized->grant().approved, capability.endpoint)) {
      added = std::move(added).with_network(capability);
    }
  }
  // An error while checking the sandbox is returned as it is; a found capability becomes
  // EscalationNotKept.
  auto missing = first_not_kept(*authorized, added);
  if (!missing) return std::unexpected(std::move(missing.error()));
  if (*missing) return std::unexpected(PreflightError::escalation_not_kept(std::move(**missing)));
  return authorized;
}

std::expected<std::pair<policy::SandboxPolicy, policy::PathResolutionContext>, PreflightError>
expanded_policy(const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context,
                const PermissionSet& additional) {
  // Every filesystem capability is applied before any network capability, and the first failure
  // stops the expansion.
  Widened widened{policy, context};
  for (const FilesystemCapability& capability : additional.filesystem) {
    if (auto done = widen_filesystem(widened, policy, additional, capability); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  for (const permissions::NetworkCapability& capability : additional.network) {
    if (auto done = widen_network(widened, capability.endpoint); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }
  return std::pair{std::move(widened.policy), std::move(widened.context)};
}

std::expected<PermissionEscalationPlan, PreflightError> PreflightPlan::request_escalation(
    PermissionSet additional, std::string reason) const {
  // Escalation needs the policy and context kept for narrowing; a plan without them cannot be
  // widened.
  if (!narrowing_) return std::unexpected(PreflightError::escalation_requires_policy_plan());
  // Child processes have no form in the policy or path context, so any request for one is refused.
  if (!additional.child_processes.empty()) {
    return std::unexpected(PreflightError::unsupported_escalation("child-process"));
  }
  auto expanded = expanded_policy(narrowing_->policy, narrowing_->context, additional);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  // The widened policy and context go through `successor`, the same path that authorization uses
  // for a narrowed policy.
  auto plan = successor(expanded->first, expanded->second);
  if (!plan) return std::unexpected(std::move(plan.error()));

  // The host is asked to approve the plan's own request plus `additional`, with `reason` attached.
  auto escalation =
      permissions::PermissionEscalationRequest::create(request_, additional, std::move(reason));
  if (!escalation)
    return std::unexpected(PreflightError::permission(std::move(escalation.error())));
  // The widened sandbox must be described by exactly what the host is asked to approve;
  // anything the policy model added or normalized on its own makes the two differ.
  if (plan->request() != escalation->request()) {
    return std::unexpected(
        PreflightError::narrowing_failed("expanded policy and permission request disagree"));
  }
  return PermissionEscalationPlan(std::move(*escalation), std::move(*plan));
}

std::expected<PermissionEscalationPlan, PreflightError> AuthorizedPlan::request_escalation(
    PermissionSet additional, std::string reason) const {
  // The escalation is built from the plan this authorized plan holds, not from the grant it was
  // authorized with.
  return plan_.request_escalation(std::move(additional), std::move(reason));
}

}  // namespace burrowkit::preflight
