/*
 * Exercises GrantAuthority, which turns a PermissionRequest or an escalation, plus a set of
 * approved capabilities, into a PermissionGrant. It also exercises the grant's matches check
 * against a request. Requests come from make_request, which uses fixed digest texts and a Linux
 * x86_64 target. The tests check which approvals are issued and which are refused. They also check
 * the order in which faults are reported and which requests a grant fits. The last test pins how
 * unix_seconds truncates system_clock times.
 */
#include "burrowkit/permissions/grant.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace burrowkit::permissions {
namespace {

using Op = FilesystemOperation;

// Every request built here shares these 64-character manifest and configuration texts. Two
// requests therefore differ only in the tool id or capabilities a test changes.
const std::string kManifest(64, 'a');
const std::string kConfig(64, 'b');

// value() throws std::bad_expected_access if creation fails, so a rejected request ends the test
// with an exception.
PermissionRequest make_request(PermissionSet capabilities, std::string tool_id = "tool") {
  return PermissionRequest::create(std::move(tool_id), "1", kManifest, kConfig, PlatformId::Linux,
                                   "x86_64", std::move(capabilities))
      .value();
}

// The base request: a read of /src and one network endpoint.
const PermissionSet kRequested =
    PermissionSet{}.with_filesystem({Op::Read, "/src"}).with_network({"a.example"});

TEST(GrantAuthority, ApproveWithIssuesAGrantForTheRequest) {
  auto request = make_request(kRequested);
  // issued_at is read from the clock inside approve_with, so the test can only bracket it between
  // readings taken before and after.
  auto before = current_unix_seconds();
  auto grant =
      GrantAuthority{}.approve_with(request, kRequested, PermissionScope::Session, std::nullopt);
  auto after = current_unix_seconds();
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->request_digest, request.digest());
  EXPECT_EQ(grant->approved, kRequested);
  EXPECT_EQ(grant->scope, PermissionScope::Session);
  EXPECT_FALSE(grant->expires_at.has_value());
  EXPECT_GE(grant->issued_at, before);
  EXPECT_LE(grant->issued_at, after);
  EXPECT_TRUE(grant->matches(request));
}

TEST(GrantAuthority, ApproveWithAcceptsPartialEmptyAndPastExpiry) {
  auto request = make_request(kRequested);
  // A subset of the request is enough. An expiry of 1, long past, is accepted, because only zero
  // is refused at approval.
  auto partial = GrantAuthority{}.approve_with(request, PermissionSet{}.with_network({"a.example"}),
                                               PermissionScope::Persistent, 1);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->expires_at, 1u);
  EXPECT_TRUE(partial->matches(request));

  // Even an empty approval yields a grant that matches its request.
  auto nothing = GrantAuthority{}.approve_with(request, {}, PermissionScope::Launch, std::nullopt);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->approved.empty());
  EXPECT_TRUE(nothing->matches(request));
}

// Each result is computed while the table is built, so all approvals run before any check.
TEST(GrantAuthority, RefusalsAndTheirOrder) {
  auto base = make_request(kRequested);
  auto escalation =
      PermissionEscalationRequest::create(base, PermissionSet{}.with_network({"b.example"}), "why")
          .value();
  // additional_to with an empty set serves as a copy of kRequested, here widened by a child
  // process the request never asked for.
  const auto beyond = kRequested.additional_to({}).with_child_process({"/bin/sh"});
  const GrantAuthority authority;
  struct Case {
    const char* name;
    std::expected<PermissionGrant, PermissionError> result;
    PermissionError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"zero expiry", authority.approve_with(base, kRequested, PermissionScope::Session, 0),
       PermissionError::Kind::ZeroExpiry, "grant expiration must be a non-zero Unix timestamp"},
      {"one capability too many",
       authority.approve_with(base, beyond, PermissionScope::Session, std::nullopt),
       PermissionError::Kind::GrantExceedsRequest, "permission grant exceeds the request"},
      // Both faults: approve_with names the expiry first...
      {"both, direct", authority.approve_with(base, beyond, PermissionScope::Session, 0),
       PermissionError::Kind::ZeroExpiry, "grant expiration must be a non-zero Unix timestamp"},
      // ...an escalation the excess first.
      {"both, escalation",
       authority.approve_escalation(escalation, beyond, PermissionScope::Session, 0),
       PermissionError::Kind::GrantExceedsRequest, "permission grant exceeds the request"},
      // A base capability is not part of what the escalation adds.
      {"base capability in escalation",
       authority.approve_escalation(escalation, PermissionSet{}.with_network({"a.example"}),
                                    PermissionScope::Session, std::nullopt),
       PermissionError::Kind::GrantExceedsRequest, "permission grant exceeds the request"},
      {"escalation, zero expiry",
       authority.approve_escalation(escalation, {}, PermissionScope::Session, 0),
       PermissionError::Kind::ZeroExpiry, "grant expiration must be a non-zero Unix timestamp"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(c.result.error().message(), c.message) << c.name;
  }
}

// In each case here, the grant covers the base capabilities plus whichever added ones are
// approved, and it carries the escalated request's digest.
TEST(GrantAuthority, ApproveEscalation) {
  auto base = make_request(kRequested);
  auto escalation =
      PermissionEscalationRequest::create(
          base, PermissionSet{}.with_network({"b.example"}).with_child_process({"/bin/sh"}), "why")
          .value();
  const GrantAuthority authority;

  auto partial = authority.approve_escalation(
      escalation, PermissionSet{}.with_network({"b.example"}), PermissionScope::Persistent, 99);
  ASSERT_TRUE(partial.has_value());
  // The digest belongs to the escalation's combined request, so the grant fits that request and
  // not the base one.
  EXPECT_EQ(partial->request_digest, escalation.request().digest());
  EXPECT_EQ(partial->approved, kRequested.additional_to({}).with_network({"b.example"}));
  EXPECT_EQ(partial->expires_at, 99u);
  EXPECT_TRUE(partial->matches(escalation.request()));
  EXPECT_FALSE(partial->matches(base));

  auto base_only =
      authority.approve_escalation(escalation, {}, PermissionScope::Launch, std::nullopt);
  ASSERT_TRUE(base_only.has_value());
  EXPECT_EQ(base_only->approved, kRequested);
  EXPECT_TRUE(base_only->matches(escalation.request()));

  // Approving every added capability gives exactly the escalated request's capabilities.
  auto full = authority.approve_escalation(escalation, escalation.additional(),
                                           PermissionScope::Launch, std::nullopt);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->approved, escalation.request().capabilities());
}

TEST(PermissionGrant, MatchesOnlyItsOwnRequest) {
  auto request = make_request(kRequested);
  auto grant = GrantAuthority{}
                   .approve_with(request, kRequested, PermissionScope::Session, std::nullopt)
                   .value();
  EXPECT_TRUE(grant.matches(request));
  // A different tool id, an extra requested capability, or a narrower request each breaks the
  // match, even though the approved set is unchanged.
  EXPECT_FALSE(grant.matches(make_request(kRequested, "other tool")));
  EXPECT_FALSE(grant.matches(make_request(PermissionSet{kRequested}.with_network({"c"}))));
  EXPECT_FALSE(grant.matches(make_request(PermissionSet{}.with_network({"a.example"}))));

  // Grants made elsewhere (read from a store file, say).
  auto wider = grant;
  // Approving more than the request asked for fails the match even with the right digest.
  wider.approved = PermissionSet{kRequested}.with_child_process({"/bin/sh"});
  EXPECT_FALSE(wider.matches(request));
  auto upper_digest = grant;
  // Digest comparison is case-sensitive, so upper-casing the digest text breaks the match.
  for (char& ch : upper_digest.request_digest) ch = static_cast<char>(std::toupper(ch));
  ASSERT_NE(upper_digest.request_digest, grant.request_digest);
  EXPECT_FALSE(upper_digest.matches(request));
  // Scope and expiry are the holders' business.
  auto expired = grant;
  expired.expires_at = 1;
  expired.scope = PermissionScope::Launch;
  EXPECT_TRUE(expired.matches(request));
}

TEST(UnixSeconds, DropsFractionsAndClampsBeforeTheEpoch) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0u);
  // 1999 ms truncates to 1 second rather than rounding to 2.
  EXPECT_EQ(unix_seconds(system_clock::time_point{milliseconds{1999}}), 1u);
  // Any time before the epoch, even 1 ms, clamps to 0 rather than giving a negative or wrapped
  // unsigned value.
  EXPECT_EQ(unix_seconds(system_clock::time_point{milliseconds{-1}}), 0u);
  EXPECT_EQ(unix_seconds(system_clock::time_point{milliseconds{-86'400'000}}), 0u);
  // 1,700,000,000,123 ms loses its 123 ms and gives 1,700,000,000.
  EXPECT_EQ(unix_seconds(system_clock::time_point{milliseconds{1'700'000'000'123}}),
            1'700'000'000u);
}

}  // namespace
}  // namespace burrowkit::permissions
