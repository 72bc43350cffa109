/*
 * Tests SandboxPolicy::validate and normalized together. Both report the same error. When both
 * halves are invalid, the filesystem half's error is the one returned. normalized returns a
 * normalized copy and leaves the policy it was called on with its original domain rules.
 */
#include "burrowkit/policy/sandbox_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrowkit::policy {
namespace {

// A restricted filesystem half whose glob rule grants reading, as a plain record.
FilesystemPolicy filesystem_with_read_glob() {
  auto pattern = PathPattern::create("/x/*.txt", true);
  // EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros only compile in functions
  // returning void.
  EXPECT_TRUE(pattern);
  // Read access on a glob rule is what validation refuses as UnsupportedGlobAccess, since glob
  // rules allow only deny.
  FilesystemRule rule{*pattern, AccessMode::Read, {}, MissingPathBehavior::Error};
  return FilesystemPolicy::restricted({std::move(rule)});
}

// A domain rule plus External mode is the combination refused as local settings in an external
// network policy.
NetworkPolicy external_with_rule() {
  auto network = *NetworkPolicy::enabled().with_domain("a.b", NetworkAccess::Allow);
  network.mode = NetworkMode::External;
  return network;
}

TEST(SandboxPolicy, TheFilesystemHalfIsCheckedFirst) {
  // Both halves are invalid, so the kind reported shows which half is checked first.
  const SandboxPolicy policy{filesystem_with_read_glob(), external_with_rule()};
  // The same expectations run on validate and normalized, so both must stop at the same first
  // error.
  for (const auto& error : {policy.validate().error(), policy.normalized().error()}) {
    EXPECT_EQ(error.kind(), PolicyError::Kind::UnsupportedGlobAccess);
    EXPECT_EQ(error.message(), "filesystem glob rules support only deny access; requested Read");
  }
}

TEST(SandboxPolicy, ExternalNetworkWithLocalSettingsIsRefused) {
  const SandboxPolicy policy{FilesystemPolicy::restricted(), external_with_rule()};
  for (const auto& error : {policy.validate().error(), policy.normalized().error()}) {
    EXPECT_EQ(error.kind(), PolicyError::Kind::InvalidRule);
    EXPECT_EQ(error.message(), "external network policies cannot contain local settings");
  }
}

TEST(SandboxPolicy, NormalizedNormalizesBothHalvesAndLeavesTheInput) {
  auto network = *NetworkPolicy::enabled().with_domain("a.b", NetworkAccess::Allow);
  // "A.B." differs from "a.b" only in case and a trailing dot; normalization merges them into one
  // rule.
  network = *std::move(network).with_domain("A.B.", NetworkAccess::Deny);
  const SandboxPolicy policy{FilesystemPolicy::restricted(), std::move(network)};
  ASSERT_TRUE(policy.validate());
  const auto normalized = policy.normalized();
  ASSERT_TRUE(normalized);
  ASSERT_EQ(normalized->network.domains().size(), 1u);
  // Of the merged pair, the Deny entry is the one that remains.
  EXPECT_EQ(normalized->network.domains()[0].access(), NetworkAccess::Deny);
  EXPECT_EQ(normalized->filesystem.mode, FilesystemMode::Restricted);
  // The input still holds both rules: normalized works on a copy.
  EXPECT_EQ(policy.network.domains().size(), 2u);
}

}  // namespace
}  // namespace burrowkit::policy
