// Resolution builds from views of the loaded profiles; it must give exactly what merging
// copies of them and building with the public builders gives: every profile of a table
// of documents, for every platform, value by value, in order and spelling, and every
// refusal with the same message.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../../bench/profile_document.hpp"
#include "burrowkit/config/build_command.hpp"
#include "burrowkit/config/build_gateway.hpp"
#include "burrowkit/config/build_policy.hpp"
#include "burrowkit/config/merge.hpp"
#include "resolve_support.hpp"

namespace burrowkit::config {
namespace {

using permissions::PlatformId;

// Every value of a resolution that the merged sections decide, spelled out.
std::string describe(const ResolvedProfile& resolved) {
  // Builds one text per resolution so two resolutions compare in a single string equality. Strings
  // are bracketed so that empty items and trailing slashes stay visible, and enums are printed as
  // their integer values, so both value and order must agree.
  std::ostringstream out;
  auto list = [&](const char* name, const std::vector<std::string>& items) {
    out << name << ":";
    for (const std::string& item : items) out << " [" << item << "]";
    out << "\n";
  };
  list("workspace_roots", resolved.workspace_roots);
  list("executable_roots", resolved.executable_roots);
  // "none" and "[]" stay distinct, so an absent description never matches an empty one.
  out << "description: " << (resolved.description ? "[" + *resolved.description + "]" : "none")
      << "\n";
  const policy::FilesystemPolicy& filesystem = resolved.policy.filesystem;
  // An unset scan depth prints "-", so a depth that is unset on one side and written on the other
  // shows up as a difference.
  out << "filesystem " << static_cast<int>(filesystem.mode) << " depth "
      << (filesystem.glob_scan_max_depth ? std::to_string(*filesystem.glob_scan_max_depth) : "-")
      << "\n";
  for (const policy::FilesystemRule& rule : filesystem.rules) {
    // Each rule targets either a selector, printed with its kind and normalised path, or a glob
    // pattern, printed with its absolute flag.
    if (const auto* selector = std::get_if<policy::PathSelector>(&rule.target)) {
      out << "  rule selector " << static_cast<int>(selector->kind()) << " [" << selector->path()
          << "]";
    } else {
      const auto& pattern = std::get<policy::PathPattern>(rule.target);
      out << "  rule pattern [" << pattern.pattern() << "] " << pattern.absolute();
    }
    out << " access " << static_cast<int>(rule.access) << " missing "
        << static_cast<int>(rule.missing_path);
    for (const policy::PathSelector& subpath : rule.read_only_subpaths) {
      out << " sub " << static_cast<int>(subpath.kind()) << " [" << subpath.path() << "]";
    }
    out << "\n";
  }
  // The protected paths are listed in stored order, so respellings such as ".hg" and ".HG" across
  // profiles must fold to the same entries in the same place.
  list("protected", filesystem.protected_relative_paths);
  const policy::NetworkPolicy& network = resolved.policy.network;
  out << "network " << static_cast<int>(network.mode) << " "
      << static_cast<int>(network.domain_mode) << " " << static_cast<int>(network.unix_socket_mode)
      << " " << network.local_network_access << "\n";
  // Domain rules print in policy order, so a later profile replacing a rule in place must keep its
  // position.
  for (const auto& rule : network.domains()) {
    out << "  domain [" << rule.pattern() << "] " << static_cast<int>(rule.access()) << "\n";
  }
  for (const auto& rule : network.unix_sockets()) {
    out << "  socket [" << rule.path << "] " << static_cast<int>(rule.access) << "\n";
  }
  // Only the count is printed here; the test compares the full local IPC lists directly.
  out << "local ipc " << network.local_ipc().size() << "\n";
  // An environment exists only on a built command, so a profile without a command prints nothing
  // for it.
  if (resolved.command) {
    const command::EnvironmentSpec& environment = resolved.command->environment();
    out << "environment " << static_cast<int>(environment.base()) << "\n";
    for (const auto& [name, value] : environment.overrides()) {
      out << "  override [" << name << "] " << static_cast<int>(value.kind()) << " ["
          << value.value() << "]\n";
    }
    for (const auto& [pattern, action] : environment.filters()) {
      out << "  filter [" << pattern.text() << "] " << static_cast<int>(action) << "\n";
    }
  }
  out << "approval " << static_cast<int>(resolved.approval_mode) << " "
      << resolved.approval_timeout_ms << " " << static_cast<int>(resolved.approval_persistence)
      << "\n";
  return out.str();
}

// Resolution as it reads in words: the chain merged from copies, built by the public
// builders.
std::expected<ResolvedProfile, ConfigError> resolve_from_copies(
    const Config& config, const std::string& name, std::optional<PlatformId> platform) {
  // The visit is depth-first: each profile's parents come in the order listed, before the profile
  // itself. The done set makes a shared ancestor appear once, so the diamond test's chain becomes
  // a, b, c, d.
  std::vector<std::string> order;
  std::set<std::string> done;
  std::function<void(const std::string&)> visit = [&](const std::string& profile) {
    for (const std::string& parent : config.profiles().at(profile).inherits) {
      if (!done.contains(parent)) visit(parent);
    }
    done.insert(profile);
    order.push_back(profile);
  };
  visit(name);
  // The merger's flag is true only when resolving for Windows. Every other platform, and no
  // platform, pass false.
  ProfileMerger merger = ProfileMerger::create(platform == PlatformId::Windows);
  // Merging copies one profile at a time, in inheritance order, with the platform override applied
  // as each profile is merged.
  for (const std::string& profile : order) merger.apply(config.profiles().at(profile), platform);
  RawPlatformProfile merged = std::move(merger).finish();

  // The builders run in a fixed order: policy, then command, then gateway. The first refusal is
  // returned with its builder message unchanged, which is why the test checks refusals by
  // containment and not by equality.
  auto sandbox_policy =
      policy_builder::build_policy(merged.filesystem, merged.network, merged.local_ipc, name);
  if (!sandbox_policy) return std::unexpected(std::move(sandbox_policy.error()));
  auto built_command = command_builder::build_command(merged.command, name);
  if (!built_command) return std::unexpected(std::move(built_command.error()));
  // An empty optional is needed when the merge has no network section, so both branches of the
  // conditional have the same type.
  const std::optional<RawGatewayConfig> no_gateway;
  auto gateway = gateway_builder::build_gateway_config(
      merged.network ? merged.network->gateway : no_gateway, name);
  if (!gateway) return std::unexpected(std::move(gateway.error()));
  // The source context is left empty because describe and the test never compare it.
  ResolvedProfile resolved{.source = {},
                           .workspace_roots = {},
                           .executable_roots = {},
                           .policy = std::move(*sandbox_policy),
                           .description = merged.description,
                           .command = std::move(*built_command),
                           .gateway = *gateway};
  // Disabled roots are dropped and enabled ones keep the merged order. In the edge document, mid's
  // "/v/" = false removes base's "/v", so mid gives no "/v".
  for (const auto& [root, enabled] : merged.workspace_roots) {
    if (enabled) resolved.workspace_roots.push_back(root);
  }
  // Executable roots are set only when some profile or override wrote a runtime section; otherwise
  // they stay empty.
  if (merged.runtime) resolved.executable_roots = merged.runtime->executable_roots;
  // Each approval field that was not written falls back on its own default: Disabled mode, 10000
  // ms and Session persistence. These are the same values ApprovalSettings expects from
  // resolution.
  if (merged.approval) {
    if (merged.approval->timeout_ms == 0u) return std::unexpected(ConfigError::unknown_profile(""));
    resolved.approval_mode = merged.approval->mode.value_or(permissions::PermissionMode::Disabled);
    resolved.approval_timeout_ms = merged.approval->timeout_ms.value_or(10000);
    resolved.approval_persistence =
        merged.approval->persistence.value_or(permissions::ApprovalPersistence::Session);
  }
  return resolved;
}

// Resets, respellings, overrides per platform, and profiles the builders refuse.
constexpr std::string_view kEdgeDocument = R"(
[profiles.base]
description = "base"
workspace_roots = { "/w" = true, "/v" = true, "rel/" = true }
[profiles.base.filesystem]
glob_scan_max_depth = 4
additional_protected_paths = [".hg", "./secrets/", "a//b"]
security = { dangerously_allow_git_write = true }
[[profiles.base.filesystem.rules]]
target = "workspace"
path = "./src//lib/"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "src/lib/vendor" }]
[[profiles.base.filesystem.rules]]
target = "absolute"
path = "/opt/x/./lib/"
access = "read"
missing_path = "skip"
[[profiles.base.filesystem.rules]]
target = "absolute-glob"
pattern = "/home/*/.ssh/**"
access = "deny"
[profiles.base.network]
mode = "enabled"
domain_mode = "restricted"
domains = [{ pattern = "*.Example.com.", access = "allow" }, { pattern = "b.example", access = "deny" }]
unix_sockets = [{ path = "/run/a.sock", access = "allow" }]
gateway = { connect_timeout_ms = 10, relay_byte_limit = 1024 }
[profiles.base.local_ipc]
unix_sockets = ["/run/ipc.sock"]
[profiles.base.command]
program = "/bin/env"
args = ["-i", "x"]
working_directory = "/w"
stdio = { stdin = "null" }
timeout = { mode = "limit", milliseconds = 50 }
[profiles.base.command.environment]
inherit = "all"
filters = { "LC_*" = "include", "Aws_*" = "exclude" }
set = { Path = "/bin", HOME = "/h", zed = "z" }
remove = ["TERM"]
[profiles.base.runtime]
executable_roots = ["/usr/bin", "/opt/bin/"]
[profiles.base.platforms.windows.filesystem]
additional_protected_paths = ["Secrets"]
[profiles.base.platforms.macos.network]
mode = "external"

[profiles.mid]
inherits = ["base"]
workspace_roots = { "/v/" = false, "/u" = true }
[profiles.mid.filesystem]
additional_protected_paths = ["secrets", ".HG"]
[[profiles.mid.filesystem.rules]]
target = "workspace"
path = "src/lib"
access = "read"
[[profiles.mid.filesystem.rules]]
target = "tmpdir"
access = "write"
[profiles.mid.network]
domains = [{ pattern = "*.example.COM", access = "deny" }]
[profiles.mid.command]
args = []
[profiles.mid.command.environment]
filters = { "lc_*" = "exclude" }
set = { PATH = "/usr/bin", term = "xterm" }
remove = ["home"]
[profiles.mid.approval]
mode = "preflight"
timeout_ms = 5
[profiles.mid.platforms.linux.runtime]
executable_roots = ["/usr/bin/", "/sbin"]
[profiles.mid.platforms.linux.command.timeout]
mode = "disabled"

[profiles.side]
inherits = ["base"]
[profiles.side.filesystem]
mode = "unrestricted"
[profiles.side.network]
mode = "external"
[profiles.side.command.environment]
inherit = "none"
set = { zed = "again" }

[profiles.diamond]
inherits = ["mid", "side"]
description = "diamond"

[profiles.restricted-again]
inherits = ["side"]
[profiles.restricted-again.filesystem]
mode = "restricted"
[[profiles.restricted-again.filesystem.rules]]
target = "root"
access = "read"

[profiles.bad-rule]
inherits = ["base"]
[[profiles.bad-rule.filesystem.rules]]
target = "workspace"
path = "../up"
access = "read"

[profiles.bad-subpath]
[[profiles.bad-subpath.filesystem.rules]]
target = "workspace"
path = "a"
access = "write"
read_only_subpaths = [{ target = "workspace", path = "b" }]

[profiles.bad-glob]
[[profiles.bad-glob.filesystem.rules]]
target = "workspace-glob"
pattern = "/abs/*"
access = "deny"

[profiles.bad-command]
inherits = ["base"]
[profiles.bad-command.command.environment]
set = { "A=B" = "x" }

[profiles.no-program]
[profiles.no-program.command]
args = ["x"]

[profiles.bad-timeout]
inherits = ["mid"]
[profiles.bad-timeout.platforms.linux.command.timeout]
milliseconds = 5
)";

// Reads the example profiles from the path the build passes in BURROWKIT_EXAMPLE_PROFILES. A file
// that cannot be read gives empty text.
std::string example_document() {
  std::ifstream in(BURROWKIT_EXAMPLE_PROFILES);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Covers three documents. Every profile of each is resolved with no platform and with each of the
// three platforms, both through resolution and through copies.
TEST(ResolveViews, GiveWhatMergingCopiesGives) {
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"edge", std::string(kEdgeDocument)},
      {"example", example_document()},
      {"chains", bench::profile_document(40)},
  };
  for (const auto& [label, text] : documents) {
    const Config config = resolve_support::load(text);
    // A document that yields no profiles would make the loop below check nothing, so it fails here
    // instead.
    ASSERT_FALSE(config.profiles().empty()) << label;
    for (const auto& [name, profile] : config.profiles()) {
      for (const std::optional<PlatformId> platform :
           {std::optional<PlatformId>(), std::optional(PlatformId::Linux),
            std::optional(PlatformId::Macos), std::optional(PlatformId::Windows)}) {
        SCOPED_TRACE(label + " " + name + " " +
                     (platform ? std::string(permissions::to_string(*platform)) : "none"));
        auto resolved = config.resolve_with_platform(name, platform);
        auto expected = resolve_from_copies(config, name, platform);
        // When only one side fails, the message shown is the error of the side that failed.
        ASSERT_EQ(resolved.has_value(), expected.has_value())
            << (resolved ? expected.error().message() : resolved.error().message());
        // Both sides refused. Resolution wraps the builder's message with the profile and
        // platform, so the check only asks that the plain message appears inside it.
        if (!resolved) {
          // Resolution names the profile and platform around the builders' message.
          EXPECT_NE(resolved.error().message().find(expected.error().message()), std::string::npos)
              << resolved.error().message() << "\n"
              << expected.error().message();
          continue;
        }
        // The full text comparison catches differences in order and spelling. The direct checks
        // below cover values that describe leaves out or only counts.
        EXPECT_EQ(describe(*resolved), describe(*expected));
        EXPECT_EQ(resolved->description, expected->description);
        EXPECT_EQ(resolved->command, expected->command);
        EXPECT_EQ(resolved->gateway, expected->gateway);
        EXPECT_EQ(resolved->policy.network.local_ipc(), expected->policy.network.local_ipc());
      }
    }
  }
}

}  // namespace
}  // namespace burrowkit::config
