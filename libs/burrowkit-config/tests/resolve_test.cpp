// Profile resolution: the inheritance walk, platform overrides, resolved values and the
// source context, and the decoration of every error that leaves resolution.
#include "burrowkit/config/resolve.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "burrowkit/config/build_command.hpp"
#include "burrowkit/config/merge.hpp"
#include "resolve_support.hpp"

namespace burrowkit::config {
namespace {

using permissions::PlatformId;
using resolve_support::load;
using resolve_support::resolve;
using resolve_support::resolve_error;

// Each profile adds one domain, so the merged domain list shows the merge order.
std::vector<std::string> domain_order(const ResolvedProfile& resolved) {
  std::vector<std::string> out;
  for (const auto& rule : resolved.policy.network.domains()) out.push_back(rule.pattern());
  return out;
}

constexpr const char* kDiamond = R"(
[profiles.a]
description = "a"
network = { mode = "enabled", domains = [{ pattern = "a.test", access = "allow" }] }
[profiles.b]
inherits = ["a"]
description = "b"
network = { domains = [{ pattern = "b.test", access = "allow" }] }
[profiles.c]
inherits = ["a"]
network = { domains = [{ pattern = "c.test", access = "allow" }] }
[profiles.d]
inherits = ["b", "c"]
network = { domains = [{ pattern = "d.test", access = "allow" }] }
)";

TEST(Resolve, DiamondAppliesSharedAncestorOnce) {
  const auto resolved = resolve(kDiamond, "d");
  EXPECT_EQ(domain_order(resolved),
            (std::vector<std::string>{"a.test", "b.test", "c.test", "d.test"}));
  // Were a applied again before c, its description would replace b's.
  EXPECT_EQ(resolved.description, "b");
}

TEST(Resolve, LaterParentAndProfileItselfWin) {
  const auto resolved = resolve(R"(
[profiles.x]
description = "x"
approval = { mode = "preflight", timeout_ms = 5 }
[profiles.y]
description = "y"
[profiles.child]
inherits = ["x", "y"]
approval = { timeout_ms = 7 }
)",
                                "child");
  EXPECT_EQ(resolved.description, "y");
  EXPECT_EQ(resolved.approval_mode, permissions::PermissionMode::Preflight);
  EXPECT_EQ(resolved.approval_timeout_ms, 7u);
}

TEST(Resolve, InheritanceFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::string profile;
    std::string message;
    std::optional<std::size_t> line;  // of the decorated location
  };
  const std::vector<Case> cases = {
      {"self cycle", "[profiles.a]\ninherits = [\"a\"]\n", "a", "profile inheritance cycle: a -> a",
       2},
      {"two cycle", "[profiles.a]\ninherits = [\"b\"]\n[profiles.b]\ninherits = [\"a\"]\n", "a",
       "profile inheritance cycle: a -> b -> a", 2},
      // The cycle starts at the repeated name, not at the profile asked for.
      {"cycle below",
       "[profiles.x]\ninherits = [\"a\"]\n[profiles.a]\ninherits = [\"b\"]\n"
       "[profiles.b]\ninherits = [\"a\"]\n",
       "x", "profile inheritance cycle: a -> b -> a", 4},
      // The missing parent is named, not the child listing it.
      {"missing parent", "[profiles.child]\ninherits = [\"gone\"]\n", "child",
       "unknown profile: gone", std::nullopt},
      {"missing profile", "[profiles.a]\n", "b", "unknown profile: b", std::nullopt},
      // A requested name is not checked against the name rule; one that reaches across
      // lines finds no header and is shown quoted.
      {"name across lines", "[profiles.a]\n[profiles.b]\n", "a\n[profiles.b",
       "unknown profile: \"a\\n[profiles.b\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigError error = resolve_error(c.text, c.profile, PlatformId::Linux);
    EXPECT_EQ(error.message(), c.message);
    ASSERT_NE(error.context(), nullptr);
    EXPECT_EQ(error.context()->platform, PlatformId::Linux);
    ASSERT_EQ(error.context()->location.has_value(), c.line.has_value());
    if (c.line) {
      EXPECT_EQ(error.context()->location->line, *c.line);
    }
  }
}

TEST(Resolve, DeepChainDoesNotRecurse) {
  std::string text;
  constexpr int kDepth = 3000;
  for (int i = 0; i < kDepth; ++i) {
    text += "[profiles.p" + std::to_string(i) + "]\n";
    if (i > 0) text += "inherits = [\"p" + std::to_string(i - 1) + "\"]\n";
  }
  text += "[profiles.p0.network]\nmode = \"enabled\"\n";
  const auto resolved = resolve(text, "p" + std::to_string(kDepth - 1));
  EXPECT_EQ(resolved.policy.network.mode, policy::NetworkMode::Enabled);
}

constexpr const char* kOverrides = R"(
[profiles.parent]
description = "parent"
[profiles.parent.platforms.linux]
description = "parent-linux"
[profiles.parent.platforms.windows.runtime]
executable_roots = ['C:\Tools', 'D:\data']
[profiles.child]
inherits = ["parent"]
[profiles.child.platforms.macos]
description = "child-macos"
[profiles.child.platforms.windows.runtime]
executable_roots = ['c:/tools/']
)";

TEST(Resolve, PlatformOverrides) {
  struct Case {
    std::optional<PlatformId> platform;
    std::string description;
    std::vector<std::string> executable_roots;
  };
  const std::vector<Case> cases = {
      // Without a platform every override is ignored.
      {std::nullopt, "parent", {}},
      // The parent's override applies right after the parent, and is kept since the
      // child says nothing about the description.
      {PlatformId::Linux, "parent-linux", {}},
      {PlatformId::Macos, "child-macos", {}},
      // Windows path keys fold case and separators: the child's root replaces the
      // parent's in place, spelled as the child wrote it.
      {PlatformId::Windows, "parent", {"c:/tools/", "D:\\data"}},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve(kOverrides, "child", c.platform);
    EXPECT_EQ(resolved.description, c.description);
    EXPECT_EQ(resolved.executable_roots, c.executable_roots);
    EXPECT_EQ(resolved.source.platform, c.platform);
  }
}

TEST(Resolve, OverrideComesBeforeTheNextProfile) {
  const auto resolved = resolve(R"(
[profiles.parent.platforms.linux]
description = "parent-linux"
[profiles.child]
inherits = ["parent"]
description = "child"
)",
                                "child", PlatformId::Linux);
  EXPECT_EQ(resolved.description, "child");
}

// Resolution merges with the keys numbered while loading; merging with keys made on the
// spot must give the same sections. The document respells keys across profiles and
// overrides (case, trailing dots and slashes), orders environment names differently by
// text, by first appearance and by key, and keeps more entries than a short merged list
// is scanned for, with replacements past that point.
std::string respelling_document() {
  std::string base = "[profiles.base]\nworkspace_roots = { \"w\" = true, \"./x/\" = true }\n";
  std::string mid = "[profiles.mid]\ninherits = [\"base\"]\nworkspace_roots = { \"x\" = false }\n";
  std::string leaf = "[profiles.leaf]\ninherits = [\"mid\"]\n";
  base += "[profiles.base.network]\nmode = \"enabled\"\ndomains = [\n";
  mid += "[profiles.mid.network]\ndomains = [\n";
  for (int i = 0; i < 24; ++i) {
    const std::string n = std::to_string(i);
    base += "  { pattern = \"d" + n + ".example\", access = \"allow\" },\n";
    // Every third one again, respelled, with the other access; and some new ones.
    if (i % 3 == 2) mid += "  { pattern = \"D" + n + ".Example.\", access = \"deny\" },\n";
    if (i % 5 == 0) mid += "  { pattern = \"m" + n + ".example\", access = \"allow\" },\n";
  }
  base += "]\n";
  mid += "]\n";
  base += "[profiles.base.command]\nprogram = \"/bin/true\"\n";
  base += "[profiles.base.command.environment]\nfilters = { \"AWS_*\" = \"exclude\" }\nset = { ";
  mid += "[profiles.mid.command.environment]\nfilters = { \"aws_*\" = \"include\" }\nset = { ";
  std::string mid_remove = "remove = [";
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(19 - i);
    base += std::string(i ? ", " : "") + (i % 2 ? "v" : "V") + n + " = \"b\"";
    if (i % 4 == 1) mid += "v" + n + " = \"m\", ";
    if (i % 4 == 3) mid_remove += "\"V" + n + "\", ";
  }
  base += ", B = \"1\", a = \"2\" }\n";
  mid += "Z = \"3\", A = \"4\" }\n" + mid_remove + "\"b\"]\n";
  leaf += "[profiles.leaf.command.environment]\nset = { v3 = \"leaf\", b = \"5\" }\n";
  leaf +=
      "[profiles.leaf.platforms.linux.command.environment]\nremove = [\"z\"]\nset = { V0 = "
      "\"linux\" }\n";
  leaf +=
      "[profiles.leaf.platforms.linux.network]\ndomains = [{ pattern = \"d1.EXAMPLE\", access = "
      "\"deny\" }]\n";
  leaf += "[profiles.leaf.platforms.macos]\nworkspace_roots = { \"x/\" = true, \"./w\" = false }\n";
  return base + mid + leaf;
}

TEST(Resolve, MergesWithLoadedKeysAsWithKeysMadeOnTheSpot) {
  const std::string text = respelling_document();
  const Config config = load(text);
  for (const std::optional<PlatformId> platform :
       {std::optional<PlatformId>(), std::optional(PlatformId::Linux),
        std::optional(PlatformId::Macos)}) {
    SCOPED_TRACE(platform ? std::string(permissions::to_string(*platform)) : "none");
    ProfileMerger merger = ProfileMerger::create(false);
    for (const char* name : {"base", "mid", "leaf"}) {
      merger.apply(config.profiles().at(name), platform);
    }
    const RawPlatformProfile merged = std::move(merger).finish();
    const ResolvedProfile resolved =
        test_support::ok(config.resolve_with_platform("leaf", platform));

    std::vector<std::string> roots;
    for (const auto& [root, enabled] : merged.workspace_roots) {
      if (enabled) roots.push_back(root);
    }
    EXPECT_EQ(resolved.workspace_roots, roots);
    // Access by its word, which the raw and the policy enumerations spell in different case.
    auto word = [](std::string_view text) {
      std::string out(text);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    std::vector<std::pair<std::string, std::string>> domains;
    for (const RawDomainRule& rule : merged.network->domains) {
      domains.emplace_back(rule.pattern, word(to_string(rule.access)));
    }
    std::vector<std::pair<std::string, std::string>> resolved_domains;
    for (const auto& rule : resolved.policy.network.domains()) {
      resolved_domains.emplace_back(rule.pattern(), word(to_string(rule.access())));
    }
    ASSERT_EQ(resolved_domains.size(), domains.size());
    for (std::size_t i = 0; i < domains.size(); ++i) {
      EXPECT_EQ(merge::domain_rule_key(domains[i].first), resolved_domains[i].first);
      EXPECT_EQ(domains[i].second, resolved_domains[i].second);
    }
    EXPECT_EQ(resolved.command,
              test_support::ok(command_builder::build_command(merged.command, "leaf")));
  }
}

TEST(Resolve, WorkspaceRoots) {
  const auto resolved = resolve(R"(
[profiles.parent]
workspace_roots = { "/w" = true, "/keep" = true, "rel" = true }
[profiles.child]
inherits = ["parent"]
workspace_roots = { "/w/" = false, "/added" = true }
)",
                                "child");
  EXPECT_EQ(resolved.workspace_roots, (std::vector<std::string>{"/added", "/keep", "rel"}));
}

TEST(Resolve, ApprovalSettings) {
  struct Case {
    const char* approval;
    permissions::PermissionMode mode;
    std::uint64_t timeout;
    permissions::ApprovalPersistence persistence;
  };
  using permissions::ApprovalPersistence;
  using permissions::PermissionMode;
  const std::vector<Case> cases = {
      {"", PermissionMode::Disabled, 10000, ApprovalPersistence::Session},
      {"approval = { on_timeout = \"deny\" }", PermissionMode::Disabled, 10000,
       ApprovalPersistence::Session},
      {"approval = { mode = \"on-demand\", timeout_ms = 18446744073709551615, persistence = "
       "\"persistent\" }",
       PermissionMode::OnDemand, 18446744073709551615ULL, ApprovalPersistence::Persistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approval);
    const auto resolved = resolve(std::string("[profiles.dev]\n") + c.approval + "\n", "dev");
    EXPECT_EQ(resolved.approval_mode, c.mode);
    EXPECT_EQ(resolved.approval_timeout_ms, c.timeout);
    EXPECT_EQ(resolved.approval_persistence, c.persistence);
  }
}

TEST(Resolve, DefaultProfile) {
  const Config config = load("default_profile = \"dev\"\n[profiles.dev]\ndescription = \"d\"\n");
  const auto resolved = test_support::ok(config.resolve_default_for_platform(PlatformId::Linux));
  EXPECT_EQ(resolved.source.profile, "dev");
  EXPECT_EQ(resolved.description, "d");

  auto missing = load("[profiles.dev]\n").resolve_default_for_platform(PlatformId::Linux);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::MissingDefaultProfile);
  ASSERT_NE(missing.error().context(), nullptr);
  EXPECT_EQ(missing.error().context()->platform, PlatformId::Linux);
  EXPECT_EQ(missing.error().context()->location, std::nullopt);
}

TEST(Resolve, SourceContext) {
  auto config = Config::from_source(R"([profiles.dev]
workspace_roots = { "/w" = true }

[profiles.dev.command]
program = "make"
args = ["all", "two words"]

[profiles.dev.platforms.linux]
description = "linux"
)",
                                    std::string("/etc/bk.toml"));
  ASSERT_TRUE(config);
  const auto resolved = test_support::ok(config->resolve_for_platform("dev", PlatformId::Linux));
  const ProfileSourceContext& source = resolved.source;
  EXPECT_EQ(source.profile, "dev");
  EXPECT_EQ(source.path, "/etc/bk.toml");
  EXPECT_EQ(source.platform, PlatformId::Linux);
  EXPECT_EQ(source.command, "make all two words");
  // The platform's table is the header for a linux resolution.
  ASSERT_TRUE(source.location);
  EXPECT_EQ(source.location->line, 8u);
  // Fields found by key, fields found by header, fields not written at all.
  ASSERT_TRUE(source.field_location("workspace_roots"));
  EXPECT_EQ(source.field_location("workspace_roots")->line, 2u);
  ASSERT_TRUE(source.field_location("command.program"));
  EXPECT_EQ(source.field_location("command.program")->line, 5u);
  // Without a key line, the first header found wins, the platform's table first.
  ASSERT_TRUE(source.field_location("command"));
  EXPECT_EQ(source.field_location("command")->line, 8u);
  ASSERT_TRUE(source.field_location("approval"));
  EXPECT_EQ(source.field_location("approval")->line, 8u);
  EXPECT_EQ(source.field_location("capability"), std::nullopt);

  auto plain = config->resolve_with_platform("dev", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->source.location->line, 1u);
  EXPECT_EQ(plain->source.field_location("approval")->line, 1u);
}

TEST(Resolve, NoCommandNoDisplay) {
  const auto resolved = resolve("[profiles.dev]\n", "dev");
  EXPECT_EQ(resolved.command, std::nullopt);
  EXPECT_EQ(resolved.source.command, std::nullopt);
  ASSERT_TRUE(resolved.source.location);
  EXPECT_EQ(resolved.source.location->line, 1u);
}

TEST(Resolve, DisplayCommand) {
  auto spec = command::CommandSpec::create(std::string("r\xffun"));
  ASSERT_TRUE(spec);
  auto with_args =
      std::move(*spec).with_args(std::vector<std::string>{"a b", std::string("\xc3"), ""});
  ASSERT_TRUE(with_args);
  EXPECT_EQ(resolve::display_command(*with_args), "r\xEF\xBF\xBDun a b \xEF\xBF\xBD ");
}

TEST(Resolve, BuilderErrorsAreDecorated) {
  const ConfigError error = resolve_error(R"([profiles.base]
[profiles.base.command]
program = "make"
[profiles.dev]
inherits = ["base"]
[profiles.dev.platforms.linux.command]
timeout = { milliseconds = 5 }
)",
                                          "dev", PlatformId::Linux);
  EXPECT_EQ(error.message(), "profile \"dev\" has invalid command.timeout.mode: value is required");
  ASSERT_NE(error.context(), nullptr);
  EXPECT_EQ(error.context()->platform, PlatformId::Linux);
  // The key sits in an inline table and the platform's command table is no candidate
  // (only the field's table and its parent are), so the profile's header is used.
  ASSERT_TRUE(error.context()->location);
  EXPECT_EQ(error.context()->location->line, 4u);
}

}  // namespace
}  // namespace burrowkit::config
