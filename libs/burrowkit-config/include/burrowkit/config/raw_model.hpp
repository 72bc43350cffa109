// The raw configuration document: exactly what the TOML text says. Absent keys stay absent
// (an empty optional) or empty (a list or map); no default, check, inheritance or merging
// is applied here. Only the resolution code reads these records.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "burrowkit/command/command.hpp"
#include "burrowkit/command/environment.hpp"
#include "burrowkit/command/environment_base.hpp"
#include "burrowkit/permissions/enums.hpp"
#include "burrowkit/policy/access_mode.hpp"
#include "burrowkit/policy/filesystem.hpp"
#include "burrowkit/policy/network.hpp"

namespace burrowkit::config {

// The configuration's own enumerations; every other one is read straight into its
// library's type through that type's `to_string` words. Texts are indexed by the
// enumerator's value: they are the spellings of the configuration file and the order in
// which "unknown variant" messages list them.
inline constexpr std::array<std::string_view, 9> kRawFilesystemTargetTexts = {
    "absolute", "workspace", "workspace-root", "root",          "minimal",
    "tmpdir",   "slash-tmp", "absolute-glob",  "workspace-glob"};
inline constexpr std::array<std::string_view, 1> kRawRelayByteLimitModeTexts = {"unlimited"};

enum class RawFilesystemTarget {
  Absolute,
  Workspace,
  WorkspaceRoot,
  Root,
  Minimal,
  Tmpdir,
  SlashTmp,
  AbsoluteGlob,
  WorkspaceGlob,
};
enum class RawRelayByteLimitMode { Unlimited };

std::string_view to_string(RawFilesystemTarget value);
std::string_view to_string(RawRelayByteLimitMode value);

// Exact, case-sensitive matches of the texts above.
std::optional<RawFilesystemTarget> parse_raw_filesystem_target(std::string_view text);
std::optional<RawRelayByteLimitMode> parse_raw_relay_byte_limit_mode(std::string_view text);

// The target's variant name in upper camel case ("WorkspaceRoot"), for messages that show
// the target itself rather than its configuration spelling.
std::string_view debug_name(RawFilesystemTarget value);

// A byte count, or the one mode `unlimited`. Zero is kept; the gateway settings refuse it.
using RawRelayByteLimit = std::variant<std::uint64_t, RawRelayByteLimitMode>;

struct RawFilesystemSecurity {
  std::optional<bool> dangerously_allow_git_write;
  bool operator==(const RawFilesystemSecurity&) const = default;
};

struct RawSelector {
  RawFilesystemTarget target = RawFilesystemTarget::Absolute;
  std::optional<std::string> path;
  bool operator==(const RawSelector&) const = default;
};

struct RawFilesystemRule {
  RawFilesystemTarget target = RawFilesystemTarget::Absolute;
  std::optional<std::string> path;
  std::optional<std::string> pattern;
  policy::AccessMode access = policy::AccessMode::Read;
  std::optional<policy::MissingPathBehavior> missing_path;
  std::vector<RawSelector> read_only_subpaths;
  bool operator==(const RawFilesystemRule&) const = default;
};

struct RawFilesystem {
  std::optional<policy::FilesystemMode> mode;
  std::optional<std::size_t> glob_scan_max_depth;
  std::vector<std::string> additional_protected_paths;
  std::optional<RawFilesystemSecurity> security;
  std::vector<RawFilesystemRule> rules;
  bool operator==(const RawFilesystem&) const = default;
};

struct RawGatewayConfig {
  std::optional<std::uint64_t> handshake_timeout_ms;
  std::optional<std::uint64_t> dns_timeout_ms;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::uint64_t> response_header_timeout_ms;
  std::optional<std::uint64_t> relay_idle_timeout_ms;
  std::optional<std::uint64_t> max_concurrent_connections;
  std::optional<std::uint64_t> max_requests_per_connection;
  std::optional<std::uint64_t> max_resolved_addresses;
  std::optional<std::uint64_t> http_header_bytes;
  std::optional<RawRelayByteLimit> relay_byte_limit;
  bool operator==(const RawGatewayConfig&) const = default;
};

struct RawDomainRule {
  std::string pattern;
  policy::NetworkAccess access = policy::NetworkAccess::Allow;
  bool operator==(const RawDomainRule&) const = default;
};

struct RawUnixSocketRule {
  std::string path;
  policy::NetworkAccess access = policy::NetworkAccess::Allow;
  bool operator==(const RawUnixSocketRule&) const = default;
};

struct RawNetwork {
  std::optional<policy::NetworkMode> mode;
  std::optional<policy::DomainMode> domain_mode;
  std::optional<policy::UnixSocketMode> unix_socket_mode;
  std::optional<policy::NetworkAccess> local_network_access;
  std::optional<RawGatewayConfig> gateway;
  std::vector<RawDomainRule> domains;
  std::vector<RawUnixSocketRule> unix_sockets;
  bool operator==(const RawNetwork&) const = default;
};

struct RawLocalIpc {
  std::vector<std::string> unix_sockets;
  std::vector<std::string> named_pipes;
  bool operator==(const RawLocalIpc&) const = default;
};

struct RawEnvironment {
  std::optional<command::EnvironmentBase> inherit;
  std::map<std::string, command::EnvironmentFilterAction> filters;
  std::map<std::string, std::string> set;
  std::vector<std::string> remove;
  bool operator==(const RawEnvironment&) const = default;
};

struct RawStdio {
  std::optional<command::StdioMode> stdin;
  std::optional<command::StdioMode> stdout;
  std::optional<command::StdioMode> stderr;
  bool operator==(const RawStdio&) const = default;
};

struct RawTimeout {
  std::optional<command::TimeoutPolicy::Kind> mode;
  std::optional<std::uint64_t> milliseconds;
  bool operator==(const RawTimeout&) const = default;
};

struct RawCommand {
  std::optional<std::string> program;
  // The one list whose absence differs from an empty list.
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> working_directory;
  std::optional<RawEnvironment> environment;
  std::optional<RawStdio> stdio;
  std::optional<RawTimeout> timeout;
  bool operator==(const RawCommand&) const = default;
};

struct RawApproval {
  std::optional<permissions::PermissionMode> mode;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<permissions::ApprovalTimeoutAction> on_timeout;
  std::optional<permissions::ApprovalPersistence> persistence;
  bool operator==(const RawApproval&) const = default;
};

struct RawRuntime {
  std::vector<std::string> executable_roots;
  bool operator==(const RawRuntime&) const = default;
};

// The override of one profile for one platform: a profile without `inherits` and
// `platforms`.
struct RawPlatformProfile {
  std::optional<std::string> description;
  std::map<std::string, bool> workspace_roots;
  std::optional<RawFilesystem> filesystem;
  std::optional<RawNetwork> network;
  std::optional<RawLocalIpc> local_ipc;
  std::optional<RawCommand> command;
  std::optional<RawApproval> approval;
  std::optional<RawRuntime> runtime;
  bool operator==(const RawPlatformProfile&) const = default;
};

struct RawProfile {
  std::optional<std::string> description;
  std::vector<std::string> inherits;
  // Path to true (adds a root) or false (removes one a parent added).
  std::map<std::string, bool> workspace_roots;
  std::optional<RawFilesystem> filesystem;
  std::optional<RawNetwork> network;
  std::optional<RawLocalIpc> local_ipc;
  std::optional<RawCommand> command;
  std::optional<RawApproval> approval;
  std::optional<RawRuntime> runtime;
  // Ordered linux, macos, windows.
  std::map<permissions::PlatformId, RawPlatformProfile> platforms;
  bool operator==(const RawProfile&) const = default;
};

struct RawConfig {
  std::optional<std::string> default_profile;
  // Ordered by the bytes of the profile name.
  std::map<std::string, RawProfile> profiles;
  bool operator==(const RawConfig&) const = default;
};

}  // namespace burrowkit::config
