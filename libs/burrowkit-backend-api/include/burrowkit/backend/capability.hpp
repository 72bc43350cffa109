// The enforcement features a backend may guarantee. A backend never runs a request it
// cannot enforce completely: a missing capability refuses the launch rather than
// weakening it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace burrowkit::backend {

// Declaration order is the order of every set and of the requirement checks.
enum class BackendCapability : std::uint8_t {
  CommandExecution,
  WorkingDirectory,
  StdioInherit,
  StdioNull,
  StdioPipe,
  TimeoutBackendDefault,
  TimeoutLimit,
  TimeoutDisabled,
  FilesystemRestricted,
  FilesystemUnrestricted,
  FilesystemExternal,
  FilesystemScopes,
  FilesystemExecutableMapping,
  FilesystemAbsoluteScopes,
  FilesystemWorkspaceScopes,
  FilesystemRootScopes,
  FilesystemMinimalScopes,
  FilesystemTmpdirScopes,
  FilesystemConventionalTemporaryScopes,
  FilesystemGlobs,
  FilesystemGlobScanDepth,
  FilesystemReadOnlySubpaths,
  FilesystemMissingPathBehavior,
  FilesystemProtectedPaths,
  NetworkDisabled,
  NetworkEnabled,
  NetworkExternal,
  NetworkDomainRules,
  NetworkLocalAddressRestrictions,
  NetworkResolvedTargets,
  NetworkLocalIpcIsolation,
  NetworkLocalIpcRules,
  NetworkLocalIpcDenyRules,
  NetworkWindowsNamedPipeRules,
  EnvironmentAll,
  EnvironmentCore,
  EnvironmentNone,
  EnvironmentFilters,
  EnvironmentOverrides,
};

inline constexpr std::size_t kBackendCapabilityCount = 39;

// The variant name, e.g. "TimeoutBackendDefault".
std::string_view debug_name(BackendCapability capability);
// The human phrase messages show, e.g. "backend-default timeout".
std::string_view phrase(BackendCapability capability);

// An ordered set of capabilities, ascending by declaration order.
class BackendCapabilities {
 public:
  BackendCapabilities() = default;

  // The set with `capability` added; adding a present value changes nothing.
  BackendCapabilities with(BackendCapability capability) const {
    BackendCapabilities out = *this;
    out.bits_ |= bit(capability);
    return out;
  }
  bool supports(BackendCapability capability) const { return (bits_ & bit(capability)) != 0; }
  bool empty() const { return bits_ == 0; }
  std::size_t size() const;
  // The members in ascending order.
  std::vector<BackendCapability> values() const;

  friend bool operator==(const BackendCapabilities&, const BackendCapabilities&) = default;

 private:
  static std::uint64_t bit(BackendCapability capability) {
    return std::uint64_t{1} << static_cast<unsigned>(capability);
  }

  std::uint64_t bits_ = 0;
};

}  // namespace burrowkit::backend
