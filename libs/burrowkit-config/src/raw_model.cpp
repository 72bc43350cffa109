// Texts of the raw enumerations.
#include "burrowkit/config/raw_model.hpp"

#include <span>

namespace burrowkit::config {
namespace {

// Linear search that turns the index of the first equal text into the enumerator, so each texts
// array must list its enumerators from 0 upward in declaration order; a text that matches none,
// including one differing only in letter case, gives nullopt.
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

// to_string indexes the texts array by the enumerator's value, so it takes only declared
// enumerators, and PARSE is its inverse over the same array.
#define BURROWKIT_ENUM_TEXT(E, TEXTS, PARSE)                                             \
  std::string_view to_string(E value) { return TEXTS[static_cast<std::size_t>(value)]; } \
  std::optional<E> PARSE(std::string_view text) { return parse_text<E>(TEXTS, text); }

BURROWKIT_ENUM_TEXT(RawFilesystemTarget, kRawFilesystemTargetTexts, parse_raw_filesystem_target)
BURROWKIT_ENUM_TEXT(RawRelayByteLimitMode, kRawRelayByteLimitModeTexts,
                    parse_raw_relay_byte_limit_mode)

#undef BURROWKIT_ENUM_TEXT

std::string_view debug_name(RawFilesystemTarget value) {
  return kRawFilesystemTargetNames[static_cast<std::size_t>(value)];
}

}  // namespace burrowkit::config
