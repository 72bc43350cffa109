// Policy building: defaults, which keys go with which rule target, and the policy model's
// refusals reported as `invalid_policy` naming the profile.
#include "burrowkit/config/build_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "burrowkit/policy/network.hpp"
#include "resolve_support.hpp"

namespace burrowkit::config {
namespace {

using resolve_support::resolve;
using resolve_support::resolve_error;

// Puts the rule's keys into one "[[profiles.dev.filesystem.rules]]" entry, a TOML array-of-tables
// element, so each call makes a document that holds exactly one rule.
std::string rule_doc(std::string_view rule) {
  return "[[profiles.dev.filesystem.rules]]\n" + std::string(rule) + "\n";
}

// A profile with no sections gives a restricted filesystem with no rules and ".git" protected, and
// turns every network setting off.
TEST(BuildPolicy, Defaults) {
  const auto resolved = resolve("[profiles.dev]\n", "dev");
  const policy::FilesystemPolicy& fs = resolved.policy.filesystem;
  EXPECT_EQ(fs.mode, policy::FilesystemMode::Restricted);
  EXPECT_TRUE(fs.rules.empty());
  EXPECT_EQ(fs.protected_relative_paths, std::vector<std::string>{".git"});
  EXPECT_EQ(fs.glob_scan_max_depth, std::nullopt);
  const policy::NetworkPolicy& net = resolved.policy.network;
  EXPECT_EQ(net.mode, policy::NetworkMode::Disabled);
  EXPECT_EQ(net.domain_mode, policy::DomainMode::Disabled);
  EXPECT_EQ(net.unix_socket_mode, policy::UnixSocketMode::Disabled);
  EXPECT_FALSE(net.local_network_access);
}

// There are three rules, one for each target kind: a workspace path, a workspace glob and an
// absolute path, plus the filesystem keys outside the rules.
TEST(BuildPolicy, FilesystemRules) {
  const auto resolved = resolve(R"(
[profiles.dev.filesystem]
glob_scan_max_depth = 6
additional_protected_paths = [".hg", ".git"]
security = { dangerously_allow_git_write = true }
[[profiles.dev.filesystem.rules]]
target = "workspace"
path = "./src//"
access = "write"
missing_path = "skip"
read_only_subpaths = [{ target = "workspace", path = "src/vendor" }, { target = "tmpdir" }]
[[profiles.dev.filesystem.rules]]
target = "workspace-glob"
pattern = "**/*.pem"
access = "deny"
[[profiles.dev.filesystem.rules]]
target = "absolute"
path = "/etc"
access = "read"
)",
                                "dev");
  const policy::FilesystemPolicy& fs = resolved.policy.filesystem;
  ASSERT_EQ(fs.rules.size(), 3u);
  // The written path "./src//" is expected to equal workspace("src"), with the leading "./" and
  // the trailing slashes gone.
  EXPECT_EQ(std::get<policy::PathSelector>(fs.rules[0].target),
            *policy::PathSelector::workspace("src"));
  EXPECT_EQ(fs.rules[0].access, policy::AccessMode::Write);
  EXPECT_EQ(fs.rules[0].missing_path, policy::MissingPathBehavior::Skip);
  ASSERT_EQ(fs.rules[0].read_only_subpaths.size(), 2u);
  // A subpath given only the tmpdir target needs no path and becomes the plain tmpdir selector.
  EXPECT_EQ(fs.rules[0].read_only_subpaths[1], policy::PathSelector::tmpdir());
  EXPECT_EQ(std::get<policy::PathPattern>(fs.rules[1].target).pattern(), "**/*.pem");
  // The third rule gives no missing_path, so it takes Error, while the first rule set Skip.
  EXPECT_EQ(fs.rules[2].missing_path, policy::MissingPathBehavior::Error);
  // The switch removes .git even when it was listed explicitly.
  EXPECT_EQ(fs.protected_relative_paths, std::vector<std::string>{".hg"});
  EXPECT_EQ(fs.glob_scan_max_depth, 6u);
}

// These are rule shapes refused before the policy model sees them. Each one is InvalidValue with a
// dotted field under filesystem, and the loop rebuilds the full message from that field.
TEST(BuildPolicy, ShapeRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string field;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The pattern is looked at before the path.
      {"location with pattern and path",
       rule_doc("target = \"root\"\npath = \"/x\"\npattern = \"*\"\naccess = \"read\""),
       "filesystem.rules.pattern", "not allowed for a scope target"},
      {"location with path", rule_doc("target = \"root\"\npath = \"/x\"\naccess = \"read\""),
       "filesystem.rules.path", "path is not allowed for this target"},
      {"path scope without path", rule_doc("target = \"absolute\"\naccess = \"read\""),
       "filesystem.rules.path", "path is required"},
      // For a glob the path is reported before the missing pattern.
      {"glob with path, no pattern",
       rule_doc("target = \"absolute-glob\"\npath = \"/x\"\naccess = \"deny\""),
       "filesystem.rules.path", "not allowed for a glob target"},
      {"glob without pattern", rule_doc("target = \"workspace-glob\"\naccess = \"deny\""),
       "filesystem.rules.pattern", "value is required"},
      {"glob with missing_path",
       rule_doc("target = \"workspace-glob\"\npattern = \"*.key\"\naccess = \"deny\"\nmissing_path "
                "= \"skip\""),
       "filesystem.rules.missing_path", "not allowed for a glob target"},
      {"subpath without path",
       rule_doc("target = \"workspace\"\npath = \"a\"\naccess = \"write\"\nread_only_subpaths = [{ "
                "target = \"workspace\" }]"),
       "filesystem.rules.read_only_subpaths", "path is required"},
      {"subpath location with path",
       rule_doc("target = \"workspace\"\npath = \"a\"\naccess = \"write\"\nread_only_subpaths = [{ "
                "target = \"minimal\", path = \"/m\" }]"),
       "filesystem.rules.read_only_subpaths", "path is not allowed for this target"},
      {"subpath glob",
       rule_doc("target = \"workspace\"\npath = \"a\"\naccess = \"write\"\nread_only_subpaths = [{ "
                "target = \"workspace-glob\" }]"),
       "filesystem.rules.read_only_subpaths", "unsupported selector WorkspaceGlob"},
      // Zero fails even without any glob rule.
      {"zero depth", "[profiles.dev.filesystem]\nglob_scan_max_depth = 0\n",
       "filesystem.glob_scan_max_depth", "must be greater than zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigError error = resolve_error(c.text, "dev");
    EXPECT_EQ(error.kind(), ConfigError::Kind::InvalidValue);
    EXPECT_EQ(error.field(), c.field);
    // The message shape is the profile prefix, "has invalid", the field, a colon and the reason.
    EXPECT_EQ(error.message(), "profile \"dev\" has invalid " + c.field + ": " + c.message);
  }
}

// These rules pass the shape checks but are refused by the policy model. Each comes back as
// InvalidPolicy carrying the model's own error; its kind is checked, and its message follows the
// profile prefix unchanged.
TEST(BuildPolicy, PolicyModelRefusals) {
  struct Case {
    const char* name;
    std::string text;
    policy::PolicyError::Kind kind;
  };
  using K = policy::PolicyError::Kind;
  // local_ipc lists sockets as plain strings, while network unix_sockets takes tables with a path
  // and an access; both are refused when the path is relative.
  const std::vector<Case> cases = {
      {"relative absolute", rule_doc("target = \"absolute\"\npath = \"etc\"\naccess = \"read\""),
       K::ExpectedAbsolute},
      {"absolute traversal",
       rule_doc("target = \"absolute\"\npath = \"/a/../b\"\naccess = \"read\""),
       K::ParentTraversal},
      {"empty absolute", rule_doc("target = \"absolute\"\npath = \"\"\naccess = \"read\""),
       K::EmptyPath},
      {"absolute workspace", rule_doc("target = \"workspace\"\npath = \"/abs\"\naccess = \"read\""),
       K::ExpectedRelative},
      {"glob that reads",
       rule_doc("target = \"absolute-glob\"\npattern = \"/x/*\"\naccess = \"read\""),
       K::UnsupportedGlobAccess},
      {"subpath of read rule",
       rule_doc(
           "target = \"root\"\naccess = \"read\"\nread_only_subpaths = [{ target = \"tmpdir\" }]"),
       K::InvalidRule},
      {"bad protected path", "[profiles.dev.filesystem]\nadditional_protected_paths = [\"/abs\"]\n",
       K::InvalidProtectedPath},
      // A rule added by a later profile than the one that set the mode.
      {"rule in unrestricted",
       "[profiles.base.filesystem]\nmode = \"unrestricted\"\n[profiles.dev]\ninherits = "
       "[\"base\"]\n"
       "[[profiles.dev.filesystem.rules]]\ntarget = \"root\"\naccess = \"read\"\n",
       K::InvalidRule},
      {"external with domain",
       "[profiles.dev.network]\nmode = \"external\"\ndomains = [{ pattern = \"a.test\", access = "
       "\"allow\" }]\n",
       K::InvalidRule},
      {"external with local ipc",
       "[profiles.dev.network]\nmode = \"external\"\n[profiles.dev.local_ipc]\nunix_sockets = "
       "[\"/run/a.sock\"]\n",
       K::InvalidRule},
      {"external with local access",
       "[profiles.dev.network]\nmode = \"external\"\nlocal_network_access = \"allow\"\n",
       K::InvalidRule},
      {"bad domain",
       "[profiles.dev.network]\nmode = \"enabled\"\ndomains = [{ pattern = \"a..b\", access = "
       "\"allow\" }]\n",
       K::InvalidDomainPattern},
      {"relative socket",
       "[profiles.dev.network]\nunix_sockets = [{ path = \"run/a.sock\", access = \"allow\" }]\n",
       K::ExpectedAbsolute},
      {"relative local socket", "[profiles.dev.local_ipc]\nunix_sockets = [\"a.sock\"]\n",
       K::ExpectedAbsolute},
      {"bad pipe", "[profiles.dev.local_ipc]\nnamed_pipes = [\"pipe\"]\n",
       K::InvalidLocalIpcEndpoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigError error = resolve_error(c.text, "dev");
    // The streamed message shows which refusal came back when the kind differs.
    ASSERT_EQ(error.kind(), ConfigError::Kind::InvalidPolicy) << error.message();
    ASSERT_NE(error.policy_error(), nullptr);
    EXPECT_EQ(error.policy_error()->kind(), c.kind) << error.message();
    EXPECT_EQ(error.message(),
              "profile \"dev\" has an invalid policy: " + error.policy_error()->message());
  }
}

// Checks how the network's starting modes follow from the network and local_ipc sections, and how
// many local_ipc rules result.
TEST(BuildPolicy, NetworkStartingSettings) {
  struct Case {
    const char* name;
    std::string text;
    policy::NetworkMode mode;
    policy::DomainMode domains;
    policy::UnixSocketMode sockets;
    bool local_access;
    std::size_t local_ipc_rules;
  };
  using policy::DomainMode;
  using policy::NetworkMode;
  using policy::UnixSocketMode;
  // Enabled also turns the domain mode on; a local Unix socket turns the network on with sockets
  // Restricted; external leaves the domain and socket modes Disabled, and "deny" for local access
  // gives false. The pipe is written as a single-quoted TOML literal string, so its backslashes
  // reach the parser as written.
  const std::vector<Case> cases = {
      {"empty section", "[profiles.dev.network]\n", NetworkMode::Disabled, DomainMode::Disabled,
       UnixSocketMode::Disabled, false, 0},
      {"enabled", "[profiles.dev.network]\nmode = \"enabled\"\n", NetworkMode::Enabled,
       DomainMode::Enabled, UnixSocketMode::Disabled, false, 0},
      {"enabled with local socket",
       "[profiles.dev.network]\nmode = \"enabled\"\n[profiles.dev.local_ipc]\nunix_sockets = "
       "[\"/run/a.sock\"]\n",
       NetworkMode::Enabled, DomainMode::Enabled, UnixSocketMode::Restricted, false, 1},
      // No network section, but a local socket: the network comes on for it.
      {"local socket only", "[profiles.dev.local_ipc]\nunix_sockets = [\"/run/a.sock\"]\n",
       NetworkMode::Enabled, DomainMode::Enabled, UnixSocketMode::Restricted, false, 1},
      // A pipe alone does not switch the network on.
      {"pipe only", "[profiles.dev.local_ipc]\nnamed_pipes = ['\\\\.\\pipe\\Build']\n",
       NetworkMode::Disabled, DomainMode::Disabled, UnixSocketMode::Disabled, false, 1},
      {"explicit modes",
       "[profiles.dev.network]\nmode = \"enabled\"\ndomain_mode = \"restricted\"\n"
       "unix_socket_mode = \"enabled\"\nlocal_network_access = \"allow\"\n",
       NetworkMode::Enabled, DomainMode::Restricted, UnixSocketMode::Enabled, true, 0},
      {"external", "[profiles.dev.network]\nmode = \"external\"\nlocal_network_access = \"deny\"\n",
       NetworkMode::External, DomainMode::Disabled, UnixSocketMode::Disabled, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resolved = resolve(c.text, "dev");
    const policy::NetworkPolicy& net = resolved.policy.network;
    EXPECT_EQ(net.mode, c.mode);
    EXPECT_EQ(net.domain_mode, c.domains);
    EXPECT_EQ(net.unix_socket_mode, c.sockets);
    EXPECT_EQ(net.local_network_access, c.local_access);
    EXPECT_EQ(net.local_ipc().size(), c.local_ipc_rules);
  }
}

TEST(BuildPolicy, InvalidPolicyIsLocatedAtTheFilesystemTable) {
  const ConfigError error = resolve_error(
      "[profiles.dev]\n[profiles.dev.filesystem]\nmode = \"restricted\"\n"
      "[profiles.dev.network]\nmode = \"external\"\nlocal_network_access = \"allow\"\n",
      "dev");
  ASSERT_EQ(error.kind(), ConfigError::Kind::InvalidPolicy);
  ASSERT_TRUE(error.context() && error.context()->location);
  EXPECT_EQ(error.context()->location->line, 2u);
}

// build_selector takes the target, an optional path, and the profile and field names that its
// messages use.
TEST(BuildSelector, Direct) {
  EXPECT_EQ(
      policy_builder::build_selector(RawFilesystemTarget::WorkspaceRoot, std::nullopt, "p", "f"),
      policy::PathSelector::workspace_root());
  EXPECT_EQ(policy_builder::build_selector(RawFilesystemTarget::SlashTmp, std::nullopt, "p", "f"),
            policy::PathSelector::slash_tmp());
  // AbsoluteGlob is refused even when a path is given, with the same "unsupported selector"
  // wording that the subpath glob case gets.
  const auto glob =
      policy_builder::build_selector(RawFilesystemTarget::AbsoluteGlob, "/x", "p", "f");
  ASSERT_FALSE(glob);
  EXPECT_EQ(glob.error().message(),
            "profile \"p\" has invalid f: unsupported selector AbsoluteGlob");
}

}  // namespace
}  // namespace burrowkit::config

namespace burrowkit::config {
namespace {

// A loaded document compiles its domain rules once and resolution hands out those rules;
// they must be exactly the rules the merged patterns make on their own, whichever profile
// or platform brought them, and a pattern that cannot be compiled must still fail the
// resolution as it always did.
const char kDomainDoc[] =
    "[profiles.base.network]\nmode = \"enabled\"\ndomains = [\n"
    "  { pattern = \"*.Example.COM.\", access = \"allow\" },\n"
    "  { pattern = \"github.com\", access = \"deny\" },\n"
    "  { pattern = \"[::FFFF:127.0.0.1]\", access = \"allow\" },\n"
    "  { pattern = \"**.pypi.org\", access = \"deny\" },\n"
    "]\n"
    "[profiles.dev]\ninherits = [\"base\"]\n"
    "[profiles.dev.network]\ndomains = [\n"
    "  { pattern = \"github.com\", access = \"allow\" },\n"
    "  { pattern = \"api.test\", access = \"allow\" },\n"
    "]\n"
    "[profiles.dev.platforms.linux.network]\n"
    "domains = [{ pattern = \"linux.test\", access = \"deny\" }]\n"
    "[profiles.dev.platforms.windows.network]\n"
    "domains = [{ pattern = \"*.Example.COM.\", access = \"deny\" }]\n"
    "[profiles.broken]\ninherits = [\"dev\"]\n"
    "[profiles.broken.network]\ndomains = [{ pattern = \"a..b\", access = \"allow\" }]\n"
    "[profiles.outside]\ninherits = [\"base\"]\n"
    "[profiles.outside.network]\nmode = \"external\"\n"
    "domains = [{ pattern = \"github.com\", access = \"deny\" }]\n";

TEST(BuildPolicy, ResolvedDomainRulesMatchTheirPatterns) {
  using permissions::PlatformId;
  using policy::NetworkAccess;
  struct Case {
    const char* profile;
    std::optional<PlatformId> platform;
    std::vector<std::pair<const char*, NetworkAccess>> rules;  // the merged list as written
  };
  // A pattern repeated by a child or a platform replaces the earlier rule in its place, and a new
  // pattern is appended. So Linux ends with linux.test, and Windows turns the first rule to Deny
  // without gaining the Linux rule.
  const std::vector<Case> cases = {
      {"base",
       std::nullopt,
       {{"*.Example.COM.", NetworkAccess::Allow},
        {"github.com", NetworkAccess::Deny},
        {"[::FFFF:127.0.0.1]", NetworkAccess::Allow},
        {"**.pypi.org", NetworkAccess::Deny}}},
      // The child's github.com replaces the parent's in place, with the other access.
      {"dev",
       std::nullopt,
       {{"*.Example.COM.", NetworkAccess::Allow},
        {"github.com", NetworkAccess::Allow},
        {"[::FFFF:127.0.0.1]", NetworkAccess::Allow},
        {"**.pypi.org", NetworkAccess::Deny},
        {"api.test", NetworkAccess::Allow}}},
      {"dev",
       PlatformId::Linux,
       {{"*.Example.COM.", NetworkAccess::Allow},
        {"github.com", NetworkAccess::Allow},
        {"[::FFFF:127.0.0.1]", NetworkAccess::Allow},
        {"**.pypi.org", NetworkAccess::Deny},
        {"api.test", NetworkAccess::Allow},
        {"linux.test", NetworkAccess::Deny}}},
      // Windows merges without the load's key numbers; the rules are the same texts.
      {"dev",
       PlatformId::Windows,
       {{"*.Example.COM.", NetworkAccess::Deny},
        {"github.com", NetworkAccess::Allow},
        {"[::FFFF:127.0.0.1]", NetworkAccess::Allow},
        {"**.pypi.org", NetworkAccess::Deny},
        {"api.test", NetworkAccess::Allow}}},
  };
  // These hosts lie at, under and outside the patterns, so the matchers are compared by their
  // answers.
  const char* const hosts[] = {"example.com", "a.example.com", "a.b.example.com", "github.com",
                               "127.0.0.1",   "::ffff:7f00:1", "x.pypi.org",      "pypi.org",
                               "api.test",    "linux.test",    "other.test"};
  // The document is loaded once, and every resolution below reads from this one Config.
  const Config config = resolve_support::load(kDomainDoc);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " +
                 (c.platform ? std::string(permissions::to_string(*c.platform)) : "none"));
    const ResolvedProfile resolved =
        test_support::ok(config.resolve_with_platform(c.profile, c.platform));
    const std::vector<policy::DomainRule>& got = resolved.policy.network.domains();
    ASSERT_EQ(got.size(), c.rules.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.rules[i].first);
      // The expected rule is compiled fresh from the pattern text, so each resolved rule is
      // measured against what its pattern gives on its own.
      const policy::DomainRule want =
          test_support::ok(policy::DomainRule::create(c.rules[i].first, c.rules[i].second));
      EXPECT_EQ(got[i].pattern(), want.pattern());
      EXPECT_EQ(got[i].access(), want.access());
      EXPECT_EQ(got[i].ip_literal(), want.ip_literal());
      EXPECT_EQ(got[i].matcher().kind(), want.matcher().kind());
      EXPECT_EQ(got[i].matcher().include_apex(), want.matcher().include_apex());
      // Matching is compared host by host, which covers the matcher's behaviour beyond its kind
      // and apex flag.
      for (const char* host : hosts) {
        EXPECT_EQ(got[i].matcher().matches(host), want.matcher().matches(host)) << host;
      }
    }
  }

  // Two resolutions share the rule compiled while loading.
  const ResolvedProfile base = test_support::ok(config.resolve_with_platform("base", std::nullopt));
  const ResolvedProfile dev = test_support::ok(config.resolve_with_platform("dev", std::nullopt));
  // Comparing the addresses of the pattern strings shows that both profiles hold the same object,
  // which equal text alone would not show.
  EXPECT_EQ(&base.policy.network.domains()[0].pattern(),
            &dev.policy.network.domains()[0].pattern());

  // The failures are the ones the patterns make on their own, located at the profile.
  const ConfigError broken =
      test_support::err(config.resolve_with_platform("broken", std::nullopt));
  ASSERT_EQ(broken.kind(), ConfigError::Kind::InvalidPolicy) << broken.message();
  EXPECT_EQ(
      broken.message(),
      "profile \"broken\" has an invalid policy: " +
          test_support::err(policy::DomainRule::create("a..b", NetworkAccess::Allow)).message());
  ASSERT_NE(broken.context(), nullptr);
  ASSERT_TRUE(broken.context()->location);
  EXPECT_EQ(broken.context()->location->line, 20u);
  // An external network takes no domain rule, though this one was compiled while loading.
  const ConfigError outside =
      test_support::err(config.resolve_with_platform("outside", std::nullopt));
  ASSERT_NE(outside.policy_error(), nullptr);
  // The external mode refuses any domain rule with InvalidRule. The expected message is whatever
  // NetworkPolicy::external().with_domain gives for the same rule.
  EXPECT_EQ(outside.policy_error()->kind(), policy::PolicyError::Kind::InvalidRule);
  EXPECT_EQ(outside.message(), "profile \"outside\" has an invalid policy: " +
                                   test_support::err(policy::NetworkPolicy::external().with_domain(
                                                         "github.com", NetworkAccess::Deny))
                                       .message());
}

}  // namespace
}  // namespace burrowkit::config
