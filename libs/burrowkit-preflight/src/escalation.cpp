// Escalation: widening a plan's policy and path context by exactly the capabilities
// asked for, and the plan for the wider sandbox that a trusted host approves.
#include "burrowkit/preflight/escalation.hpp"

#include <algorithm>

#include "burrowkit/permissions/capability.hpp"
#include "capability_lookup.hpp"

namespace burrowkit::preflight {
namespace {

using permissions::FilesystemCapability;
using permissions::FilesystemOperation;
using permissions::PermissionSet;
using namespace detail;

struct Widened {
  policy::SandboxPolicy policy;
  policy::PathResolutionContext context;
};

std::expected<void, PreflightError> widen_filesystem(Widened& widened,
                                                     const policy::SandboxPolicy& input,
                                                     const PermissionSet& additional,
                                                     const FilesystemCapability& capability) {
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
  if (endpoint.starts_with(kUnixSocketPrefix) || endpoint.starts_with(kNamedPipePrefix)) {
    const std::string_view rest = std::string_view(endpoint).substr(kUnixSocketPrefix.size());
    auto local = lowered(endpoint.starts_with(kUnixSocketPrefix)
                             ? policy::LocalIpcEndpoint::unix_socket(std::string(rest))
                             : policy::LocalIpcEndpoint::windows_named_pipe(rest));
    if (!local) return std::unexpected(std::move(local.error()));
    result =
        lowered(std::move(network).with_local_ipc(std::move(*local), policy::NetworkAccess::Allow));
  } else {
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
    result = lowered(std::move(network).with_domain(endpoint, policy::NetworkAccess::Allow));
  }
  if (!result) return std::unexpected(std::move(result.error()));
  network = std::move(*result);
  return {};
}

}  // namespace

std::expected<std::pair<policy::SandboxPolicy, policy::PathResolutionContext>, PreflightError>
expanded_policy(const policy::SandboxPolicy& policy, const policy::PathResolutionContext& context,
                const PermissionSet& additional) {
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
  if (!narrowing_) return std::unexpected(PreflightError::escalation_requires_policy_plan());
  if (!additional.child_processes.empty()) {
    return std::unexpected(PreflightError::unsupported_escalation("child-process"));
  }
  auto expanded = expanded_policy(narrowing_->policy, narrowing_->context, additional);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  auto plan = successor(expanded->first, expanded->second);
  if (!plan) return std::unexpected(std::move(plan.error()));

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
  return plan_.request_escalation(std::move(additional), std::move(reason));
}

}  // namespace burrowkit::preflight
