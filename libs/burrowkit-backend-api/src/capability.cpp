// Names and phrases of the backend capabilities. The phrases reach users inside
// "backend cannot safely enforce required capability: ..." messages.
#include "burrowkit/backend/capability.hpp"

#include <bit>

namespace burrowkit::backend {

namespace {

// One row per capability: the enumerator's own name and the phrase users see.
struct Names {
  std::string_view debug;
  std::string_view phrase;
};

// Indexed by the enumeration's value.
constexpr Names kNames[kBackendCapabilityCount] = {
    {"CommandExecution", "command execution"},
    {"WorkingDirectory", "working-directory resolution"},
    {"StdioInherit", "inherited standard streams"},
    {"StdioNull", "null standard streams"},
    {"StdioPipe", "piped standard streams"},
    {"TimeoutBackendDefault", "backend-default timeout"},
    {"TimeoutLimit", "explicit timeout limits"},
    {"TimeoutDisabled", "disabled automatic timeouts"},
    {"FilesystemRestricted", "restricted filesystem enforcement"},
    {"FilesystemUnrestricted", "unrestricted filesystem execution"},
    {"FilesystemExternal", "external filesystem enforcement"},
    {"FilesystemScopes", "filesystem scope resolution, including workspace roots"},
    {"FilesystemExecutableMapping", "validated executable runtime-root mapping"},
    {"FilesystemAbsoluteScopes", "absolute filesystem scope resolution"},
    {"FilesystemWorkspaceScopes", "workspace-root filesystem scope resolution"},
    {"FilesystemRootScopes", "system-root filesystem scope resolution"},
    {"FilesystemMinimalScopes", "platform-minimal filesystem scope resolution"},
    {"FilesystemTmpdirScopes", "temporary-directory filesystem scope resolution"},
    {"FilesystemConventionalTemporaryScopes", "conventional temporary filesystem scope resolution"},
    {"FilesystemGlobs", "filesystem deny-glob matching"},
    {"FilesystemGlobScanDepth", "filesystem glob scan-depth semantics, including unbounded scans"},
    {"FilesystemReadOnlySubpaths", "filesystem read-only subpaths"},
    {"FilesystemMissingPathBehavior", "filesystem missing-path behavior (error or skip)"},
    {"FilesystemProtectedPaths", "filesystem protected paths such as .git"},
    {"NetworkDisabled", "disabled network enforcement"},
    {"NetworkEnabled", "local network enforcement"},
    {"NetworkExternal", "external network enforcement"},
    {"NetworkDomainRules", "network domain rules"},
    {"NetworkLocalAddressRestrictions",
     "network non-public and special-purpose address restrictions"},
    {"NetworkResolvedTargets", "exact resolved network targets"},
    {"NetworkLocalIpcIsolation", "pathname local-IPC isolation"},
    {"NetworkLocalIpcRules", "per-path local-IPC allow rules"},
    {"NetworkLocalIpcDenyRules", "explicit local-IPC deny rules"},
    {"NetworkWindowsNamedPipeRules", "Windows named-pipe local-IPC rules"},
    {"EnvironmentAll", "all inherited environment variables"},
    {"EnvironmentCore", "backend-selected core environment variables"},
    {"EnvironmentNone", "an empty inherited environment"},
    {"EnvironmentFilters", "environment include and exclude filters"},
    {"EnvironmentOverrides", "environment set and remove overrides"},
};

// Requires EnvironmentOverrides to be the 39th value. Inserting an enumerator before it without
// raising kBackendCapabilityCount fails the build here, because kNames is indexed directly by the
// enumeration value.
static_assert(static_cast<std::size_t>(BackendCapability::EnvironmentOverrides) + 1 ==
              kBackendCapabilityCount);

}  // namespace

// A direct index with no bounds check, so `capability` must be a declared enumerator.
std::string_view debug_name(BackendCapability capability) {
  return kNames[static_cast<std::size_t>(capability)].debug;
}

std::string_view phrase(BackendCapability capability) {
  return kNames[static_cast<std::size_t>(capability)].phrase;
}

// Each member is one set bit, so the count of set bits is the size. For example, CommandExecution
// (bit 0) plus StdioPipe (bit 4) gives 0b10001, so the size is 2.
std::size_t BackendCapabilities::size() const { return std::popcount(bits_); }

// Tests bits 0 through 38 in order, which yields ascending declaration order. For 0b10001 the
// result is {CommandExecution, StdioPipe}. Reserving `size()` first sizes the vector exactly, with
// no reallocation.
std::vector<BackendCapability> BackendCapabilities::values() const {
  std::vector<BackendCapability> out;
  out.reserve(size());
  for (std::size_t i = 0; i < kBackendCapabilityCount; ++i) {
    const auto capability = static_cast<BackendCapability>(i);
    if (supports(capability)) out.push_back(capability);
  }
  return out;
}

}  // namespace burrowkit::backend
