// The network half of a sandbox policy: whether the network may be used at all, which
// hosts may be reached by name, whether non-public addresses are reachable, which
// pathname Unix sockets and local IPC endpoints are declared, and the decisions for a
// host, a host with its resolved addresses, and one connection.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/policy/address.hpp"
#include "burrowkit/policy/domain.hpp"
#include "burrowkit/policy/host.hpp"
#include "burrowkit/policy/local_ipc.hpp"
#include "burrowkit/policy/policy_error.hpp"

namespace burrowkit::policy {

// No network; network governed by this policy; network enforced by an outside party.
enum class NetworkMode { Disabled, Enabled, External };
// No host; every host unless denied; only hosts a rule allows.
enum class DomainMode { Disabled, Enabled, Restricted };
// No pathname socket; every socket unless denied; only sockets a rule allows.
enum class UnixSocketMode { Disabled, Enabled, Restricted };
enum class NetworkAccess { Allow, Deny };
enum class DomainDecision { Allow, Deny, External };

// The variant names ("Disabled", "Allow"), as messages and debug texts show them.
std::string_view debug_name(NetworkMode mode);
std::string_view debug_name(DomainMode mode);
std::string_view debug_name(UnixSocketMode mode);
std::string_view debug_name(NetworkAccess access);
std::string_view debug_name(DomainDecision decision);
// The configuration words: "disabled", "enabled" and "external" or "restricted" for the
// modes, "allow" and "deny" for an access.
std::string_view to_string(NetworkMode mode);
std::optional<NetworkMode> parse_network_mode(std::string_view text);
std::string_view to_string(DomainMode mode);
std::optional<DomainMode> parse_domain_mode(std::string_view text);
std::string_view to_string(UnixSocketMode mode);
std::optional<UnixSocketMode> parse_unix_socket_mode(std::string_view text);
std::string_view to_string(NetworkAccess access);
std::optional<NetworkAccess> parse_network_access(std::string_view text);

// The answer for one connection; Allow carries the peer address that was authorized.
class ConnectionDecision {
 public:
  enum class Kind { Allow, Deny, External };

  static ConnectionDecision allow(const SocketAddress& peer) { return {Kind::Allow, peer}; }
  static ConnectionDecision deny() { return {Kind::Deny, {}}; }
  static ConnectionDecision external() { return {Kind::External, {}}; }

  Kind kind() const { return kind_; }
  // The authorized peer (Allow only).
  const SocketAddress& peer() const { return peer_; }

  friend bool operator==(const ConnectionDecision&, const ConnectionDecision&) = default;

 private:
  ConnectionDecision(Kind kind, const SocketAddress& peer) : kind_(kind), peer_(peer) {}

  Kind kind_;
  SocketAddress peer_;
};

// One host-name rule: the canonical pattern, its matcher (compiled once, when the rule
// is created) and the access. The compiled part is immutable and shared by copies, so
// a rule is cheap to copy into another policy.
class DomainRule {
 public:
  // Normalizes and compiles `pattern`; fails with InvalidDomainPattern.
  static std::expected<DomainRule, PolicyError> create(std::string_view pattern,
                                                       NetworkAccess access);

  const std::string& pattern() const { return compiled_->pattern; }
  const DomainMatcher& matcher() const { return compiled_->matcher; }
  NetworkAccess access() const { return access_; }
  // The destination an IP-literal pattern names, so that decisions compare addresses
  // rather than spellings; nothing for name and glob patterns.
  const std::optional<network::IpLiteral>& ip_literal() const { return compiled_->ip_literal; }

 private:
  friend class NetworkPolicy;
  struct Compiled {
    std::string pattern;
    DomainMatcher matcher;
    std::optional<network::IpLiteral> ip_literal;
  };
  DomainRule(std::shared_ptr<const Compiled> compiled, NetworkAccess access)
      : compiled_(std::move(compiled)), access_(access) {}

  std::shared_ptr<const Compiled> compiled_;
  NetworkAccess access_;
};

struct UnixSocketRule {
  std::string path;  // absolute, stored as given
  NetworkAccess access;

  friend bool operator==(const UnixSocketRule&, const UnixSocketRule&) = default;
};

struct LocalIpcRule {
  LocalIpcEndpoint endpoint;
  NetworkAccess access;

  friend bool operator==(const LocalIpcRule&, const LocalIpcRule&) = default;
};

// A host name with the socket addresses it resolved to, de-duplicated in first-seen
// order. The gateway builds one after name resolution.
class ResolvedNetworkTarget {
 public:
  // Canonicalizes the host (`network::normalize_domain`). When the host is an IP
  // literal, every address must reach that same address (an IPv4-mapped address
  // counts as its IPv4 address), else ResolvedAddressMismatch names the first one that
  // does not.
  static std::expected<ResolvedNetworkTarget, PolicyError> create(
      std::string_view host, std::vector<SocketAddress> addresses);

  const std::string& host() const { return host_; }
  const std::vector<SocketAddress>& addresses() const { return addresses_; }

 private:
  ResolvedNetworkTarget(std::string host, std::vector<SocketAddress> addresses)
      : host_(std::move(host)), addresses_(std::move(addresses)) {}

  std::string host_;
  std::vector<SocketAddress> addresses_;
};

class NetworkPolicy {
 public:
  // The three starting states; every rule list empty and no local network access.
  // disabled: all modes Disabled. enabled: mode and domain mode Enabled, Unix-socket
  // mode Disabled. external: mode External, the others Disabled.
  static NetworkPolicy disabled();
  static NetworkPolicy enabled();
  static NetworkPolicy external();

  // Plain settings, assigned directly by the configuration layer.
  NetworkMode mode = NetworkMode::Disabled;
  DomainMode domain_mode = DomainMode::Disabled;
  UnixSocketMode unix_socket_mode = UnixSocketMode::Disabled;
  bool local_network_access = false;  // non-public addresses may be reached

  const std::vector<DomainRule>& domains() const { return domains_; }
  // The list the Linux backend enforces for sockets; Unix-socket local IPC endpoints
  // are mirrored here.
  const std::vector<UnixSocketRule>& unix_sockets() const { return unix_sockets_; }
  const std::vector<LocalIpcRule>& local_ipc() const { return local_ipc_; }

  // Builders: the rule lists grow only through these. A failure drops the policy.
  std::expected<NetworkPolicy, PolicyError> with_domain(std::string_view pattern,
                                                        NetworkAccess access) &&;
  // The same with a rule created earlier, so a caller that adds one pattern to many
  // policies compiles it once.
  std::expected<NetworkPolicy, PolicyError> with_domain(DomainRule rule) &&;
  // The two above in place, for a caller that keeps its policy after a refusal; a
  // refusal leaves the policy as it was.
  std::expected<void, PolicyError> add_domain(std::string_view pattern, NetworkAccess access);
  std::expected<void, PolicyError> add_domain(DomainRule rule);
  std::expected<NetworkPolicy, PolicyError> with_unix_socket(std::string path,
                                                             NetworkAccess access) &&;
  // Also turns a Disabled mode into Enabled and a Disabled Unix-socket mode into
  // Restricted for a Unix-socket endpoint, and mirrors it into `unix_sockets`.
  std::expected<NetworkPolicy, PolicyError> with_local_ipc(LocalIpcEndpoint endpoint,
                                                           NetworkAccess access) &&;

  // An External policy must hold no local settings.
  std::expected<void, PolicyError> validate() const;
  // Validated, with duplicate rules merged into the first one (Deny wins).
  std::expected<NetworkPolicy, PolicyError> normalized() const;

  // Host decisions. An IP-literal host is decided as the address it reaches: every
  // spelling of one address (IPv4-mapped, uncompressed, upper case) meets the same
  // rules. A deny rule for an address holds whatever zone is written; an allow rule
  // only for the zones its own text matches.
  std::expected<DomainDecision, PolicyError> decision_for_domain(std::string_view host) const;
  // The only place non-public addresses are refused.
  std::expected<DomainDecision, PolicyError> decision_for_domain_with_resolved_ips(
      std::string_view host, std::span<const IpAddress> addresses) const;
  std::expected<ConnectionDecision, PolicyError> authorize_connection(
      const ResolvedNetworkTarget& target, const SocketAddress& peer) const;

  // Deny when any matching rule denies, else Allow when one allows, else nothing.
  // `host` is canonical (from `network::normalize_domain`).
  static std::optional<NetworkAccess> access_for_normalized_domain(
      std::span<const DomainRule> rules, std::string_view host);
  // Whether an allow rule without wildcards names exactly this host (for an IP
  // literal: the same address and zone).
  static bool has_exact_allow(std::span<const DomainRule> rules, std::string_view host);

 private:
  bool has_local_settings() const;

  std::vector<DomainRule> domains_;
  std::vector<UnixSocketRule> unix_sockets_;
  std::vector<LocalIpcRule> local_ipc_;
};

}  // namespace burrowkit::policy
