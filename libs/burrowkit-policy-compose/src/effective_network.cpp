// Network decisions of an effective sandbox and the requirements a backend must
// enforce for the policy pair.
#include "burrowkit/compose/effective_network.hpp"

#include <algorithm>

namespace burrowkit::compose {

using policy::DomainDecision;
using policy::NetworkAccess;
using policy::NetworkMode;
using policy::UnixSocketMode;

namespace {

// True if any Unix socket rule has exactly the given access.
bool has_socket_rule(const policy::NetworkPolicy& policy, NetworkAccess access) {
  const auto& rules = policy.unix_sockets();
  return std::any_of(rules.begin(), rules.end(),
                     [access](const auto& rule) { return rule.access == access; });
}

// True if any local IPC rule names a Windows named pipe endpoint.
bool has_named_pipe(const policy::NetworkPolicy& policy) {
  const auto& rules = policy.local_ipc();
  return std::any_of(rules.begin(), rules.end(), [](const auto& rule) {
    return rule.endpoint.kind() == policy::LocalIpcEndpoint::Kind::WindowsNamedPipe;
  });
}

// A restricted side without an allowing rule admits no socket at all.
bool isolates_sockets(const policy::NetworkPolicy& policy) {
  return policy.unix_socket_mode == UnixSocketMode::Disabled ||
         (policy.unix_socket_mode == UnixSocketMode::Restricted &&
          !has_socket_rule(policy, NetworkAccess::Allow));
}

}  // namespace

// The mode is Enabled or External only when both sides agree, and any other pair is Disabled. The
// named-pipe flag is computed before the early return, so it is reported even when the mode is not
// Enabled. All later flags keep their defaults in that case.
NetworkRequirements EffectiveNetworkPolicy::requirements() const {
  const policy::NetworkPolicy& r = requested_;
  const policy::NetworkPolicy& c = ceiling_;
  NetworkRequirements out;
  if (r.mode == NetworkMode::Enabled && c.mode == NetworkMode::Enabled) {
    out.mode = NetworkMode::Enabled;
  } else if (r.mode == NetworkMode::External && c.mode == NetworkMode::External) {
    out.mode = NetworkMode::External;
  } else {
    out.mode = NetworkMode::Disabled;
  }
  out.windows_named_pipe_rules = has_named_pipe(r) || has_named_pipe(c);
  if (out.mode != NetworkMode::Enabled) return out;

  // Domain checks are needed if either side lists domains or either side's domain mode is anything
  // but Enabled.
  out.domain_rules = !r.domains().empty() || !c.domains().empty() ||
                     r.domain_mode != policy::DomainMode::Enabled ||
                     c.domain_mode != policy::DomainMode::Enabled;
  out.local_address_restrictions = !r.local_network_access || !c.local_network_access;
  // Resolved targets are needed whenever domain or local-address checks are.
  out.resolved_targets = out.domain_rules || out.local_address_restrictions;
  out.local_ipc_isolation = isolates_sockets(r) || isolates_sockets(c);
  // Socket rules are needed only if neither side isolates sockets and at least one side is
  // Restricted.
  out.local_ipc_rules =
      !out.local_ipc_isolation && (r.unix_socket_mode == UnixSocketMode::Restricted ||
                                   c.unix_socket_mode == UnixSocketMode::Restricted);
  // Deny rules need separate enforcement only when both sides enable sockets and either side has a
  // deny rule. Restricted sides are already covered by local_ipc_rules.
  out.local_ipc_deny_rules =
      r.unix_socket_mode == UnixSocketMode::Enabled &&
      c.unix_socket_mode == UnixSocketMode::Enabled &&
      (has_socket_rule(r, NetworkAccess::Deny) || has_socket_rule(c, NetworkAccess::Deny));
  return out;
}

// Allow requires both sides to allow and External requires both to be External. Any other pair,
// such as (Allow, External), is Deny.
std::expected<DomainDecision, CompositionError> EffectiveNetworkPolicy::decision_for_domain(
    std::string_view host) const {
  auto requested = requested_.decision_for_domain(host);
  if (!requested) {
    return std::unexpected(CompositionError::policy_evaluation(CompositionBoundary::Network,
                                                               std::move(requested.error())));
  }
  auto ceiling = ceiling_.decision_for_domain(host);
  if (!ceiling) {
    return std::unexpected(CompositionError::policy_evaluation(CompositionBoundary::Network,
                                                               std::move(ceiling.error())));
  }
  if (*requested == DomainDecision::Allow && *ceiling == DomainDecision::Allow) {
    return DomainDecision::Allow;
  }
  if (*requested == DomainDecision::External && *ceiling == DomainDecision::External) {
    return DomainDecision::External;
  }
  return DomainDecision::Deny;
}

std::expected<policy::ConnectionDecision, CompositionError>
EffectiveNetworkPolicy::authorize_connection(const policy::ResolvedNetworkTarget& target,
                                             const policy::SocketAddress& peer) const {
  using Kind = policy::ConnectionDecision::Kind;
  auto requested = requested_.authorize_connection(target, peer);
  if (!requested) {
    return std::unexpected(CompositionError::policy_evaluation(CompositionBoundary::Network,
                                                               std::move(requested.error())));
  }
  auto ceiling = ceiling_.authorize_connection(target, peer);
  if (!ceiling) {
    return std::unexpected(CompositionError::policy_evaluation(CompositionBoundary::Network,
                                                               std::move(ceiling.error())));
  }
  // When both sides allow, the requested side's decision object is returned, not the ceiling's.
  if (requested->kind() == Kind::Allow && ceiling->kind() == Kind::Allow) return *requested;
  if (requested->kind() == Kind::External && ceiling->kind() == Kind::External) {
    return policy::ConnectionDecision::external();
  }
  return policy::ConnectionDecision::deny();
}

}  // namespace burrowkit::compose
