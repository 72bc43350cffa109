// Launch plans: the capability text of every policy element, the request identity, bound
// programs and the inputs a plan keeps for later compositions.
#include <gtest/gtest.h>

#include <functional>

#include "plan_support.hpp"

namespace burrowkit::preflight {
namespace {

using namespace testing;

// Policy and context are built by functions, so each case constructs fresh values when it runs.
struct TextCase {
  const char* name;
  std::function<policy::SandboxPolicy()> policy;
  std::function<policy::PathResolutionContext()> context;
  PermissionSet expected;
};

// No workspace roots, no tmpdir and no executable roots, so selectors stay unresolved.
policy::PathResolutionContext empty_context() { return policy::PathResolutionContext::create(); }

policy::SandboxPolicy one_rule(policy::FilesystemRule r) {
  return restricted_policy({std::move(r)});
}

policy::SandboxPolicy network_only(policy::NetworkPolicy network) {
  return restricted_policy({}, std::move(network));
}

TEST(CapabilityTextTest, EveryPolicyElementHasItsText) {
  const std::vector<TextCase> cases = {
      {"read rule on an absolute path, nothing else",
       [] { return one_rule(rule("/data/in", AccessMode::Read)); }, empty_context,
       set_of({fs(kRead, "/data/in")})},
      // The join is plain, so each root comes out followed by "/.".
      {"workspace root once per root",
       [] { return one_rule(rule(policy::PathSelector::workspace_root(), AccessMode::Write)); },
       [] {
         return context_with_roots({"/w1", "/w2"});
       },
       set_of({fs(kWrite, "/w1/."), fs(kWrite, "/w2/.")})},
      {"workspace root without roots gives the selector's debug form",
       [] { return one_rule(rule(policy::PathSelector::workspace_root(), AccessMode::Write)); },
       empty_context, set_of({fs(kWrite, "selector:PathSelector { kind: WorkspaceRoot(\".\") }")})},
      {"unresolved temporary directory",
       [] { return one_rule(rule(policy::PathSelector::tmpdir(), AccessMode::Read)); },
       empty_context, set_of({fs(kRead, "selector:PathSelector { kind: Tmpdir }")})},
      {"resolved temporary directory",
       [] { return one_rule(rule(policy::PathSelector::tmpdir(), AccessMode::Read)); },
       [] { return ok(empty_context().with_tmpdir("/tmp/t")); }, set_of({fs(kRead, "/tmp/t")})},
      {"deny glob keeps the pattern as written",
       [] { return one_rule(deny_glob("**/*.pem", false)); }, empty_context,
       set_of({fs(kDeny, "glob:**/*.pem")})},
      {"deny selector rule", [] { return one_rule(rule("/secret", AccessMode::Deny)); },
       empty_context, set_of({fs(kDeny, "/secret")})},
      {"read-only subpath beside its write rule",
       [] {
         // The read-only subpath yields its own read entry beside the write on /w.
         return one_rule(
             ok(rule("/w", AccessMode::Write).with_read_only_subpath(absolute("/w/.git"))));
       },
       empty_context, set_of({fs(kRead, "/w/.git"), fs(kWrite, "/w")})},
      {"unrestricted filesystem without rules",
       [] {
         return policy::SandboxPolicy{policy::FilesystemPolicy::unrestricted(),
                                      policy::NetworkPolicy::disabled()};
       },
       empty_context,
       set_of({fs(kRead, "filesystem://unrestricted"), fs(kWrite, "filesystem://unrestricted")})},
      {"executable root", [] { return restricted_policy({}); },
       [] { return ok(empty_context().with_executable_root("/opt/bin")); },
       set_of({fs(kMapExecutable, "/opt/bin")})},
      // Only allowed domains appear, in the policy model's normalized form.
      {"domains of a restricted network",
       [] {
         // " Example.COM " is trimmed and lower-cased to example.com. evil.test is denied and so
         // leaves no entry.
         return network_only(with_domain(with_domain(restricted_network(), " Example.COM "),
                                         "evil.test", NetworkAccess::Deny));
       },
       empty_context, set_of({}, {"example.com"})},
      {"enabled domain mode", [] { return network_only(policy::NetworkPolicy::enabled()); },
       empty_context, set_of({}, {"network://enabled"})},
      {"Unix sockets, deny rules left out",
       [] {
         // Only the allowed socket gives an entry, written as "unix:" followed by its path.
         return network_only(with_socket(with_socket(restricted_network(), "/run/a.sock"),
                                         "/run/b.sock", NetworkAccess::Deny));
       },
       empty_context, set_of({}, {"unix:/run/a.sock"})},
      {"every Unix socket",
       [] {
         policy::NetworkPolicy network = restricted_network();
         network.unix_socket_mode = policy::UnixSocketMode::Enabled;
         return network_only(std::move(network));
       },
       empty_context, set_of({}, {"unix://enabled"})},
      // The endpoint is mirrored into the socket rules; both give one entry.
      {"local IPC socket and named pipe",
       [] {
         // The pipe name is lower-cased in its entry, so ...\Tool becomes ...\tool. The pipe entry
         // sorts before the unix: one.
         return network_only(with_local_ipc(
             with_local_ipc(policy::NetworkPolicy::disabled(),
                            ok(policy::LocalIpcEndpoint::unix_socket("/run/ipc.sock"))),
             ok(policy::LocalIpcEndpoint::windows_named_pipe("\\\\.\\pipe\\Tool"))));
       },
       empty_context, set_of({}, {"pipe:\\\\.\\pipe\\tool", "unix:/run/ipc.sock"})},
      {"local network on a disabled network",
       [] {
         // Local network access is reported even when the network itself is disabled.
         policy::NetworkPolicy network = policy::NetworkPolicy::disabled();
         network.local_network_access = true;
         return network_only(std::move(network));
       },
       empty_context, set_of({}, {"network://local"})},
      {"two rules with one text give one capability",
       [] {
         // Both rules give the text "/d" for a read, and the set keeps it once.
         return restricted_policy({rule("/d", AccessMode::Read), rule("/d", AccessMode::Read)});
       },
       empty_context, set_of({fs(kRead, "/d")})},
      // Maximal invalid subparts become one U+FFFD each, so these two paths collapse.
      {"paths that are not UTF-8",
       [] {
         return restricted_policy(
             {rule("/d/\xff", AccessMode::Read), rule("/d/\xfe", AccessMode::Read)});
       },
       empty_context, set_of({fs(kRead, "/d/\xef\xbf\xbd")})},
  };
  // The expected set depends only on the policy and the context, not on any composed sandbox.
  for (const TextCase& c : cases) {
    EXPECT_EQ(ok(permission_set(c.policy(), c.context())), c.expected) << c.name;
  }
}

// "unix:" and a socket path must never read as a sentinel: "//enabled" would turn into
// "unix://enabled", which a grant reads as every socket allowed.
TEST(CapabilityTextTest, SocketPathsThatWouldReadAsSentinelsAreRefused) {
  // Both the socket rule and the local IPC endpoint pass through the same socket-path check, so
  // one message covers both.
  const std::string refused =
      "invalid permission request: invalid capability: Unix socket path \"//enabled\" must not "
      "begin with \"//\", since \"unix://\" entries are reserved";
  EXPECT_EQ(error_of(permission_set(network_only(with_socket(restricted_network(), "//enabled")),
                                    empty_context())),
            refused);
  EXPECT_EQ(error_of(permission_set(network_only(with_local_ipc(
                                        policy::NetworkPolicy::disabled(),
                                        ok(policy::LocalIpcEndpoint::unix_socket("//enabled")))),
                                    empty_context())),
            refused);
  // A denied socket carries no entry, so it is not refused.
  EXPECT_TRUE(permission_set(
      network_only(with_socket(restricted_network(), "//enabled", NetworkAccess::Deny)),
      empty_context()));
  // A single leading slash gives "unix:/enabled", which cannot read as the sentinel.
  EXPECT_EQ(ok(permission_set(network_only(with_socket(restricted_network(), "/enabled")),
                              empty_context())),
            set_of({}, {"unix:/enabled"}));
}

TEST(CapabilityTextTest, DomainPatternsCannotSpellEntryTexts) {
  // The policy model refuses these outright, so no domain capability can begin with a
  // scheme; a colon survives only in IP literals.
  for (const char* pattern : {"network://enabled", "unix://enabled", "network://local"}) {
    EXPECT_FALSE(policy::NetworkPolicy::enabled().with_domain(pattern, NetworkAccess::Allow))
        << pattern;
  }
  for (const char* pattern : {"unix:80", "pipe:1"}) {
    auto network = policy::NetworkPolicy::enabled().with_domain(pattern, NetworkAccess::Allow);
    // If the policy model refuses the pattern there is nothing to check. If it accepts it, no
    // entry may look like a socket or pipe.
    if (!network) continue;
    const auto set = ok(permission_set(network_only(std::move(*network)), empty_context()));
    for (const NetworkCapability& capability : set.network) {
      EXPECT_FALSE(capability.endpoint.starts_with("unix:")) << pattern;
      EXPECT_FALSE(capability.endpoint.starts_with("pipe:")) << pattern;
    }
  }
}

TEST(PreflightPlanTest, IdentityFailuresNameTheField) {
  struct Case {
    PreflightIdentity identity;
    const char* message;
  };
  // Copies the valid identity and applies one change, so each case breaks only the fields it
  // names.
  const auto with = [](auto change) {
    PreflightIdentity id = identity();
    change(id);
    return id;
  };
  const std::vector<Case> cases = {
      {with([](auto& id) { id.tool_id = " "; }), "invalid tool id"},
      {with([](auto& id) { id.tool_version = std::string("1\0", 2); }), "invalid tool version"},
      {with([](auto& id) { id.manifest_digest = std::string(64, 'A'); }),
       "invalid manifest digest"},
      {with([](auto& id) { id.config_digest = std::string(63, 'a'); }), "invalid config digest"},
      {with([](auto& id) { id.architecture = ""; }), "invalid architecture"},
      // The first failing field in check order is reported.
      {with([](auto& id) {
         // Both fields are broken, and the tool version is reported, so it is checked before the
         // architecture.
         id.architecture = "";
         id.tool_version = "";
       }),
       "invalid tool version"},
  };
  const PlanInputs inputs{restricted_policy({rule("/d", AccessMode::Read)})};
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(inputs.plan(c.identity)),
              std::string("invalid permission request: ") + c.message);
  }
}

TEST(PreflightPlanTest, PlanRequestCarriesIdentityAndCapabilities) {
  const PlanInputs inputs{restricted_policy({rule("/d", AccessMode::Read)})};
  // The default identity() supplies every field checked below.
  const PreflightPlan plan = ok(inputs.plan());
  const auto& request = plan.request();
  EXPECT_EQ(request.tool_id(), "tool");
  EXPECT_EQ(request.tool_version(), "1.0");
  EXPECT_EQ(request.manifest_digest(), kDigestA);
  EXPECT_EQ(request.config_digest(), kDigestB);
  EXPECT_EQ(request.architecture(), "x86_64");
  EXPECT_EQ(request.capabilities(), set_of({fs(kRead, "/d")}));
}

TEST(PreflightPlanTest, BindingAProgramChangesTheRequestOnce) {
  const PreflightPlan plan = ok(PlanInputs{restricted_policy({})}.plan());
  // Binds on a clone, so plan keeps its unbound request for the comparisons below.
  const PreflightPlan bound = ok(plan.clone().with_process_program("/bin/tool"));
  EXPECT_EQ(bound.request().capabilities(), set_of({}, {}, {"/bin/tool"}));
  // The program is part of the request, so its digest changes.
  EXPECT_NE(bound.request().digest(), plan.request().digest());
  // A grant for the unbound request no longer fits.
  EXPECT_EQ(error_of(bound.authorize(full_grant(plan))),
            "permission grant does not match the preflight request");

  // Binding the same program again leaves the request equal, not holding the program twice.
  const PreflightPlan twice = ok(bound.clone().with_process_program("/bin/tool"));
  EXPECT_EQ(twice.request(), bound.request());

  // A whitespace-only program is refused like an empty one.
  EXPECT_EQ(error_of(plan.clone().with_process_program(" \t")),
            "invalid permission request: invalid capability: program must be non-empty and "
            "NUL-free");
}

TEST(PreflightPlanTest, NarrowingInputsRecordTheComposition) {
  PlanInputs inputs{
      restricted_policy({rule(policy::PathSelector::workspace_root(), AccessMode::Write)}),
      context_with_roots({"/w"})};
  // "/w" and "/w/" name the same root and are recorded once.
  inputs.workspace_roots = std::vector<std::string>{"/w", "/w/"};
  const PreflightPlan plan = ok(inputs.plan());
  ASSERT_TRUE(plan.narrowing());
  EXPECT_EQ(plan.narrowing()->workspace_roots, plan.sandbox().requested_workspace_roots());
  EXPECT_EQ(plan.narrowing()->workspace_roots, std::vector<std::string>{"/w"});
  EXPECT_EQ(plan.narrowing()->context.workspace_roots(), std::vector<std::string>{"/w"});

  // A plan built through from_policy has no narrowing. A plan built with a ceiling but no explicit
  // roots has narrowing that holds no workspace roots.
  EXPECT_FALSE(ok(inputs.plan_without_narrowing()).narrowing());
  EXPECT_FALSE(ok(PlanInputs{restricted_policy({})}.plan()).narrowing()->workspace_roots);
}

TEST(PreflightPlanTest, CopiesBelongToTheSameSandbox) {
  const PlanInputs inputs{restricted_policy({rule("/d", AccessMode::Read)})};
  const PreflightPlan plan = ok(inputs.plan());
  // A clone shares the sandbox identity. Authorizing both with the same full grant therefore gives
  // sandboxes of one identity.
  const PreflightPlan copy = plan.clone();
  EXPECT_TRUE(copy.sandbox().identity().same_as(plan.sandbox().identity()));
  const AuthorizedPlan a = ok(plan.authorize(full_grant(plan)));
  const AuthorizedPlan b = ok(copy.authorize(full_grant(plan)));
  EXPECT_TRUE(a.sandbox().identity().same_as(b.sandbox().identity()));
}

TEST(Sha256DigestTest, LowerCaseHexOfTheBytes) {
  // The SHA-256 of empty input, written as 64 lower-case hex characters.
  EXPECT_EQ(sha256_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace burrowkit::preflight
