// Launch plans over a large profile: building the request, authorizing it with a full
// grant, and with a partial grant that recomposes a narrowed sandbox.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "burrowkit/compose/compose.hpp"
#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/preflight/preflight.hpp"

namespace {

using namespace burrowkit;

// Unwraps a std::expected and aborts on error, so a failed setup step ends the run instead of
// being timed.
template <class T, class E>
T ok(std::expected<T, E> result) {
  if (!result) std::abort();
  return std::move(*result);
}

// Holds one profile's inputs. Each benchmark builds it once, outside its timed loop, so
// construction cost stays out of the measurement.
struct Profile {
  policy::SandboxPolicy policy;
  policy::PathResolutionContext context = policy::PathResolutionContext::create();
  command::EnvironmentSpec environment = command::EnvironmentSpec::inherit_core();
  // The ceiling is built from an unrestricted filesystem, an enabled network and an inherit_all
  // environment, so the profile's restricted filesystem and core-only environment sit inside it.
  compose::PolicyCeiling ceiling;

  explicit Profile(int rules)
      : policy{policy::FilesystemPolicy::restricted(), policy::NetworkPolicy::enabled()},
        ceiling(compose::PolicyCeiling::create(
            policy::SandboxPolicy{policy::FilesystemPolicy::unrestricted(),
                                  policy::NetworkPolicy::enabled()},
            command::EnvironmentSpec::inherit_all())) {
    policy.network.domain_mode = policy::DomainMode::Restricted;
    // Each pass adds one filesystem rule and one domain, so an argument of 1000 yields 1000 of
    // each. Odd i grants Read and even i grants Write: i = 0 gives Write on "/srv/data/0", and i =
    // 1 gives Read on "/srv/data/1".
    for (int i = 0; i < rules; ++i) {
      const std::string n = std::to_string(i);
      // The member is moved into with_rule and then reassigned from its result, so it is never
      // read in its moved-from state.
      policy.filesystem =
          ok(std::move(policy.filesystem)
                 .with_rule(ok(policy::FilesystemRule::from_target(
                     ok(policy::PathSelector::absolute("/srv/data/" + n)),
                     i % 2 ? policy::AccessMode::Read : policy::AccessMode::Write))));
      policy.network =
          ok(std::move(policy.network)
                 .with_domain("host" + n + ".example.com", policy::NetworkAccess::Allow));
    }
  }

  // Composes the sandbox first, then passes it together with the same policy, environment and
  // ceiling into the plan.
  preflight::PreflightPlan plan() const {
    auto sandbox =
        ok(compose::compose(compose::CompositionRequest::create(policy, environment, ceiling)));
    return ok(preflight::PreflightPlan::from_policy_with_ceiling(
        policy, context, std::move(sandbox), environment, ceiling,
        preflight::PreflightIdentity::create("tool", "1", std::string(64, 'a'),
                                             std::string(64, 'b'), permissions::PlatformId::Linux,
                                             "x86_64")));
  }
};

void BM_PermissionSet(benchmark::State& state) {
  const Profile profile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(preflight::permission_set(profile.policy, profile.context));
  }
}
BENCHMARK(BM_PermissionSet)->Arg(10)->Arg(100)->Arg(1000);

void BM_AuthorizeFull(benchmark::State& state) {
  const Profile profile(static_cast<int>(state.range(0)));
  const preflight::PreflightPlan plan = profile.plan();
  // The grant approves exactly the capabilities the plan requested, with Launch scope and an empty
  // fourth argument.
  const auto grant = ok(permissions::GrantAuthority{}.approve_with(
      plan.request(), plan.request().capabilities(), permissions::PermissionScope::Launch, {}));
  for (auto _ : state) benchmark::DoNotOptimize(plan.authorize(grant));
}
BENCHMARK(BM_AuthorizeFull)->Arg(10)->Arg(100)->Arg(1000);

// Every other capability approved: half the rules and domains are dropped.
void BM_AuthorizePartial(benchmark::State& state) {
  const Profile profile(static_cast<int>(state.range(0)));
  const preflight::PreflightPlan plan = profile.plan();
  permissions::PermissionSet approved;
  const auto& all = plan.request().capabilities();
  // Stepping by two keeps entries 0, 2, 4 and so on. Of 10 filesystem entries, 5 are approved; the
  // network list is thinned the same way.
  for (std::size_t i = 0; i < all.filesystem.size(); i += 2) {
    approved = std::move(approved).with_filesystem(all.filesystem[i]);
  }
  for (std::size_t i = 0; i < all.network.size(); i += 2) {
    approved = std::move(approved).with_network(all.network[i]);
  }
  const auto grant = ok(permissions::GrantAuthority{}.approve_with(
      plan.request(), approved, permissions::PermissionScope::Launch, {}));
  for (auto _ : state) benchmark::DoNotOptimize(plan.authorize(grant));
}
BENCHMARK(BM_AuthorizePartial)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
