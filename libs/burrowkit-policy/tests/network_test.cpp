/*
 * Checks NetworkPolicy: its three starting states, the builders that add domain, Unix socket and
 * local-IPC rules, validation and normalization, and its decisions for a host, for a host with
 * resolved addresses, and for one peer connection. Each builder takes the policy by move and
 * returns either a new policy or an error, so the helpers thread one policy through successive
 * calls. Host decisions go by the address a literal reaches: every spelling of an address meets
 * the same rules, and a zone must match exactly. In resolved decisions, non-public addresses are
 * refused unless local network access is on or an exact allow names the same address and zone.
 */
#include "burrowkit/policy/network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace burrowkit::policy {
namespace {

// These are short names for the two rule accesses used throughout the tables.
constexpr auto Allow = NetworkAccess::Allow;
constexpr auto Deny = NetworkAccess::Deny;

// A Rule holds the pattern text and access as passed to with_domain.
struct Rule {
  const char* pattern;
  NetworkAccess access;
};

// Each with_domain call consumes the policy and returns the next one, which replaces it. A refused
// pattern is recorded as a failure naming that pattern.
NetworkPolicy policy_with(NetworkPolicy policy, std::vector<Rule> rules) {
  for (const Rule& rule : rules) {
    auto next = std::move(policy).with_domain(rule.pattern, rule.access);
    EXPECT_TRUE(next) << rule.pattern;
    policy = std::move(*next);
  }
  return policy;
}

// In Restricted domain mode a host that no rule matches is denied; see the "restricted, no rules"
// case.
NetworkPolicy restricted(std::vector<Rule> rules) {
  NetworkPolicy policy = NetworkPolicy::enabled();
  policy.domain_mode = DomainMode::Restricted;
  return policy_with(std::move(policy), std::move(rules));
}

// An enabled policy keeps domain mode Enabled, so unmatched hosts are allowed.
NetworkPolicy open_with(std::vector<Rule> rules) {
  return policy_with(NetworkPolicy::enabled(), std::move(rules));
}

// The parse result is dereferenced, so this helper is only for literals known to parse.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }
SocketAddress sa(const char* text, std::uint16_t port) { return SocketAddress::of(ip(text), port); }

// A refused host is already recorded by the EXPECT. value_or then supplies External only so that
// the helper returns a value.
DomainDecision decide(const NetworkPolicy& policy, const std::string& host) {
  auto decision = policy.decision_for_domain(host);
  EXPECT_TRUE(decision) << host;
  return decision.value_or(DomainDecision::External);
}

// Works like decide, but it also passes the addresses the host is taken to have resolved to.
DomainDecision decide_resolved(const NetworkPolicy& policy, const std::string& host,
                               std::vector<IpAddress> addresses) {
  auto decision = policy.decision_for_domain_with_resolved_ips(host, addresses);
  EXPECT_TRUE(decision) << host;
  return decision.value_or(DomainDecision::External);
}

// All three factories start with Unix sockets disabled, no local network access, no rules of any
// kind, and a passing validate(). Only the mode and the domain mode differ between them.
TEST(NetworkPolicy, StartingStates) {
  struct Case {
    NetworkPolicy policy;
    NetworkMode mode;
    DomainMode domain_mode;
  };
  const Case cases[] = {
      {NetworkPolicy::disabled(), NetworkMode::Disabled, DomainMode::Disabled},
      {NetworkPolicy::enabled(), NetworkMode::Enabled, DomainMode::Enabled},
      {NetworkPolicy::external(), NetworkMode::External, DomainMode::Disabled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy.mode, c.mode);
    EXPECT_EQ(c.policy.domain_mode, c.domain_mode);
    EXPECT_EQ(c.policy.unix_socket_mode, UnixSocketMode::Disabled);
    EXPECT_FALSE(c.policy.local_network_access);
    EXPECT_TRUE(c.policy.domains().empty() && c.policy.unix_sockets().empty() &&
                c.policy.local_ipc().empty());
    EXPECT_TRUE(c.policy.validate());
  }
}

// An external policy refuses every kind of rule. Local-IPC refusals carry their own message.
TEST(NetworkPolicyBuilders, ExternalPolicyRefusesRules) {
  const auto domain = NetworkPolicy::external().with_domain("a.b", Allow);
  const auto socket = NetworkPolicy::external().with_unix_socket("/run/a.sock", Allow);
  const auto ipc = NetworkPolicy::external().with_local_ipc(
      *LocalIpcEndpoint::unix_socket("/run/a.sock"), Allow);
  ASSERT_FALSE(domain);
  ASSERT_FALSE(socket);
  ASSERT_FALSE(ipc);
  EXPECT_EQ(domain.error().kind(), PolicyError::Kind::InvalidRule);
  EXPECT_EQ(domain.error().message(), "network rules cannot be added to an external policy");
  EXPECT_EQ(socket.error().message(), "network rules cannot be added to an external policy");
  EXPECT_EQ(ipc.error().message(), "local-IPC rules cannot be added to an external policy");
}

// The stored pattern is canonical: blanks trimmed, lowercased, trailing dot and port removed. A
// "**." pattern compiles to a Labels matcher. Adding the rule leaves a disabled policy disabled.
TEST(NetworkPolicyBuilders, DomainRulesKeepCanonicalPatternAndChangeNoMode) {
  const auto policy = NetworkPolicy::disabled().with_domain(" **.A.B.:8443 ", Deny);
  ASSERT_TRUE(policy);
  ASSERT_EQ(policy->domains().size(), 1u);
  EXPECT_EQ(policy->domains()[0].pattern(), "**.a.b");
  EXPECT_EQ(policy->domains()[0].access(), Deny);
  EXPECT_EQ(policy->domains()[0].matcher().kind(), DomainMatcher::Kind::Labels);
  EXPECT_EQ(policy->mode, NetworkMode::Disabled);

  const auto bad = NetworkPolicy::enabled().with_domain("a/b", Allow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid domain pattern: a/b");
}

// A rule created once serves several policies; each decides as if it had compiled
// the pattern itself, and normalizing one policy (Deny wins) leaves the others alone.
TEST(NetworkPolicyBuilders, OneCreatedRuleServesSeveralPolicies) {
  // The rule stores the lowercased pattern and can be handed to several policies.
  const auto rule = DomainRule::create("*.Example.COM", Allow);
  ASSERT_TRUE(rule);
  auto restricted = NetworkPolicy::enabled();
  restricted.domain_mode = DomainMode::Restricted;
  // The first policy is Restricted, so it denies what the rule does not match.
  auto first = std::move(restricted).with_domain(*rule);
  ASSERT_TRUE(first);
  auto second = NetworkPolicy::enabled().with_domain(*rule);
  ASSERT_TRUE(second);
  // The second policy now holds Allow and Deny rules for the same canonical pattern, which
  // normalization merges into a single Deny.
  second = std::move(*second).with_domain("*.example.com", Deny);
  ASSERT_TRUE(second);
  const auto normalized = second->normalized();
  ASSERT_TRUE(normalized);

  EXPECT_EQ(first->domains()[0].pattern(), "*.example.com");
  EXPECT_EQ(first->decision_for_domain("a.example.com"), DomainDecision::Allow);
  // "*.example.com" does not match the apex itself, so the restricted policy denies it.
  EXPECT_EQ(first->decision_for_domain("example.com"), DomainDecision::Deny);
  EXPECT_EQ(normalized->domains().size(), 1u);
  EXPECT_EQ(normalized->decision_for_domain("a.example.com"), DomainDecision::Deny);
  // Normalizing the second policy changed neither the rule nor the first policy's copy of it.
  EXPECT_EQ(rule->access(), Allow);
  EXPECT_EQ(first->domains()[0].access(), Allow);

  const auto external = NetworkPolicy::external().with_domain(*rule);
  ASSERT_FALSE(external);
  EXPECT_EQ(external.error().message(), "network rules cannot be added to an external policy");
}

// with_unix_socket applies the same path checks, with the same messages, as
// LocalIpcEndpoint::unix_socket. The explicit length 42 keeps the trailing NUL in both strings.
TEST(NetworkPolicyBuilders, UnixSocketPathErrors) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"", "path cannot be empty"},
      {std::string("/a\0", 3), std::string("path must not contain a NUL character: /a\0", 42)},
      {"a.sock", "path must be absolute: a.sock"},
      {"/a/../b", "workspace-relative path cannot contain parent traversal: /a/../b"},
  };
  for (const auto& c : cases) {
    const auto policy = NetworkPolicy::enabled().with_unix_socket(c.path, Allow);
    ASSERT_FALSE(policy) << c.path;
    EXPECT_EQ(policy.error().message(), c.message);
  }
  // The stored path keeps the text as given, doubled slash included, and the socket mode stays
  // Disabled.
  const auto ok = NetworkPolicy::enabled().with_unix_socket("/run//a.sock", Deny);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->unix_sockets(), (std::vector<UnixSocketRule>{{"/run//a.sock", Deny}}));
  EXPECT_EQ(ok->unix_socket_mode, UnixSocketMode::Disabled);
}

// A Unix socket endpoint turns the network mode to Enabled and the socket mode to Restricted,
// leaves the domain mode Disabled, and adds a matching entry to unix_sockets.
TEST(NetworkPolicyBuilders, LocalIpcUnixSocketTurnsModesOnAndMirrorsTheRule) {
  const auto policy = NetworkPolicy::disabled().with_local_ipc(
      *LocalIpcEndpoint::unix_socket("/run/app.sock"), Allow);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->mode, NetworkMode::Enabled);
  EXPECT_EQ(policy->domain_mode, DomainMode::Disabled);
  EXPECT_EQ(policy->unix_socket_mode, UnixSocketMode::Restricted);
  EXPECT_EQ(policy->unix_sockets(), (std::vector<UnixSocketRule>{{"/run/app.sock", Allow}}));
  ASSERT_EQ(policy->local_ipc().size(), 1u);

  // An Enabled socket mode stays as the caller set it.
  NetworkPolicy open = NetworkPolicy::enabled();
  // The caller widens the socket mode before adding the endpoint.
  open.unix_socket_mode = UnixSocketMode::Enabled;
  const auto kept =
      std::move(open).with_local_ipc(*LocalIpcEndpoint::unix_socket("/run/a.sock"), Deny);
  // An Enabled socket mode is not narrowed to Restricted by adding the endpoint.
  EXPECT_EQ(kept->unix_socket_mode, UnixSocketMode::Enabled);
}

// A named pipe is recorded only among the local-IPC rules and touches no mode.
TEST(NetworkPolicyBuilders, NamedPipesChangeNoMode) {
  const auto policy = NetworkPolicy::disabled().with_local_ipc(
      *LocalIpcEndpoint::windows_named_pipe("\\\\.\\pipe\\x"), Allow);
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->mode, NetworkMode::Disabled);
  EXPECT_EQ(policy->unix_socket_mode, UnixSocketMode::Disabled);
  EXPECT_TRUE(policy->unix_sockets().empty());
  EXPECT_EQ(policy->local_ipc().size(), 1u);
}

// An endpoint equal to one already present is refused whatever its access. The message quotes the
// second endpoint's text with a kind prefix and every backslash doubled. The socket keeps its
// spelling, while the pipe shows its lowercased form.
TEST(NetworkPolicyBuilders, DuplicateLocalIpcEndpoints) {
  struct Case {
    LocalIpcEndpoint first;
    LocalIpcEndpoint second;
    std::string message;
  };
  const Case cases[] = {
      {*LocalIpcEndpoint::unix_socket("/run/a.sock"),
       *LocalIpcEndpoint::unix_socket("/run//a.sock/"),
       "invalid local-IPC endpoint \"unix:/run//a.sock/\": duplicate local-IPC endpoint"},
      {*LocalIpcEndpoint::windows_named_pipe("\\\\.\\pipe\\X"),
       *LocalIpcEndpoint::windows_named_pipe("\\\\.\\PIPE\\x"),
       "invalid local-IPC endpoint \"pipe:\\\\\\\\.\\\\pipe\\\\x\": duplicate local-IPC endpoint"},
  };
  for (const auto& c : cases) {
    auto policy = NetworkPolicy::enabled().with_local_ipc(c.first, Allow);
    ASSERT_TRUE(policy);
    const auto again = std::move(*policy).with_local_ipc(c.second, Deny);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), PolicyError::Kind::InvalidLocalIpcEndpoint);
    EXPECT_EQ(again.error().message(), c.message);
  }
}

// Any local setting makes an External policy invalid, including rules added while the policy was
// still Disabled. validate() and normalized() refuse with the same message.
TEST(NetworkPolicyValidation, ExternalWithAnyLocalSettingIsRefused) {
  auto with_local_access = NetworkPolicy::external();
  with_local_access.local_network_access = true;
  auto with_domain_mode = NetworkPolicy::external();
  with_domain_mode.domain_mode = DomainMode::Enabled;
  auto with_socket_mode = NetworkPolicy::external();
  with_socket_mode.unix_socket_mode = UnixSocketMode::Restricted;
  // Rules added before the mode is switched to External.
  auto with_rule = *NetworkPolicy::disabled().with_domain("a.b", Allow);
  with_rule.mode = NetworkMode::External;
  auto with_socket = *NetworkPolicy::disabled().with_unix_socket("/s", Allow);
  with_socket.mode = NetworkMode::External;
  auto with_pipe = *NetworkPolicy::disabled().with_local_ipc(
      *LocalIpcEndpoint::windows_named_pipe("\\\\.\\pipe\\p"), Allow);
  with_pipe.mode = NetworkMode::External;

  for (const NetworkPolicy* policy : {&with_local_access, &with_domain_mode, &with_socket_mode,
                                      &with_rule, &with_socket, &with_pipe}) {
    const auto valid = policy->validate();
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().message(), "external network policies cannot contain local settings");
    const auto normalized = policy->normalized();
    ASSERT_FALSE(normalized);
    EXPECT_EQ(normalized.error().message(),
              "external network policies cannot contain local settings");
  }
  // The same settings are fine on a policy that is not External.
  with_rule.mode = NetworkMode::Enabled;
  // Only the External mode made the earlier check fail.
  EXPECT_TRUE(with_rule.validate());
}

// Duplicates are found by canonical pattern: "A.B." joins "a.b" and "c.d:80" joins "c.d". The
// merged rule stays where the first one stood, and it is Deny if any copy was Deny, so "e.f" ends
// as Deny at index 2. The socket "/run//s/" merges into "/run/s", while "/run/t" comes from the
// local-IPC rule's mirror entry.
TEST(NetworkPolicyNormalized, DuplicatesMergeIntoTheFirstWithDenyWinning) {
  auto policy = open_with({{"a.b", Allow},
                           {"c.d", Allow},
                           {"A.B.", Deny},
                           {"c.d:80", Allow},
                           {"e.f", Deny},
                           {"e.f", Allow}});
  policy = *std::move(policy).with_unix_socket("/run/s", Allow);
  policy = *std::move(policy).with_unix_socket("/run//s/", Deny);
  policy = *std::move(policy).with_local_ipc(*LocalIpcEndpoint::unix_socket("/run/t"), Allow);
  policy.local_network_access = true;

  const auto normalized = policy.normalized();
  ASSERT_TRUE(normalized);
  ASSERT_EQ(normalized->domains().size(), 3u);
  EXPECT_EQ(normalized->domains()[0].pattern(), "a.b");
  EXPECT_EQ(normalized->domains()[0].access(), Deny);
  EXPECT_EQ(normalized->domains()[1].pattern(), "c.d");
  EXPECT_EQ(normalized->domains()[1].access(), Allow);
  EXPECT_EQ(normalized->domains()[2].access(), Deny);
  EXPECT_EQ(normalized->unix_sockets(),
            (std::vector<UnixSocketRule>{{"/run/s", Deny}, {"/run/t", Allow}}));
  EXPECT_EQ(normalized->local_ipc().size(), 1u);
  EXPECT_EQ(normalized->mode, policy.mode);
  EXPECT_EQ(normalized->unix_socket_mode, policy.unix_socket_mode);
  EXPECT_TRUE(normalized->local_network_access);
  // The input is untouched and the copy keeps working matchers.
  EXPECT_EQ(policy.domains().size(), 6u);
  // The decision runs on the merged Deny, not on the original Allow.
  EXPECT_EQ(decide(*normalized, "a.b"), DomainDecision::Deny);
}

// As the cases show, a disabled network denies even with an allow-all rule. Domain mode Disabled
// also denies, and External answers External. Deny wins in either rule order, and "*.b.c" leaves
// the apex "b.c" to the other rules.
TEST(DecisionForDomain, ModesAndRules) {
  auto domains_off = NetworkPolicy::enabled();
  domains_off.domain_mode = DomainMode::Disabled;
  struct Case {
    const char* name;
    NetworkPolicy policy;
    const char* host;
    DomainDecision expected;
  };
  const Case cases[] = {
      {"disabled", policy_with(NetworkPolicy::disabled(), {{"*", Allow}}), "a.b",
       DomainDecision::Deny},
      {"external", NetworkPolicy::external(), "a.b", DomainDecision::External},
      {"domain mode off", domains_off, "a.b", DomainDecision::Deny},
      {"enabled, no rules", open_with({}), "a.b", DomainDecision::Allow},
      {"restricted, no rules", restricted({}), "a.b", DomainDecision::Deny},
      {"deny wins (1)", open_with({{"*", Allow}, {"*.b.c", Deny}}), "a.b.c", DomainDecision::Deny},
      {"deny wins (2)", open_with({{"*.b.c", Deny}, {"*", Allow}}), "a.b.c", DomainDecision::Deny},
      {"apex not denied", open_with({{"*", Allow}, {"*.b.c", Deny}}), "b.c", DomainDecision::Allow},
      {"restricted deny wins", restricted({{"*.b.c", Deny}, {"*", Allow}}), "a.b.c",
       DomainDecision::Deny},
      {"restricted allow", restricted({{"*", Allow}, {"*.b.c", Deny}}), "b.c",
       DomainDecision::Allow},
      {"restricted unmatched", restricted({{"x.y", Allow}}), "a.b", DomainDecision::Deny},
      {"canonical host", restricted({{"a.b.c", Allow}}), "A.B.C.", DomainDecision::Allow},
      {"port dropped", restricted({{"a.b.c", Allow}}), "a.b.c:8443", DomainDecision::Allow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.policy, c.host), c.expected) << c.name;
  }
}

// Hosts are refused with InvalidDomainPattern when they are pattern text, empty, contain an empty
// label, start a label with '-', or carry an out-of-range port.
TEST(DecisionForDomain, MalformedHostsFail) {
  for (const char* host : {"*.b.c", "", "a..b", "-a.b", "a.b:99999"}) {
    const auto decision = open_with({}).decision_for_domain(host);
    ASSERT_FALSE(decision) << host;
    EXPECT_EQ(decision.error().kind(), PolicyError::Kind::InvalidDomainPattern);
  }
  EXPECT_EQ(open_with({}).decision_for_domain("*.b.c").error().message(),
            "invalid domain pattern: *.b.c");
}

// A single non-public address denies the whole host, and an empty address list denies even with
// local access. An exact allow of a name does not lift the non-public check. For "localhost", only
// an exact rule admits loopback addresses, and "*" does not; any other non-public address still
// denies, while public addresses pass.
TEST(DecisionWithResolvedIps, Names) {
  auto local = open_with({{"*", Allow}});
  local.local_network_access = true;
  const auto exact_localhost = open_with({{"localhost", Allow}});
  struct Case {
    const char* name;
    NetworkPolicy policy;
    const char* host;
    std::vector<IpAddress> addresses;
    DomainDecision expected;
  };
  const Case cases[] = {
      {"public", open_with({}), "a.b", {ip("1.2.3.4"), ip("2606:4700::1")}, DomainDecision::Allow},
      {"non-public", open_with({}), "a.b", {ip("1.2.3.4"), ip("10.0.0.5")}, DomainDecision::Deny},
      {"mapped non-public", open_with({}), "a.b", {ip("::ffff:10.0.0.5")}, DomainDecision::Deny},
      {"non-public with local access", local, "a.b", {ip("10.0.0.5")}, DomainDecision::Allow},
      {"no addresses", open_with({}), "a.b", {}, DomainDecision::Deny},
      {"no addresses, local access", local, "a.b", {}, DomainDecision::Deny},
      {"exact allow does not lift",
       restricted({{"a.b", Allow}}),
       "a.b",
       {ip("10.0.0.5")},
       DomainDecision::Deny},
      {"host denied first", restricted({}), "a.b", {ip("1.2.3.4")}, DomainDecision::Deny},
      {"external", NetworkPolicy::external(), "a.b", {ip("1.2.3.4")}, DomainDecision::External},
      {"localhost loopback",
       exact_localhost,
       "localhost",
       {ip("127.0.0.1"), ip("::1")},
       DomainDecision::Allow},
      {"localhost mapped loopback",
       exact_localhost,
       "localhost",
       {ip("::ffff:127.0.0.1")},
       DomainDecision::Allow},
      {"localhost private",
       exact_localhost,
       "localhost",
       {ip("127.0.0.1"), ip("10.0.0.1")},
       DomainDecision::Deny},
      {"localhost public", exact_localhost, "LOCALHOST.", {ip("1.2.3.4")}, DomainDecision::Allow},
      {"localhost via wildcard",
       open_with({{"*", Allow}}),
       "localhost",
       {ip("127.0.0.1")},
       DomainDecision::Deny},
      {"localhost with local access", local, "localhost", {ip("10.9.8.7")}, DomainDecision::Allow},
      {"localhost no addresses", exact_localhost, "localhost", {}, DomainDecision::Deny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_resolved(c.policy, c.host, c.addresses), c.expected) << c.name;
  }
}

// A private literal is denied even with no resolved addresses. An exact allow of that literal
// lifts the check only while every resolved address is the literal's own. A glob like "10.*" never
// lifts it, and a loopback literal with no rule is denied.
TEST(DecisionWithResolvedIps, Literals) {
  auto local = open_with({});
  local.local_network_access = true;
  struct Case {
    const char* name;
    NetworkPolicy policy;
    const char* host;
    std::vector<IpAddress> addresses;
    DomainDecision expected;
  };
  const Case cases[] = {
      {"private literal", open_with({}), "10.0.0.1", {}, DomainDecision::Deny},
      {"exact allow lifts",
       open_with({{"10.0.0.1", Allow}}),
       "10.0.0.1",
       {ip("10.0.0.1")},
       DomainDecision::Allow},
      {"other address",
       open_with({{"10.0.0.1", Allow}}),
       "10.0.0.1",
       {ip("10.0.0.1"), ip("10.0.0.2")},
       DomainDecision::Deny},
      {"public literal", open_with({}), "1.2.3.4", {ip("1.2.3.4")}, DomainDecision::Allow},
      {"local access", local, "192.168.0.1", {ip("192.168.0.1")}, DomainDecision::Allow},
      {"zone ignored for addresses", local, "fe80::1%eth0", {ip("fe80::1")}, DomainDecision::Allow},
      {"loopback literal", open_with({}), "::1", {ip("::1")}, DomainDecision::Deny},
      {"wildcard does not lift",
       open_with({{"10.*", Allow}}),
       "10.0.0.1",
       {ip("10.0.0.1")},
       DomainDecision::Deny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_resolved(c.policy, c.host, c.addresses), c.expected) << c.name;
  }
}

// Every spelling of one destination meets the rules written for any other spelling:
// text comparison alone would let "::ffff:1.2.3.4" past a deny rule for 1.2.3.4.
TEST(DecisionsOnTheReachedAddress, NoSpellingSlipsPastADenyRule) {
  // Each case pairs a deny pattern with a host that spells the same destination differently.
  struct Case {
    const char* deny;
    const char* host;
  };
  const Case cases[] = {
      {"1.2.3.4", "::ffff:1.2.3.4"},
      {"1.2.3.4", "[::FFFF:1.2.3.4]:443"},
      {"1.2.3.4", "0:0:0:0:0:ffff:102:304"},
      {"1.2.3.4", "1.2.3.4%eth0"},
      {"1.2.3.*", "::ffff:1.2.3.4"},
      {"1.2.3.?", "1.2.3.4%eth0"},
      {"*.3.4", "::ffff:102:304"},
      {"1.2.3.[0-9]", "[::FFFF:102:304]:80"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2606:4700::1111", "2606:4700:0:0:0:0:0:1111"},
      {"2606:4700::1111", "2606:4700::1111%1"},
      {"2606:4700::abcd", "2606:4700::ABCD"},
      {"fe80::1%eth0", "fe80::1%2"},
      {"fe80::1%eth0", "fe80::1"},
  };
  for (const auto& c : cases) {
    // The leading "*" allow means that only the deny rule can cause a refusal.
    auto policy = open_with({{"*", Allow}, {c.deny, Deny}});
    policy.local_network_access = true;  // so only the deny rule can refuse
    EXPECT_EQ(decide(policy, c.host), DomainDecision::Deny) << c.deny << " / " << c.host;

    // normalize_domain must strip brackets and port so that parse_ip_literal can read the host.
    // The one resolved address is that literal on port 443.
    const auto target = ResolvedNetworkTarget::create(
        c.host,
        {SocketAddress::of(*network::parse_ip_literal(*network::normalize_domain(c.host)), 443)});
    ASSERT_TRUE(target) << c.host;
    // The connection check has to reach the same Deny as the host check.
    const auto connection = policy.authorize_connection(*target, target->addresses().front());
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->kind(), ConnectionDecision::Kind::Deny) << c.deny << " / " << c.host;
  }
}

// An allow rule meets another spelling of a destination its text names, and never a
// destination its text does not name: a zone selects an interface, so dropping or
// replacing it reaches somewhere else.
TEST(DecisionsOnTheReachedAddress, AllowRulesReachOnlyTheDestinationsTheyName) {
  struct Case {
    const char* allow;
    const char* host;
    DomainDecision expected;
  };
  const Case cases[] = {
      {"1.2.3.4", "::ffff:1.2.3.4", DomainDecision::Allow},
      {"::ffff:1.2.3.4", "1.2.3.4", DomainDecision::Allow},
      {"2606:4700::1111", "2606:4700:0::1111", DomainDecision::Allow},
      {"1.2.3.?", "::ffff:102:304", DomainDecision::Allow},
      {"fe80::1%eth0", "FE80::1%25ETH0", DomainDecision::Allow},
      {"fe80::1%eth0", "fe80:0::1%eth0", DomainDecision::Allow},
      {"fe80::1%eth0", "fe80::1%eth1", DomainDecision::Deny},
      {"fe80::1%eth0", "fe80::1", DomainDecision::Deny},
      {"fe80::1", "fe80::1%eth0", DomainDecision::Deny},
      {"1.2.3.4", "1.2.3.4%eth0", DomainDecision::Deny},
      // A glob matches the standard spelling only together with the host's zone.
      {"1.2.3.?", "1.2.3.4%eth0", DomainDecision::Deny},
      {"fe80???", "fe80:0::1", DomainDecision::Allow},
      {"fe80???", "fe80::1%eth0", DomainDecision::Deny},
      // A zone written as a glob names the zones it matches, not its own text.
      {"fe80::1%[ab]", "FE80:0::1%A", DomainDecision::Allow},
      {"fe80::1%[ab]", "fe80::1%[ab]", DomainDecision::Deny},
      {"fe80::1%[ab]", "fe80:0::1%[ab]", DomainDecision::Deny},
      // Different addresses stay different.
      {"1.2.3.4", "::1.2.3.4", DomainDecision::Deny},
      {"1.2.3.4", "1.2.3.5", DomainDecision::Deny},
  };
  // A Restricted policy with one allow rule admits only what that rule names.
  for (const auto& c : cases) {
    EXPECT_EQ(decide(restricted({{c.allow, Allow}}), c.host), c.expected)
        << c.allow << " / " << c.host;
  }
  // A deny rule does not spread to a neighboring address.
  EXPECT_EQ(decide(open_with({{"1.2.3.4", Deny}}), "1.2.3.5"), DomainDecision::Allow);
}

// A zone chosen by the sandboxed program must not turn an address into a name that a
// domain rule allows: with only names allowed, every spelling of a zoned address that
// carries an allowed name in its zone is refused, by name and by connection.
TEST(DecisionsOnTheReachedAddress, ZonesNeverPassAsNames) {
  // These patterns would all match the zone text if that text were read as a name.
  const char* patterns[] = {"*.example.com", "**.example.com", "*example.com", "*.com"};
  struct Host {
    const char* text;
    const char* address;
  };
  // Each host carries an allowed name in its zone, spelled with '%', '%25', brackets and a port,
  // or the mapped form. The address is what resolution is taken to return.
  const Host hosts[] = {
      {"1.2.3.4%x.example.com", "1.2.3.4"},
      {"1.2.3.4%25x.example.com", "1.2.3.4"},
      {"[2606:4700::1%x.example.com]:443", "2606:4700::1"},
      {"::ffff:1.2.3.4%x.example.com", "1.2.3.4"},
  };
  for (const char* pattern : patterns) {
    const NetworkPolicy policy = restricted({{pattern, Allow}});
    for (const Host& host : hosts) {
      EXPECT_EQ(decide(policy, host.text), DomainDecision::Deny) << pattern << " / " << host.text;
      EXPECT_EQ(decide_resolved(policy, host.text, {ip(host.address)}), DomainDecision::Deny)
          << pattern << " / " << host.text;
      const auto target = ResolvedNetworkTarget::create(host.text, {sa(host.address, 443)});
      ASSERT_TRUE(target) << host.text;
      const auto connection = policy.authorize_connection(*target, sa(host.address, 443));
      ASSERT_TRUE(connection);
      EXPECT_EQ(connection->kind(), ConnectionDecision::Kind::Deny)
          << pattern << " / " << host.text;
    }
  }

  // The address part is still what name globs see, so a deny rule still holds, and a
  // zoned address is allowed by "*" or by a rule naming it with its zone.
  EXPECT_EQ(decide(open_with({{"1.2.3.*", Deny}}), "1.2.3.4%x.example.com"), DomainDecision::Deny);
  // This repeats the earlier rule that a glob on the address alone does not admit a zoned host.
  EXPECT_EQ(decide(restricted({{"1.2.3.*", Allow}}), "1.2.3.4%eth0"), DomainDecision::Deny);
  EXPECT_EQ(decide(restricted({{"*", Allow}}), "1.2.3.4%x.example.com"), DomainDecision::Allow);
  // Rule text is normalized like host text, so '%25' becomes '%' and the zone is lowercased, and
  // the two spellings match exactly.
  EXPECT_EQ(decide(restricted({{"1.2.3.4%x.example.com", Allow}}), "1.2.3.4%25X.example.com"),
            DomainDecision::Allow);
}

// Only an exact allow of the same address with the same zone lifts the non-public check.
TEST(DecisionsOnTheReachedAddress, ExactAllowLiftsTheNonPublicCheckPerDestination) {
  struct Case {
    const char* allow;
    const char* host;
    DomainDecision expected;
  };
  const Case cases[] = {
      {"10.0.0.1", "::ffff:10.0.0.1", DomainDecision::Allow},
      {"::ffff:10.0.0.1", "10.0.0.1", DomainDecision::Allow},
      {"fe80::1%eth0", "fe80:0::1%eth0", DomainDecision::Allow},
      {"fe80::1%eth0", "fe80::1%eth1", DomainDecision::Deny},
      {"fe80::1%eth0", "fe80::1", DomainDecision::Deny},
      {"fe80::1%[ab]", "fe80::1%a", DomainDecision::Deny},
      {"10.0.0.1", "10.0.0.1%x", DomainDecision::Deny},
  };
  // No addresses are passed, so the decision rests on the literal host alone. A glob zone such as
  // "[ab]" is never exact.
  for (const auto& c : cases) {
    EXPECT_EQ(decide_resolved(open_with({{c.allow, Allow}}), c.host, {}), c.expected)
        << c.allow << " / " << c.host;
  }
}

// These static helpers take a rule list. access_for_normalized_domain returns the access of the
// matching rule, or nullopt when none matches. has_exact_allow is true only for an allow rule that
// names the same address without a glob, so "a.?" is a glob even against its own text.
TEST(DecisionsOnTheReachedAddress, QueryHelpersUseTheSameMatching) {
  const auto policy = open_with({{"1.2.3.4", Allow}, {"*.b", Deny}});
  EXPECT_EQ(NetworkPolicy::access_for_normalized_domain(policy.domains(), "::ffff:1.2.3.4"), Allow);
  EXPECT_EQ(NetworkPolicy::access_for_normalized_domain(policy.domains(), "a.b"), Deny);
  EXPECT_EQ(NetworkPolicy::access_for_normalized_domain(policy.domains(), "a.c"), std::nullopt);
  EXPECT_TRUE(NetworkPolicy::has_exact_allow(policy.domains(), "1.2.3.4"));
  EXPECT_TRUE(NetworkPolicy::has_exact_allow(policy.domains(), "::ffff:1.2.3.4"));
  EXPECT_FALSE(NetworkPolicy::has_exact_allow(policy.domains(), "a.b"));
  EXPECT_FALSE(NetworkPolicy::has_exact_allow(open_with({{"a.?", Allow}}).domains(), "a.?"));
}

// The host is canonicalized, and repeated address and port pairs are dropped, keeping the
// first-seen order. The same address on another port stays.
TEST(ResolvedNetworkTarget, CanonicalHostAndDeduplicatedAddresses) {
  const auto target = ResolvedNetworkTarget::create(
      "Example.COM.", {sa("1.2.3.4", 443), sa("::1", 443), sa("1.2.3.4", 443), sa("1.2.3.4", 80)});
  ASSERT_TRUE(target);
  EXPECT_EQ(target->host(), "example.com");
  EXPECT_EQ(target->addresses(),
            (std::vector<SocketAddress>{sa("1.2.3.4", 443), sa("::1", 443), sa("1.2.3.4", 80)}));

  const auto literal = ResolvedNetworkTarget::create("::1", {sa("::1", 80)});
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->host(), "::1");
  // The mapped form reaches the same address as the IPv4 literal.
  EXPECT_TRUE(ResolvedNetworkTarget::create("1.2.3.4", {sa("::ffff:1.2.3.4", 80)}));
  EXPECT_TRUE(
      ResolvedNetworkTarget::create("fe80::1%eth0", {SocketAddress::v6(ip("fe80::1"), 80, 0, 2)}));
}

// For a literal host, every resolved address must be the literal's own address. The first mismatch
// is named in the message, with IPv6 in brackets plus the port. A bracketed host with a port is
// compared as its bare address.
TEST(ResolvedNetworkTarget, Failures) {
  struct Case {
    const char* host;
    std::vector<SocketAddress> addresses;
    PolicyError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"::1",
       {sa("::1", 80), sa("::2", 80)},
       PolicyError::Kind::ResolvedAddressMismatch,
       "resolved address [::2]:80 does not match IP literal ::1"},
      {"[::1]:80",
       {sa("127.0.0.1", 80)},
       PolicyError::Kind::ResolvedAddressMismatch,
       "resolved address 127.0.0.1:80 does not match IP literal ::1"},
      {"10.0.0.1",
       {sa("10.0.0.2", 8080)},
       PolicyError::Kind::ResolvedAddressMismatch,
       "resolved address 10.0.0.2:8080 does not match IP literal 10.0.0.1"},
      {"*.a.b", {}, PolicyError::Kind::InvalidDomainPattern, "invalid domain pattern: *.a.b"},
  };
  for (const auto& c : cases) {
    const auto target = ResolvedNetworkTarget::create(c.host, c.addresses);
    ASSERT_FALSE(target) << c.host;
    EXPECT_EQ(target.error().kind(), c.kind);
    EXPECT_EQ(target.error().message(), c.message);
  }
}

// The peer must equal one of the target's socket addresses exactly, port included. A mapped
// spelling of the peer is refused here even though host decisions treat both spellings as one.
// SocketAddress::v6 values that differ in their last argument, 3 versus 0, also count as
// different.
TEST(AuthorizeConnection, PeerMustBeOneOfTheTargetAddresses) {
  const auto policy = open_with({});
  const auto target = *ResolvedNetworkTarget::create("a.b", {sa("1.2.3.4", 443)});
  EXPECT_EQ(*policy.authorize_connection(target, sa("1.2.3.4", 443)),
            ConnectionDecision::allow(sa("1.2.3.4", 443)));
  EXPECT_EQ(policy.authorize_connection(target, sa("1.2.3.4", 80))->kind(),
            ConnectionDecision::Kind::Deny);
  EXPECT_EQ(policy.authorize_connection(target, sa("::ffff:1.2.3.4", 443))->kind(),
            ConnectionDecision::Kind::Deny);

  const auto scoped = *ResolvedNetworkTarget::create(
      "2606:4700::1", {SocketAddress::v6(ip("2606:4700::1"), 443, 0, 3)});
  EXPECT_EQ(
      policy.authorize_connection(scoped, SocketAddress::v6(ip("2606:4700::1"), 443, 0, 0))->kind(),
      ConnectionDecision::Kind::Deny);
  EXPECT_EQ(
      policy.authorize_connection(scoped, SocketAddress::v6(ip("2606:4700::1"), 443, 0, 3))->kind(),
      ConnectionDecision::Kind::Allow);
}

// The host decision carries through: non-public denies and External stays External. A target with
// no addresses can be created, but no peer can ever be among its addresses, so the connection is
// denied.
TEST(AuthorizeConnection, HostDecisionsCarryThrough) {
  const auto target = *ResolvedNetworkTarget::create("a.b", {sa("10.0.0.1", 443)});
  EXPECT_EQ(open_with({}).authorize_connection(target, sa("10.0.0.1", 443))->kind(),
            ConnectionDecision::Kind::Deny);
  EXPECT_EQ(NetworkPolicy::external().authorize_connection(target, sa("10.0.0.1", 443))->kind(),
            ConnectionDecision::Kind::External);
  const auto empty = *ResolvedNetworkTarget::create("1.2.3.4", {});
  EXPECT_EQ(open_with({}).authorize_connection(empty, sa("1.2.3.4", 443))->kind(),
            ConnectionDecision::Kind::Deny);
}

}  // namespace
}  // namespace burrowkit::policy
