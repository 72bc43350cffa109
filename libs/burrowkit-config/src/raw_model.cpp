// Texts of the raw enumerations.
#include "burrowkit/config/raw_model.hpp"

#include <span>

namespace burrowkit::config {
namespace {

template <class E>
std::optional<E> parse_text(std::span<const std::string_view> texts, std::string_view text) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 9> kRawFilesystemTargetNames = {
    "Absolute", "Workspace", "WorkspaceRoot", "Root",         "Minimal",
    "Tmpdir",   "SlashTmp",  "AbsoluteGlob",  "WorkspaceGlob"};

}  // namespace

#define BURROWKIT_ENUM_TEXT(E, TEXTS, PARSE)                                             \
  std::string_view to_string(E value) { return TEXTS[static_cast<std::size_t>(value)]; } \
  std::optional<E> PARSE(std::string_view text) { return parse_text<E>(TEXTS, text); }

BURROWKIT_ENUM_TEXT(RawFilesystemMode, kRawFilesystemModeTexts, parse_raw_filesystem_mode)
BURROWKIT_ENUM_TEXT(RawFilesystemTarget, kRawFilesystemTargetTexts, parse_raw_filesystem_target)
BURROWKIT_ENUM_TEXT(RawAccessMode, kRawAccessModeTexts, parse_raw_access_mode)
BURROWKIT_ENUM_TEXT(RawMissingPathBehavior, kRawMissingPathBehaviorTexts,
                    parse_raw_missing_path_behavior)
BURROWKIT_ENUM_TEXT(RawNetworkMode, kRawNetworkModeTexts, parse_raw_network_mode)
BURROWKIT_ENUM_TEXT(RawDomainMode, kRawDomainModeTexts, parse_raw_domain_mode)
BURROWKIT_ENUM_TEXT(RawUnixSocketMode, kRawUnixSocketModeTexts, parse_raw_unix_socket_mode)
BURROWKIT_ENUM_TEXT(RawLocalNetworkAccess, kRawLocalNetworkAccessTexts,
                    parse_raw_local_network_access)
BURROWKIT_ENUM_TEXT(RawDomainAccess, kRawDomainAccessTexts, parse_raw_domain_access)
BURROWKIT_ENUM_TEXT(RawTimeoutMode, kRawTimeoutModeTexts, parse_raw_timeout_mode)
BURROWKIT_ENUM_TEXT(RawRelayByteLimitMode, kRawRelayByteLimitModeTexts,
                    parse_raw_relay_byte_limit_mode)

#undef BURROWKIT_ENUM_TEXT

std::string_view diagnostic_name(RawFilesystemTarget value) {
  return kRawFilesystemTargetNames[static_cast<std::size_t>(value)];
}

}  // namespace burrowkit::config
