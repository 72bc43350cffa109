/*
 * Checks the text form of each permission enum. Each value's text must parse back to that value,
 * and near misses must be refused. The spellings are pinned literally, parse errors must quote the
 * bad text with escapes, and lists of allowed values must read as English. The round-trip helper
 * builds each value by casting the table index, so it relies on every enum numbering its values
 * from 0 in the same order as its text table.
 */
#include "burrowkit/permissions/enums.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrowkit::permissions {
namespace {

// Every text parses back to the value it came from, and nothing but the exact text does.
template <class E, std::size_t N, class Parse>
void expect_round_trip(const std::array<std::string_view, N>& texts, Parse parse) {
  // Value i is taken as static_cast<E>(i), so a table whose order differs from the enum's
  // numbering fails the to_string check at each misplaced entry.
  for (std::size_t i = 0; i < N; ++i) {
    auto value = static_cast<E>(i);
    EXPECT_EQ(to_string(value), texts[i]);
    auto parsed = parse(texts[i]);
    ASSERT_TRUE(parsed.has_value()) << texts[i];
    EXPECT_EQ(*parsed, value);
    std::string upper(texts[i]);
    // Upper-cases the first byte by ASCII arithmetic, which assumes every text starts with a
    // lower-case letter: "map-executable" becomes "Map-executable" and must be refused, so parsing
    // is case-sensitive.
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_FALSE(parse(upper).has_value()) << upper;
    // Leading and trailing spaces are refused too, so parsing does no trimming.
    EXPECT_FALSE(parse(" " + std::string(texts[i])).has_value());
    EXPECT_FALSE(parse(std::string(texts[i]) + " ").has_value());
  }
  // The empty text names no value of any of the six enums.
  EXPECT_FALSE(parse("").has_value());
}

TEST(Enums, TextsRoundTripExactly) {
  expect_round_trip<FilesystemOperation>(kFilesystemOperationTexts, parse_filesystem_operation);
  expect_round_trip<PlatformId>(kPlatformIdTexts, parse_platform_id);
  expect_round_trip<PermissionScope>(kPermissionScopeTexts, parse_permission_scope);
  expect_round_trip<PermissionMode>(kPermissionModeTexts, parse_permission_mode);
  expect_round_trip<ApprovalPersistence>(kApprovalPersistenceTexts, parse_approval_persistence);
  expect_round_trip<ApprovalTimeoutAction>(kApprovalTimeoutActionTexts,
                                           parse_approval_timeout_action);
}

// The texts enter request digests, the store file and configuration files, so each is
// pinned here literally rather than against the tables the code itself uses.
TEST(Enums, TextsAndDebugNames) {
  struct Case {
    std::string_view actual;
    std::string_view expected;
  };
  const Case cases[] = {
      {to_string(FilesystemOperation::Read), "read"},
      {to_string(FilesystemOperation::Write), "write"},
      {to_string(FilesystemOperation::Deny), "deny"},
      {to_string(FilesystemOperation::MapExecutable), "map-executable"},
      {to_string(PlatformId::Linux), "linux"},
      {to_string(PlatformId::Macos), "macos"},
      {to_string(PlatformId::Windows), "windows"},
      {to_string(PermissionScope::Launch), "launch"},
      {to_string(PermissionScope::Session), "session"},
      {to_string(PermissionScope::Persistent), "persistent"},
      {debug_name(PermissionScope::Launch), "Launch"},
      {debug_name(PermissionScope::Session), "Session"},
      {debug_name(PermissionScope::Persistent), "Persistent"},
      {to_string(PermissionMode::Disabled), "disabled"},
      {to_string(PermissionMode::Preflight), "preflight"},
      {to_string(PermissionMode::OnDemand), "on-demand"},
      {to_string(PermissionMode::PreflightAndOnDemand), "preflight-and-on-demand"},
      {debug_name(PermissionMode::Disabled), "Disabled"},
      {debug_name(PermissionMode::Preflight), "Preflight"},
      {debug_name(PermissionMode::OnDemand), "OnDemand"},
      {debug_name(PermissionMode::PreflightAndOnDemand), "PreflightAndOnDemand"},
      {to_string(ApprovalPersistence::Launch), "launch"},
      {to_string(ApprovalPersistence::Session), "session"},
      {to_string(ApprovalPersistence::Persistent), "persistent"},
      {to_string(ApprovalTimeoutAction::Deny), "deny"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

// A scope parse error keeps the raw input apart from its message. The message wraps that input in
// quotes and escapes quotes, backslashes and newlines the way a string literal would.
TEST(Enums, PermissionScopeParseErrors) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {"Persistent", R"(invalid permission scope: "Persistent")"},
      {" persistent", R"(invalid permission scope: " persistent")"},
      {"", R"(invalid permission scope: "")"},
      {"a\"b\\c\n", R"(invalid permission scope: "a\"b\\c\n")"},
      // Other control characters as \u{...}, bytes that are not UTF-8 as \xHH.
      {"\x01\x7f\xff", R"(invalid permission scope: "\u{1}\u{7f}\xFF")"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_permission_scope(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind(), PermissionError::Kind::Scope);
    // text() returns the input byte for byte, including the control and non-UTF-8 bytes that the
    // message escapes.
    EXPECT_EQ(parsed.error().text(), c.text);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// expected_variants phrases a table by its length: a single entry stands alone in backticks, two
// entries are joined by "or", and three or more follow "one of" with commas.
TEST(Enums, ExpectedVariantsList) {
  EXPECT_EQ(expected_variants(kApprovalTimeoutActionTexts), "`deny`");
  // A local array covers the two-entry form, which none of the enum tables checked here has.
  const std::string_view two[] = {"a", "b"};
  EXPECT_EQ(expected_variants(two), "`a` or `b`");
  EXPECT_EQ(expected_variants(kApprovalPersistenceTexts),
            "one of `launch`, `session`, `persistent`");
  EXPECT_EQ(expected_variants(kPermissionModeTexts),
            "one of `disabled`, `preflight`, `on-demand`, `preflight-and-on-demand`");
  EXPECT_EQ(expected_variants(kPlatformIdTexts), "one of `linux`, `macos`, `windows`");
}

}  // namespace
}  // namespace burrowkit::permissions
