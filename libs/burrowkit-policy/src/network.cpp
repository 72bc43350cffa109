// Network policy builders, normalization and decisions.
#include "burrowkit/policy/network.hpp"

#include <unordered_map>
#include <unordered_set>

#include "burrowkit/path/key.hpp"
#include "enum_words.hpp"

namespace burrowkit::policy {

namespace {

// The refusal messages for rules added to, or settings left in, an external policy.
constexpr std::string_view kExternalNetworkRules =
    "network rules cannot be added to an external policy";
constexpr std::string_view kExternalLocalIpcRules =
    "local-IPC rules cannot be added to an external policy";
constexpr std::string_view kExternalLocalSettings =
    "external network policies cannot contain local settings";

// The '%' and zone that end an IP literal's text; empty without one.
std::string_view zone_suffix(std::string_view literal_text) {
  const std::size_t percent = literal_text.find('%');
  return percent == std::string_view::npos ? std::string_view() : literal_text.substr(percent);
}

// A canonical host as decisions see it. For an IP literal, `literal` is the address
// the connection reaches, `spelled` that address in its standard text followed by the
// host's own zone suffix, and `bare` the standard text alone, so that rules written
// for one spelling of an address also meet every other spelling.
struct HostView {
  // `text` views the caller's canonical host, so that string must outlive the view.
  std::string_view text;
  // `literal` holds the canonical address, from parse_canonical_ip_literal, or nothing for a name.
  std::optional<network::IpLiteral> literal;
  // For a host "fe80::1%eth0", `spelled` is the address's to_string text followed by "%eth0", and
  // `bare_size` is the length of that address text alone.
  std::string spelled;
  std::size_t bare_size = 0;

  // Built on each call from `spelled`, so it stays valid after the view is moved, as long as
  // `spelled` is not changed.
  std::string_view bare() const { return std::string_view(spelled).substr(0, bare_size); }
};

HostView view_of(std::string_view canonical_host) {
  // `spelled` and `bare_size` stay empty and zero for a host that is not an IP literal.
  HostView view{canonical_host, network::parse_canonical_ip_literal(canonical_host), {}, 0};
  if (view.literal) {
    view.spelled = view.literal->address.to_string();
    view.bare_size = view.spelled.size();
    view.spelled += zone_suffix(canonical_host);
  }
  return view;
}

// A deny rule holds for the address whatever zone either side writes (one interface
// has several zone spellings). An allow rule meets another spelling only where its own
// text would match the same address with the same zone, so no spelling reaches a
// destination that the rule's text does not name. A name pattern names no interface
// and never sees a zone (the matcher drops it): it may deny a zoned address, and only
// "*" allows one.
bool rule_matches(const DomainRule& rule, const HostView& host) {
  const DomainMatcher& matcher = rule.matcher();
  // A host name is matched by the rule's own matcher alone, whatever the rule is.
  if (!host.literal) return matcher.matches(host.text);
  const bool deny = rule.access() == NetworkAccess::Deny;
  // A rule written as an IP literal first tries the host text directly; failing that, it needs the
  // same address, and a deny then holds at once.
  if (const auto& literal = rule.ip_literal()) {
    if (matcher.matches(host.text)) return true;
    if (literal->address != host.literal->address) return false;
    if (deny) return true;
    // The host written with the rule's own address text.
    std::string spelled(rule.pattern().substr(0, rule.pattern().find('%')));
    spelled += zone_suffix(host.text);
    return matcher.matches(spelled);
  }
  // Here the rule is a name pattern and the host an address: a zoned host is allowed only by the
  // "*" matcher, while otherwise both the full and the bare address texts are tried.
  if (!deny && !zone_suffix(host.text).empty() && matcher.kind() != DomainMatcher::Kind::Any) {
    return false;
  }
  return matcher.matches(host.text) || matcher.matches(host.bare());
}

// A matching deny ends the scan at once, so Deny wins over any allow in any order; nothing is
// returned when no rule matches, and each domain mode treats that case differently.
std::optional<NetworkAccess> access_for(std::span<const DomainRule> rules, const HostView& host) {
  bool allowed = false;
  for (const DomainRule& rule : rules) {
    if (!rule_matches(rule, host)) continue;
    if (rule.access() == NetworkAccess::Deny) return NetworkAccess::Deny;
    allowed = true;
  }
  if (allowed) return NetworkAccess::Allow;
  return std::nullopt;
}

// Byte-identical texts, or for IP literals the same address with the same zone text.
bool exact_allow(std::span<const DomainRule> rules, const HostView& host) {
  for (const DomainRule& rule : rules) {
    if (rule.access() != NetworkAccess::Allow) continue;
    // Patterns holding '*' or '?' are wildcards and never count as an exact allow.
    if (rule.pattern().find_first_of("*?") != std::string::npos) continue;
    if (rule.pattern() == host.text) return true;
    // For an address, rule and host must name the same address and carry identical zone texts, so
    // "::1" does not exactly allow "::1%eth0".
    if (host.literal && rule.ip_literal() && rule.ip_literal()->address == host.literal->address &&
        zone_suffix(rule.pattern()) == zone_suffix(host.text)) {
      return true;
    }
  }
  return false;
}

bool is_loopback(const IpAddress& address) {
  if (address.is_v4()) return (address.v4_bits() >> 24) == 127;
  static const IpAddress kLoopbackV6 = IpAddress::v6_from_groups({0, 0, 0, 0, 0, 0, 0, 1});
  return address == kLoopbackV6;
}

std::string endpoint_label(const LocalIpcEndpoint& endpoint) {
  // The scheme prefix keeps a socket path and a pipe text with the same characters apart in error
  // messages.
  const char* scheme = endpoint.kind() == LocalIpcEndpoint::Kind::UnixSocket ? "unix:" : "pipe:";
  return scheme + endpoint.text();
}

}  // namespace

std::string_view debug_name(NetworkMode mode) {
  switch (mode) {
    case NetworkMode::Disabled:
      return "Disabled";
    case NetworkMode::Enabled:
      return "Enabled";
    case NetworkMode::External:
      return "External";
  }
  // Reached only for a value outside the listed enumerators; it reports the most restrictive mode.
  return "Disabled";
}

std::string_view debug_name(DomainMode mode) {
  switch (mode) {
    case DomainMode::Disabled:
      return "Disabled";
    case DomainMode::Enabled:
      return "Enabled";
    case DomainMode::Restricted:
      return "Restricted";
  }
  return "Disabled";
}

std::string_view debug_name(UnixSocketMode mode) {
  switch (mode) {
    case UnixSocketMode::Disabled:
      return "Disabled";
    case UnixSocketMode::Enabled:
      return "Enabled";
    case UnixSocketMode::Restricted:
      return "Restricted";
  }
  return "Disabled";
}

std::string_view debug_name(NetworkAccess access) {
  return access == NetworkAccess::Allow ? "Allow" : "Deny";
}

std::string_view debug_name(DomainDecision decision) {
  switch (decision) {
    case DomainDecision::Allow:
      return "Allow";
    case DomainDecision::Deny:
      return "Deny";
    case DomainDecision::External:
      return "External";
  }
  // An unlisted decision value is named "Deny".
  return "Deny";
}

namespace {

// These lowercase words are the texts that to_string writes and the parse functions read, unlike
// the capitalized debug names.
constexpr std::array<std::string_view, 3> kNetworkModeWords = {"disabled", "enabled", "external"};
constexpr std::array<std::string_view, 3> kDomainModeWords = {"disabled", "enabled", "restricted"};
constexpr std::array<std::string_view, 3> kUnixSocketModeWords = {"disabled", "enabled",
                                                                  "restricted"};
constexpr std::array<std::string_view, 2> kNetworkAccessWords = {"allow", "deny"};

}  // namespace

std::string_view to_string(NetworkMode mode) { return detail::word_of(kNetworkModeWords, mode); }

std::optional<NetworkMode> parse_network_mode(std::string_view text) {
  return detail::parse_word<NetworkMode>(kNetworkModeWords, text);
}

std::string_view to_string(DomainMode mode) { return detail::word_of(kDomainModeWords, mode); }

std::optional<DomainMode> parse_domain_mode(std::string_view text) {
  return detail::parse_word<DomainMode>(kDomainModeWords, text);
}

std::string_view to_string(UnixSocketMode mode) {
  return detail::word_of(kUnixSocketModeWords, mode);
}

std::optional<UnixSocketMode> parse_unix_socket_mode(std::string_view text) {
  return detail::parse_word<UnixSocketMode>(kUnixSocketModeWords, text);
}

std::string_view to_string(NetworkAccess access) {
  return detail::word_of(kNetworkAccessWords, access);
}

std::optional<NetworkAccess> parse_network_access(std::string_view text) {
  return detail::parse_word<NetworkAccess>(kNetworkAccessWords, text);
}

std::expected<DomainRule, PolicyError> DomainRule::create(std::string_view pattern,
                                                          NetworkAccess access) {
  // The pattern is normalized before compiling, so the matcher, the stored pattern and the literal
  // all come from the same canonical text; a pattern that is not an address gets an empty literal.
  auto canonical = network::normalize_domain_pattern(pattern);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  auto matcher = network::compile_domain_matcher(*canonical);
  if (!matcher) return std::unexpected(std::move(matcher.error()));
  auto literal = network::parse_canonical_ip_literal(*canonical);
  // The compiled data is shared and const, so copies of a rule share one matcher.
  return DomainRule(std::make_shared<const Compiled>(
                        Compiled{std::move(*canonical), std::move(*matcher), std::move(literal)}),
                    access);
}

std::expected<ResolvedNetworkTarget, PolicyError> ResolvedNetworkTarget::create(
    std::string_view host, std::vector<SocketAddress> addresses) {
  // A literal host is parsed without its zone; each resolved address must then have the same
  // canonical IP, else creation fails, naming the host and the address.
  auto canonical = network::normalize_domain(host);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  const auto literal = network::parse_ip_literal(*canonical);
  std::vector<SocketAddress> unique;
  std::unordered_set<SocketAddress> seen;
  for (const SocketAddress& address : addresses) {
    if (literal && address.ip().canonical() != literal->canonical()) {
      return std::unexpected(
          PolicyError::resolved_address_mismatch(*canonical, address.to_string()));
    }
    // Duplicate socket addresses are dropped, keeping the first of each in its original order; an
    // empty list is accepted.
    if (seen.insert(address).second) unique.push_back(address);
  }
  return ResolvedNetworkTarget(std::move(*canonical), std::move(unique));
}

NetworkPolicy NetworkPolicy::disabled() { return NetworkPolicy(); }

NetworkPolicy NetworkPolicy::enabled() {
  NetworkPolicy policy;
  // Enabled mode also turns domain checks on, which then allow by default unless a rule denies.
  policy.mode = NetworkMode::Enabled;
  policy.domain_mode = DomainMode::Enabled;
  return policy;
}

NetworkPolicy NetworkPolicy::external() {
  NetworkPolicy policy;
  policy.mode = NetworkMode::External;
  return policy;
}

// These builders consume the policy: on failure, only the error comes back.
std::expected<NetworkPolicy, PolicyError> NetworkPolicy::with_domain(std::string_view pattern,
                                                                     NetworkAccess access) && {
  if (auto added = add_domain(pattern, access); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return std::move(*this);
}

std::expected<NetworkPolicy, PolicyError> NetworkPolicy::with_domain(DomainRule rule) && {
  if (auto added = add_domain(std::move(rule)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  return std::move(*this);
}

std::expected<void, PolicyError> NetworkPolicy::add_domain(std::string_view pattern,
                                                           NetworkAccess access) {
  // External mode is refused when the rule is added; a policy switched to External afterwards is
  // caught by validate().
  if (mode == NetworkMode::External) {
    return std::unexpected(PolicyError::invalid_rule(std::string(kExternalNetworkRules)));
  }
  auto rule = DomainRule::create(pattern, access);
  if (!rule) return std::unexpected(std::move(rule.error()));
  domains_.push_back(std::move(*rule));
  return {};
}

std::expected<void, PolicyError> NetworkPolicy::add_domain(DomainRule rule) {
  if (mode == NetworkMode::External) {
    return std::unexpected(PolicyError::invalid_rule(std::string(kExternalNetworkRules)));
  }
  domains_.push_back(std::move(rule));
  return {};
}

// Unlike with_local_ipc, this neither changes the modes nor records a local-IPC rule.
std::expected<NetworkPolicy, PolicyError> NetworkPolicy::with_unix_socket(std::string path,
                                                                          NetworkAccess access) && {
  if (mode == NetworkMode::External) {
    return std::unexpected(PolicyError::invalid_rule(std::string(kExternalNetworkRules)));
  }
  // A socket rule's path obeys the same checks, in the same order, as a socket endpoint.
  auto endpoint = LocalIpcEndpoint::unix_socket(std::move(path));
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  unix_sockets_.push_back({endpoint->text(), access});
  return std::move(*this);
}

std::expected<NetworkPolicy, PolicyError> NetworkPolicy::with_local_ipc(LocalIpcEndpoint endpoint,
                                                                        NetworkAccess access) && {
  if (mode == NetworkMode::External) {
    return std::unexpected(PolicyError::invalid_rule(std::string(kExternalLocalIpcRules)));
  }
  // Duplicates are found with operator== before validation, so socket paths that the path library
  // calls equal count as one endpoint.
  for (const LocalIpcRule& rule : local_ipc_) {
    if (rule.endpoint == endpoint) {
      return std::unexpected(PolicyError::invalid_local_ipc_endpoint(
          endpoint_label(endpoint), "duplicate local-IPC endpoint"));
    }
  }
  if (auto valid = endpoint.validate(); !valid) return std::unexpected(std::move(valid.error()));
  // A socket endpoint also becomes a socket rule and raises the modes it needs: a disabled network
  // becomes Enabled, and disabled socket handling becomes Restricted. Pipe endpoints are only kept
  // in the local-IPC list.
  if (endpoint.kind() == LocalIpcEndpoint::Kind::UnixSocket) {
    if (mode == NetworkMode::Disabled) mode = NetworkMode::Enabled;
    if (unix_socket_mode == UnixSocketMode::Disabled) {
      unix_socket_mode = UnixSocketMode::Restricted;
    }
    unix_sockets_.push_back({endpoint.text(), access});
  }
  local_ipc_.push_back({std::move(endpoint), access});
  return std::move(*this);
}

bool NetworkPolicy::has_local_settings() const {
  // Any setting other than the disabled defaults, or any rule at all, counts as local.
  return domain_mode != DomainMode::Disabled || unix_socket_mode != UnixSocketMode::Disabled ||
         local_network_access || !domains_.empty() || !unix_sockets_.empty() || !local_ipc_.empty();
}

std::expected<void, PolicyError> NetworkPolicy::validate() const {
  if (mode == NetworkMode::External && has_local_settings()) {
    return std::unexpected(PolicyError::invalid_rule(std::string(kExternalLocalSettings)));
  }
  return {};
}

std::expected<NetworkPolicy, PolicyError> NetworkPolicy::normalized() const {
  // Validation runs first, so an external policy carrying local settings never gets normalized.
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  NetworkPolicy out;
  out.mode = mode;
  out.domain_mode = domain_mode;
  out.unix_socket_mode = unix_socket_mode;
  out.local_network_access = local_network_access;

  // Each list keeps the first rule of a kind in its place; a later duplicate that
  // denies turns the kept rule into a denial, so Deny wins whatever the order.
  std::unordered_map<std::string_view, std::size_t> domain_at;
  for (const DomainRule& rule : domains_) {
    auto [it, fresh] = domain_at.emplace(rule.pattern(), out.domains_.size());
    if (fresh) {
      out.domains_.push_back(rule);
    } else if (rule.access() == NetworkAccess::Deny) {
      out.domains_[it->second].access_ = NetworkAccess::Deny;
    }
  }
  // Socket rules are keyed by their native path key, so paths that this key treats as one collapse
  // into one rule.
  std::unordered_map<path::NativePathKey, std::size_t> socket_at;
  for (const UnixSocketRule& rule : unix_sockets_) {
    auto [it, fresh] =
        socket_at.emplace(path::NativePathKey::create(rule.path), out.unix_sockets_.size());
    if (fresh) {
      out.unix_sockets_.push_back(rule);
    } else if (rule.access == NetworkAccess::Deny) {
      out.unix_sockets_[it->second].access = NetworkAccess::Deny;
    }
  }
  // Endpoints are keyed through their hash and operator==, the same equality that with_local_ipc
  // uses.
  std::unordered_map<LocalIpcEndpoint, std::size_t> endpoint_at;
  for (const LocalIpcRule& rule : local_ipc_) {
    auto [it, fresh] = endpoint_at.emplace(rule.endpoint, out.local_ipc_.size());
    if (fresh) {
      out.local_ipc_.push_back(rule);
    } else if (rule.access == NetworkAccess::Deny) {
      out.local_ipc_[it->second].access = NetworkAccess::Deny;
    }
  }
  return out;
}

// The host must already be normalized; these helpers do no normalization of their own.
std::optional<NetworkAccess> NetworkPolicy::access_for_normalized_domain(
    std::span<const DomainRule> rules, std::string_view host) {
  return access_for(rules, view_of(host));
}

bool NetworkPolicy::has_exact_allow(std::span<const DomainRule> rules, std::string_view host) {
  return exact_allow(rules, view_of(host));
}

namespace {

DomainDecision decide(const NetworkPolicy& policy, const HostView& host) {
  // The network mode decides first; domain rules are consulted only when the network is Enabled.
  switch (policy.mode) {
    case NetworkMode::Disabled:
      return DomainDecision::Deny;
    case NetworkMode::External:
      return DomainDecision::External;
    case NetworkMode::Enabled:
      break;
  }
  switch (policy.domain_mode) {
    case DomainMode::Disabled:
      return DomainDecision::Deny;
    case DomainMode::Enabled:
      // Enabled allows by default, and only a matching deny refuses; Restricted refuses by
      // default, and only a matching allow without any deny admits.
      return access_for(policy.domains(), host) == NetworkAccess::Deny ? DomainDecision::Deny
                                                                       : DomainDecision::Allow;
    case DomainMode::Restricted:
      return access_for(policy.domains(), host) == NetworkAccess::Allow ? DomainDecision::Allow
                                                                        : DomainDecision::Deny;
  }
  return DomainDecision::Deny;
}

}  // namespace

std::expected<DomainDecision, PolicyError> NetworkPolicy::decision_for_domain(
    std::string_view host) const {
  // This answer uses the rules alone; resolved addresses are not checked.
  auto canonical = network::normalize_domain(host);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return decide(*this, view_of(*canonical));
}

std::expected<DomainDecision, PolicyError> NetworkPolicy::decision_for_domain_with_resolved_ips(
    std::string_view host, std::span<const IpAddress> addresses) const {
  auto canonical = network::normalize_domain(host);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  const HostView view = view_of(*canonical);
  const DomainDecision decision = decide(*this, view);
  // Only an Allow from the rules goes on to the address checks; Deny and External are final.
  if (decision != DomainDecision::Allow) return decision;

  if (view.literal) {
    // Every resolved address must canonicalize to the literal's own address; an empty list passes
    // this loop.
    for (const IpAddress& address : addresses) {
      if (address.canonical() != view.literal->address) return DomainDecision::Deny;
    }
    // An exact allow rule or local network access lets a non-public literal through; otherwise a
    // non-public literal is denied.
    if (exact_allow(domains_, view) || local_network_access) return DomainDecision::Allow;
    return network::is_non_public_ip(view.literal->address) ? DomainDecision::Deny
                                                            : DomainDecision::Allow;
  }

  // A name that resolved to nothing is denied.
  if (addresses.empty()) return DomainDecision::Deny;
  // The name "localhost" needs local network access or an exact allow rule; even then, any address
  // that is non-public and not loopback denies the whole host.
  if (*canonical == "localhost") {
    if (local_network_access) return DomainDecision::Allow;
    if (!exact_allow(domains_, view)) return DomainDecision::Deny;
    for (const IpAddress& address : addresses) {
      const IpAddress reached = address.canonical();
      if (network::is_non_public_ip(reached) && !is_loopback(reached)) {
        return DomainDecision::Deny;
      }
    }
    return DomainDecision::Allow;
  }
  if (local_network_access) return DomainDecision::Allow;
  // One non-public address among those resolved denies the whole name unless local network access
  // is on.
  for (const IpAddress& address : addresses) {
    if (network::is_non_public_ip(address)) return DomainDecision::Deny;
  }
  return DomainDecision::Allow;
}

std::expected<ConnectionDecision, PolicyError> NetworkPolicy::authorize_connection(
    const ResolvedNetworkTarget& target, const SocketAddress& peer) const {
  // Only the IP part of each resolved socket address feeds the domain decision.
  std::vector<IpAddress> ips;
  ips.reserve(target.addresses().size());
  for (const SocketAddress& address : target.addresses()) ips.push_back(address.ip());
  auto decision = decision_for_domain_with_resolved_ips(target.host(), ips);
  if (!decision) return std::unexpected(std::move(decision.error()));
  switch (*decision) {
    case DomainDecision::Deny:
      return ConnectionDecision::deny();
    case DomainDecision::External:
      return ConnectionDecision::external();
    case DomainDecision::Allow:
      break;
  }
  // An allowed target still denies unless the peer compares equal to one of the target's resolved
  // socket addresses.
  for (const SocketAddress& address : target.addresses()) {
    if (address == peer) return ConnectionDecision::allow(peer);
  }
  return ConnectionDecision::deny();
}

}  // namespace burrowkit::policy
