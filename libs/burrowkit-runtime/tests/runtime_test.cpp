// The runtime's launch sequence through a backend that launches nothing: the request a
// host approves ahead of time is the one the runtime authorizes, for every profile we
// ship or test with, and a runtime bound to a preflight grant launches only the program
// the grant approved, plainly or escalated.
#include "burrowkit/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "burrowkit/config/config.hpp"
#include "burrowkit/permissions/grant.hpp"
#include "recording_backend.hpp"

namespace burrowkit::runtime {
namespace {

using testing::RecordingBackend;

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> profile_names(const std::string& text) {
  auto config = config::Config::from_toml(text);
  EXPECT_TRUE(config) << config.error().message();
  std::vector<std::string> names;
  if (config) {
    for (const auto& [name, profile] : config->profiles()) names.push_back(name);
  }
  return names;
}

// `text` with a profile that inherits `name` and sets `mode`; its name is returned.
std::string with_mode_variant(std::string& text, const std::string& name, std::string_view mode) {
  std::string variant = "variant-" + std::string(mode) + "-" + name;
  text += "\n[profiles." + variant + "]\ninherits = [\"" + name + "\"]\n\n[profiles." + variant +
          ".approval]\nmode = \"" + std::string(mode) + "\"\n";
  return variant;
}

// Session-scoped: the tables create many runtimes for one request.
permissions::PermissionGrant approve(
    const permissions::PermissionRequest& request,
    permissions::PermissionScope scope = permissions::PermissionScope::Session,
    std::optional<std::uint64_t> expires_at = std::nullopt) {
  auto grant = permissions::GrantAuthority().approve_with(request, request.capabilities(), scope,
                                                          expires_at);
  EXPECT_TRUE(grant) << grant.error().message();
  return std::move(*grant);
}

RuntimeOptions options_for(const std::string& text, const std::string& profile,
                           const RuntimeContext& context) {
  auto source = RuntimeSource::from_toml(text);
  EXPECT_TRUE(source);
  return RuntimeOptions{.source = std::move(*source),
                        .profile_name = profile,
                        .context = context,
                        .grant = std::nullopt,
                        .request = std::nullopt};
}

TEST(PermissionRequest, IsTheRequestTheRuntimeAuthorizes) {
  const std::vector<std::string> files = {"fixtures/profiles.toml",
                                          "../../../examples/profiles.toml"};
  // Where the host runs: workspace roots and relative paths resolve against the
  // directory, the minimal path replaces /usr.
  const std::vector<RuntimeContext> contexts = {
      {"/w", std::nullopt},
      {"/home/user/project/nested", std::nullopt},
      {"/srv/build", "/opt/minimal"},
  };
  // Every mode that plans; the escalating ones are also escalated from.
  const std::vector<std::string_view> modes = {"preflight", "on-demand", "preflight-and-on-demand"};
  // The default identity, and a host's own (which the runtime takes from the request).
  const std::vector<RequestIdentity> identities = {
      RequestIdentity{},
      RequestIdentity{.tool_id = "other-tool",
                      .tool_version = "9.1",
                      .manifest_digest = std::string(64, 'a'),
                      .config_digest = std::string(64, 'b')},
  };

  std::size_t compared = 0;
  for (const std::string& file : files) {
    const std::string original = read_file(file);
    for (const std::string& name : profile_names(original)) {
      for (std::string_view mode : modes) {
        std::string text = original;
        const std::string profile = with_mode_variant(text, name, mode);
        for (const RuntimeContext& context : contexts) {
          for (const RequestIdentity& identity : identities) {
            SCOPED_TRACE(file + " " + profile + " " + context.current_directory + " " +
                         identity.tool_id);
            auto request = permission_request(text, profile, context, identity);
            const bool from_request = identity.tool_id != kDefaultToolId;
            RuntimeOptions options = options_for(text, profile, context);
            if (request) {
              options.grant = approve(*request);
              if (from_request) options.request = *request;
            }
            auto [backend, record] = RecordingBackend::factory();
            auto runtime = Runtime::create(std::move(options), backend);
            if (!request) {
              // Both paths refuse alike.
              ASSERT_FALSE(runtime);
              EXPECT_EQ(runtime.error().message(), request.error().message());
              continue;
            }
            ASSERT_TRUE(runtime) << runtime.error().message();
            ASSERT_TRUE(runtime->plan());
            EXPECT_EQ(runtime->plan()->request().digest(), request->digest());
            ++compared;

            if (mode == "preflight") continue;
            auto escalation = runtime->request_escalation({{"read", "/escalated"}}, {}, "more");
            ASSERT_TRUE(escalation) << escalation.error().message();
            EXPECT_EQ(escalation->escalation().base().digest(), request->digest());
          }
        }
      }
    }
  }
  // Every profile of both files planned in every context.
  EXPECT_GE(compared, std::size_t{(4 + 4) * 3 * 3 * 2});
}

constexpr std::string_view kBoundProfile = R"(default_profile = "tool"

[profiles.tool.filesystem]
mode = "restricted"

[[profiles.tool.filesystem.rules]]
target = "absolute"
path = "/data"
access = "read"

[profiles.tool.command]
program = "/usr/bin/env"
args = ["true"]

[profiles.plain.filesystem]
mode = "restricted"
)";

TEST(Runtime, BoundProgramRuleForPlainAndEscalatedLaunches) {
  using Kind = RuntimeError::Kind;
  enum class Launch { Plain, Escalated };
  struct Case {
    std::string_view mode;
    std::string profile;  // "tool" has the command /usr/bin/env, "plain" none
    std::vector<std::string> argv;
    Launch launch;
    std::optional<Kind> refused;  // none: the launch reaches the backend
  };
  const Case cases[] = {
      // Bound to a preflight grant: the approved program only, with any arguments.
      {"preflight", "tool", {}, Launch::Plain, std::nullopt},
      {"preflight", "tool", {"/usr/bin/env", "other", "args"}, Launch::Plain, std::nullopt},
      {"preflight", "tool", {"/bin/sh"}, Launch::Plain, Kind::UnboundProgram},
      {"preflight", "tool", {"env"}, Launch::Plain, Kind::UnboundProgram},
      // No command approved: nothing launches.
      {"preflight", "plain", {"/bin/sh"}, Launch::Plain, Kind::UnboundProgram},
      {"preflight", "plain", {}, Launch::Plain, Kind::NoCommand},
      {"preflight-and-on-demand", "tool", {}, Launch::Plain, std::nullopt},
      {"preflight-and-on-demand", "tool", {"/bin/sh"}, Launch::Plain, Kind::UnboundProgram},
      {"preflight-and-on-demand", "tool", {}, Launch::Escalated, std::nullopt},
      {"preflight-and-on-demand", "tool", {"/usr/bin/env", "x"}, Launch::Escalated, std::nullopt},
      {"preflight-and-on-demand",
       "tool",
       {"/bin/sh"},
       Launch::Escalated,
       Kind::UnboundEscalatedProgram},
      {"preflight-and-on-demand",
       "plain",
       {"/bin/sh"},
       Launch::Escalated,
       Kind::UnboundEscalatedProgram},
      // Not bound: any program.
      {"on-demand", "tool", {"/bin/sh"}, Launch::Plain, std::nullopt},
      {"on-demand", "tool", {"/bin/sh"}, Launch::Escalated, std::nullopt},
      {"on-demand", "plain", {"/bin/sh"}, Launch::Escalated, std::nullopt},
      {"disabled", "tool", {"/bin/sh"}, Launch::Plain, std::nullopt},
      {"disabled", "plain", {"/bin/sh"}, Launch::Plain, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text(kBoundProfile);
    const std::string profile = with_mode_variant(text, c.profile, c.mode);
    std::string argv_text;
    for (const std::string& arg : c.argv) argv_text += " " + arg;
    SCOPED_TRACE(profile + argv_text + (c.launch == Launch::Escalated ? " escalated" : ""));
    const RuntimeContext context{"/w", std::nullopt};

    RuntimeOptions options = options_for(text, profile, context);
    if (c.mode.starts_with("preflight")) {
      auto request = permission_request(text, profile, context, RequestIdentity{});
      ASSERT_TRUE(request) << request.error().message();
      options.grant = approve(*request);
    }
    auto [backend, record] = RecordingBackend::factory();
    auto runtime = Runtime::create(std::move(options), backend);
    ASSERT_TRUE(runtime) << runtime.error().message();

    std::expected<std::shared_ptr<SandboxProcess>, RuntimeError> launched;
    if (c.launch == Launch::Plain) {
      launched = runtime->launch(c.argv);
    } else {
      auto escalation = runtime->request_escalation({{"read", "/more"}}, {}, "more");
      ASSERT_TRUE(escalation) << escalation.error().message();
      auto grant = permissions::GrantAuthority().approve_escalation(
          escalation->escalation(), escalation->escalation().additional(),
          permissions::PermissionScope::Session, std::nullopt);
      ASSERT_TRUE(grant) << grant.error().message();
      launched = runtime->launch_escalated(*escalation, std::move(*grant), c.argv);
    }
    ASSERT_FALSE(launched);  // the backend launches nothing
    if (c.refused) {
      EXPECT_EQ(launched.error().kind(), *c.refused) << launched.error().message();
      EXPECT_TRUE(record->programs.empty());
    } else {
      EXPECT_EQ(launched.error().kind(), Kind::LaunchFailed) << launched.error().message();
      EXPECT_EQ(record->programs.size(), 1u);
    }
  }
}

TEST(Runtime, EscalationOnlyUnderTheOnDemandModes) {
  using Kind = RuntimeError::Kind;
  struct Case {
    std::string_view mode;
    std::optional<Kind> refused;
    std::string_view message;
  };
  const Case cases[] = {
      {"disabled", Kind::EscalationDisabled, "dynamic escalation is disabled for this runtime"},
      // The ceiling is the profile's own policy: the escalation would be granted nothing.
      {"preflight", Kind::EscalationNotAllowed,
       "profile approval mode \"preflight\" does not allow escalation"},
      {"on-demand", std::nullopt, ""},
      {"preflight-and-on-demand", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string text(kBoundProfile);
    const std::string profile = with_mode_variant(text, "tool", c.mode);
    const RuntimeContext context{"/w", std::nullopt};
    RuntimeOptions options = options_for(text, profile, context);
    if (c.mode.starts_with("preflight")) {
      options.grant = approve(*permission_request(text, profile, context, RequestIdentity{}));
    }
    auto runtime = Runtime::create(std::move(options), RecordingBackend::factory().first);
    ASSERT_TRUE(runtime) << runtime.error().message();
    auto escalation = runtime->request_escalation({{"read", "/more"}}, {}, "more");
    if (!c.refused) {
      EXPECT_TRUE(escalation) << escalation.error().message();
      continue;
    }
    ASSERT_FALSE(escalation);
    EXPECT_EQ(escalation.error().kind(), *c.refused);
    EXPECT_EQ(escalation.error().message(), c.message);
  }
}

// A runtime bound to a grant launches within the grant's lifetime only: nothing at or
// after its expiry, and one launch for a launch-scoped grant, whose copies are the same
// grant. Each step either reaches the backend or is refused with the kind given.
TEST(Runtime, GrantLifetimeBoundsLaunches) {
  using Kind = RuntimeError::Kind;
  using permissions::PermissionScope;
  enum class Step {
    Launch,          // the profile command
    Escalated,       // a fresh session-scoped escalation grant
    EscalatedOnce,   // the case's one launch-scoped escalation grant
    AnotherRuntime,  // a second runtime created with a copy of the grant
    PassExpiry,      // waits until the grant has expired
  };
  struct Case {
    const char* name;
    PermissionScope scope;
    bool expires_soon;
    std::vector<std::pair<Step, std::optional<Kind>>> steps;
  };
  const std::optional<Kind> reaches;
  const Case cases[] = {
      {"session: as often as asked",
       PermissionScope::Session,
       false,
       {{Step::Launch, reaches},
        {Step::Launch, reaches},
        {Step::Escalated, reaches},
        {Step::AnotherRuntime, reaches}}},
      {"launch: one launch",
       PermissionScope::Launch,
       false,
       {{Step::Launch, reaches},
        {Step::Launch, Kind::GrantAlreadyUsed},
        // Escalated launches go by their own grant.
        {Step::Escalated, reaches},
        {Step::AnotherRuntime, Kind::GrantAlreadyUsed}}},
      {"launch: bound to the first runtime",
       PermissionScope::Launch,
       false,
       {{Step::AnotherRuntime, Kind::GrantAlreadyUsed}, {Step::Launch, reaches}}},
      {"launch-scoped escalation grant",
       PermissionScope::Session,
       false,
       {{Step::EscalatedOnce, reaches}, {Step::EscalatedOnce, Kind::GrantAlreadyUsed}}},
      {"expiry",
       PermissionScope::Session,
       true,
       {{Step::Launch, reaches},
        {Step::PassExpiry, reaches},
        {Step::Launch, Kind::Authorization},
        {Step::Escalated, Kind::Authorization},
        {Step::AnotherRuntime, Kind::Authorization}}},
  };
  const RuntimeContext context{"/w", std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(kBoundProfile);
    const std::string profile = with_mode_variant(text, "tool", "preflight-and-on-demand");
    auto request = permission_request(text, profile, context, RequestIdentity{});
    ASSERT_TRUE(request) << request.error().message();
    const std::uint64_t now = permissions::current_unix_seconds();
    const std::uint64_t expiry = c.expires_soon ? now + 1 : now + 3600;
    const permissions::PermissionGrant grant = approve(*request, c.scope, expiry);
    auto [backend, record] = RecordingBackend::factory();
    RuntimeOptions options = options_for(text, profile, context);
    options.grant = grant;
    auto runtime = Runtime::create(std::move(options), backend);
    ASSERT_TRUE(runtime) << runtime.error().message();

    auto escalation = runtime->request_escalation({{"read", "/more"}}, {}, "more");
    ASSERT_TRUE(escalation) << escalation.error().message();
    auto approve_escalation = [&](PermissionScope scope) {
      auto approved = permissions::GrantAuthority().approve_escalation(
          escalation->escalation(), escalation->escalation().additional(), scope, std::nullopt);
      EXPECT_TRUE(approved) << approved.error().message();
      return *approved;
    };
    const permissions::PermissionGrant once = approve_escalation(PermissionScope::Launch);

    for (const auto& [step, refused] : c.steps) {
      std::expected<void, RuntimeError> outcome;
      auto launched = [&](auto result) -> std::expected<void, RuntimeError> {
        if (result) return {};
        return std::unexpected(std::move(result.error()));
      };
      switch (step) {
        case Step::Launch:
          outcome = launched(runtime->launch({}));
          break;
        case Step::Escalated:
          outcome = launched(runtime->launch_escalated(
              *escalation, approve_escalation(PermissionScope::Session), {}));
          break;
        case Step::EscalatedOnce:
          outcome = launched(runtime->launch_escalated(*escalation, once, {}));
          break;
        case Step::AnotherRuntime: {
          RuntimeOptions again = options_for(text, profile, context);
          again.grant = grant;
          outcome = launched(Runtime::create(std::move(again), backend));
          // A runtime created is as good as a launch reaching the backend.
          if (outcome) outcome = std::unexpected(RuntimeError::of(Kind::LaunchFailed));
          break;
        }
        case Step::PassExpiry:
          while (permissions::current_unix_seconds() < expiry) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          continue;
      }
      ASSERT_FALSE(outcome);  // the backend launches nothing
      EXPECT_EQ(outcome.error().kind(), refused.value_or(Kind::LaunchFailed))
          << outcome.error().message();
      if (refused == Kind::GrantAlreadyUsed) {
        EXPECT_EQ(outcome.error().message(),
                  "permission grant is scoped to one launch and has already been used");
      }
      if (refused == Kind::Authorization) {
        EXPECT_EQ(outcome.error().message(), "permission grant has expired");
      }
    }
  }
}

// `count` grants from `issue`, all issued within one second: equal values, told apart by
// their issue alone.
std::vector<permissions::PermissionGrant> same_second_grants(
    std::size_t count, const std::function<permissions::PermissionGrant()>& issue) {
  std::vector<permissions::PermissionGrant> grants;
  do {
    grants.clear();
    for (std::size_t i = 0; i < count; ++i) grants.push_back(issue());
  } while (grants.front().issued_at != grants.back().issued_at);
  for (const auto& grant : grants) EXPECT_EQ(grant, grants.front());
  return grants;
}

// Each launch-scoped approval is a grant of its own, whatever the clock says, and serves
// one launch; a copy of it, or the same values built by hand, is the grant already used.
TEST(Runtime, EachLaunchScopedApprovalServesOneLaunch) {
  using Kind = RuntimeError::Kind;
  using permissions::PermissionGrant;
  using permissions::PermissionScope;
  const RuntimeContext context{"/w", std::nullopt};
  std::string text(kBoundProfile);
  const std::string profile = with_mode_variant(text, "tool", "preflight-and-on-demand");
  auto request = permission_request(text, profile, context, RequestIdentity{});
  ASSERT_TRUE(request) << request.error().message();
  auto [backend, record] = RecordingBackend::factory();
  auto create = [&](PermissionGrant grant) {
    RuntimeOptions options = options_for(text, profile, context);
    options.grant = std::move(grant);
    return Runtime::create(std::move(options), backend);
  };
  auto expect_used = [](const RuntimeError& error) {
    EXPECT_EQ(error.kind(), Kind::GrantAlreadyUsed) << error.message();
  };
  auto by_hand = [](const PermissionGrant& grant) {
    PermissionGrant built = grant;
    built.issue = nullptr;
    return built;
  };

  // A runtime each, one launch each.
  const auto grants =
      same_second_grants(4, [&] { return approve(*request, PermissionScope::Launch); });
  std::vector<Runtime> runtimes;
  for (const PermissionGrant& grant : grants) {
    auto runtime = create(grant);
    ASSERT_TRUE(runtime) << runtime.error().message();
    EXPECT_EQ(runtime->launch({}).error().kind(), Kind::LaunchFailed);  // reached the backend
    runtimes.push_back(std::move(*runtime));
  }
  EXPECT_EQ(record->programs.size(), grants.size());
  for (const PermissionGrant& grant : grants) {
    const PermissionGrant copy = grant;
    expect_used(create(copy).error());
  }
  // With no issue to go by, equal values are one grant.
  const PermissionGrant manual = by_hand(grants.front());
  ASSERT_TRUE(create(manual));
  expect_used(create(by_hand(grants.front())).error());

  // Escalated launches of one runtime, one each.
  auto escalation = runtimes.front().request_escalation({{"read", "/more"}}, {}, "more");
  ASSERT_TRUE(escalation) << escalation.error().message();
  const auto escalated = same_second_grants(4, [&] {
    return *permissions::GrantAuthority().approve_escalation(escalation->escalation(),
                                                             escalation->escalation().additional(),
                                                             PermissionScope::Launch, std::nullopt);
  });
  for (const PermissionGrant& grant : escalated) {
    auto launched = runtimes.front().launch_escalated(*escalation, grant, {});
    EXPECT_EQ(launched.error().kind(), Kind::LaunchFailed) << launched.error().message();
  }
  for (const PermissionGrant& grant : escalated) {
    // Through any runtime: the grant is spent, not the runtime's share of it.
    expect_used(runtimes.back().launch_escalated(*escalation, grant, {}).error());
  }
  EXPECT_EQ(record->programs.size(), grants.size() + escalated.size());
}

}  // namespace
}  // namespace burrowkit::runtime
