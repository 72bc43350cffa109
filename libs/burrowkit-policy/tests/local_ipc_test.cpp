/*
 * Checks how LocalIpcEndpoint builds Unix socket and Windows named pipe endpoints. A Unix socket
 * path keeps its text and is checked in a fixed order: empty, NUL, relative, then parent
 * traversal. Such endpoints compare and hash by path component. A named pipe must start with the
 * local pipe prefix, matched without regard to case. Its text is lowercased, and the prefix, the
 * name and the length are checked in that order, each failure carrying one of three reason
 * strings. Equality and hash agree, so endpoints can be set members, and endpoints of different
 * kinds never compare equal.
 */
#include "burrowkit/policy/local_ipc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace burrowkit::policy {
namespace {

// These are the exact texts that reason() returns for the prefix, name and length refusals.
const std::string kR1 = "named pipe must use the local \\\\.\\pipe\\ namespace";
const std::string kR2 = "named pipe name is empty or contains an unsafe component";
const std::string kR3 = "named pipe name exceeds the supported length";
// At run time the prefix is nine characters, \\.\pipe\, because the doubled backslashes in the
// literal are C++ escapes.
const std::string kPrefix = "\\\\.\\pipe\\";

// The NUL case is also relative and contains "..", yet it reports the NUL, so that check runs
// before the absolute and traversal checks. The explicit lengths 9 and 48 keep the embedded NUL
// inside the std::string.
TEST(UnixSocketEndpoint, ErrorsInOrder) {
  struct Case {
    std::string path;
    PolicyError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"", PolicyError::Kind::EmptyPath, "path cannot be empty"},
      {std::string("rel\0/../x", 9), PolicyError::Kind::PathContainsNul,
       std::string("path must not contain a NUL character: rel\0/../x", 48)},
      {"run/app.sock", PolicyError::Kind::ExpectedAbsolute, "path must be absolute: run/app.sock"},
      {"/run/../etc/s", PolicyError::Kind::ParentTraversal,
       "workspace-relative path cannot contain parent traversal: /run/../etc/s"},
  };
  for (const auto& c : cases) {
    const auto endpoint = LocalIpcEndpoint::unix_socket(c.path);
    ASSERT_FALSE(endpoint) << c.path;
    EXPECT_EQ(endpoint.error().kind(), c.kind);
    EXPECT_EQ(endpoint.error().message(), c.message);
  }
}

// The doubled slash, the "." component and the trailing slash are ignored for equality and hash,
// but text() keeps the spelling given. The comparison is case-sensitive, so "A.sock" is a
// different endpoint.
TEST(UnixSocketEndpoint, KeepsTextAndComparesByComponents) {
  const auto a = LocalIpcEndpoint::unix_socket("/run/a.sock");
  const auto b = LocalIpcEndpoint::unix_socket("/run//./a.sock/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->kind(), LocalIpcEndpoint::Kind::UnixSocket);
  EXPECT_EQ(b->text(), "/run//./a.sock/");
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_NE(*a, *LocalIpcEndpoint::unix_socket("/run/A.sock"));
  EXPECT_TRUE(a->validate());
}

// Each case fails at the earliest check. The prefix is checked first: too short, '/' in place of
// '\', a different root, or a multibyte character straddling the prefix end. Next comes the name:
// empty, ':', '/', '\', "." or "..", non-ASCII, or NUL. Length is checked last.
TEST(NamedPipeEndpoint, Refusals) {
  struct Case {
    std::string name;
    std::string reason;
  };
  const Case cases[] = {
      {"", kR1},
      {"\\\\.\\pipe", kR1},    // shorter than the prefix
      {"\\\\.\\pipe/x", kR1},  // '/' in place of the ninth character
      {"\\\\?\\pipe\\x", kR1},
      {"//./pipe/x", kR1},
      {"\\\\.\\pipe\xc3\xa4x", kR1},  // a character across the prefix end
      {kPrefix, kR2},
      {kPrefix + "a:b", kR2},
      {kPrefix + "a/b", kR2},
      {kPrefix + "a\\b", kR2},
      {kPrefix + ".", kR2},
      {kPrefix + "..", kR2},
      {kPrefix + "caf\xc3\xa9", kR2},
      {kPrefix + std::string("a\0b", 3), kR2},
      {kPrefix + std::string(248, 'x'), kR3},
  };
  for (const auto& c : cases) {
    const auto endpoint = LocalIpcEndpoint::windows_named_pipe(c.name);
    ASSERT_FALSE(endpoint) << c.name;
    EXPECT_EQ(endpoint.error().kind(), PolicyError::Kind::InvalidLocalIpcEndpoint);
    EXPECT_EQ(endpoint.error().endpoint(), c.name);
    EXPECT_EQ(endpoint.error().reason(), c.reason) << c.name;
  }
}

// The endpoint text appears in double quotes, with an inner quote escaped by a backslash.
TEST(NamedPipeEndpoint, MessageQuotesTheText) {
  const auto endpoint = LocalIpcEndpoint::windows_named_pipe("pipe\"x");
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().message(),
            "invalid local-IPC endpoint \"pipe\\\"x\": named pipe must use the local "
            "\\\\.\\pipe\\ namespace");
}

// Both spellings reduce to the same lowercase text, so they are equal and a set keeps one of them.
// With 247 name characters the whole text is 9 + 247 = 256 characters and is accepted, while the
// 248-character name above is refused.
TEST(NamedPipeEndpoint, CanonicalLowerCaseAndLengthLimit) {
  const auto upper = LocalIpcEndpoint::windows_named_pipe("\\\\.\\PIPE\\MyPipe");
  const auto lower = LocalIpcEndpoint::windows_named_pipe("\\\\.\\pipe\\mypipe");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(upper->kind(), LocalIpcEndpoint::Kind::WindowsNamedPipe);
  EXPECT_EQ(upper->text(), kPrefix + "mypipe");
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(std::unordered_set<LocalIpcEndpoint>({*upper, *lower}).size(), 1u);
  EXPECT_TRUE(upper->validate());

  EXPECT_TRUE(LocalIpcEndpoint::windows_named_pipe(kPrefix + std::string(247, 'x')));
}

// The kind takes part in equality, so similar names of different kinds stay distinct.
TEST(LocalIpcEndpoint, KindsNeverCompareEqual) {
  EXPECT_NE(*LocalIpcEndpoint::unix_socket("/x"),
            *LocalIpcEndpoint::windows_named_pipe(kPrefix + "x"));
}

}  // namespace
}  // namespace burrowkit::policy
