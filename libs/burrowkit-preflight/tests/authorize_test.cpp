// Authorization: the order of its decisions, full grants that launch the plan's own
// sandbox, and partial grants that narrow it to what was approved and nothing more.
#include <gtest/gtest.h>

#include <algorithm>

#include "plan_support.hpp"

namespace burrowkit::preflight {
namespace {

using namespace testing;
using policy::PathAccess;

// A workspace write rule, a read rule, a deny rule, a deny glob, an executable root read
// and mapped, a bound program and a restricted network with two domains and a socket.
PlanInputs mixed_inputs() {
  policy::NetworkPolicy network = with_socket(
      with_domain(with_domain(restricted_network(), "api.example.com"), "cdn.example.com"),
      "/run/agent.sock");
  return PlanInputs{
      restricted_policy({rule(policy::PathSelector::workspace_root(), AccessMode::Write),
                         rule("/data", AccessMode::Read), rule("/opt/tool", AccessMode::Read),
                         rule("/w/secret", AccessMode::Deny), deny_glob("**/*.pem", false)},
                        std::move(network)),
      ok(context_with_roots({"/w"}).with_executable_root("/opt/tool"))};
}

PreflightPlan mixed_plan() {
  return ok(ok(mixed_inputs().plan()).with_process_program("/bin/tool"));
}

// The plan's requested set without the entries `drop` names.
PermissionSet without(const PermissionSet& requested, std::vector<FilesystemCapability> drop,
                      std::vector<std::string> drop_endpoints = {}, bool drop_programs = false) {
  PermissionSet out;
  for (const FilesystemCapability& c : requested.filesystem) {
    if (std::ranges::find(drop, c) == drop.end()) out = std::move(out).with_filesystem(c);
  }
  for (const NetworkCapability& c : requested.network) {
    if (std::ranges::find(drop_endpoints, c.endpoint) == drop_endpoints.end()) {
      out = std::move(out).with_network(c);
    }
  }
  if (!drop_programs) out.child_processes = requested.child_processes;
  return out;
}

TEST(AuthorizeTest, DecisionsRunInOrder) {
  const PreflightPlan plan = mixed_plan();
  const PermissionSet& all = plan.request().capabilities();
  const std::uint64_t now = permissions::current_unix_seconds();
  const PreflightPlan other = ok(PlanInputs{restricted_policy({})}.plan());

  struct Case {
    const char* name;
    PermissionGrant grant;
    const char* message;
  };
  const char* kMismatch = "permission grant does not match the preflight request";
  const char* kExpired = "permission grant has expired";
  const char* kPartial = "partial permission grants are not supported for this launch";
  std::vector<Case> cases = {
      {"grant for another request, also expired", grant_for(other.request(), {}, 1), kMismatch},
      {"expiry in the past", grant_for(plan.request(), all, 1), kExpired},
      {"expiry at the current second", grant_for(plan.request(), all, now), kExpired},
      // Expired and partial: expiry is decided first.
      {"expired partial grant", grant_for(plan.request(), without(all, {}, {}, true), now),
       kExpired},
      {"child process left out", grant_for(plan.request(), without(all, {}, {}, true)), kPartial},
      {"map-executable left out",
       grant_for(plan.request(), without(all, {fs(kMapExecutable, "/opt/tool")})), kPartial},
      {"read of a mapped root left out",
       grant_for(plan.request(), without(all, {fs(kRead, "/opt/tool")})), kPartial},
  };
  // A grant approving more than the request is refused when issued, so forge one.
  PermissionGrant wider = grant_for(plan.request(), all);
  wider.approved = set_of({fs(kWrite, "/")});
  cases.push_back({"approved set beyond the request", std::move(wider), kMismatch});

  for (Case& c : cases) {
    EXPECT_EQ(error_of(plan.authorize(std::move(c.grant))), c.message) << c.name;
  }
  EXPECT_TRUE(plan.authorize(grant_for(plan.request(), all, now + 60)));
}

TEST(AuthorizeTest, PartialGrantNeedsNarrowingInputs) {
  const PreflightPlan plan = ok(mixed_inputs().plan_without_narrowing());
  const PermissionSet& all = plan.request().capabilities();
  EXPECT_EQ(error_of(plan.authorize(grant_for(plan.request(), without(all, {fs(kRead, "/data")})))),
            "partial permission grants are not supported for this launch");
  const AuthorizedPlan full = ok(plan.authorize(full_grant(plan)));
  EXPECT_EQ(full.context(), nullptr);
}

TEST(AuthorizeTest, FullGrantLaunchesThePlansOwnSandbox) {
  const PreflightPlan plan = mixed_plan();
  const AuthorizedPlan authorized = ok(plan.authorize(full_grant(plan)));
  EXPECT_TRUE(authorized.sandbox().identity().same_as(plan.sandbox().identity()));
  EXPECT_EQ(authorized.plan().request(), plan.request());
  EXPECT_EQ(authorized.grant(), full_grant(plan));
  ASSERT_NE(authorized.context(), nullptr);
  EXPECT_EQ(authorized.context()->workspace_roots(), std::vector<std::string>{"/w"});
}

// A full grant does not compose, so even a plan whose external boundary cannot be
// composed again is authorized by it; a partial one is refused.
TEST(AuthorizeTest, ExternalBoundaryOnlyByFullGrant) {
  const compose::ExternalOwner owner = compose::ExternalOwner::create();
  PlanInputs inputs{policy::SandboxPolicy{policy::FilesystemPolicy::external(),
                                          with_domain(restricted_network(), "a.example")}};
  inputs.ceiling_policy.filesystem = policy::FilesystemPolicy::external();
  const compose::PolicyCeiling ceiling =
      compose::PolicyCeiling::create(inputs.ceiling_policy, command::EnvironmentSpec::inherit_all())
          .with_external_owner(owner);
  compose::EffectiveSandbox sandbox = ok(compose::compose(
      compose::CompositionRequest::create(inputs.policy, inputs.environment, ceiling)
          .with_external_owner(owner)));
  const PreflightPlan plan = ok(PreflightPlan::from_policy_with_ceiling(
      inputs.policy, inputs.context, std::move(sandbox), inputs.environment, ceiling, identity()));
  EXPECT_TRUE(plan.authorize(full_grant(plan)));
  EXPECT_TRUE(error_of(plan.authorize(grant_for(plan.request(), {})))
                  .starts_with("approved permission subset cannot be lowered safely: "));
}

TEST(AuthorizeTest, PartialGrantNarrowsToWhatWasApproved) {
  const PreflightPlan plan = mixed_plan();
  const PermissionSet& all = plan.request().capabilities();
  // The workspace write, the deny rule, the deny glob and one domain are left out.
  const PermissionGrant grant = grant_for(
      plan.request(),
      without(all, {fs(kWrite, "/w/."), fs(kDeny, "/w/secret"), fs(kDeny, "glob:**/*.pem")},
              {"cdn.example.com"}));
  const AuthorizedPlan authorized = ok(plan.authorize(grant));
  const compose::EffectiveSandbox& narrowed = authorized.sandbox();
  EXPECT_FALSE(narrowed.identity().same_as(plan.sandbox().identity()));
  ASSERT_NE(authorized.context(), nullptr);
  const policy::PathResolutionContext& context = *authorized.context();

  EXPECT_EQ(access_in(narrowed, context, "/w/src/a.c"), PathAccess::Denied);
  EXPECT_EQ(access_in(narrowed, context, "/data/x"), PathAccess::ReadOnly);
  // Deny rules survive every narrowing, approved or not.
  EXPECT_EQ(access_in(narrowed, context, "/w/secret"), PathAccess::Denied);
  const auto& rules = narrowed.filesystem().requested().rules;
  EXPECT_TRUE(std::ranges::any_of(rules, [](const policy::FilesystemRule& r) {
    return std::holds_alternative<policy::PathPattern>(r.target) && r.access == AccessMode::Deny;
  }));
  EXPECT_EQ(domain_in(narrowed, "api.example.com"), policy::DomainDecision::Allow);
  EXPECT_EQ(domain_in(narrowed, "cdn.example.com"), policy::DomainDecision::Deny);
  // The executable root stays with the context.
  EXPECT_EQ(context.executable_roots(), std::vector<std::string>{"/opt/tool"});

  // The authorized plan describes the narrowed sandbox: what was approved and still
  // holds, plus the deny rules that hold whatever was approved.
  EXPECT_EQ(authorized.plan().request().capabilities(),
            without(all, {fs(kWrite, "/w/.")}, {"cdn.example.com"}));

  // Authorizing again gives an equal result and leaves the plan as it was.
  const PermissionSet before = plan.request().capabilities();
  const AuthorizedPlan again = ok(plan.authorize(grant));
  EXPECT_EQ(again.plan().request(), authorized.plan().request());
  EXPECT_EQ(plan.request().capabilities(), before);
}

// A read rule at or below an approved write only restricts it, so it stays even when its
// own read is not approved: a grant of less must never give more than the plan's sandbox.
TEST(AuthorizeTest, ReadsThatRestrictAnApprovedWriteStay) {
  struct Case {
    const char* name;
    std::vector<policy::FilesystemRule> rules;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"same location", {rule("/c", AccessMode::Read), rule("/c/", AccessMode::Write)}, "/c/x"},
      {"nested read", {rule("/a", AccessMode::Write), rule("/a/b", AccessMode::Read)}, "/a/b/x"},
  };
  for (const Case& c : cases) {
    const PreflightPlan plan = ok(PlanInputs{restricted_policy(c.rules)}.plan());
    ASSERT_EQ(access_in(plan.sandbox(), plan.narrowing()->context, c.path), PathAccess::ReadOnly)
        << c.name;
    PermissionSet writes_only;
    for (const FilesystemCapability& capability : plan.request().capabilities().filesystem) {
      if (capability.operation == kWrite)
        writes_only = std::move(writes_only).with_filesystem(capability);
    }
    const AuthorizedPlan authorized = ok(plan.authorize(grant_for(plan.request(), writes_only)));
    EXPECT_EQ(access_in(authorized.sandbox(), *authorized.context(), c.path), PathAccess::ReadOnly)
        << c.name;
  }
  // A read elsewhere that the grant leaves out goes.
  const PreflightPlan plan = ok(
      PlanInputs{restricted_policy({rule("/a", AccessMode::Write), rule("/e", AccessMode::Read)})}
          .plan());
  const AuthorizedPlan authorized =
      ok(plan.authorize(grant_for(plan.request(), set_of({fs(kWrite, "/a")}))));
  EXPECT_EQ(access_in(authorized.sandbox(), *authorized.context(), "/e/x"), PathAccess::Denied);
}

TEST(AuthorizeTest, NarrowingKeepsTheFilesystemSettings) {
  policy::SandboxPolicy requested =
      restricted_policy({rule("/a", AccessMode::Read), rule("/b", AccessMode::Write)});
  requested.filesystem = ok(std::move(requested.filesystem).with_glob_scan_max_depth(3));
  requested.filesystem = ok(std::move(requested.filesystem)
                                .dangerously_allow_git_write()
                                .with_additional_protected_relative_path("node_modules"));
  const PreflightPlan plan = ok(PlanInputs{std::move(requested)}.plan());
  const AuthorizedPlan authorized =
      ok(plan.authorize(grant_for(plan.request(), set_of({fs(kRead, "/a")}))));
  const policy::FilesystemPolicy& narrowed = authorized.sandbox().filesystem().requested();
  EXPECT_EQ(narrowed.glob_scan_max_depth, std::optional<std::size_t>(3));
  EXPECT_EQ(narrowed.protected_relative_paths, std::vector<std::string>{"node_modules"});
  EXPECT_EQ(narrowed.rules.size(), 1u);
}

TEST(AuthorizeTest, UnresolvedSelectorRulesDisappear) {
  const PreflightPlan plan =
      ok(PlanInputs{restricted_policy({rule(policy::PathSelector::tmpdir(), AccessMode::Write),
                                       rule("/a", AccessMode::Read), rule("/b", AccessMode::Read)})}
             .plan());
  const auto approved = without(plan.request().capabilities(), {fs(kRead, "/b")});
  ASSERT_TRUE(std::ranges::any_of(approved.filesystem, [](const FilesystemCapability& c) {
    return c.path.starts_with("selector:");
  }));
  const AuthorizedPlan authorized = ok(plan.authorize(grant_for(plan.request(), approved)));
  EXPECT_EQ(authorized.sandbox().filesystem().requested().rules.size(), 1u);
  EXPECT_EQ(authorized.plan().request().capabilities(), set_of({fs(kRead, "/a")}));
}

TEST(AuthorizeTest, UnrestrictedFilesystemNeedsBothSentinels) {
  policy::NetworkPolicy network = with_domain(restricted_network(), "a.example");
  network.local_network_access = true;
  const PreflightPlan plan = ok(PlanInputs{
      policy::SandboxPolicy{
          policy::FilesystemPolicy::unrestricted(),
          std::move(network)}}.plan());
  const PermissionSet& all = plan.request().capabilities();

  const AuthorizedPlan authorized =
      ok(plan.authorize(grant_for(plan.request(), without(all, {}, {"network://local"}))));
  EXPECT_EQ(authorized.sandbox().filesystem().requested().mode,
            policy::FilesystemMode::Unrestricted);
  EXPECT_FALSE(authorized.sandbox().network().requested().local_network_access);
  EXPECT_EQ(domain_in(authorized.sandbox(), "a.example"), policy::DomainDecision::Allow);

  for (FilesystemOperation missing : {kRead, kWrite}) {
    EXPECT_EQ(error_of(plan.authorize(grant_for(
                  plan.request(), without(all, {fs(missing, "filesystem://unrestricted")})))),
              "approved permission subset cannot be lowered safely: unrestricted filesystem "
              "access requires an explicit full grant");
  }
}

TEST(AuthorizeTest, NetworkSentinelsDecideWhatStays) {
  policy::NetworkPolicy network = with_domain(
      with_domain(with_domain(policy::NetworkPolicy::enabled(), "a.example"), "b.example"),
      "c.example", NetworkAccess::Deny);
  network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  network = with_socket(with_socket(std::move(network), "/run/a.sock"), "/run/b.sock");
  network =
      with_local_ipc(std::move(network), ok(policy::LocalIpcEndpoint::unix_socket("/run/i.sock")));
  const PreflightPlan plan = ok(PlanInputs{restricted_policy({}, std::move(network))}.plan());
  const PermissionSet& all = plan.request().capabilities();

  struct Case {
    const char* name;
    PermissionSet approved;
    policy::DomainMode domain_mode;
    std::vector<std::string> domains;
    policy::UnixSocketMode socket_mode;
    std::vector<std::string> sockets;
    std::size_t local_ipc;
  };
  using policy::DomainMode;
  using policy::UnixSocketMode;
  const std::vector<Case> cases = {
      // With the sentinels every domain and socket rule stays, but a local IPC endpoint
      // only when approved itself (its mirrored socket rule stays as a socket rule).
      {"both sentinels, one domain, one socket and the endpoint left out",
       without(all, {}, {"b.example", "unix:/run/b.sock", "unix:/run/i.sock"}),
       DomainMode::Enabled,
       {"a.example", "b.example", "c.example"},
       UnixSocketMode::Enabled,
       {"/run/a.sock", "/run/b.sock", "/run/i.sock"},
       0},
      // Without the sentinels the modes become restricted and only approved allow rules
      // and every deny rule stay; "unix://enabled" never covers local IPC.
      {"no sentinels",
       without(all, {},
               {"network://enabled", "unix://enabled", "b.example", "unix:/run/b.sock",
                "unix:/run/i.sock"}),
       DomainMode::Restricted,
       {"a.example", "c.example"},
       UnixSocketMode::Restricted,
       {"/run/a.sock"},
       0},
  };
  for (const Case& c : cases) {
    const AuthorizedPlan authorized = ok(plan.authorize(grant_for(plan.request(), c.approved)));
    const policy::NetworkPolicy& narrowed = authorized.sandbox().network().requested();
    std::vector<std::string> domains, sockets;
    for (const auto& d : narrowed.domains()) domains.push_back(d.pattern());
    for (const auto& s : narrowed.unix_sockets()) sockets.push_back(s.path);
    std::ranges::sort(sockets);
    EXPECT_EQ(narrowed.domain_mode, c.domain_mode) << c.name;
    EXPECT_EQ(domains, c.domains) << c.name;
    EXPECT_EQ(narrowed.unix_socket_mode, c.socket_mode) << c.name;
    EXPECT_EQ(sockets, c.sockets) << c.name;
    EXPECT_EQ(narrowed.local_ipc().size(), c.local_ipc) << c.name;
  }
}

// A workspace write rule with a read-only subpath is rebuilt once per root, and each
// rebuilt rule receives every resolved subpath; with two roots one of them lies outside
// its rule, which the policy model refuses.
TEST(AuthorizeTest, SubpathsOfAMultiRootRuleCannotBeLowered) {
  const auto write_with_git = [] {
    return ok(rule(policy::PathSelector::workspace_root(), AccessMode::Write)
                  .with_read_only_subpath(ok(policy::PathSelector::workspace(".git"))));
  };
  const PreflightPlan one =
      ok(PlanInputs{restricted_policy({write_with_git(), rule("/x", AccessMode::Read)}),
                    context_with_roots({"/w1"})}
             .plan());
  const AuthorizedPlan narrowed = ok(one.authorize(
      grant_for(one.request(), without(one.request().capabilities(), {fs(kRead, "/x")}))));
  EXPECT_EQ(access_in(narrowed.sandbox(), *narrowed.context(), "/w1/.git/config"),
            PathAccess::ReadOnly);

  const PreflightPlan two =
      ok(PlanInputs{restricted_policy({write_with_git(), rule("/x", AccessMode::Read)}),
                    context_with_roots({"/w1", "/w2"})}
             .plan());
  EXPECT_TRUE(error_of(two.authorize(grant_for(two.request(), without(two.request().capabilities(),
                                                                      {fs(kRead, "/x")}))))
                  .starts_with("approved permission subset cannot be lowered safely: "));
}

}  // namespace
}  // namespace burrowkit::preflight
