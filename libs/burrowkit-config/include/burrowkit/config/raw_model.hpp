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

namespace burrowkit::config {

// Texts of each enumeration, indexed by the enumerator's value. They are the spellings of
// the configuration file and the order in which "unknown variant" messages list them.
inline constexpr std::array<std::string_view, 3> kRawFilesystemModeTexts = {
    "restricted", "unrestricted", "external"};
inline constexpr std::array<std::string_view, 9> kRawFilesystemTargetTexts = {
    "absolute", "workspace", "workspace-root", "root",          "minimal",
    "tmpdir",   "slash-tmp", "absolute-glob",  "workspace-glob"};
inline constexpr std::array<std::string_view, 3> kRawAccessModeTexts = {"read", "write", "deny"};
inline constexpr std::array<std::string_view, 2> kRawMissingPathBehaviorTexts = {"error", "skip"};
inline constexpr std::array<std::string_view, 3> kRawNetworkModeTexts = {"disabled", "enabled",
                                                                         "external"};
inline constexpr std::array<std::string_view, 3> kRawDomainModeTexts = {"disabled", "enabled",
                                                                        "restricted"};
inline constexpr std::array<std::string_view, 3> kRawUnixSocketModeTexts = {"disabled", "enabled",
                                                                            "restricted"};
inline constexpr std::array<std::string_view, 2> kRawLocalNetworkAccessTexts = {"allow", "deny"};
inline constexpr std::array<std::string_view, 2> kRawDomainAccessTexts = {"allow", "deny"};
inline constexpr std::array<std::string_view, 3> kRawTimeoutModeTexts = {"backend-default", "limit",
                                                                         "disabled"};
inline constexpr std::array<std::string_view, 1> kRawRelayByteLimitModeTexts = {"unlimited"};

enum class RawFilesystemMode { Restricted, Unrestricted, External };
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
enum class RawAccessMode { Read, Write, Deny };
enum class RawMissingPathBehavior { Error, Skip };
enum class RawNetworkMode { Disabled, Enabled, External };
enum class RawDomainMode { Disabled, Enabled, Restricted };
enum class RawUnixSocketMode { Disabled, Enabled, Restricted };
enum class RawLocalNetworkAccess { Allow, Deny };
enum class RawDomainAccess { Allow, Deny };
enum class RawTimeoutMode { BackendDefault, Limit, Disabled };
enum class RawRelayByteLimitMode { Unlimited };

std::string_view to_string(RawFilesystemMode value);
std::string_view to_string(RawFilesystemTarget value);
std::string_view to_string(RawAccessMode value);
std::string_view to_string(RawMissingPathBehavior value);
std::string_view to_string(RawNetworkMode value);
std::string_view to_string(RawDomainMode value);
std::string_view to_string(RawUnixSocketMode value);
std::string_view to_string(RawLocalNetworkAccess value);
std::string_view to_string(RawDomainAccess value);
std::string_view to_string(RawTimeoutMode value);
std::string_view to_string(RawRelayByteLimitMode value);

// Exact, case-sensitive matches of the texts above.
std::optional<RawFilesystemMode> parse_raw_filesystem_mode(std::string_view text);
std::optional<RawFilesystemTarget> parse_raw_filesystem_target(std::string_view text);
std::optional<RawAccessMode> parse_raw_access_mode(std::string_view text);
std::optional<RawMissingPathBehavior> parse_raw_missing_path_behavior(std::string_view text);
std::optional<RawNetworkMode> parse_raw_network_mode(std::string_view text);
std::optional<RawDomainMode> parse_raw_domain_mode(std::string_view text);
std::optional<RawUnixSocketMode> parse_raw_unix_socket_mode(std::string_view text);
std::optional<RawLocalNetworkAccess> parse_raw_local_network_access(std::string_view text);
std::optional<RawDomainAccess> parse_raw_domain_access(std::string_view text);
std::optional<RawTimeoutMode> parse_raw_timeout_mode(std::string_view text);
std::optional<RawRelayByteLimitMode> parse_raw_relay_byte_limit_mode(std::string_view text);

// The target's variant name in upper camel case ("WorkspaceRoot"), for messages that show
// the target itself rather than its configuration spelling.
std::string_view diagnostic_name(RawFilesystemTarget value);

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
  RawAccessMode access = RawAccessMode::Read;
  std::optional<RawMissingPathBehavior> missing_path;
  std::vector<RawSelector> read_only_subpaths;
  bool operator==(const RawFilesystemRule&) const = default;
};

struct RawFilesystem {
  std::optional<RawFilesystemMode> mode;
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
  RawDomainAccess access = RawDomainAccess::Allow;
  bool operator==(const RawDomainRule&) const = default;
};

struct RawUnixSocketRule {
  std::string path;
  RawDomainAccess access = RawDomainAccess::Allow;
  bool operator==(const RawUnixSocketRule&) const = default;
};

struct RawNetwork {
  std::optional<RawNetworkMode> mode;
  std::optional<RawDomainMode> domain_mode;
  std::optional<RawUnixSocketMode> unix_socket_mode;
  std::optional<RawLocalNetworkAccess> local_network_access;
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
  std::optional<RawTimeoutMode> mode;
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
