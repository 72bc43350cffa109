// The network half of an effective sandbox: the requested and the ceiling policy
// evaluated together (a host or a connection is allowed only when both allow), and
// what a backend must enforce for the pair. The gateway holds one for its life.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "burrowkit/compose/composition_error.hpp"
#include "burrowkit/policy/address.hpp"
#include "burrowkit/policy/network.hpp"

namespace burrowkit::compose {

// Flags 0 to 5 are set only under an effective Enabled mode; the named-pipe flag in
// every mode. The effective mode is Enabled when both are, External when both are,
// otherwise Disabled.
struct NetworkRequirements {
  bool domain_rules = false;                // hosts must be filtered by name
  bool local_address_restrictions = false;  // non-public addresses must be refused
  bool resolved_targets = false;            // connections go through the gateway
  bool local_ipc_isolation = false;         // no pathname Unix socket at all
  bool local_ipc_rules = false;             // only the allowed socket paths
  bool local_ipc_deny_rules = false;        // the denied socket paths are blocked
  bool windows_named_pipe_rules = false;
  policy::NetworkMode mode = policy::NetworkMode::Disabled;

  friend bool operator==(const NetworkRequirements&, const NetworkRequirements&) = default;
};

class EffectiveNetworkPolicy {
 public:
  // Composition passes both policies normalized.
  EffectiveNetworkPolicy(policy::NetworkPolicy requested, policy::NetworkPolicy ceiling)
      : requested_(std::move(requested)), ceiling_(std::move(ceiling)) {}

  const policy::NetworkPolicy& requested() const { return requested_; }
  const policy::NetworkPolicy& ceiling() const { return ceiling_; }

  NetworkRequirements requirements() const;
  // Allow when both allow, External when both answer External, Deny otherwise. A
  // failure of either side (a malformed host) is PolicyEvaluation { Network }.
  std::expected<policy::DomainDecision, CompositionError> decision_for_domain(
      std::string_view host) const;
  // Allow (with the peer as the requested side authorized it) when both allow,
  // External when both answer External, Deny otherwise.
  std::expected<policy::ConnectionDecision, CompositionError> authorize_connection(
      const policy::ResolvedNetworkTarget& target, const policy::SocketAddress& peer) const;

 private:
  policy::NetworkPolicy requested_;
  policy::NetworkPolicy ceiling_;
};

}  // namespace burrowkit::compose
