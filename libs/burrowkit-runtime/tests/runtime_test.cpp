// The runtime's launch sequence through a backend that launches nothing: the request a
// host approves ahead of time is the one the runtime authorizes, for every profile we
// ship or test with, and a runtime bound to a preflight grant launches only the program
// the grant approved, plainly or escalated.
#include "burrowkit/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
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

permissions::PermissionGrant approve(const permissions::PermissionRequest& request) {
  auto grant = permissions::GrantAuthority().approve_with(
      request, request.capabilities(), permissions::PermissionScope::Launch, std::nullopt);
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
          permissions::PermissionScope::Launch, std::nullopt);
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

}  // namespace
}  // namespace burrowkit::runtime
