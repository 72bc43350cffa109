// The failure codes the helper reports in its setup and status frames, with the same
// numbering on both sides of the channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace burrowkit::channel {

enum class LinuxHelperSetupFailureKind : std::uint16_t {
  NetworkMode = 1,
  GatewayBridge = 2,
  EnvironmentFrame = 3,
  ParentDeathSignal = 4,
  Dumpability = 5,
  CoreDumpLimit = 6,
  NoNewPrivileges = 7,
  SeccompBuild = 8,
  ProcessHardening = 9,
  CommandStart = 10,
  TraceSupervision = 11,
  KeyringIsolation = 12,
  LocalIpcFrame = 13,
  WorkingDirectory = 14,
};

enum class LinuxHelperRuntimeFailureKind : std::uint16_t {
  CommandStart = 1,
  TraceSupervision = 2,
  CommandWait = 3,
};

// "network hardening mode", "command start", ...
std::string_view to_text(LinuxHelperSetupFailureKind kind);
std::string_view to_text(LinuxHelperRuntimeFailureKind kind);
// The variant names, for debug forms.
std::string_view debug_name(LinuxHelperSetupFailureKind kind);
std::string_view debug_name(LinuxHelperRuntimeFailureKind kind);

// The kind with this wire code, or nothing for an unknown code.
std::optional<LinuxHelperSetupFailureKind> setup_failure_kind_from_code(std::uint16_t code);
std::optional<LinuxHelperRuntimeFailureKind> runtime_failure_kind_from_code(std::uint16_t code);

// The wire's error number of "none".
inline constexpr std::int32_t kNoOsError = INT32_MIN;

struct LinuxHelperSetupFailure {
  LinuxHelperSetupFailureKind kind;
  std::optional<std::int32_t> raw_os_error;

  // "seccomp build failed", "parent-death signal failed with OS error 1".
  std::string text() const;
  friend bool operator==(const LinuxHelperSetupFailure&, const LinuxHelperSetupFailure&) = default;
};

struct LinuxHelperRuntimeFailure {
  LinuxHelperRuntimeFailureKind kind;
  std::optional<std::int32_t> raw_os_error;

  std::string text() const;
  friend bool operator==(const LinuxHelperRuntimeFailure&,
                         const LinuxHelperRuntimeFailure&) = default;
};

}  // namespace burrowkit::channel
