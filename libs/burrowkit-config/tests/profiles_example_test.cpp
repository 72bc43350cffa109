// The shipped example document loads, and each of its profiles resolves to what its
// comments promise.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "burrowkit/config/config.hpp"
#include "burrowkit/config/resolve.hpp"

namespace burrowkit::config {
namespace {

using permissions::PlatformId;

// The path comes from a build-time macro, so the test reads the example file that is shipped
// rather than a copy of it.
constexpr const char* kExample = BURROWKIT_EXAMPLE_PROFILES;

Config load_example() {
  // Binary mode passes the file's bytes to the parser without any newline translation.
  std::ifstream file(kExample, std::ios::binary);
  EXPECT_TRUE(file) << "cannot open " << kExample;
  std::stringstream text;
  text << file.rdbuf();
  auto config = Config::from_source(text.str(), std::string(kExample));
  // EXPECT rather than ASSERT is used because ASSERT cannot return from a function with a value;
  // on failure, the config built from empty TOML lets the test carry on and fail at its own
  // checks.
  EXPECT_TRUE(config) << config.error().diagnostic().render_human();
  return config ? std::move(*config) : *Config::from_toml("");
}

ResolvedProfile resolved(const Config& config, std::string_view name, PlatformId platform) {
  auto result = config.resolve_for_platform(name, platform);
  EXPECT_TRUE(result) << result.error().diagnostic().render_human();
  // A default ResolvedProfile stands in after a recorded failure, so the caller's expectations
  // still run.
  return result ? std::move(*result) : ResolvedProfile{};
}

TEST(ProfilesExample, EveryToolResolvesOnEveryPlatform) {
  const Config config = load_example();
  // The example holds the four tool profiles and the shared base.
  ASSERT_EQ(config.profiles().size(), 5u);
  for (PlatformId platform : {PlatformId::Linux, PlatformId::Macos, PlatformId::Windows}) {
    for (const char* name : {"reader", "builder", "fetcher", "quickstart"}) {
      auto result = config.resolve_for_platform(name, platform);
      EXPECT_TRUE(result) << result.error().diagnostic().render_human();
    }
    // The shared base describes an environment but no program: it is only inherited.
    auto base = config.resolve_for_platform("base", platform);
    // Resolving base must fail, and the expected kind is MissingCommandProgram.
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().kind(), ConfigError::Kind::MissingCommandProgram);
  }
  auto fallback = config.resolve_default_for_platform(PlatformId::Linux);
  ASSERT_TRUE(fallback);
  // Resolving without a name picks reader as the default profile on Linux.
  EXPECT_EQ(fallback->source.profile, "reader");
}

TEST(ProfilesExample, ReaderIsReadOnly) {
  const Config config = load_example();
  const ResolvedProfile reader = resolved(config, "reader", PlatformId::Linux);
  for (const policy::FilesystemRule& rule : reader.policy.filesystem.rules) {
    // No rule may grant write, at any index.
    EXPECT_NE(rule.access, policy::AccessMode::Write);
  }
  EXPECT_EQ(reader.policy.network.mode, policy::NetworkMode::Disabled);
  EXPECT_EQ(reader.workspace_roots, std::vector<std::string>{"."});
  // The Linux backend refuses executable roots, so no example sets them there.
  EXPECT_TRUE(reader.executable_roots.empty());
  ASSERT_TRUE(reader.command);
  EXPECT_EQ(reader.source.command, "rg --line-number -- TODO");
  // SHELL is overridden with a removal, so it does not reach the command.
  EXPECT_EQ(reader.command->environment().overrides().at("SHELL"),
            command::EnvironmentOverride::remove());
  EXPECT_EQ(reader.approval_mode, permissions::PermissionMode::Preflight);
  EXPECT_EQ(reader.approval_timeout_ms, 30000u);
  EXPECT_EQ(reader.source.path, kExample);
}

TEST(ProfilesExample, BuilderWritesTheWorkspace) {
  const Config config = load_example();
  const ResolvedProfile builder = resolved(config, "builder", PlatformId::Linux);
  const auto& rules = builder.policy.filesystem.rules;
  // The merge of base and builder yields five rules, with the workspace-root rule at index 1 and
  // tmpdir at index 3.
  ASSERT_EQ(rules.size(), 5u);
  // The builder's workspace-root rule replaced the base's in place.
  EXPECT_EQ(std::get<policy::PathSelector>(rules[1].target),
            policy::PathSelector::workspace_root());
  EXPECT_EQ(rules[1].access, policy::AccessMode::Write);
  // The write rule still keeps one read-only subpath.
  EXPECT_EQ(rules[1].read_only_subpaths.size(), 1u);
  EXPECT_EQ(std::get<policy::PathSelector>(rules[3].target), policy::PathSelector::tmpdir());
  // The toolchain's links through /etc/alternatives.
  EXPECT_EQ(rules[4].access, policy::AccessMode::Read);
  EXPECT_EQ(builder.policy.filesystem.protected_relative_paths,
            (std::vector<std::string>{".git", ".hg", ".svn"}));
  EXPECT_EQ(builder.policy.filesystem.glob_scan_max_depth, 12u);
  EXPECT_TRUE(builder.executable_roots.empty());
  ASSERT_TRUE(builder.command);
  EXPECT_EQ(builder.command->timeout(), command::TimeoutPolicy::limit(command::Duration{900, 0}));
  EXPECT_EQ(builder.approval_mode, permissions::PermissionMode::Disabled);

  const ResolvedProfile on_windows = resolved(config, "builder", PlatformId::Windows);
  // The Windows override changes the command, and it adds an executable root that the Linux
  // profile lacks.
  EXPECT_EQ(on_windows.source.command, "nmake.exe /nologo all");
  EXPECT_EQ(on_windows.executable_roots, std::vector<std::string>{"C:\\Windows\\System32"});
}

TEST(ProfilesExample, FetcherReachesTwoDomainsThroughTheGateway) {
  const Config config = load_example();
  const ResolvedProfile fetcher = resolved(config, "fetcher", PlatformId::Linux);
  const policy::NetworkPolicy& network = fetcher.policy.network;
  EXPECT_EQ(network.mode, policy::NetworkMode::Enabled);
  EXPECT_EQ(network.domain_mode, policy::DomainMode::Restricted);
  ASSERT_EQ(network.domains().size(), 2u);
  // The second name must match a wildcard pattern, because it is a subdomain under a domain the
  // fetcher allows.
  EXPECT_EQ(network.decision_for_domain("releases.example.com"), policy::DomainDecision::Allow);
  EXPECT_EQ(network.decision_for_domain("a.cdn.example.org"), policy::DomainDecision::Allow);
  // example.net is checked only for not being allowed, whichever other decision it gets.
  EXPECT_NE(network.decision_for_domain("example.net"), policy::DomainDecision::Allow);
  EXPECT_EQ(fetcher.gateway.connect_timeout, (proxy::Duration{5, 0}));
  EXPECT_EQ(fetcher.gateway.max_concurrent_connections, 8u);
  EXPECT_EQ(fetcher.gateway.relay_byte_limit, 104857600u);
  // The example sets no dns timeout, so the default of GatewayConfig applies.
  EXPECT_EQ(fetcher.gateway.dns_timeout, proxy::GatewayConfig{}.dns_timeout);
  EXPECT_EQ(fetcher.approval_persistence, permissions::ApprovalPersistence::Launch);
  ASSERT_TRUE(fetcher.command);
  EXPECT_EQ(fetcher.command->environment().base(), command::EnvironmentBase::None);
}

}  // namespace
}  // namespace burrowkit::config
