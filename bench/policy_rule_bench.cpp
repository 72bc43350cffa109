// Building the rules one profile resolves into: domain rules (normalization and matcher
// compilation), path keys under both platforms' semantics, environment name keys and
// an environment specification's overrides. These run for every profile resolved, so
// their cost is paid per profile, not per request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "burrowkit/command/environment.hpp"
#include "burrowkit/path/key.hpp"
#include "burrowkit/policy/domain.hpp"
#include "burrowkit/policy/network.hpp"

namespace {

using burrowkit::policy::NetworkAccess;

// The domain list of a typical profile: suffix rules, exact names, one per-tool host.
const std::vector<std::string> kProfileDomains = {
    "*.pypi.org",         "files.pythonhosted.org", "github.com", "*.githubusercontent.com",
    "api-17.example.com",
};

void BM_DomainRuleCreate_Profile(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& pattern : kProfileDomains) {
      auto rule = burrowkit::policy::DomainRule::create(pattern, NetworkAccess::Allow);
      benchmark::DoNotOptimize(rule);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kProfileDomains.size()));
}
BENCHMARK(BM_DomainRuleCreate_Profile);

void domain_rule(benchmark::State& state, const char* pattern) {
  for (auto _ : state) {
    auto rule = burrowkit::policy::DomainRule::create(pattern, NetworkAccess::Allow);
    benchmark::DoNotOptimize(rule);
  }
}
void BM_DomainRuleCreate_Exact(benchmark::State& s) { domain_rule(s, "files.pythonhosted.org"); }
void BM_DomainRuleCreate_Suffix(benchmark::State& s) { domain_rule(s, "**.githubusercontent.com"); }
void BM_DomainRuleCreate_Glob(benchmark::State& s) { domain_rule(s, "*.r[0-9]17-*.example.io"); }
void BM_DomainRuleCreate_Mixed(benchmark::State& s) { domain_rule(s, " API.Example.COM.:8443 "); }
void BM_DomainRuleCreate_Unicode(benchmark::State& s) { domain_rule(s, "*.BÜCHER.example"); }
void BM_DomainRuleCreate_Ip(benchmark::State& s) { domain_rule(s, "[fe80::1%25eth0]:443"); }
BENCHMARK(BM_DomainRuleCreate_Exact);
BENCHMARK(BM_DomainRuleCreate_Suffix);
BENCHMARK(BM_DomainRuleCreate_Glob);
BENCHMARK(BM_DomainRuleCreate_Mixed);
BENCHMARK(BM_DomainRuleCreate_Unicode);
BENCHMARK(BM_DomainRuleCreate_Ip);

// A profile's network policy as resolution builds it, and as a copy (composition and
// preflight copy policies).
burrowkit::policy::NetworkPolicy profile_policy() {
  auto policy = burrowkit::policy::NetworkPolicy::enabled();
  for (const std::string& pattern : kProfileDomains) {
    policy = std::move(*std::move(policy).with_domain(pattern, NetworkAccess::Allow));
  }
  return policy;
}

void BM_NetworkPolicy_Build(benchmark::State& state) {
  for (auto _ : state) {
    auto policy = profile_policy();
    benchmark::DoNotOptimize(policy);
  }
}
BENCHMARK(BM_NetworkPolicy_Build);

void BM_NetworkPolicy_Copy(benchmark::State& state) {
  const auto policy = profile_policy();
  for (auto _ : state) {
    auto copy = policy;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_NetworkPolicy_Copy);

#ifndef RULEPERF_BASELINE
// The same policy from rules created once, as a caller that caches them would build it.
void BM_NetworkPolicy_BuildFromCreatedRules(benchmark::State& state) {
  std::vector<burrowkit::policy::DomainRule> rules;
  for (const std::string& pattern : kProfileDomains) {
    rules.push_back(*burrowkit::policy::DomainRule::create(pattern, NetworkAccess::Allow));
  }
  for (auto _ : state) {
    auto policy = burrowkit::policy::NetworkPolicy::enabled();
    for (const auto& rule : rules) policy = std::move(*std::move(policy).with_domain(rule));
    benchmark::DoNotOptimize(policy);
  }
}
BENCHMARK(BM_NetworkPolicy_BuildFromCreatedRules);
#endif

void BM_DomainGlobCompile(benchmark::State& state) {
  for (auto _ : state) {
    auto glob = burrowkit::policy::DomainGlob::compile("pythonhosted");
    benchmark::DoNotOptimize(glob);
  }
}
BENCHMARK(BM_DomainGlobCompile);

// A path component glob with a wildcard, as "**/*.pem" rules compile.
void BM_ComponentGlobCompile(benchmark::State& state) {
  for (auto _ : state) {
    auto glob = burrowkit::policy::ComponentGlob::compile("*.pem");
    benchmark::DoNotOptimize(glob);
  }
}
BENCHMARK(BM_ComponentGlobCompile);

// The canonical host of a request, paid once per decision.
void BM_NormalizeDomain(benchmark::State& state) {
  for (auto _ : state) {
    auto host = burrowkit::policy::network::normalize_domain("API250.Example.COM.:443");
    benchmark::DoNotOptimize(host);
  }
}
BENCHMARK(BM_NormalizeDomain);

void path_key(benchmark::State& state, const char* text, bool windows) {
  for (auto _ : state) {
    auto key = burrowkit::path::PlatformPathKey::create(text, windows);
    benchmark::DoNotOptimize(key);
  }
}
void BM_PlatformPathKey_Posix(benchmark::State& s) { path_key(s, "/opt/toolchain-17/lib", false); }
void BM_PlatformPathKey_Windows(benchmark::State& s) {
  path_key(s, "C:\\Users\\Dev\\Source\\Module-17", true);
}
void BM_PlatformPathKey_WindowsUnicode(benchmark::State& s) {
  path_key(s, "C:\\Users\\ΣΟΦΟΣ\\Ärger", true);
}
BENCHMARK(BM_PlatformPathKey_Posix);
BENCHMARK(BM_PlatformPathKey_Windows);
BENCHMARK(BM_PlatformPathKey_WindowsUnicode);

void name_key(benchmark::State& state, const char* name) {
  for (auto _ : state) {
    auto key = burrowkit::command::EnvironmentNameKey::create(name);
    benchmark::DoNotOptimize(key);
  }
}
void BM_EnvironmentNameKey_Ascii(benchmark::State& s) { name_key(s, "TOOL_HOME_17"); }
void BM_EnvironmentNameKey_Unicode(benchmark::State& s) { name_key(s, "ΣΟΦΟΣ_HOME"); }
BENCHMARK(BM_EnvironmentNameKey_Ascii);
BENCHMARK(BM_EnvironmentNameKey_Unicode);

void BM_EnvironmentPatternCreate(benchmark::State& state) {
  for (auto _ : state) {
    auto pattern = burrowkit::command::EnvironmentPattern::create("AWS_*");
    benchmark::DoNotOptimize(pattern);
  }
}
BENCHMARK(BM_EnvironmentPatternCreate);

// A profile's overrides (two sets and one removal), and a long list to show how the
// cost grows with the number of names.
void BM_EnvironmentOverrides(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> names = {"CC", "TOOL_17", "SHELL"};
  for (std::size_t i = names.size(); i < count; ++i) names.push_back("VAR_" + std::to_string(i));
  names.resize(count);
  for (auto _ : state) {
    auto spec = burrowkit::command::EnvironmentSpec::inherit_core();
    for (const std::string& name : names) {
      auto inserted = spec.insert_override(
          name, name == "SHELL" ? burrowkit::command::EnvironmentOverride::remove()
                                : burrowkit::command::EnvironmentOverride::set("1"));
      benchmark::DoNotOptimize(inserted);
    }
    benchmark::DoNotOptimize(spec);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EnvironmentOverrides)->Arg(3)->Arg(64);

}  // namespace
