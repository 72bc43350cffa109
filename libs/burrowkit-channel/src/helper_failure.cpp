/*
 * Maps the Linux helper's setup and runtime failure kinds to their wire codes, debug names and
 * message phrases, and formats a failure as one sentence. Each enum value is used directly as an
 * index into its category's table, so the table order is the wire-code order. The from_code
 * functions are the only range check between an incoming number and those indexes.
 */
#include "burrowkit/channel/helper_failure.hpp"

#include <array>

namespace burrowkit::channel {

namespace {

// One table row: name is the enumerator spelling used for debug output, and text is the phrase
// used in messages.
struct KindRow {
  std::string_view name;
  std::string_view text;
};

// Indexed by wire code; code 0 is never valid.
constexpr std::array<KindRow, 15> kSetupKinds = {{
    {"", ""},
    {"NetworkMode", "network hardening mode"},
    {"GatewayBridge", "gateway bridge"},
    {"EnvironmentFrame", "environment frame"},
    {"ParentDeathSignal", "parent-death signal"},
    {"Dumpability", "dumpability"},
    {"CoreDumpLimit", "core-dump limit"},
    {"NoNewPrivileges", "no-new-privileges"},
    {"SeccompBuild", "seccomp build"},
    {"ProcessHardening", "process hardening"},
    {"CommandStart", "command start"},
    {"TraceSupervision", "trace supervision"},
    {"KeyringIsolation", "session-keyring isolation"},
    {"LocalIpcFrame", "local IPC frame"},
    {"WorkingDirectory", "working directory"},
}};

// Runtime codes are numbered apart from setup codes, so command start is 1 here but 10 in the
// setup table.
constexpr std::array<KindRow, 4> kRuntimeKinds = {{
    {"", ""},
    {"CommandStart", "command start"},
    {"TraceSupervision", "trace supervision"},
    {"CommandWait", "command wait"},
}};

// Builds "<kind> failed" and adds the OS error only when one is present; command wait with error
// 32 gives "command wait failed with OS error 32".
std::string failure_text(std::string_view kind, std::optional<std::int32_t> raw_os_error) {
  std::string text(kind);
  text += " failed";
  if (raw_os_error) text += " with OS error " + std::to_string(*raw_os_error);
  return text;
}

}  // namespace

std::string_view to_text(LinuxHelperSetupFailureKind kind) {
  return kSetupKinds[static_cast<std::size_t>(kind)].text;
}
std::string_view to_text(LinuxHelperRuntimeFailureKind kind) {
  return kRuntimeKinds[static_cast<std::size_t>(kind)].text;
}
std::string_view debug_name(LinuxHelperSetupFailureKind kind) {
  return kSetupKinds[static_cast<std::size_t>(kind)].name;
}
std::string_view debug_name(LinuxHelperRuntimeFailureKind kind) {
  return kRuntimeKinds[static_cast<std::size_t>(kind)].name;
}

// Accepts 1 through 14, one code for each non-empty row; code 0 and, for example, 15 give nullopt.
std::optional<LinuxHelperSetupFailureKind> setup_failure_kind_from_code(std::uint16_t code) {
  if (code == 0 || code >= kSetupKinds.size()) return std::nullopt;
  return static_cast<LinuxHelperSetupFailureKind>(code);
}

// Accepts 1 through 3, so 3 yields CommandWait and 4 yields nullopt.
std::optional<LinuxHelperRuntimeFailureKind> runtime_failure_kind_from_code(std::uint16_t code) {
  if (code == 0 || code >= kRuntimeKinds.size()) return std::nullopt;
  return static_cast<LinuxHelperRuntimeFailureKind>(code);
}

// Both text methods share failure_text and differ only in which table supplies the kind phrase.
std::string LinuxHelperSetupFailure::text() const {
  return failure_text(to_text(kind), raw_os_error);
}

std::string LinuxHelperRuntimeFailure::text() const {
  return failure_text(to_text(kind), raw_os_error);
}

}  // namespace burrowkit::channel
