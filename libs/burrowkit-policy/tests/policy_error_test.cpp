/*
 * Checks PolicyError from every side: each factory yields a fixed message text and a debug
 * rendering that names the variant and its fields, the accessors return the stored fields, and
 * equality compares variants. A PolicyError held as the cause of another base::Error is found by
 * base::find_in_chain.
 */
#include "burrowkit/policy/policy_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace burrowkit::policy {
namespace {

using namespace std::string_literals;

// Plain path messages append the path unquoted, with invalid UTF-8 replaced. Glob-pattern and
// local-IPC messages quote their input and escape it: quotes, tabs and backslashes become escape
// sequences and an invalid byte becomes \xFF, while an apostrophe stays as written.
TEST(PolicyError, MessagesTable) {
  // An anonymous struct array keeps each error beside its exact expected text, so new variants are
  // added as one row.
  const struct {
    PolicyError error;
    std::string message;
  } cases[] = {
      {PolicyError::empty_path(), "path cannot be empty"},
      {PolicyError::expected_absolute("rel/x"), "path must be absolute: rel/x"},
      {PolicyError::expected_relative("/abs"), "path must be workspace-relative: /abs"},
      {PolicyError::path_contains_nul("/a\0b"s), "path must not contain a NUL character: /a\0b"s},
      {PolicyError::parent_traversal("/a/../b"),
       "workspace-relative path cannot contain parent traversal: /a/../b"},
      // Paths are shown with invalid UTF-8 as U+FFFD.
      {PolicyError::expected_absolute("x\xff/y"), "path must be absolute: x\xef\xbf\xbd/y"},
      {PolicyError::invalid_domain_pattern("*.*"), "invalid domain pattern: *.*"},
      {PolicyError::resolved_address_mismatch("10.0.0.1", "10.0.0.2:443"),
       "resolved address 10.0.0.2:443 does not match IP literal 10.0.0.1"},
      {PolicyError::invalid_glob_pattern("/x/a[", "r"), "invalid glob pattern \"/x/a[\": r"},
      {PolicyError::invalid_glob_pattern("/x/\"q\"\t\xff", "r"),
       "invalid glob pattern \"/x/\\\"q\\\"\\t\\xFF\": r"},
      {PolicyError::unsupported_glob_access(AccessMode::Write),
       "filesystem glob rules support only deny access; requested Write"},
      {PolicyError::unsupported_glob_access(AccessMode::Read),
       "filesystem glob rules support only deny access; requested Read"},
      {PolicyError::invalid_protected_path("/abs", "path must be relative"),
       "invalid protected relative path \"/abs\": path must be relative"},
      {PolicyError::invalid_context("context text"), "context text"},
      {PolicyError::invalid_rule("filesystem rules require a restricted filesystem policy"),
       "filesystem rules require a restricted filesystem policy"},
      {PolicyError::invalid_local_ipc_endpoint("\\\\.\\pipe\\it's",
                                               "parent traversal is not allowed"),
       "invalid local-IPC endpoint \"\\\\\\\\.\\\\pipe\\\\it's\": parent traversal is not allowed"},
  };
  for (const auto& c : cases) {
    // Streaming debug() into the failure output names the variant whose message differs.
    EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
    // No factory here attaches a cause, so every case must report a null source.
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

// An accessor for a field the variant lacks returns an empty string, as path() on a glob error
// shows.
TEST(PolicyError, FieldsAndDebugNameTheVariant) {
  const auto glob = PolicyError::invalid_glob_pattern("*[", "why");
  EXPECT_EQ(glob.kind(), PolicyError::Kind::InvalidGlobPattern);
  EXPECT_EQ(glob.pattern(), "*[");
  EXPECT_EQ(glob.reason(), "why");
  EXPECT_EQ(glob.path(), "");
  // String fields are shown quoted in debug text, as name: "value" pairs inside braces after the
  // variant name.
  EXPECT_EQ(glob.debug(), "InvalidGlobPattern { pattern: \"*[\", reason: \"why\" }");

  EXPECT_EQ(PolicyError::empty_path().debug(), "EmptyPath");
  EXPECT_EQ(PolicyError::expected_absolute("rel").debug(), "ExpectedAbsolute { path: \"rel\" }");
  EXPECT_EQ(PolicyError::unsupported_glob_access(AccessMode::Read).debug(),
            "UnsupportedGlobAccess { access: Read }");
  EXPECT_EQ(PolicyError::invalid_rule("m").debug(), "InvalidRule { message: \"m\" }");
  // The literal is quoted in debug text but the resolved address is printed bare.
  EXPECT_EQ(PolicyError::resolved_address_mismatch("::1", "[::2]:80").debug(),
            "ResolvedAddressMismatch { literal: \"::1\", address: [::2]:80 }");

  const auto mismatch = PolicyError::resolved_address_mismatch("a", "b");
  EXPECT_EQ(mismatch.literal(), "a");
  EXPECT_EQ(mismatch.address(), "b");
  EXPECT_EQ(PolicyError::invalid_protected_path("p", "r").path(), "p");
  EXPECT_EQ(PolicyError::invalid_local_ipc_endpoint("e", "r").endpoint(), "e");
  EXPECT_EQ(PolicyError::invalid_rule("m").text(), "m");
  // Equality compares the variant as well as the fields: the same path text under ExpectedAbsolute
  // and ExpectedRelative is unequal.
  EXPECT_EQ(PolicyError::expected_absolute("a"), PolicyError::expected_absolute("a"));
  EXPECT_NE(PolicyError::expected_absolute("a"), PolicyError::expected_relative("a"));
}

// Wrapper builds its message from its cause and returns that cause from source(), giving
// find_in_chain a one-link chain to walk from the outer error.
TEST(PolicyError, IsFoundInAWrappersChain) {
  struct Wrapper final : base::Error {
    std::shared_ptr<const base::Error> cause;
    std::string message() const override { return "wrapped: " + cause->message(); }
    std::shared_ptr<const base::Error> source() const override { return cause; }
  };
  Wrapper wrapper;
  // The shared_ptr to const base::Error holds the PolicyError polymorphically, which is how a
  // chain link is typed.
  wrapper.cause = std::make_shared<PolicyError>(PolicyError::empty_path());
  const PolicyError* found = base::find_in_chain<PolicyError>(wrapper);
  // ASSERT_NE stops the test before found is dereferenced if the search yields null.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind(), PolicyError::Kind::EmptyPath);
  EXPECT_EQ(wrapper.message(), "wrapped: path cannot be empty");
}

}  // namespace
}  // namespace burrowkit::policy
