/*
 * Tests backend capabilities and capability sets. A table checks each capability's numeric
 * position, debug name and phrase against declaration order and the total count. A second test
 * checks that a set orders its values by declaration, drops duplicates, leaves the original
 * unchanged on with(), and compares equal regardless of insertion order.
 */
#include "burrowkit/backend/capability.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace burrowkit::backend {
namespace {

using BC = BackendCapability;

// The table must list every capability in declaration order. A new enumerator needs a row at its
// own position, or the count or index checks fail.
TEST(BackendCapability, NamesAndPhrasesInDeclarationOrder) {
  struct Row {
    BC capability;
    std::string_view debug;
    std::string_view phrase;
  };
  // The phrases are the wording that an UnsupportedCapability error appends to its message.
  const Row rows[] = {
      {BC::CommandExecution, "CommandExecution", "command execution"},
      {BC::WorkingDirectory, "WorkingDirectory", "working-directory resolution"},
      {BC::StdioInherit, "StdioInherit", "inherited standard streams"},
      {BC::StdioNull, "StdioNull", "null standard streams"},
      {BC::StdioPipe, "StdioPipe", "piped standard streams"},
      {BC::TimeoutBackendDefault, "TimeoutBackendDefault", "backend-default timeout"},
      {BC::TimeoutLimit, "TimeoutLimit", "explicit timeout limits"},
      {BC::TimeoutDisabled, "TimeoutDisabled", "disabled automatic timeouts"},
      {BC::FilesystemRestricted, "FilesystemRestricted", "restricted filesystem enforcement"},
      {BC::FilesystemUnrestricted, "FilesystemUnrestricted", "unrestricted filesystem execution"},
      {BC::FilesystemExternal, "FilesystemExternal", "external filesystem enforcement"},
      {BC::FilesystemScopes, "FilesystemScopes",
       "filesystem scope resolution, including workspace roots"},
      {BC::FilesystemExecutableMapping, "FilesystemExecutableMapping",
       "validated executable runtime-root mapping"},
      {BC::FilesystemAbsoluteScopes, "FilesystemAbsoluteScopes",
       "absolute filesystem scope resolution"},
      {BC::FilesystemWorkspaceScopes, "FilesystemWorkspaceScopes",
       "workspace-root filesystem scope resolution"},
      {BC::FilesystemRootScopes, "FilesystemRootScopes", "system-root filesystem scope resolution"},
      {BC::FilesystemMinimalScopes, "FilesystemMinimalScopes",
       "platform-minimal filesystem scope resolution"},
      {BC::FilesystemTmpdirScopes, "FilesystemTmpdirScopes",
       "temporary-directory filesystem scope resolution"},
      {BC::FilesystemConventionalTemporaryScopes, "FilesystemConventionalTemporaryScopes",
       "conventional temporary filesystem scope resolution"},
      {BC::FilesystemGlobs, "FilesystemGlobs", "filesystem deny-glob matching"},
      {BC::FilesystemGlobScanDepth, "FilesystemGlobScanDepth",
       "filesystem glob scan-depth semantics, including unbounded scans"},
      {BC::FilesystemReadOnlySubpaths, "FilesystemReadOnlySubpaths",
       "filesystem read-only subpaths"},
      {BC::FilesystemMissingPathBehavior, "FilesystemMissingPathBehavior",
       "filesystem missing-path behavior (error or skip)"},
      {BC::FilesystemProtectedPaths, "FilesystemProtectedPaths",
       "filesystem protected paths such as .git"},
      {BC::NetworkDisabled, "NetworkDisabled", "disabled network enforcement"},
      {BC::NetworkEnabled, "NetworkEnabled", "local network enforcement"},
      {BC::NetworkExternal, "NetworkExternal", "external network enforcement"},
      {BC::NetworkDomainRules, "NetworkDomainRules", "network domain rules"},
      {BC::NetworkLocalAddressRestrictions, "NetworkLocalAddressRestrictions",
       "network non-public and special-purpose address restrictions"},
      {BC::NetworkResolvedTargets, "NetworkResolvedTargets", "exact resolved network targets"},
      {BC::NetworkLocalIpcIsolation, "NetworkLocalIpcIsolation", "pathname local-IPC isolation"},
      {BC::NetworkLocalIpcRules, "NetworkLocalIpcRules", "per-path local-IPC allow rules"},
      {BC::NetworkLocalIpcDenyRules, "NetworkLocalIpcDenyRules", "explicit local-IPC deny rules"},
      {BC::NetworkWindowsNamedPipeRules, "NetworkWindowsNamedPipeRules",
       "Windows named-pipe local-IPC rules"},
      {BC::EnvironmentAll, "EnvironmentAll", "all inherited environment variables"},
      {BC::EnvironmentCore, "EnvironmentCore", "backend-selected core environment variables"},
      {BC::EnvironmentNone, "EnvironmentNone", "an empty inherited environment"},
      {BC::EnvironmentFilters, "EnvironmentFilters", "environment include and exclude filters"},
      {BC::EnvironmentOverrides, "EnvironmentOverrides", "environment set and remove overrides"},
  };
  // ASSERT stops the test on a count mismatch, so a missing row is not also reported as a shifted
  // index on every later row.
  ASSERT_EQ(std::size(rows), kBackendCapabilityCount);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Ties each row to the enumerator's underlying value; e.g. rows[0] must be value 0.
    EXPECT_EQ(static_cast<std::size_t>(rows[i].capability), i) << rows[i].debug;
    EXPECT_EQ(debug_name(rows[i].capability), rows[i].debug);
    EXPECT_EQ(phrase(rows[i].capability), rows[i].phrase);
  }
}

TEST(BackendCapabilities, AnOrderedSetWithoutDuplicates) {
  const BackendCapabilities empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.size(), 0u);

  // Four additions with CommandExecution repeated give three members.
  const BackendCapabilities set = empty.with(BC::EnvironmentOverrides)
                                      .with(BC::CommandExecution)
                                      .with(BC::NetworkDomainRules)
                                      .with(BC::CommandExecution);
  EXPECT_EQ(set.size(), 3u);
  // Order follows declaration, not insertion: EnvironmentOverrides, added first, comes last.
  EXPECT_EQ(set.values(), (std::vector<BC>{BC::CommandExecution, BC::NetworkDomainRules,
                                           BC::EnvironmentOverrides}));
  EXPECT_TRUE(set.supports(BC::EnvironmentOverrides));
  EXPECT_FALSE(set.supports(BC::EnvironmentFilters));
  // with() returns a new set, so the empty set it was called on stays empty.
  EXPECT_TRUE(empty.empty()) << "with returns a new set";

  // The same members added in another order compare equal.
  EXPECT_EQ(set, BackendCapabilities()
                     .with(BC::NetworkDomainRules)
                     .with(BC::EnvironmentOverrides)
                     .with(BC::CommandExecution));
  // One extra member makes the sets unequal.
  EXPECT_NE(set, set.with(BC::StdioNull));
}

}  // namespace
}  // namespace burrowkit::backend
