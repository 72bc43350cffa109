// A domain decision against 500 domain rules: the per-request cost the gateway pays
// before it resolves or connects.
#include <benchmark/benchmark.h>

#include <string>

#include "burrowkit/policy/network.hpp"

namespace {

using burrowkit::policy::NetworkAccess;
using burrowkit::policy::NetworkPolicy;

// 500 rules in the shapes configurations use: exact names, "*." and "**." suffixes,
// label globs, whole-host globs and IP literals, with every tenth rule denying.
NetworkPolicy policy_with_500_rules(burrowkit::policy::DomainMode domain_mode) {
  NetworkPolicy policy = NetworkPolicy::enabled();
  policy.domain_mode = domain_mode;
  // Rule i takes shape i % 5, so each of the five shapes gets 100 rules. A rule denies when i % 10
  // == 9, which forces i % 5 == 4, so every denying rule is an IP literal.
  for (int i = 0; i < 500; ++i) {
    const std::string n = std::to_string(i);
    std::string pattern;
    switch (i % 5) {
      case 0:
        pattern = "api" + n + ".example.com";
        break;
      case 1:
        pattern = "*.svc" + n + ".example.net";
        break;
      case 2:
        pattern = "**.cdn" + n + ".example.org";
        break;
      case 3:
        pattern = "*.r[0-9]" + n + "-*.example.io";
        break;
      case 4:
        pattern = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        break;
    }
    // Each generated pattern has to be accepted here, because the result is dereferenced without a
    // check.
    auto next = std::move(policy).with_domain(
        pattern, i % 10 == 9 ? NetworkAccess::Deny : NetworkAccess::Allow);
    policy = std::move(*next);
  }
  // Normalization runs once, while the fixture is built, so the timed decisions see the normalized
  // policy.
  return *policy.normalized();
}

void decide(benchmark::State& state, burrowkit::policy::DomainMode mode, const char* host) {
  // The policy is built before the loop, so the timings cover only the decision and not rule
  // construction.
  const NetworkPolicy policy = policy_with_500_rules(mode);
  for (auto _ : state) {
    auto decision = policy.decision_for_domain(host);
    benchmark::DoNotOptimize(decision);
  }
}

// The host's canonicalization alone, for comparison.
void BM_NoRules(benchmark::State& state) {
  NetworkPolicy policy = NetworkPolicy::enabled();
  for (auto _ : state) {
    auto decision = policy.decision_for_domain("a.b.cdn497.example.org");
    benchmark::DoNotOptimize(decision);
  }
}

void BM_Restricted_NoMatch(benchmark::State& s) {
  // No generated pattern contains "unlisted", so no rule names this host.
  decide(s, burrowkit::policy::DomainMode::Restricted, "www.unlisted.example");
}
void BM_Restricted_SuffixMatch(benchmark::State& s) {
  // 497 % 5 == 2, so the rule "**.cdn497.example.org" exists, and this host sits two labels below
  // it.
  decide(s, burrowkit::policy::DomainMode::Restricted, "a.b.cdn497.example.org");
}
void BM_Enabled_ExactName(benchmark::State& s) {
  // 250 % 5 == 0 gives the exact rule "api250.example.com". This host differs from it only by
  // letter case, a trailing dot and a port.
  decide(s, burrowkit::policy::DomainMode::Enabled, "API250.Example.COM.:443");
}
void BM_Enabled_IpLiteral(benchmark::State& s) {
  // The IPv4 part is the address of rule 499, a denying rule, written as an IPv4-mapped IPv6
  // literal in brackets with a port.
  decide(s, burrowkit::policy::DomainMode::Enabled, "[::ffff:10.0.1.243]:443");
}

BENCHMARK(BM_NoRules);
BENCHMARK(BM_Restricted_NoMatch);
BENCHMARK(BM_Restricted_SuffixMatch);
BENCHMARK(BM_Enabled_ExactName);
BENCHMARK(BM_Enabled_IpLiteral);

}  // namespace
