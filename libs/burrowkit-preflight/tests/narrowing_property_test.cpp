// Narrowing only removes: for many generated policies and grants of random subsets, the
// narrowed sandbox never allows a path or host more than the plan's own sandbox did, and
// an escalation from the authorized plan never reaches what the grant declined unless it
// asks for it again.
#include <gtest/gtest.h>

#include <random>

#include "plan_support.hpp"

namespace burrowkit::preflight {
namespace {

using namespace testing;
using policy::PathAccess;

// Orders path access from least to most: Denied 0, ReadOnly 1, ReadWrite 2. External falls through
// to 3, the top, so a narrowed External passes EXPECT_LE only if the plan's access was External
// too.
int rank(PathAccess access) {
  switch (access) {
    case PathAccess::Denied:
      return 0;
    case PathAccess::ReadOnly:
      return 1;
    case PathAccess::ReadWrite:
      return 2;
    case PathAccess::External:
      break;
  }
  return 3;
}

// Probe paths cover nested rules, the workspace .git subpath, the tmpdir, and files matched by the
// *.key deny glob.
const std::vector<std::string> kPaths = {"/a/x",      "/a/b/x", "/c/x",     "/d/x",      "/w/src/x",
                                         "/w/.git/x", "/t/x",   "/w/k.key", "/a/b/k.key"};
// Three of these hosts can receive generated rules. other.org never does and so tests the default
// decision.
const std::vector<std::string> kHosts = {"api.example.com", "cdn.example.com", "evil.test",
                                         "other.org"};

// Every choice draws from one mt19937 seeded per test iteration. The same seed replays the same
// inputs and subset, which is why failures print the seed.
class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(random_) == 1; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    // items must be non-empty, since the index is drawn from 0 to size() - 1.
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random_)];
  }

  // Builds zero to five rules on fixed paths with random access. Three more are optional: a
  // workspace write with .git read-only, a tmpdir rule, and a *.key deny glob.
  PlanInputs inputs() {
    std::vector<policy::FilesystemRule> rules;
    const std::vector<std::string> paths = {"/a", "/a/b", "/a/b/c", "/c", "/d", "/w", "/w/src/"};
    const std::vector<AccessMode> accesses = {AccessMode::Read, AccessMode::Write,
                                              AccessMode::Deny};
    const int count = std::uniform_int_distribution<int>(0, 5)(random_);
    for (int i = 0; i < count; ++i) rules.push_back(rule(pick(paths), pick(accesses)));
    if (coin()) {
      rules.push_back(ok(rule(policy::PathSelector::workspace_root(), AccessMode::Write)
                             .with_read_only_subpath(ok(policy::PathSelector::workspace(".git")))));
    }
    if (coin()) rules.push_back(rule(policy::PathSelector::tmpdir(), pick(accesses)));
    if (coin()) rules.push_back(deny_glob("**/*.key", false));

    // About half the networks allow every domain. The rest allow only the domains added below.
    policy::NetworkPolicy network =
        coin() ? policy::NetworkPolicy::enabled() : restricted_network();
    for (const char* host : {"api.example.com", "cdn.example.com", "evil.test"}) {
      if (coin())
        network = with_domain(std::move(network), host,
                              coin() ? NetworkAccess::Allow : NetworkAccess::Deny);
    }
    network.local_network_access = coin();

    policy::PathResolutionContext context = context_with_roots({"/w"});
    // The tmpdir is resolved only sometimes, so some tmpdir rules stay unresolved selectors.
    if (coin()) context = ok(std::move(context).with_tmpdir("/t"));
    return PlanInputs{restricted_policy(std::move(rules), std::move(network)), std::move(context)};
  }

  // Each filesystem and network capability is kept on a coin flip. Child processes are copied
  // whole, so only the first two kinds are narrowed.
  PermissionSet subset(const PermissionSet& all) {
    PermissionSet out;
    for (const auto& c : all.filesystem) {
      if (coin()) out = std::move(out).with_filesystem(c);
    }
    for (const auto& c : all.network) {
      if (coin()) out = std::move(out).with_network(c);
    }
    out.child_processes = all.child_processes;
    return out;
  }

 private:
  std::mt19937 random_;
};

TEST(NarrowingPropertyTest, NarrowedSandboxesNeverAllowMore) {
  int narrowed_count = 0;
  // The 500 seeds run in one test, so one bad seed fails it while the others still report.
  for (unsigned seed = 1; seed <= 500; ++seed) {
    Generator generate(seed);
    const PlanInputs inputs = generate.inputs();
    const PreflightPlan plan = ok(inputs.plan());
    const PermissionSet approved = generate.subset(plan.request().capabilities());
    auto authorized = plan.authorize(grant_for(plan.request(), approved));
    if (!authorized) continue;  // a subset the policy model cannot lower
    ++narrowed_count;
    const compose::EffectiveSandbox& narrowed = authorized->sandbox();
    for (const std::string& path : kPaths) {
      EXPECT_LE(rank(access_in(narrowed, inputs.context, path)),
                rank(access_in(plan.sandbox(), inputs.context, path)))
          << "seed " << seed << " path " << path;
    }
    for (const std::string& host : kHosts) {
      // Only hosts the narrowed sandbox allows are checked. Each one must have been allowed by the
      // plan.
      if (domain_in(narrowed, host) == policy::DomainDecision::Allow) {
        EXPECT_EQ(domain_in(plan.sandbox(), host), policy::DomainDecision::Allow)
            << "seed " << seed << " host " << host;
      }
    }
    // The bools compare as false < true, so narrowing may turn local network access off but never
    // on.
    EXPECT_LE(narrowed.network().requested().local_network_access,
              plan.sandbox().network().requested().local_network_access);

    // An escalation for one new path, approved whole, reaches no old path beyond what
    // the authorized sandbox allowed.
    auto escalation = authorized->request_escalation(set_of({fs(kWrite, "/e")}), "more");
    if (!escalation) continue;
    const auto grant = ok(permissions::GrantAuthority{}.approve_escalation(
        escalation->escalation(), escalation->escalation().additional(),
        permissions::PermissionScope::Launch, {}));
    const AuthorizedPlan relaunch = ok(escalation->authorize(grant));
    for (const std::string& path : kPaths) {
      EXPECT_LE(rank(access_in(relaunch.sandbox(), inputs.context, path)),
                rank(access_in(narrowed, inputs.context, path)))
          << "seed " << seed << " path " << path;
    }
    // The new path is reached in full, so the bound on old paths does not pass merely because the
    // escalation had no effect.
    EXPECT_EQ(access_in(relaunch.sandbox(), inputs.context, "/e/x"), PathAccess::ReadWrite);
  }
  // The generator must mostly produce grants that can be lowered, or this tests little.
  EXPECT_GT(narrowed_count, 400) << narrowed_count;
}

}  // namespace
}  // namespace burrowkit::preflight
