/*
 * Composes a requested network policy with a ceiling policy and checks the enforcement
 * requirements, domain decisions and connection authorizations. The helpers start from a fully
 * open policy and add one domain, Unix socket or named-pipe rule. Most tests run the full sandbox
 * composition, so the policies are normalized as a runtime would see them. A few construct
 * `EffectiveNetworkPolicy` directly, to reach a pair with only one External side.
 */
#include "burrowkit/compose/effective_network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose_support.hpp"

namespace burrowkit::compose {
namespace {

using policy::ConnectionDecision;
using policy::DomainDecision;
using policy::DomainMode;
using policy::NetworkAccess;
using policy::NetworkMode;
using policy::NetworkPolicy;
using policy::UnixSocketMode;
using testing::ok;

// Every host and every address, Unix sockets unrestricted.
NetworkPolicy open() {
  NetworkPolicy policy = NetworkPolicy::enabled();
  // Local network access is on, so non-public addresses are reachable and no local-address
  // requirement appears.
  policy.local_network_access = true;
  policy.unix_socket_mode = UnixSocketMode::Enabled;
  return policy;
}
// Adds one domain or address rule and unwraps the builder result.
NetworkPolicy with_domain(NetworkPolicy policy, const char* pattern, NetworkAccess access) {
  return ok(std::move(policy).with_domain(pattern, access));
}
NetworkPolicy with_socket(NetworkPolicy policy, UnixSocketMode mode, NetworkAccess access) {
  // The socket mode is set before the rule for the fixed path /run/a.sock is added.
  policy.unix_socket_mode = mode;
  return ok(std::move(policy).with_unix_socket("/run/a.sock", access));
}
// Adds an allowed Windows named pipe; the requirements tests expect this to set the named_pipes
// flag even on a disabled network.
NetworkPolicy with_named_pipe(NetworkPolicy policy) {
  return ok(std::move(policy).with_local_ipc(
      ok(policy::LocalIpcEndpoint::windows_named_pipe(R"(\\.\pipe\tool)")), NetworkAccess::Allow));
}

// Composed like a runtime would, so that the policies are normalized.
EffectiveNetworkPolicy compose_network(NetworkPolicy requested, NetworkPolicy ceiling) {
  // The mode is read before `requested` is moved. Both sides get the same fresh owner only for an
  // External request, and the filesystem side is restricted on both.
  const bool external = requested.mode == NetworkMode::External;
  testing::Inputs inputs{
      .requested = testing::sandbox_policy(testing::restricted(), std::move(requested)),
      .ceiling_policy = testing::sandbox_policy(testing::restricted(), std::move(ceiling))};
  if (external) inputs.requested_owner = inputs.ceiling_owner = ExternalOwner::create();
  return testing::compose_ok(inputs).network();
}

struct Flags {
  // Declared in the same order as the positional initializer in `requirements()`. The mode
  // defaults to Enabled, because most cases pair an enabled side with open().
  bool domain_rules = false, local_address = false, resolved = false, isolation = false,
       ipc_rules = false, ipc_deny = false, named_pipes = false;
  NetworkMode mode = NetworkMode::Enabled;

  NetworkRequirements requirements() const {
    return {domain_rules, local_address, resolved,    isolation,
            ipc_rules,    ipc_deny,      named_pipes, mode};
  }
};

// Each case is checked on each side against open(), and must give the same flags either way.
// Losing local access sets local_address and resolved, and a domain rule or a non-enabled domain
// mode sets domain_rules and resolved. For sockets, Restricted with an allow rule sets ipc_rules,
// Restricted with only a deny rule or Disabled sets isolation, and Enabled with a deny rule sets
// ipc_deny.
TEST(NetworkRequirements, FromEitherSide) {
  struct Case {
    const char* name;
    NetworkPolicy one_side;  // the other side is open()
    Flags flags;
  };
  const Case cases[] = {
      {"nothing to enforce", open(), {}},
      {"no local network access",
       [] {
         auto p = open();
         p.local_network_access = false;
         return p;
       }(),
       {.local_address = true, .resolved = true}},
      {"a domain rule",
       with_domain(open(), "*.example.com", NetworkAccess::Deny),
       {.domain_rules = true, .resolved = true}},
      {"restricted domain mode",
       [] {
         auto p = open();
         p.domain_mode = DomainMode::Restricted;
         return p;
       }(),
       {.domain_rules = true, .resolved = true}},
      {"disabled domain mode",
       [] {
         auto p = open();
         p.domain_mode = DomainMode::Disabled;
         return p;
       }(),
       {.domain_rules = true, .resolved = true}},
      {"restricted sockets with an allow rule",
       with_socket(open(), UnixSocketMode::Restricted, NetworkAccess::Allow),
       {.ipc_rules = true}},
      {"restricted sockets with only a deny rule",
       with_socket(open(), UnixSocketMode::Restricted, NetworkAccess::Deny),
       {.isolation = true}},
      {"disabled sockets",
       [] {
         auto p = open();
         p.unix_socket_mode = UnixSocketMode::Disabled;
         return p;
       }(),
       {.isolation = true}},
      {"enabled sockets with a deny rule",
       with_socket(open(), UnixSocketMode::Enabled, NetworkAccess::Deny),
       {.ipc_deny = true}},
      {"enabled sockets with an allow rule",
       with_socket(open(), UnixSocketMode::Enabled, NetworkAccess::Allow),
       {}},
      {"a named pipe", with_named_pipe(open()), {.named_pipes = true}},
      {"disabled network: no rule flag but named pipes",
       with_named_pipe(with_domain(NetworkPolicy::disabled(), "a.example", NetworkAccess::Allow)),
       {.named_pipes = true, .mode = NetworkMode::Disabled}},
  };
  for (const Case& c : cases) {
    // The requested side carries the case's policy.
    EXPECT_EQ(compose_network(c.one_side, open()).requirements(), c.flags.requirements())
        << "requested side: " << c.name;
    // The ceiling side carries the case's policy.
    EXPECT_EQ(compose_network(open(), c.one_side).requirements(), c.flags.requirements())
        << "ceiling side: " << c.name;
  }
}

TEST(NetworkRequirements, EffectiveMode) {
  EXPECT_EQ(compose_network(NetworkPolicy::external(), NetworkPolicy::external()).requirements(),
            (Flags{.mode = NetworkMode::External}.requirements()));
  // Only the mode is checked here, not the flags.
  EXPECT_EQ(
      compose_network(NetworkPolicy::disabled(), NetworkPolicy::disabled()).requirements().mode,
      NetworkMode::Disabled);
  // One external side cannot be composed, but the pair still decides conservatively.
  const EffectiveNetworkPolicy half_external(with_named_pipe(NetworkPolicy::enabled()),
                                             NetworkPolicy::external());
  // The direct constructor accepts the half-External pair. The effective mode is Disabled, and the
  // named pipe on the enabled side still sets its flag.
  EXPECT_EQ(half_external.requirements(),
            (Flags{.named_pipes = true, .mode = NetworkMode::Disabled}.requirements()));
}

TEST(NetworkRequirements, RestrictedAgainstEnabledWithDenyRule) {
  // Deny rules alone are enforced only when both sides let sockets through by default.
  const auto requirements =
      compose_network(with_socket(open(), UnixSocketMode::Restricted, NetworkAccess::Allow),
                      with_socket(open(), UnixSocketMode::Enabled, NetworkAccess::Deny))
          .requirements();
  // The ceiling's deny rule adds no ipc_deny flag, because the requested side is Restricted and
  // does not let sockets through by default.
  EXPECT_EQ(requirements, Flags{.ipc_rules = true}.requirements());
}

// Same pattern as the filesystem `access` helper: a failed decision is reported, and External is
// returned so the comparison also fails.
DomainDecision decide(const EffectiveNetworkPolicy& policy, const char* host) {
  auto decision = policy.decision_for_domain(host);
  EXPECT_TRUE(decision) << host << ": " << decision.error().message();
  return decision.value_or(DomainDecision::External);
}

TEST(EffectiveNetworkPolicy, DomainDecisionFromBothSides) {
  const auto deny_sub = with_domain(open(), "*.example.com", NetworkAccess::Deny);
  const auto only_example = [] {
    auto p = with_domain(open(), "example.com", NetworkAccess::Allow);
    p.domain_mode = DomainMode::Restricted;
    return p;
  }();
  const auto deny_address = with_domain(open(), "1.2.3.4", NetworkAccess::Deny);
  struct Case {
    const char* name;
    NetworkPolicy one_side;  // paired with open() on the other side
    const char* host;
    DomainDecision expected;
  };
  const Case cases[] = {
      {"both allow", open(), "a.example.com", DomainDecision::Allow},
      {"a deny rule", deny_sub, "a.example.com", DomainDecision::Deny},
      {"a deny rule leaves other hosts", deny_sub, "example.org", DomainDecision::Allow},
      {"a restricted side allows its host", only_example, "example.com", DomainDecision::Allow},
      {"a restricted side denies the rest", only_example, "example.org", DomainDecision::Deny},
      {"a disabled side", NetworkPolicy::disabled(), "example.com", DomainDecision::Deny},
      {"an address rule", deny_address, "1.2.3.4", DomainDecision::Deny},
      // Another spelling of the same address meets the same rule.
      {"an IPv4-mapped spelling", deny_address, "::ffff:1.2.3.4", DomainDecision::Deny},
      {"a bracketed mapped spelling", deny_address, "[::FFFF:0102:0304]:443", DomainDecision::Deny},
      {"other addresses pass", deny_address, "1.2.3.5", DomainDecision::Allow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(compose_network(c.one_side, open()), c.host), c.expected)
        << "requested side: " << c.name;
    EXPECT_EQ(decide(compose_network(open(), c.one_side), c.host), c.expected)
        << "ceiling side: " << c.name;
  }
}

// A pair built directly with one External side answers Deny rather than External.
TEST(EffectiveNetworkPolicy, ExternalOnlyWhenBothSidesAreExternal) {
  EXPECT_EQ(decide(compose_network(NetworkPolicy::external(), NetworkPolicy::external()), "a.b"),
            DomainDecision::External);
  EXPECT_EQ(decide(EffectiveNetworkPolicy(NetworkPolicy::external(), open()), "a.b"),
            DomainDecision::Deny);
  EXPECT_EQ(decide(EffectiveNetworkPolicy(open(), NetworkPolicy::external()), "a.b"),
            DomainDecision::Deny);
}

// Both hosts are rejected before any side decides. The result is a PolicyEvaluation error on the
// Network boundary that wraps the policy error, with a fixed prefix added to its message.
TEST(EffectiveNetworkPolicy, MalformedHostsAreEvaluationFailures) {
  const auto policy = compose_network(open(), open());
  for (const char* host : {"*.b.c", ""}) {
    auto decision = policy.decision_for_domain(host);
    ASSERT_FALSE(decision) << host;
    EXPECT_EQ(decision.error().kind(), CompositionError::Kind::PolicyEvaluation);
    EXPECT_EQ(decision.error().boundary(), CompositionBoundary::Network);
    ASSERT_NE(decision.error().policy_error(), nullptr);
    EXPECT_EQ(decision.error().message(),
              "network policy evaluation failed: " + decision.error().policy_error()->message());
  }
  // One case pins the exact text of the wrapped policy error.
  auto decision = policy.decision_for_domain("*.b.c");
  EXPECT_EQ(decision.error().message(),
            "network policy evaluation failed: invalid domain pattern: *.b.c");
}

// The parsed optional is dereferenced unchecked, so callers pass only literal addresses that
// parse.
policy::SocketAddress address(const char* ip, std::uint16_t port) {
  return policy::SocketAddress::of(*policy::IpAddress::parse(ip), port);
}

// A connection is allowed only when the peer equals a resolved target address, port included.
// Without local access a private address is denied, even in its IPv4-mapped spelling, while a
// public address passes. Address rules also apply to the IPv4-mapped spelling.
TEST(EffectiveNetworkPolicy, ConnectionsFromBothSides) {
  auto no_local = [] {
    auto p = open();
    p.local_network_access = false;
    return p;
  }();
  const auto deny_address = with_domain(open(), "1.2.3.4", NetworkAccess::Deny);
  struct Case {
    const char* name;
    NetworkPolicy one_side;
    const char* host;
    policy::SocketAddress target;
    policy::SocketAddress peer;
    ConnectionDecision::Kind expected;
  };
  const auto public_address = address("93.184.216.34", 443);
  const Case cases[] = {
      {"both allow", open(), "example.com", public_address, public_address,
       ConnectionDecision::Kind::Allow},
      {"the peer's port differs", open(), "example.com", public_address,
       address("93.184.216.34", 80), ConnectionDecision::Kind::Deny},
      {"a private address without local access", no_local, "internal.example",
       address("10.0.0.5", 80), address("10.0.0.5", 80), ConnectionDecision::Kind::Deny},
      {"a public address without local access", no_local, "example.com", public_address,
       public_address, ConnectionDecision::Kind::Allow},
      {"an address rule", deny_address, "1.2.3.4", address("1.2.3.4", 443), address("1.2.3.4", 443),
       ConnectionDecision::Kind::Deny},
      {"the IPv4-mapped spelling of a denied address", deny_address, "::ffff:1.2.3.4",
       address("::ffff:1.2.3.4", 443), address("::ffff:1.2.3.4", 443),
       ConnectionDecision::Kind::Deny},
      {"a mapped private address without local access", no_local, "::ffff:10.0.0.1",
       address("::ffff:10.0.0.1", 80), address("::ffff:10.0.0.1", 80),
       ConnectionDecision::Kind::Deny},
  };
  for (const Case& c : cases) {
    // Each target carries the host name and exactly one resolved address.
    const auto target = ok(policy::ResolvedNetworkTarget::create(c.host, {c.target}));
    for (bool requested_side : {true, false}) {
      const auto policy = requested_side ? compose_network(c.one_side, open())
                                         : compose_network(open(), c.one_side);
      auto decision = policy.authorize_connection(target, c.peer);
      ASSERT_TRUE(decision) << c.name << ": " << decision.error().message();
      EXPECT_EQ(decision->kind(), c.expected)
          << (requested_side ? "requested" : "ceiling") << " side: " << c.name;
      // An allowed decision carries the peer it was checked against.
      if (c.expected == ConnectionDecision::Kind::Allow) {
        EXPECT_EQ(decision->peer(), c.peer);
      }
    }
  }
  // Both sides External gives External. A directly built pair with only one External side gives
  // Deny.
  const auto target = ok(policy::ResolvedNetworkTarget::create("example.com", {public_address}));
  auto external = compose_network(NetworkPolicy::external(), NetworkPolicy::external())
                      .authorize_connection(target, public_address);
  ASSERT_TRUE(external);
  EXPECT_EQ(external->kind(), ConnectionDecision::Kind::External);
  auto half = EffectiveNetworkPolicy(open(), NetworkPolicy::external())
                  .authorize_connection(target, public_address);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->kind(), ConnectionDecision::Kind::Deny);
}

}  // namespace
}  // namespace burrowkit::compose
