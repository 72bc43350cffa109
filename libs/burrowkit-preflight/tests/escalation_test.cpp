// Escalations: what can be widened, what is refused and in which order, the agreement
// of the widened sandbox with the request, and escalating from an authorized plan.
#include <gtest/gtest.h>

#include <algorithm>

#include "plan_support.hpp"

namespace burrowkit::preflight {
namespace {

using namespace testing;
using policy::PathAccess;

// Prefix for refusals where the requested subset cannot be turned back into a policy. The rest of
// each message names the specific cause, as the cases below show.
constexpr const char* kLowered = "approved permission subset cannot be lowered safely: ";
// Prefix for refusals of capability kinds that request_escalation does not widen at all, such as
// child processes, deny rules and the unrestricted network sentinels.
constexpr const char* kUnsupported = "unsupported dynamic escalation capability: ";

// Shared starting point: a restricted filesystem that reads /data, a restricted network that
// allows api.example.com, and /w as the workspace root.
PlanInputs base_inputs() {
  return PlanInputs{restricted_policy({rule("/data", AccessMode::Read)},
                                      with_domain(restricted_network(), "api.example.com")),
                    context_with_roots({"/w"})};
}

// Binds /bin/tool as the process program, so the base request already holds a child process, and
// the widened request repeats it.
PreflightPlan base_plan() { return ok(ok(base_inputs().plan()).with_process_program("/bin/tool")); }

TEST(EscalationTest, RefusalsInOrder) {
  const PreflightPlan plan = base_plan();
  // This plan is composed by hand because an externally enforced network needs the external owner
  // on both the ceiling and the composition request. PlanInputs::plan attaches neither.
  policy::SandboxPolicy external_network = restricted_policy({});
  external_network.network = policy::NetworkPolicy::external();
  PlanInputs external_inputs{external_network};
  external_inputs.ceiling_policy.network = policy::NetworkPolicy::external();
  const compose::ExternalOwner owner = compose::ExternalOwner::create();
  const compose::PolicyCeiling ceiling = external_inputs.ceiling().with_external_owner(owner);
  const PreflightPlan external_plan = ok(PreflightPlan::from_policy_with_ceiling(
      external_inputs.policy, external_inputs.context,
      ok(compose::compose(compose::CompositionRequest::create(external_inputs.policy,
                                                              external_inputs.environment, ceiling)
                              .with_external_owner(owner))),
      external_inputs.environment, ceiling, identity()));
  // An unrestricted filesystem has no rule list to extend, so any filesystem rule added to it is
  // refused.
  const PreflightPlan unrestricted =
      ok(PlanInputs{policy::SandboxPolicy{policy::FilesystemPolicy::unrestricted(),
                                          policy::NetworkPolicy::disabled()}}
             .plan());

  // One refusal: the plan escalated from, the capabilities added, the reason text, and the whole
  // expected message.
  struct Case {
    const char* name;
    const PreflightPlan* plan;
    PermissionSet additional;
    std::string reason;
    std::string message;
  };
  // The cases follow the order in which the checks run. The first set also holds a deny rule and a
  // network sentinel, yet only the child process is named. The "nothing new" case passes every
  // capability check and is refused only after expansion, because the base already reads /data.
  const std::vector<Case> cases = {
      {"child process before anything is expanded", &plan,
       set_of({fs(kDeny, "/x")}, {"network://enabled"}, {"/bin/other"}), "r",
       std::string(kUnsupported) + "child-process"},
      {"deny capability", &plan, set_of({fs(kDeny, "/data")}), "r",
       std::string(kUnsupported) + "deny-only filesystem rule"},
      {"relative path", &plan, set_of({fs(kRead, "rel/x")}), "r",
       std::string(kLowered) + "path must be absolute: rel/x"},
      {"rule on an unrestricted filesystem", &unrestricted, set_of({fs(kWrite, "/x")}), "r",
       std::string(kLowered) + "filesystem rules require a restricted filesystem policy"},
      {"map-executable alone", &plan, set_of({fs(kMapExecutable, "/opt/x")}), "r",
       std::string(kUnsupported) + "map-executable without read"},
      {"network sentinel", &plan, set_of({}, {"network://enabled"}), "r",
       std::string(kUnsupported) + "unrestricted network sentinel"},
      {"local network sentinel", &plan, set_of({}, {"network://local"}), "r",
       std::string(kUnsupported) + "unrestricted network sentinel"},
      {"socket sentinel", &plan, set_of({}, {"unix://enabled"}), "r",
       std::string(kUnsupported) + "unrestricted network sentinel"},
      {"domain on an externally enforced network", &external_plan, set_of({}, {"b.example"}), "r",
       std::string(kUnsupported) + "network on externally enforced policy"},
      // The policy model keeps the pattern in lower case, so the request differs.
      {"domain that the policy model normalizes", &plan, set_of({}, {"B.Example"}), "r",
       std::string(kLowered) + "expanded policy and permission request disagree"},
      {"nothing new, after expansion", &plan, set_of({fs(kRead, "/data")}), "r",
       "invalid permission request: permission escalation does not add a new capability"},
      {"empty reason", &plan, set_of({fs(kRead, "/x")}), " ",
       "invalid permission request: permission escalation reason must be non-empty and "
       "NUL-free"},
  };
  // Each case fails on its first refused element. The name is streamed so that a mismatch points
  // at its case.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.plan->request_escalation(c.additional, c.reason)), c.message) << c.name;
  }
  // A policy model refusal stays in the cause chain.
  const auto relative = plan.request_escalation(set_of({fs(kRead, "rel/x")}), "r");
  ASSERT_FALSE(relative);
  // find_in_chain walks the wrapped errors down to the policy model's own error. A caller can then
  // branch on its kind instead of parsing text.
  const auto* cause = base::find_in_chain<policy::PolicyError>(relative.error());
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), policy::PolicyError::Kind::ExpectedAbsolute);

  // plan_without_narrowing builds through from_policy, which records no narrowing inputs, so there
  // is nothing to rebuild a widened policy from.
  EXPECT_EQ(error_of(ok(base_inputs().plan_without_narrowing())
                         .request_escalation(set_of({fs(kRead, "/x")}), "r")),
            "dynamic permission escalation requires a policy-backed preflight plan");
}

TEST(EscalationTest, WidensByExactlyTheAdditionalSet) {
  const PreflightPlan plan = base_plan();
  // One entry of each kind that escalation can widen: a write, a read paired with map-executable,
  // a domain, and a Unix socket.
  const PermissionSet additional =
      set_of({fs(kWrite, "/out"), fs(kRead, "/opt/x"), fs(kMapExecutable, "/opt/x")},
             {"b.example", "unix:/run/agent.sock"});
  const PermissionEscalationPlan escalation = ok(plan.request_escalation(additional, "build"));

  // The escalation keeps the base request unchanged beside the added set and the reason. The new
  // plan carries the combined request.
  EXPECT_EQ(escalation.escalation().base(), plan.request());
  EXPECT_EQ(escalation.escalation().additional(), additional);
  EXPECT_EQ(escalation.escalation().reason(), "build");
  EXPECT_EQ(escalation.plan().request(), escalation.escalation().request());
  // The child process of the plan escalated from is asked for again.
  EXPECT_EQ(escalation.plan().request().capabilities().child_processes,
            plan.request().capabilities().child_processes);

  const compose::EffectiveSandbox& widened = escalation.plan().sandbox();
  // The widened context comes from the new plan's narrowing inputs. Map-executable on /opt/x
  // becomes its only executable root there.
  const policy::PathResolutionContext& context = escalation.plan().narrowing()->context;
  EXPECT_EQ(access_in(widened, context, "/out/a"), PathAccess::ReadWrite);
  EXPECT_EQ(context.executable_roots(), std::vector<std::string>{"/opt/x"});
  EXPECT_EQ(domain_in(widened, "b.example"), policy::DomainDecision::Allow);
  // The added unix: endpoint shows up as the single local IPC endpoint of the requested network.
  ASSERT_EQ(widened.network().requested().local_ipc().size(), 1u);
  // The plan escalated from is unchanged.
  EXPECT_EQ(access_in(plan.sandbox(), plan.narrowing()->context, "/out/a"), PathAccess::Denied);
}

TEST(EscalationTest, MapExecutableNeedsAReadFromThePlanOrTheEscalation) {
  const PreflightPlan plan = base_plan();
  // /data is already read by the base policy, so map-executable alone is enough there.
  EXPECT_TRUE(plan.request_escalation(set_of({fs(kMapExecutable, "/data")}), "r"));
  EXPECT_TRUE(
      plan.request_escalation(set_of({fs(kRead, "/opt/x"), fs(kMapExecutable, "/opt/x")}), "r"));
  EXPECT_EQ(error_of(plan.request_escalation(set_of({fs(kMapExecutable, "/opt/x")}), "r")),
            std::string(kUnsupported) + "map-executable without read");
}

TEST(EscalationTest, DomainOnADisabledNetworkDropsEarlierEndpoints) {
  // Endpoints are taken in byte order: the pipe first, then the domain, whose fresh
  // network discards the pipe, so the request and the sandbox disagree.
  const PreflightPlan plan = ok(PlanInputs{restricted_policy({})}.plan());
  EXPECT_TRUE(plan.request_escalation(set_of({}, {"b.example"}), "r"));
  EXPECT_EQ(
      error_of(plan.request_escalation(set_of({}, {"z.example", "pipe:\\\\.\\pipe\\p"}), "r")),
      std::string(kLowered) + "expanded policy and permission request disagree");
}

TEST(EscalationTest, ExpandedPolicyLeavesItsInputsAlone) {
  const PlanInputs inputs = base_inputs();
  // The base has one rule and one domain. Adding a read of /x and c.example gives two of each,
  // while the inputs still hold one rule and no executable root.
  const auto [policy, context] =
      ok(expanded_policy(inputs.policy, inputs.context,
                         set_of({fs(kRead, "/x"), fs(kMapExecutable, "/x")}, {"c.example"})));
  EXPECT_EQ(policy.filesystem.rules.size(), 2u);
  EXPECT_EQ(policy.network.domains().size(), 2u);
  EXPECT_EQ(context.executable_roots(), std::vector<std::string>{"/x"});
  EXPECT_EQ(inputs.policy.filesystem.rules.size(), 1u);
  EXPECT_TRUE(inputs.context.executable_roots().empty());
}

TEST(EscalationTest, GrantMustBeForTheCombinedRequest) {
  const PreflightPlan plan = base_plan();
  const PermissionEscalationPlan escalation =
      ok(plan.request_escalation(set_of({fs(kWrite, "/out")}), "r"));
  const permissions::GrantAuthority authority;

  // Approving the whole additional set yields a grant for the combined request. That grant
  // authorizes the widened sandbox itself, as the identity check shows.
  const auto whole =
      ok(authority.approve_escalation(escalation.escalation(), escalation.escalation().additional(),
                                      permissions::PermissionScope::Launch, {}));
  const AuthorizedPlan authorized = ok(escalation.authorize(whole));
  EXPECT_TRUE(authorized.sandbox().identity().same_as(escalation.plan().sandbox().identity()));

  // A full grant of the base request is refused, because the escalation plan's request is the
  // combined one.
  EXPECT_EQ(error_of(escalation.authorize(full_grant(plan))),
            "permission grant does not match the preflight request");

  // Approving none of the additional capabilities narrows back to the base.
  const auto base_only = ok(authority.approve_escalation(escalation.escalation(), {},
                                                         permissions::PermissionScope::Launch, {}));
  // The base capabilities are kept, so /data stays read-only while /out falls back to denied.
  const AuthorizedPlan narrowed = ok(escalation.authorize(base_only));
  EXPECT_EQ(access_in(narrowed.sandbox(), *narrowed.context(), "/out/a"), PathAccess::Denied);
  EXPECT_EQ(access_in(narrowed.sandbox(), *narrowed.context(), "/data/a"), PathAccess::ReadOnly);
}

// A partial grant declined /b. An escalation for /c made from the plan as authorized
// must not bring /b back, however the escalation is approved; made from the plan before
// authorization, its base would still hold /b and an escalation grant would approve it.
TEST(EscalationTest, EscalatingAfterAPartialGrantKeepsWhatWasDeclined) {
  // /a is readable and /b is writable, so the plan's request holds both.
  const PreflightPlan plan = ok(
      PlanInputs{restricted_policy({rule("/a", AccessMode::Read), rule("/b", AccessMode::Write)})}
          .plan());
  // Only the read of /a is approved, so the write on /b is declined.
  const AuthorizedPlan authorized =
      ok(plan.authorize(grant_for(plan.request(), set_of({fs(kRead, "/a")}))));
  ASSERT_EQ(access_in(authorized.sandbox(), *authorized.context(), "/b/x"), PathAccess::Denied);
  EXPECT_EQ(authorized.plan().request().capabilities(), set_of({fs(kRead, "/a")}));

  // The escalation's base is the authorized plan's narrowed request, so the combined request is /a
  // read plus /c write and never holds /b.
  const PermissionEscalationPlan escalation =
      ok(authorized.request_escalation(set_of({fs(kWrite, "/c")}), "more"));
  EXPECT_EQ(escalation.escalation().base(), authorized.plan().request());
  EXPECT_EQ(escalation.escalation().request().capabilities(),
            set_of({fs(kRead, "/a"), fs(kWrite, "/c")}));

  // Approves everything the escalation adds, which is the case most likely to let a base
  // capability slip back in.
  const auto grant = ok(permissions::GrantAuthority{}.approve_escalation(
      escalation.escalation(), escalation.escalation().additional(),
      permissions::PermissionScope::Launch, {}));
  const AuthorizedPlan relaunch = ok(escalation.authorize(grant));
  const policy::PathResolutionContext& context = *relaunch.context();
  EXPECT_EQ(access_in(relaunch.sandbox(), context, "/c/x"), PathAccess::ReadWrite);
  EXPECT_EQ(access_in(relaunch.sandbox(), context, "/a/x"), PathAccess::ReadOnly);
  EXPECT_EQ(access_in(relaunch.sandbox(), context, "/b/x"), PathAccess::Denied);

  // Asking for /b again is an escalation of its own, which the host sees and decides.
  const PermissionEscalationPlan again =
      ok(authorized.request_escalation(set_of({fs(kWrite, "/b")}), "need b"));
  // The additional set holds /b alone, so the host is asked about /b explicitly.
  EXPECT_EQ(again.escalation().additional(), set_of({fs(kWrite, "/b")}));
}

// After a full grant the authorized plan is the plan itself, so escalating from it is
// the same as escalating from the plan.
TEST(EscalationTest, EscalatingAfterAFullGrantMatchesThePlan) {
  const PreflightPlan plan = base_plan();
  // A full grant approves every capability, so no narrowing happens.
  const AuthorizedPlan authorized = ok(plan.authorize(full_grant(plan)));
  const PermissionSet additional = set_of({fs(kWrite, "/out")});
  // Escalations are compared by value: the same base, additional set and reason.
  EXPECT_EQ(ok(authorized.request_escalation(additional, "r")).escalation(),
            ok(plan.request_escalation(additional, "r")).escalation());
}

}  // namespace
}  // namespace burrowkit::preflight
