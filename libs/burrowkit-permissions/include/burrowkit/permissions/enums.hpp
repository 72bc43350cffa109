// The small enumerations shared by capabilities, requests, grants, the permission store
// and the configuration, each with its text form. The texts appear in request JSON (and
// therefore in request digests), in the store file and in configuration files, so they
// must never change.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "burrowkit/permissions/permission_error.hpp"

namespace burrowkit::permissions {

// Texts of each enumeration, indexed by the enumerator's value (enumeration order).
inline constexpr std::array<std::string_view, 4> kFilesystemOperationTexts = {
    "read", "write", "deny", "map-executable"};
inline constexpr std::array<std::string_view, 3> kPlatformIdTexts = {"linux", "macos", "windows"};
inline constexpr std::array<std::string_view, 3> kPermissionScopeTexts = {"launch", "session",
                                                                          "persistent"};
inline constexpr std::array<std::string_view, 4> kPermissionModeTexts = {
    "disabled", "preflight", "on-demand", "preflight-and-on-demand"};
inline constexpr std::array<std::string_view, 3> kApprovalPersistenceTexts = {"launch", "session",
                                                                              "persistent"};
inline constexpr std::array<std::string_view, 1> kApprovalTimeoutActionTexts = {"deny"};

// The declaration order is the sort order of filesystem capabilities.
enum class FilesystemOperation { Read, Write, Deny, MapExecutable };
std::string_view to_string(FilesystemOperation value);
std::optional<FilesystemOperation> parse_filesystem_operation(std::string_view text);

// The order is the key order of per-platform configuration tables.
enum class PlatformId { Linux, Macos, Windows };
std::string_view to_string(PlatformId value);
std::optional<PlatformId> parse_platform_id(std::string_view text);

// Lifetime of a grant; only persistent grants are stored.
enum class PermissionScope { Launch, Session, Persistent };
std::string_view to_string(PermissionScope value);
// "Launch", "Session", "Persistent".
std::string_view debug_name(PermissionScope value);
// Exact, case-sensitive match; anything else is the scope variant of PermissionError.
std::expected<PermissionScope, PermissionError> parse_permission_scope(std::string_view text);

// Approval mode of a profile.
enum class PermissionMode { Disabled, Preflight, OnDemand, PreflightAndOnDemand };
std::string_view to_string(PermissionMode value);
// "Disabled", "Preflight", "OnDemand", "PreflightAndOnDemand".
std::string_view debug_name(PermissionMode value);
std::optional<PermissionMode> parse_permission_mode(std::string_view text);

// Approval persistence of a profile.
enum class ApprovalPersistence { Launch, Session, Persistent };
std::string_view to_string(ApprovalPersistence value);
std::optional<ApprovalPersistence> parse_approval_persistence(std::string_view text);

// Action on an approval timeout.
enum class ApprovalTimeoutAction { Deny };
std::string_view to_string(ApprovalTimeoutAction value);
std::optional<ApprovalTimeoutAction> parse_approval_timeout_action(std::string_view text);

// The accepted-values part of an "unknown variant" message, built from texts in
// enumeration order: "`deny`" for one text, "`a` or `b`" for two, and
// "one of `a`, `b`, `c`" for more.
std::string expected_variants(std::span<const std::string_view> texts);

}  // namespace burrowkit::permissions
