/*
 * Tests how a BackendRequest, which borrows a command request and an effective sandbox, works out
 * the capabilities a backend must offer, and how prepare_for turns it into a
 * PreparedBackendRequest. The capability table builds each expected set by editing the baseline
 * list, so each case states only how it differs from a default request. Fixture pairs a
 * TestBackend with a BackendState that the test also holds, so offered capabilities can change
 * after preparation. The prepare_for tests pin the order in which failures are reported and how
 * the working directory is resolved. The last tests check that each accessor rechecks the
 * backend's identity and then its capabilities on every call.
 */
#include "burrowkit/backend/request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend_support.hpp"
#include "test_backend.hpp"

namespace burrowkit::backend {
namespace {

using BC = BackendCapability;
using command::EnvironmentSpec;
using command::StdioMode;
using policy::AccessMode;
using policy::FilesystemPolicy;
using policy::NetworkPolicy;
using testing::ok;
using testing::Sides;

// CommandExecution, WorkingDirectory, and what a default request with unrestricted
// filesystems, a disabled network and the core environment needs.
std::vector<BC> baseline() {
  return {BC::CommandExecution, BC::WorkingDirectory,      BC::StdioNull,
          BC::StdioPipe,        BC::TimeoutBackendDefault, BC::FilesystemUnrestricted,
          BC::NetworkDisabled,  BC::EnvironmentCore};
}

// Builds an expected set from the baseline: entries named in `without` are left out first, then
// `extra` is added. For example, "timeout limit" reads as the eight baseline entries with
// TimeoutBackendDefault swapped for TimeoutLimit. A capability named in both lists ends up
// present, because extra is added after the filtering.
BackendCapabilities baseline_with(std::initializer_list<BC> extra,
                                  std::initializer_list<BC> without = {}) {
  // Starts from a default-constructed set; with() hands back the grown set, so each call's result
  // is assigned back to set.
  BackendCapabilities set;
  for (BC capability : baseline()) {
    // The capability is kept only when find runs off the end of `without`.
    if (std::find(without.begin(), without.end(), capability) == without.end()) {
      set = set.with(capability);
    }
  }
  for (BC capability : extra) set = set.with(capability);
  return set;
}

// Every policy built here carries dangerously_allow_git_write. The one case that uses a bare
// FilesystemPolicy::restricted() is also the only case that expects FilesystemProtectedPaths.
policy::FilesystemPolicy restricted(std::vector<policy::FilesystemRule> rules = {}) {
  return FilesystemPolicy::restricted(std::move(rules)).dangerously_allow_git_write();
}

// Adds one Exclude filter on the LC_* pattern; ok() unwraps the result of creating the pattern.
// Placed on the ceiling, it is what makes EnvironmentFilters required.
EnvironmentSpec with_filter(EnvironmentSpec spec) {
  spec.insert_filter(ok(command::EnvironmentPattern::create("LC_*")),
                     command::EnvironmentFilterAction::Exclude);
  return spec;
}
// Removes TERM through an override. The EXPECT_TRUE records whether insert_override accepted it,
// and the spec is returned either way. This removal is why apply_environment later drops TERM from
// its input.
EnvironmentSpec with_override(EnvironmentSpec spec) {
  EXPECT_TRUE(spec.insert_override("TERM", command::EnvironmentOverride::remove()));
  return spec;
}

// A backend request borrows both inputs, so it refuses temporaries at compile time.
template <class Request, class Sandbox>
concept Borrowable = requires(Request&& r, Sandbox&& s) {
  // The expression only has to be well-formed. Each static_assert below passes one argument as an
  // rvalue, so create must reject a temporary command request and a temporary sandbox separately.
  BackendRequest::create(std::forward<Request>(r), std::forward<Sandbox>(s));
};
// The accepted form: both arguments are const lvalue references.
static_assert(Borrowable<const command::CommandRequest&, const compose::EffectiveSandbox&>);
static_assert(!Borrowable<command::CommandRequest, const compose::EffectiveSandbox&>);
static_assert(!Borrowable<const command::CommandRequest&, compose::EffectiveSandbox>);

// Each case pairs a command request with Sides, whose requested, ceiling, root and environment
// fields feed the sandbox built by sandbox().
TEST(RequiredCapabilities, FromTheRequestAndBothSidesOfTheSandbox) {
  const auto request = testing::true_request();
  using command::TimeoutPolicy;
  // Network enabled with local network access and Unix sockets. With it on both sides only
  // NetworkEnabled is added. Under a plain enabled() ceiling, local address restrictions, resolved
  // targets and local IPC isolation are also expected.
  auto open_network = [] {
    NetworkPolicy p = NetworkPolicy::enabled();
    p.local_network_access = true;
    p.unix_socket_mode = policy::UnixSocketMode::Enabled;
    return p;
  };
  // Adds an allowed Windows named pipe endpoint. The "disabled network" case still expects
  // NetworkWindowsNamedPipeRules from it, even though the network rules are not required there.
  auto named_pipe = [](NetworkPolicy p) {
    return ok(std::move(p).with_local_ipc(
        ok(policy::LocalIpcEndpoint::windows_named_pipe(R"(\\.\pipe\x)")),
        policy::NetworkAccess::Allow));
  };
  struct Case {
    const char* name;
    command::CommandRequest request;
    Sides sides;
    BackendCapabilities expected;
  };
  // Environment requirements follow both sides. In "requested All, ceiling Core" the expectation
  // is the plain baseline, while "both All" swaps EnvironmentCore for EnvironmentAll. Workspace
  // roots on either side add FilesystemScopes and FilesystemWorkspaceScopes even when both
  // filesystems are unrestricted.
  const Case cases[] = {
      {"baseline", request, Sides{}, baseline_with({})},
      {"inherited stdin, piped output", testing::true_request().with_stdin(StdioMode::Inherit),
       Sides{}, baseline_with({BC::StdioInherit}, {BC::StdioNull})},
      {"all streams null",
       testing::true_request().with_stdout(StdioMode::Null).with_stderr(StdioMode::Null), Sides{},
       baseline_with({}, {BC::StdioPipe})},
      {"timeout limit", testing::true_request().with_timeout(TimeoutPolicy::limit({1, 0})), Sides{},
       baseline_with({BC::TimeoutLimit}, {BC::TimeoutBackendDefault})},
      {"timeout disabled", testing::true_request().with_timeout(TimeoutPolicy::disabled()), Sides{},
       baseline_with({BC::TimeoutDisabled}, {BC::TimeoutBackendDefault})},
      {"workspace roots need scopes even unrestricted", request,
       Sides{.requested_roots = std::vector<std::string>{"/w"}},
       baseline_with({BC::FilesystemScopes, BC::FilesystemWorkspaceScopes})},
      {"ceiling workspace roots alone", request,
       Sides{.ceiling_roots = std::vector<std::string>{"/w"}},
       baseline_with({BC::FilesystemScopes, BC::FilesystemWorkspaceScopes})},
      {"a restricted ceiling's rules", request,
       Sides{.ceiling = {restricted({testing::absolute_rule("/a", AccessMode::Read)}),
                         NetworkPolicy::disabled()}},
       baseline_with({BC::FilesystemRestricted, BC::FilesystemScopes, BC::FilesystemAbsoluteScopes,
                      BC::FilesystemMissingPathBehavior},
                     {BC::FilesystemUnrestricted})},
      {"a restricted request's protected paths", request,
       Sides{.requested = {FilesystemPolicy::restricted(), NetworkPolicy::disabled()}},
       baseline_with({BC::FilesystemRestricted, BC::FilesystemProtectedPaths},
                     {BC::FilesystemUnrestricted})},
      {"deny globs", request,
       Sides{.requested = {restricted({ok(policy::FilesystemRule::from_target(
                               ok(policy::PathPattern::create("**/*.pem", false)),
                               AccessMode::Deny))}),
                           NetworkPolicy::disabled()}},
       baseline_with({BC::FilesystemRestricted, BC::FilesystemScopes, BC::FilesystemWorkspaceScopes,
                      BC::FilesystemGlobs, BC::FilesystemGlobScanDepth},
                     {BC::FilesystemUnrestricted})},
      {"a disabled network ignores rules but not named pipes", request,
       Sides{.requested = {FilesystemPolicy::unrestricted(), named_pipe(NetworkPolicy::disabled())},
             .ceiling = {FilesystemPolicy::unrestricted(), open_network()}},
       baseline_with({BC::NetworkWindowsNamedPipeRules})},
      {"an open network on both sides", request,
       Sides{.requested = {FilesystemPolicy::unrestricted(), open_network()},
             .ceiling = {FilesystemPolicy::unrestricted(), open_network()}},
       baseline_with({BC::NetworkEnabled}, {BC::NetworkDisabled})},
      {"a filtered network", request,
       Sides{.requested = {FilesystemPolicy::unrestricted(), open_network()},
             .ceiling = {FilesystemPolicy::unrestricted(), NetworkPolicy::enabled()}},
       baseline_with({BC::NetworkEnabled, BC::NetworkLocalAddressRestrictions,
                      BC::NetworkResolvedTargets, BC::NetworkLocalIpcIsolation},
                     {BC::NetworkDisabled})},
      {"external boundaries", request,
       Sides{.requested = {FilesystemPolicy::external(), NetworkPolicy::external()},
             .ceiling = {FilesystemPolicy::external(), NetworkPolicy::external()}},
       baseline_with({BC::FilesystemExternal, BC::NetworkExternal},
                     {BC::FilesystemUnrestricted, BC::NetworkDisabled})},
      {"requested All, ceiling Core",
       testing::true_request().with_environment(EnvironmentSpec::inherit_all()),
       Sides{.requested_environment = EnvironmentSpec::inherit_all(),
             .ceiling_environment = EnvironmentSpec::inherit_core()},
       baseline_with({})},
      {"both All", testing::true_request().with_environment(EnvironmentSpec::inherit_all()),
       Sides{.requested_environment = EnvironmentSpec::inherit_all()},
       baseline_with({BC::EnvironmentAll}, {BC::EnvironmentCore})},
      {"None on the ceiling", request, Sides{.ceiling_environment = EnvironmentSpec::empty()},
       baseline_with({BC::EnvironmentNone}, {BC::EnvironmentCore})},
      {"filters and overrides on the ceiling", request,
       Sides{.ceiling_environment = with_override(with_filter(EnvironmentSpec::inherit_all()))},
       baseline_with({BC::EnvironmentFilters, BC::EnvironmentOverrides})},
      {"a requested override",
       testing::true_request().with_environment(with_override(EnvironmentSpec::inherit_core())),
       Sides{.requested_environment = with_override(EnvironmentSpec::inherit_core())},
       baseline_with({BC::EnvironmentOverrides})},
  };
  for (const Case& c : cases) {
    // Kept in a named local because create borrows the sandbox and will not take a temporary.
    const auto sandbox = c.sides.sandbox();
    // The BackendRequest itself is a temporary; only its returned capability set is kept.
    const auto required = BackendRequest::create(c.request, sandbox).required_capabilities();
    EXPECT_EQ(required, c.expected) << c.name;
    // No case here gives an executable root, and the mapping capability is never required. The
    // PrepareFor tests show it being demanded only when the runtime context carries an executable
    // root.
    EXPECT_FALSE(required.supports(BC::FilesystemExecutableMapping)) << c.name;
  }
}

// Holds a TestBackend together with the BackendState it reads from, so a test can change
// state->capabilities after preparing. With no argument it offers every capability.
struct Fixture {
  // Declared before backend, because members are initialized in declaration order and backend is
  // built from state.
  std::shared_ptr<testing::BackendState> state = std::make_shared<testing::BackendState>();
  testing::TestBackend backend{state};

  explicit Fixture(BackendCapabilities capabilities = testing::all_capabilities_except()) {
    state->capabilities = capabilities;
  }

  // Returns the BackendContractError as it is. TestBackend::prepare, by contrast, wraps that error
  // in a TestError.
  std::expected<PreparedBackendRequest, BackendContractError> prepare(
      const command::CommandRequest& request, const compose::EffectiveSandbox& sandbox,
      const policy::PathResolutionContext& runtime) const {
    // The BackendRequest is a temporary that borrows request and sandbox. The caller's sandbox
    // must outlive the prepared request, which keeps a reference to that very object (see the
    // address check in the accessor test).
    return BackendRequest::create(request, sandbox).prepare_for(backend, runtime);
  }
};

TEST(PrepareFor, StepsFailInOrder) {
  // Each case also carries every fault of the later steps, so that only the order can
  // pick the expected one.
  const auto sandbox =
      Sides{.ceiling = {restricted({testing::absolute_rule("/work", AccessMode::Write)}),
                        NetworkPolicy::disabled()}}
          .sandbox();
  // Adds /opt/tool as an executable root. This makes prepare_for demand
  // FilesystemExecutableMapping from the backend.
  const auto with_executable_root = [](policy::PathResolutionContext context) {
    return ok(std::move(context).with_executable_root("/opt/tool"));
  };
  struct Case {
    const char* name;
    BackendCapabilities offered;
    command::CommandRequest request;
    policy::PathResolutionContext runtime;
    BackendContractError expected;
  };
  // Read from top to bottom, these cases give the order of the checks. First the request's
  // environment must match the sandbox's, then the required capabilities are checked, then the
  // executable root mapping. After that the working directory is resolved, and last it is
  // evaluated against policy. For example, the second case lacks both StdioPipe and the mapping
  // while the runtime has an executable root, and StdioPipe is the one reported.
  const Case cases[] = {
      {"the environment before any capability", BackendCapabilities{},
       testing::true_request().with_environment(EnvironmentSpec::inherit_all()),
       with_executable_root(testing::context_in(nullptr)),
       BackendContractError::command_environment_mismatch()},
      {"required capabilities before the executable mapping",
       testing::all_capabilities_except({BC::StdioPipe, BC::FilesystemExecutableMapping}),
       testing::true_request(), with_executable_root(testing::context_in(nullptr)),
       BackendContractError::unsupported_capability(BC::StdioPipe)},
      {"the executable mapping before the working directory",
       testing::all_capabilities_except({BC::FilesystemExecutableMapping}), testing::true_request(),
       with_executable_root(testing::context_in(nullptr)),
       BackendContractError::unsupported_capability(BC::FilesystemExecutableMapping)},
      {"resolution before evaluation", testing::all_capabilities_except(),
       ok(testing::true_request().with_working_directory("build")), testing::context_in(nullptr),
       BackendContractError::working_directory_resolution("build")},
      {"evaluation last", testing::all_capabilities_except(), testing::true_request(),
       testing::context_in("/etc"), BackendContractError::working_directory_denied("/etc")},
  };
  // A fresh Fixture for each case, so one case's offered set cannot leak into the next.
  for (const Case& c : cases) {
    auto result = Fixture(c.offered).prepare(c.request, sandbox, c.runtime);
    ASSERT_FALSE(result) << c.name;
    // The error's message is streamed with the case name to show which step fired when the
    // comparison fails.
    EXPECT_EQ(result.error(), c.expected) << c.name << ": " << result.error().message();
  }
}

// Two capabilities are missing. EnvironmentFilters is needed by the ceiling's LC_* filter, and
// TimeoutBackendDefault by the default timeout. Only TimeoutBackendDefault is reported, as the
// lower of the two.
TEST(PrepareFor, NamesTheLowestMissingCapability) {
  const Fixture lacking(
      testing::all_capabilities_except({BC::EnvironmentFilters, BC::TimeoutBackendDefault}));
  const auto sandbox =
      Sides{.ceiling_environment = with_filter(EnvironmentSpec::inherit_all())}.sandbox();
  auto result = lacking.prepare(testing::true_request(), sandbox, testing::context_in("/work"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            BackendContractError::unsupported_capability(BC::TimeoutBackendDefault));
}

TEST(PrepareFor, ExecutableRootsNeedTheMappingCapability) {
  const auto sandbox = Sides{}.sandbox();
  // context_in("/work") with an added executable root. ok() unwraps the result of
  // with_executable_root.
  auto runtime = ok(testing::context_in("/work").with_executable_root("/opt/tool"));
  auto refused = Fixture(testing::all_capabilities_except({BC::FilesystemExecutableMapping}))
                     .prepare(testing::true_request(), sandbox, runtime);
  ASSERT_FALSE(refused);
  // The message names the capability by its description, not by its enum name.
  EXPECT_EQ(refused.error().message(),
            "backend cannot safely enforce required capability: validated executable runtime-root "
            "mapping");
  // With every capability offered the same runtime prepares. Without an executable root, the
  // mapping capability is not needed at all.
  EXPECT_TRUE(Fixture().prepare(testing::true_request(), sandbox, runtime));
  EXPECT_TRUE(Fixture(testing::all_capabilities_except({BC::FilesystemExecutableMapping}))
                  .prepare(testing::true_request(), sandbox, testing::context_in("/work")));
}

TEST(PrepareFor, ResolvesTheWorkingDirectory) {
  const Fixture fixture;
  // Only /work and /srv may be seen; /work/ro read-only.
  const auto sandbox =
      Sides{.ceiling = {restricted({testing::absolute_rule("/work", AccessMode::Write),
                                    testing::absolute_rule("/work/ro", AccessMode::Read),
                                    testing::absolute_rule("/srv", AccessMode::Write)}),
                        NetworkPolicy::disabled()}}
          .sandbox();
  struct Case {
    const char* working_directory;  // null: none in the request
    const char* current_directory;  // null: none in the runtime context
    const char* resolved;           // null: fails with `message`
    const char* message;
  };
  // Relative paths join the runtime current directory, and "." segments, doubled slashes and
  // trailing slashes are dropped. For example, "./build//out/" in /work becomes /work/build/out.
  // An absolute directory such as /srv/./app needs no current directory. The read-only /work/ro is
  // accepted, so a readable directory is enough. "x" in "/" resolves to /x and is then denied.
  const Case cases[] = {
      {nullptr, "/work", "/work", nullptr},
      {nullptr, "/work/./x/", "/work/x", nullptr},
      {nullptr, nullptr, nullptr, "runtime current directory is required for backend preflight"},
      {"build", "/work", "/work/build", nullptr},
      {"./build//out/", "/work", "/work/build/out", nullptr},
      {"build", nullptr, nullptr,
       R"(relative working directory "build" requires a runtime current directory)"},
      {"/srv/./app", nullptr, "/srv/app", nullptr},
      {"ro", "/work", "/work/ro", nullptr},
      {"/etc", "/work", nullptr,
       R"(working directory "/etc" is denied by the effective filesystem policy)"},
      {nullptr, "/home/u", nullptr,
       R"(working directory "/home/u" is denied by the effective filesystem policy)"},
      {"x", "/", nullptr, R"(working directory "/x" is denied by the effective filesystem policy)"},
  };
  for (const Case& c : cases) {
    auto request = testing::true_request();
    // ok() unwraps with_working_directory, which returns a result rather than a plain request.
    if (c.working_directory)
      request = ok(std::move(request).with_working_directory(c.working_directory));
    // context_in(nullptr) yields a runtime context without a current directory.
    auto result = fixture.prepare(request, sandbox, testing::context_in(c.current_directory));
    const std::string label = std::string(c.working_directory ? c.working_directory : "(none)") +
                              " in " + (c.current_directory ? c.current_directory : "(none)");
    if (c.resolved) {
      ASSERT_TRUE(result) << label << ": " << result.error().message();
      // The resolved directory is read back through the checking accessor, which also needs the
      // same backend with unchanged capabilities.
      EXPECT_EQ(ok(result->working_directory(fixture.backend)), c.resolved) << label;
      continue;
    }
    ASSERT_FALSE(result) << label;
    EXPECT_EQ(result.error().message(), c.message) << label;
  }

  // A directory an outside party decides on is accepted like a readable one.
  const auto external =
      Sides{.requested = {FilesystemPolicy::external(), NetworkPolicy::disabled()},
            .ceiling = {FilesystemPolicy::external(), NetworkPolicy::disabled()}}
          .sandbox();
  // /any matches no rule, yet preparation succeeds and the path evaluates to PathAccess::External.
  auto outside = fixture.prepare(testing::true_request(), external, testing::context_in("/any"));
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_EQ(ok(outside->filesystem_access_for_path(fixture.backend, "/any")),
            policy::PathAccess::External);
}

TEST(PreparedBackendRequest, AnswersThroughTheCheckingAccessors) {
  const Fixture fixture;
  // The same environment, including the TERM removal, goes on both the request and the sandbox; a
  // mismatch between them fails preparation first.
  const auto environment = with_override(EnvironmentSpec::inherit_core());
  const auto sandbox =
      Sides{.requested = {restricted({testing::absolute_rule("/work", AccessMode::Write)}),
                          NetworkPolicy::disabled()},
            .requested_environment = environment}
          .sandbox();
  // ok() is applied twice: once to create the spec and once to the result of with_args.
  const auto request = ok(ok(command::CommandSpec::create("/bin/echo")).with_args({"hi"}));
  const auto command_request = command::CommandRequest::create(request)
                                   .with_environment(environment)
                                   .with_stdin(StdioMode::Inherit)
                                   .with_timeout(command::TimeoutPolicy::disabled());
  const auto prepared = ok(fixture.prepare(command_request, sandbox, testing::context_in("/work")));
  const auto& backend = fixture.backend;

  EXPECT_EQ(ok(prepared.command_spec(backend)), request);
  EXPECT_EQ(ok(prepared.timeout_policy(backend)), command::TimeoutPolicy::disabled());
  // Only stdin was set, so stdout and stderr keep their Pipe default.
  EXPECT_EQ(ok(prepared.stdio(backend)),
            (StdioModes{StdioMode::Inherit, StdioMode::Pipe, StdioMode::Pipe}));
  EXPECT_EQ(ok(prepared.working_directory(backend)), "/work");
  // sandbox() answers with a wrapper whose get() yields the caller's own object; the addresses
  // match.
  EXPECT_EQ(&ok(prepared.sandbox(backend)).get(), &sandbox);
  EXPECT_TRUE(ok(prepared.path_context(backend)).get().identity() == sandbox.identity());
  // /work/x falls under the writable /work rule.
  EXPECT_EQ(ok(prepared.filesystem_access_for_path(backend, "/work/x")),
            policy::PathAccess::ReadWrite);
  // /etc matches no rule of the restricted policy, so it is Denied rather than an error.
  EXPECT_EQ(ok(prepared.filesystem_access_for_path(backend, "/etc")), policy::PathAccess::Denied);
  // A Core-based input passes HOME through, while the override removes TERM.
  EXPECT_EQ(ok(prepared.apply_environment(
                backend, {{{"HOME", "/h"}, {"TERM", "xterm"}}, command::EnvironmentBase::Core})),
            (std::map<std::string, std::string>{{"HOME", "/h"}}));

  // A relative path fails evaluation as an error instead of answering Denied.
  auto malformed = prepared.filesystem_access_for_path(backend, "rel");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(),
            "filesystem policy evaluation failed: filesystem policy evaluation failed: path must "
            "be absolute: rel");
  // An input base of All is rejected because the effective base is Core. The underlying
  // composition error stays reachable through composition_error().
  auto too_broad = prepared.apply_environment(backend, {{}, command::EnvironmentBase::All});
  ASSERT_FALSE(too_broad);
  EXPECT_EQ(too_broad.error().message(),
            "environment preparation failed: environment input base All is broader than effective "
            "base Core");
  EXPECT_EQ(too_broad.error().composition_error()->kind(),
            compose::CompositionError::Kind::EnvironmentBaseTooPermissive);
}

// Every accessor, reduced to its error (or nothing).
std::vector<std::pair<const char*, std::function<std::optional<BackendContractError>(
                                       const PreparedBackendRequest&, const SandboxBackend&)>>>
accessors() {
  // Reduces any std::expected to its error or nullopt, so accessors with different value types fit
  // one std::function signature.
  auto error_of = [](auto result) -> std::optional<BackendContractError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Eight entries, one for each accessor that takes the backend. Each one uses fixed arguments
  // that succeed on the preparing backend.
  return {
      {"command_spec", [=](auto& p, auto& b) { return error_of(p.command_spec(b)); }},
      {"timeout_policy", [=](auto& p, auto& b) { return error_of(p.timeout_policy(b)); }},
      {"apply_environment",
       [=](auto& p, auto& b) {
         // An empty Core input stays within the Core base of the default Sides sandbox, so only
         // the identity and capability rechecks can fail here.
         return error_of(p.apply_environment(b, {{}, command::EnvironmentBase::Core}));
       }},
      {"working_directory", [=](auto& p, auto& b) { return error_of(p.working_directory(b)); }},
      {"filesystem_access_for_path",
       [=](auto& p, auto& b) { return error_of(p.filesystem_access_for_path(b, "/x")); }},
      {"stdio", [=](auto& p, auto& b) { return error_of(p.stdio(b)); }},
      {"sandbox", [=](auto& p, auto& b) { return error_of(p.sandbox(b)); }},
      {"path_context", [=](auto& p, auto& b) { return error_of(p.path_context(b)); }},
  };
}

TEST(PreparedBackendRequest, EveryAccessorRechecksIdentityThenCapabilities) {
  // The mapping capability is left out so that adding it later counts as a change.
  const auto offered = testing::all_capabilities_except({BC::FilesystemExecutableMapping});
  const Fixture fixture(offered);
  // twin builds its own TestBackend, and with it its own BackendIdentity, so equal capabilities do
  // not make it match.
  const Fixture twin(offered);  // configured alike, another instance
  const auto sandbox = Sides{}.sandbox();
  const auto request = testing::true_request();
  const auto prepared = ok(fixture.prepare(request, sandbox, testing::context_in("/work")));

  for (const auto& [name, call] : accessors()) {
    EXPECT_EQ(call(prepared, fixture.backend), std::nullopt) << name;
    // On a different instance every accessor fails with the identity error.
    EXPECT_EQ(call(prepared, twin.backend), BackendContractError::backend_identity_mismatch())
        << name;
  }

  // Any change counts, a gain as much as a loss; the identity is checked first.
  for (const BackendCapabilities& changed :
       {offered.with(BC::FilesystemExecutableMapping), BackendCapabilities()}) {
    // Both a superset and the empty set count as a change. twin still reports the identity error,
    // which shows identity is checked before capabilities.
    fixture.state->capabilities = changed;
    twin.state->capabilities = changed;
    for (const auto& [name, call] : accessors()) {
      EXPECT_EQ(call(prepared, fixture.backend),
                BackendContractError::backend_capabilities_mismatch())
          << name;
      EXPECT_EQ(call(prepared, twin.backend), BackendContractError::backend_identity_mismatch())
          << name;
    }
  }
  // Restoring the offered set makes every accessor succeed again; earlier failures leave no mark
  // on the prepared request.
  fixture.state->capabilities = offered;
  for (const auto& [name, call] : accessors()) {
    EXPECT_EQ(call(prepared, fixture.backend), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace burrowkit::backend
