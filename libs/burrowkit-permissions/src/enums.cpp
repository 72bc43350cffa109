/*
 * Converts the permission enums to and from their fixed texts. Conversion to text indexes an array
 * with the enumerator's value, and parsing searches the same array. Because of this, position i of
 * each text array must hold the text of enumerator i. It also builds the list of accepted texts
 * shown in error messages.
 */
#include "burrowkit/permissions/enums.hpp"

#include <cstddef>

namespace burrowkit::permissions {
namespace {

// The value must be a declared enumerator, since its number is used directly as the array index.
template <class E, std::size_t N>
std::string_view text_of(const std::array<std::string_view, N>& texts, E value) {
  return texts[static_cast<std::size_t>(value)];
}

// Exact byte comparison: the texts are case-sensitive and never trimmed.
template <class E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view text) {
  // This is a linear search, and the first equal entry wins. The index found is cast back to the
  // enumerator of that value.
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// These names must stay in enumerator order (Launch, Session, Persistent), as must the mode names
// below.
constexpr std::array<std::string_view, 3> kPermissionScopeDebugNames = {"Launch", "Session",
                                                                        "Persistent"};
constexpr std::array<std::string_view, 4> kPermissionModeDebugNames = {
    "Disabled", "Preflight", "OnDemand", "PreflightAndOnDemand"};

}  // namespace

std::string_view to_string(FilesystemOperation value) {
  return text_of(kFilesystemOperationTexts, value);
}
std::optional<FilesystemOperation> parse_filesystem_operation(std::string_view text) {
  return find_text<FilesystemOperation>(kFilesystemOperationTexts, text);
}

std::string_view to_string(PlatformId value) { return text_of(kPlatformIdTexts, value); }
std::optional<PlatformId> parse_platform_id(std::string_view text) {
  return find_text<PlatformId>(kPlatformIdTexts, text);
}

std::string_view to_string(PermissionScope value) { return text_of(kPermissionScopeTexts, value); }
std::string_view debug_name(PermissionScope value) {
  return text_of(kPermissionScopeDebugNames, value);
}
// Unlike the other parsers, which return an empty optional, this one returns a Scope error that
// carries the refused text.
std::expected<PermissionScope, PermissionError> parse_permission_scope(std::string_view text) {
  if (auto scope = find_text<PermissionScope>(kPermissionScopeTexts, text)) return *scope;
  return std::unexpected(PermissionError::scope(std::string(text)));
}

std::string_view to_string(PermissionMode value) { return text_of(kPermissionModeTexts, value); }
std::string_view debug_name(PermissionMode value) {
  return text_of(kPermissionModeDebugNames, value);
}
std::optional<PermissionMode> parse_permission_mode(std::string_view text) {
  return find_text<PermissionMode>(kPermissionModeTexts, text);
}

std::string_view to_string(ApprovalPersistence value) {
  return text_of(kApprovalPersistenceTexts, value);
}
std::optional<ApprovalPersistence> parse_approval_persistence(std::string_view text) {
  return find_text<ApprovalPersistence>(kApprovalPersistenceTexts, text);
}

std::string_view to_string(ApprovalTimeoutAction value) {
  return text_of(kApprovalTimeoutActionTexts, value);
}
std::optional<ApprovalTimeoutAction> parse_approval_timeout_action(std::string_view text) {
  return find_text<ApprovalTimeoutAction>(kApprovalTimeoutActionTexts, text);
}

// Wraps each text in backticks and joins them. For example, {"a"} gives `a`, {"a","b"} gives `a`
// or `b`, and {"a","b","c"} gives one of `a`, `b`, `c`. No texts give an empty string.
std::string expected_variants(std::span<const std::string_view> texts) {
  // Appending instead of `"`" + std::string(text) + "`"`, on which g++ 12 -O2 reports a
  // false -Wrestrict.
  auto ticked = [](std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('`');
    out.append(text);
    out.push_back('`');
    return out;
  };
  if (texts.empty()) return "";
  if (texts.size() == 1) return ticked(texts[0]);
  if (texts.size() == 2) return ticked(texts[0]) + " or " + ticked(texts[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(texts[i]);
  }
  return out;
}

}  // namespace burrowkit::permissions
