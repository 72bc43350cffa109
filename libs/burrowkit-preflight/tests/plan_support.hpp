// Shared builders of the plan tests: policies and contexts in a line each, a permissive
// ceiling, and plans composed the way the runtime composes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "burrowkit/compose/compose.hpp"
#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/preflight/preflight.hpp"
#include "burrowkit/test_support/result.hpp"

namespace burrowkit::preflight::testing {

using permissions::FilesystemCapability;
using permissions::FilesystemOperation;
using permissions::NetworkCapability;
using permissions::PermissionGrant;
using permissions::PermissionSet;
using policy::AccessMode;
using policy::NetworkAccess;

using test_support::ok;

// The message of a result that must have failed.
template <class T, class E>
std::string error_of(const std::expected<T, E>& result) {
  // A success yields "<succeeded>", so comparing against an expected message fails with readable
  // text.
  if (result) return "<succeeded>";
  return result.error().message();
}

// Two distinct 64-character digests, so tests can tell the manifest digest from the config digest.
inline const std::string kDigestA(64, 'a');
inline const std::string kDigestB(64, 'b');

// The valid identity used by every plan unless a test passes its own. The identity cases start
// from it and change one field.
inline PreflightIdentity identity() {
  return PreflightIdentity::create("tool", "1.0", kDigestA, kDigestB,
                                   permissions::PlatformId::Linux, "x86_64");
}

inline policy::PathSelector absolute(const std::string& path) {
  return ok(policy::PathSelector::absolute(path));
}
inline policy::FilesystemRule rule(policy::PathSelector selector, AccessMode access) {
  return ok(policy::FilesystemRule::from_target(std::move(selector), access));
}
inline policy::FilesystemRule rule(const std::string& path, AccessMode access) {
  return rule(absolute(path), access);
}
inline policy::FilesystemRule deny_glob(const std::string& pattern, bool is_absolute) {
  return ok(policy::FilesystemRule::from_target(
      ok(policy::PathPattern::create(pattern, is_absolute)), AccessMode::Deny));
}

// A restricted network open only to what rules allow.
inline policy::NetworkPolicy restricted_network() {
  policy::NetworkPolicy network = policy::NetworkPolicy::enabled();
  network.domain_mode = policy::DomainMode::Restricted;
  return network;
}
inline policy::NetworkPolicy with_domain(policy::NetworkPolicy network, const std::string& pattern,
                                         NetworkAccess access = NetworkAccess::Allow) {
  return ok(std::move(network).with_domain(pattern, access));
}
inline policy::NetworkPolicy with_socket(policy::NetworkPolicy network, const std::string& path,
                                         NetworkAccess access = NetworkAccess::Allow) {
  return ok(std::move(network).with_unix_socket(path, access));
}
inline policy::NetworkPolicy with_local_ipc(policy::NetworkPolicy network,
                                            policy::LocalIpcEndpoint endpoint,
                                            NetworkAccess access = NetworkAccess::Allow) {
  return ok(std::move(network).with_local_ipc(std::move(endpoint), access));
}

// The network defaults to disabled, so a test names a network only when it matters.
inline policy::SandboxPolicy restricted_policy(
    std::vector<policy::FilesystemRule> rules,
    policy::NetworkPolicy network = policy::NetworkPolicy::disabled()) {
  return policy::SandboxPolicy{policy::FilesystemPolicy::restricted(std::move(rules)),
                               std::move(network)};
}

// The broadest ceiling: it bounds nothing the tests ask for.
inline policy::SandboxPolicy open_policy() {
  // Starts from an unrestricted filesystem and an enabled network, then turns on every Unix socket
  // and local network access as well.
  policy::NetworkPolicy network = policy::NetworkPolicy::enabled();
  network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  network.local_network_access = true;
  return policy::SandboxPolicy{policy::FilesystemPolicy::unrestricted(), std::move(network)};
}

// Roots are added in the given order, each through with_workspace_root.
inline policy::PathResolutionContext context_with_roots(std::vector<std::string> roots) {
  policy::PathResolutionContext context = policy::PathResolutionContext::create();
  for (std::string& root : roots)
    context = ok(std::move(context).with_workspace_root(std::move(root)));
  return context;
}

// A requested policy with everything needed to compose it and plan for it.
struct PlanInputs {
  policy::SandboxPolicy policy;
  // The context used for capability text and for narrowing. It defaults to no workspace roots and
  // no tmpdir.
  policy::PathResolutionContext context = policy::PathResolutionContext::create();
  command::EnvironmentSpec environment = command::EnvironmentSpec::inherit_core();
  // The requested policy is composed under this ceiling. The escalation tests replace its network
  // to allow an external one.
  policy::SandboxPolicy ceiling_policy = open_policy();
  // When unset, the composition request names no workspace roots, and the plan's narrowing keeps
  // none either.
  std::optional<std::vector<std::string>> workspace_roots = std::nullopt;

  // The ceiling's environment is inherit_all, while the requested environment defaults to
  // inherit_core.
  compose::PolicyCeiling ceiling() const {
    return compose::PolicyCeiling::create(ceiling_policy, command::EnvironmentSpec::inherit_all());
  }

  // Composes the requested policy as plan() does. Explicit workspace roots are added only when
  // set.
  compose::EffectiveSandbox sandbox(const compose::PolicyCeiling& ceiling) const {
    auto request = compose::CompositionRequest::create(policy, environment, ceiling);
    if (workspace_roots) request = ok(std::move(request).with_workspace_roots(*workspace_roots));
    return ok(compose::compose(std::move(request)));
  }

  // The same ceiling value composes the sandbox and goes into the plan, so later narrowing
  // composes under the ceiling the sandbox was built with.
  std::expected<PreflightPlan, PreflightError> plan(PreflightIdentity id = identity()) const {
    const compose::PolicyCeiling limit = ceiling();
    return PreflightPlan::from_policy_with_ceiling(policy, context, sandbox(limit), environment,
                                                   limit, std::move(id));
  }
  // Uses from_policy without the environment or ceiling, so the resulting plan has no narrowing
  // inputs.
  std::expected<PreflightPlan, PreflightError> plan_without_narrowing() const {
    return PreflightPlan::from_policy(policy, context, sandbox(ceiling()), identity());
  }
};

inline FilesystemCapability fs(FilesystemOperation operation, std::string path) {
  return FilesystemCapability{operation, std::move(path)};
}
inline constexpr FilesystemOperation kRead = FilesystemOperation::Read;
inline constexpr FilesystemOperation kWrite = FilesystemOperation::Write;
inline constexpr FilesystemOperation kDeny = FilesystemOperation::Deny;
inline constexpr FilesystemOperation kMapExecutable = FilesystemOperation::MapExecutable;

// A set built through the operations that keep it canonical.
inline PermissionSet set_of(std::vector<FilesystemCapability> filesystem,
                            std::vector<std::string> network = {},
                            std::vector<std::string> programs = {}) {
  PermissionSet set;
  for (auto& capability : filesystem) set = std::move(set).with_filesystem(std::move(capability));
  for (auto& endpoint : network)
    set = std::move(set).with_network(NetworkCapability{std::move(endpoint)});
  for (auto& program : programs) {
    set = std::move(set).with_child_process(permissions::ProcessCapability{std::move(program)});
  }
  return set;
}

// A grant for `request` approving `approved`, expiring at `expires_at`.
inline PermissionGrant grant_for(const permissions::PermissionRequest& request,
                                 PermissionSet approved,
                                 std::optional<std::uint64_t> expires_at = std::nullopt) {
  // Grants use Session scope. The escalation approvals in the tests use Launch.
  return ok(permissions::GrantAuthority{}.approve_with(
      request, std::move(approved), permissions::PermissionScope::Session, expires_at));
}
// Approves every capability of the plan's request, so authorizing with it narrows nothing.
inline PermissionGrant full_grant(const PreflightPlan& plan) {
  return grant_for(plan.request(), plan.request().capabilities());
}

// Whether the launched sandbox lets `path` be accessed as `access` in `context`.
inline policy::PathAccess access_in(const compose::EffectiveSandbox& sandbox,
                                    const policy::PathResolutionContext& context,
                                    const std::string& path) {
  // The request context is first resolved against the sandbox through path_context, and the access
  // is read from that result.
  return ok(sandbox.filesystem().access_for_path(path, ok(sandbox.path_context(context))));
}
inline policy::DomainDecision domain_in(const compose::EffectiveSandbox& sandbox,
                                        const std::string& host) {
  // Returns the network's decision for the host under the composed sandbox.
  return ok(sandbox.network().decision_for_domain(host));
}

}  // namespace burrowkit::preflight::testing
