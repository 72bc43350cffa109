// Composition of a realistic profile with its ceiling, and host decisions through the
// effective network policy against many domain rules.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "burrowkit/compose/compose.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"

namespace {

using namespace burrowkit;
using policy::AccessMode;
using policy::NetworkAccess;
using policy::PathSelector;

// Unwraps a std::expected built during setup and aborts the whole benchmark process on any error,
// so a fixture that fails to build is never timed as if it were valid.
template <class T, class E>
T must(std::expected<T, E> result) {
  if (!result) std::abort();
  return std::move(*result);
}

// Builds a rule from a selector and an access mode, aborting if the library rejects the pair.
policy::FilesystemRule rule(PathSelector selector, AccessMode access) {
  return must(policy::FilesystemRule::from_target(std::move(selector), access));
}
// Builds a deny rule from a glob. The flag is passed straight to PathPattern::create, and in this
// file it is true only for patterns that begin with a slash.
policy::FilesystemRule deny_glob(const char* pattern, bool absolute) {
  return must(policy::FilesystemRule::from_target(
      must(policy::PathPattern::create(pattern, absolute)), AccessMode::Deny));
}

// What a typical tool profile asks for: the workspace writable with a read-only
// subtree, system locations readable, secrets hidden, a handful of hosts.
policy::SandboxPolicy profile_policy(int domain_rules) {
  // The workspace root is writable except its vendor subpath, which is added as read-only. Both
  // the selector and the subpath call can fail, hence the nested must.
  auto workspace = must(rule(PathSelector::workspace_root(), AccessMode::Write)
                            .with_read_only_subpath(must(PathSelector::workspace("vendor"))));
  auto filesystem = policy::FilesystemPolicy::restricted({
      std::move(workspace),
      rule(PathSelector::minimal(), AccessMode::Read),
      rule(PathSelector::tmpdir(), AccessMode::Write),
      rule(PathSelector::slash_tmp(), AccessMode::Write),
      rule(must(PathSelector::absolute("/usr")), AccessMode::Read),
      rule(must(PathSelector::absolute("/etc/ssl")), AccessMode::Read),
      rule(must(PathSelector::absolute("/home/u/.cache/tool")), AccessMode::Write),
      deny_glob("**/*.pem", false),
      deny_glob("**/.env", false),
      deny_glob("/home/*/.ssh/**", true),
  });
  // The builder methods take the policy as an rvalue and return the updated one through
  // std::expected, so each result is moved back into the same variable.
  filesystem = must(std::move(filesystem).with_additional_protected_relative_path(".hg"));
  filesystem = must(std::move(filesystem).with_glob_scan_max_depth(8));

  auto network = policy::NetworkPolicy::enabled();
  network.domain_mode = policy::DomainMode::Restricted;
  // Worked values: i=0 gives "*.mirror0.example.org" with Deny (0 % 7 == 0); i=1 gives
  // "registry1.example.org" with Allow; i=7 gives "registry7.example.org" with Deny; i=21 gives
  // "*.mirror21.example.org" with Deny. So every third pattern is a wildcard and every seventh is
  // a deny.
  for (int i = 0; i < domain_rules; ++i) {
    const std::string pattern =
        (i % 3 == 0 ? "*.mirror" : "registry") + std::to_string(i) + ".example.org";
    network = must(std::move(network).with_domain(
        pattern, i % 7 == 0 ? NetworkAccess::Deny : NetworkAccess::Allow));
  }
  // These two patterns are appended after the generated ones. BM_DomainDecision probes a host
  // under the second one.
  network = must(std::move(network).with_domain("github.com", NetworkAccess::Allow));
  network = must(std::move(network).with_domain("**.githubusercontent.com", NetworkAccess::Allow));
  network = must(std::move(network).with_local_ipc(
      must(policy::LocalIpcEndpoint::unix_socket("/run/user/1000/agent.sock")),
      NetworkAccess::Allow));
  return {std::move(filesystem), std::move(network)};
}

// Compared with the profile, the ceiling grants all of /etc where the profile asks only for
// /etc/ssl, and all of /home/u where the profile asks only for a cache below it. It sets the Unix
// socket mode to Enabled and adds a single denied domain pattern.
policy::SandboxPolicy ceiling_policy() {
  auto filesystem = policy::FilesystemPolicy::restricted({
      rule(PathSelector::workspace_root(), AccessMode::Write),
      rule(PathSelector::minimal(), AccessMode::Read),
      rule(PathSelector::tmpdir(), AccessMode::Write),
      rule(PathSelector::slash_tmp(), AccessMode::Write),
      rule(must(PathSelector::absolute("/usr")), AccessMode::Read),
      rule(must(PathSelector::absolute("/etc")), AccessMode::Read),
      rule(must(PathSelector::absolute("/home/u")), AccessMode::Write),
      deny_glob("/home/*/.ssh/**", true),
  });
  auto network = policy::NetworkPolicy::enabled();
  network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  network = must(std::move(network).with_domain("*.internal.example", NetworkAccess::Deny));
  return {std::move(filesystem), std::move(network)};
}

// insert_override signals failure through a falsy result, which aborts the process. The filter
// excludes variables matching LC_*.
command::EnvironmentSpec environment() {
  auto spec = command::EnvironmentSpec::inherit_core();
  if (!spec.insert_override("TOOL_HOME", command::EnvironmentOverride::set("/home/u/.tool")))
    std::abort();
  spec.insert_filter(must(command::EnvironmentPattern::create("LC_*")),
                     command::EnvironmentFilterAction::Exclude);
  return spec;
}

// state.range(0) is the number of generated domain rules (20 or 500). The policies and the ceiling
// are built once, outside the loop, so only request creation and compose are timed.
void BM_ComposeProfile(benchmark::State& state) {
  const auto requested = profile_policy(static_cast<int>(state.range(0)));
  const auto requested_environment = environment();
  const auto ceiling =
      must(compose::PolicyCeiling::create(ceiling_policy(), command::EnvironmentSpec::inherit_all())
               .with_workspace_roots({"/home/u/src"}));
  for (auto _ : state) {
    // A fresh request is built every iteration because compose takes it by move.
    auto request =
        must(compose::CompositionRequest::create(requested, requested_environment, ceiling)
                 .with_workspace_roots({"/home/u/src/project"}));
    // The result is kept as returned, without must, so a composition that fails is still timed
    // rather than aborting.
    auto sandbox = compose::compose(std::move(request));
    benchmark::DoNotOptimize(sandbox);
  }
}
BENCHMARK(BM_ComposeProfile)->Arg(20)->Arg(500);

// The static locals build the environment and the ceiling once per process and share them across
// both benchmarks below; only the requested profile depends on the argument. This ceiling has no
// workspace roots, unlike the one in BM_ComposeProfile.
compose::EffectiveSandbox sandbox_with(int domain_rules) {
  static const auto requested_environment = environment();
  static const auto ceiling =
      compose::PolicyCeiling::create(ceiling_policy(), command::EnvironmentSpec::inherit_all());
  const auto requested = profile_policy(domain_rules);
  return must(compose::compose(
      compose::CompositionRequest::create(requested, requested_environment, ceiling)));
}

// Argument 0 probes a host under the "**.githubusercontent.com" pattern. Argument 1 probes a host
// whose suffix appears in none of the patterns. Both run against a sandbox composed from 500
// generated rules.
void BM_DomainDecision(benchmark::State& state) {
  const auto sandbox = sandbox_with(500);
  const std::string host =
      state.range(0) == 0 ? "objects.githubusercontent.com" : "unlisted.example.net";
  for (auto _ : state) {
    auto decision = sandbox.network().decision_for_domain(host);
    benchmark::DoNotOptimize(decision);
  }
  state.SetLabel(state.range(0) == 0 ? "allowed host" : "unlisted host");
}
BENCHMARK(BM_DomainDecision)->Arg(0)->Arg(1);

void BM_PathAccess(benchmark::State& state) {
  const auto sandbox = sandbox_with(20);
  // The runtime context supplies concrete paths for the workspace, minimal and tmpdir selectors.
  // The probed file lies under the workspace root given here.
  auto runtime = must(
      must(must(policy::PathResolutionContext::create().with_workspace_root("/home/u/src/project"))
               .with_minimal_path("/usr"))
          .with_tmpdir("/tmp/u"));
  // path_context combines the runtime paths with the composed sandbox. It is built once, so the
  // loop times only access_for_path.
  const auto context = must(sandbox.path_context(runtime));
  for (auto _ : state) {
    auto access =
        sandbox.filesystem().access_for_path("/home/u/src/project/lib/module/file.rs", context);
    benchmark::DoNotOptimize(access);
  }
}
BENCHMARK(BM_PathAccess);

}  // namespace
