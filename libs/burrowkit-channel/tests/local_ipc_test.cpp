/*
 * Tests local IPC policies: an allowed list, a denied list and a default. A policy is validated,
 * written to and read back from a frame, queried with exact path matches, and built from a
 * requested side and a ceiling side. The frame is the magic, a version byte and a default-mode
 * byte, then two counted lists of paths with 16-bit lengths. Checks come in a fixed order: empty,
 * NUL, non-absolute, length, duplicate. The rule count covers both lists together, and the reader
 * refuses counts and lengths before reading the bytes they announce.
 */
#include "burrowkit/channel/local_ipc.hpp"

#include <gtest/gtest.h>

#include "channel_support.hpp"

namespace burrowkit::channel {
namespace {

using testing::be16;
using testing::be32;
using testing::FailingWriter;

// An absolute path of exactly n bytes, for example path_of_length(3) == "/pp"; n must be at least
// 1.
std::string path_of_length(std::size_t n) { return "/" + std::string(n - 1, 'p'); }

// Distinct paths made from the prefix and an index, for example numbered(2, "/a") gives "/a0" and
// "/a1".
std::vector<std::string> numbered(std::size_t n, std::string_view prefix) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
  return out;
}

TEST(LocalIpcFrame, WritesTheExactBytes) {
  LocalIpcPolicy policy{{"/a.sock", "/b"}, {"/c"}, false};
  StringWriter out;
  ASSERT_TRUE(local_ipc::write_frame(out, policy));
  // The seventh byte is 1 when default_allow is false. Allowed paths come first, each with a
  // 16-bit length, then the denied list with its own 32-bit count.
  std::string expected = std::string("BKIPC\x01\x01", 7) + be32(2) + be16(7) + "/a.sock" + be16(2) +
                         "/b" + be32(1) + be16(2) + "/c";
  EXPECT_EQ(out.bytes(), expected);

  MemoryReader in(out.bytes());
  auto back = local_ipc::read_frame(in);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, policy);
  // The reader consumes exactly the frame and nothing after it.
  EXPECT_EQ(in.remaining(), 0u);

  StringWriter allow_default;
  ASSERT_TRUE(local_ipc::write_frame(allow_default, LocalIpcPolicy{{}, {}, true}));
  // With default_allow true, the mode byte is 0, and two empty lists add two zero counts.
  EXPECT_EQ(allow_default.bytes(), std::string("BKIPC\x01\x00", 7) + be32(0) + be32(0));
}

TEST(LocalIpcPolicyValidate, LimitsAndMessages) {
  struct Case {
    const char* what;
    LocalIpcPolicy policy;
    const char* message;  // null: valid
  };
  // The 64-rule limit counts both lists together (40 + 24 passes, 40 + 25 fails), and the path
  // limit is 107 bytes.
  const Case cases[] = {
      {"64 paths in total", {numbered(40, "/a"), numbered(24, "/d"), true}, nullptr},
      {"65 paths in total",
       {numbered(40, "/a"), numbered(25, "/d"), true},
       "local IPC frame contains 65 rules, exceeding 64"},
      {"107 bytes", {{path_of_length(107)}, {}, false}, nullptr},
      {"108 bytes",
       {{path_of_length(108)}, {}, false},
       "local IPC path is 108 bytes, exceeding 107"},
      {"empty", {{""}, {}, false}, "local IPC frame contains an empty path"},
      {"NUL", {{}, {std::string("/a\0b", 4)}, true}, "local IPC path contains NUL"},
      {"relative", {{"a.sock"}, {}, false}, "local IPC frame contains a non-absolute path"},
      {"duplicate across lists",
       {{"/a"}, {"/a"}, true},
       "local IPC frame contains a duplicate path"},
      {"duplicate within a list",
       {{}, {"/b", "/b"}, true},
       "local IPC frame contains a duplicate path"},
      // Empty comes before NUL, NUL before relative: a relative path with NUL is NUL.
      {"NUL beats relative", {{std::string("a\0", 2)}, {}, false}, "local IPC path contains NUL"},
      {"relative beats length",
       {{std::string(200, 'a')}, {}, false},
       "local IPC frame contains a non-absolute path"},
  };
  for (const auto& c : cases) {
    auto result = c.policy.validate();
    if (c.message == nullptr) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(), c.message) << c.what;
    }
  }
}

// Validation runs before writing, so a refused policy leaves the writer empty.
TEST(LocalIpcFrame, InvalidPolicyIsNotWritten) {
  StringWriter out;
  auto result = local_ipc::write_frame(out, LocalIpcPolicy{{"relative"}, {}, false});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LocalIpcFrameError::Kind::PathNotAbsolute);
  EXPECT_TRUE(out.bytes().empty());
}

TEST(LocalIpcFrame, WriteFailureNamesTheFieldItStoppedIn) {
  // Header 7 bytes, count 4, rule 2+2 ("/a"), count 4 (empty denied list).
  LocalIpcPolicy policy{{"/a"}, {}, false};
  struct Case {
    std::size_t capacity;
    const char* operation;
  };
  // Offsets: header 0–6, allowed count 7–10, "/a" length 11–12, "/a" 13–14, denied count 15–18. A
  // path's length and its bytes are both reported as "writing rule".
  const Case cases[] = {{0, "writing header"},     {6, "writing header"},
                        {7, "writing rule count"}, {10, "writing rule count"},
                        {11, "writing rule"},      {14, "writing rule"},
                        {15, "writing rule count"}};
  for (const auto& c : cases) {
    FailingWriter out(c.capacity);
    auto result = local_ipc::write_frame(out, policy);
    ASSERT_FALSE(result) << c.capacity;
    EXPECT_EQ(result.error().message(), std::string("local IPC frame I/O failed while ") +
                                            c.operation + ": Broken pipe (os error 32)")
        << c.capacity;
    // An I/O failure keeps the underlying stream error as its source.
    ASSERT_NE(result.error().source(), nullptr);
  }
}

TEST(LocalIpcFrame, ReadRefusesBadFrames) {
  // The length is explicit because the mode byte is zero. Mode 0 here gives a default-allow
  // header.
  const std::string header = std::string("BKIPC\x01\x00", 7);
  struct Case {
    const char* what;
    std::string frame;
    const char* message;
  };
  // A six-byte input stops after the version, at the default-mode byte. Only modes 0 and 1 are
  // known.
  const Case cases[] = {
      {"empty stream", "",
       "local IPC frame I/O failed while reading magic: unexpected end of file"},
      {"short magic", "BKIP",
       "local IPC frame I/O failed while reading magic: unexpected end of file"},
      {"wrong magic", std::string("BKENV\x01\x00", 7) + be32(0) + be32(0),
       "local IPC frame magic did not match"},
      {"wrong version", std::string("BKIPC\x02\x00", 7) + be32(0) + be32(0),
       "local IPC frame magic did not match"},
      {"no default byte", "BKIPC\x01",
       "local IPC frame I/O failed while reading default mode: unexpected end of file"},
      {"default mode 2", std::string("BKIPC\x01\x02", 7) + be32(0) + be32(0),
       "local IPC frame has unknown default mode 2"},
      {"short count", header + "\x00\x00",
       "local IPC frame I/O failed while reading rule count: unexpected end of file"},
      // Refused on the count alone: no path bytes follow.
      {"65 allowed", header + be32(65), "local IPC frame contains 65 rules, exceeding 64"},
      {"huge count", header + be32(0xffffffff),
       "local IPC frame contains 4294967295 rules, exceeding 64"},
      {"short length", header + be32(1) + "\x00",
       "local IPC frame I/O failed while reading rule length: unexpected end of file"},
      // Refused on the length alone: its bytes are never read.
      {"108-byte path", header + be32(1) + be16(108), "local IPC path is 108 bytes, exceeding 107"},
      {"short path", header + be32(1) + be16(5) + "/ab",
       "local IPC frame I/O failed while reading rule: unexpected end of file"},
      {"empty path", header + be32(1) + be16(0) + be32(0),
       "local IPC frame contains an empty path"},
      {"NUL in path", header + be32(1) + be16(3) + std::string("/a\0", 3) + be32(0),
       "local IPC path contains NUL"},
      {"relative path", header + be32(1) + be16(2) + "ab" + be32(0),
       "local IPC frame contains a non-absolute path"},
      {"missing denied list", header + be32(1) + be16(2) + "/a",
       "local IPC frame I/O failed while reading rule count: unexpected end of file"},
      {"duplicate across lists", header + be32(1) + be16(2) + "/a" + be32(1) + be16(2) + "/a",
       "local IPC frame contains a duplicate path"},
      {"40 + 25 paths",
       [&] {
         // Each path is "/a" or "/d" plus a two-digit number, exactly the 4 bytes its length
         // announces. Each list fits the limit alone, but 40 + 25 does not.
         std::string f = header + be32(40);
         for (int i = 0; i < 40; ++i) f += be16(4) + "/a" + std::to_string(10 + i);
         f += be32(25);
         for (int i = 0; i < 25; ++i) f += be16(4) + "/d" + std::to_string(10 + i);
         return f;
       }(),
       "local IPC frame contains 65 rules, exceeding 64"},
  };
  for (const auto& c : cases) {
    MemoryReader in(c.frame);
    auto result = local_ipc::read_frame(in);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message(), c.message) << c.what;
  }
}

TEST(LocalIpcPolicyAllows, ExactMatchesOnly) {
  const LocalIpcPolicy deny_default{{"/tmp/a.sock"}, {"/tmp/d.sock"}, false};
  const LocalIpcPolicy allow_default{{"/tmp/a.sock"}, {"/tmp/d.sock"}, true};
  struct Case {
    const LocalIpcPolicy* policy;
    const char* path;
    bool allowed;
  };
  // allows() checks the allowed list, then the denied list, then falls back to the default.
  // Matching is exact byte comparison, so "/tmp/d.sock/" escapes the deny rule under the allow
  // default.
  const Case cases[] = {
      {&deny_default, "/tmp/a.sock", true},
      {&deny_default, "/tmp/d.sock", false},  // denied only
      {&deny_default, "/tmp/x.sock", false},  // in no list
      {&allow_default, "/tmp/x.sock", true},
      {&allow_default, "/tmp/d.sock", false},
      {&allow_default, "/tmp/a.sock", true},
      // No normalisation and no prefixes.
      {&deny_default, "/tmp/a.sock/", false},
      {&deny_default, "/tmp/./a.sock", false},
      {&deny_default, "/tmp/a.soc", false},
      {&allow_default, "/tmp/d.sock/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.policy->allows(c.path), c.allowed)
        << c.path << " default_allow " << c.policy->default_allow;
  }
  // The rule checks the allowed list first, even for a policy validation would refuse.
  EXPECT_TRUE((LocalIpcPolicy{{"/x"}, {"/x"}, true}.allows("/x")));
}

// Field order is network flag, mode, rules; the network defaults to enabled.
UnixSocketSide side(UnixSocketSide::Mode mode, std::vector<UnixSocketSide::Rule> rules,
                    bool network_enabled = true) {
  return {network_enabled, mode, std::move(rules)};
}

TEST(LocalIpcPolicyFromSides, BuildsTheEnforcedLists) {
  using M = UnixSocketSide::Mode;
  const UnixSocketSide::Rule allow_a{"/a", true}, allow_b{"/b", true}, allow_c{"/c", true},
      deny_b{"/b", false}, deny_c{"/c", false};
  struct Case {
    const char* what;
    UnixSocketSide requested, ceiling;
    std::optional<LocalIpcPolicy> expected;
  };
  // A disabled side, a disabled network, two enabled sides with no deny rules, or a restricted
  // side with no allow rules gives no policy. Two restricted sides intersect their allowed paths.
  // An enabled side's deny rules are removed from the other side's allowed paths and listed as
  // denied. A restricted side's deny rules are ignored. Lists come out sorted by bytes.
  const Case cases[] = {
      {"restricted {A,B} under an enabled ceiling denying B",
       side(M::Restricted, {allow_a, allow_b}), side(M::Enabled, {deny_b}),
       LocalIpcPolicy{{"/a"}, {"/b"}, false}},
      {"two restricted sides intersect", side(M::Restricted, {allow_a, allow_b}),
       side(M::Restricted, {allow_b, allow_c}), LocalIpcPolicy{{"/b"}, {}, false}},
      {"two enabled sides without deny rules", side(M::Enabled, {allow_a}), side(M::Enabled, {}),
       std::nullopt},
      {"two enabled sides with deny rules", side(M::Enabled, {allow_a, deny_c}),
       side(M::Enabled, {deny_b}), LocalIpcPolicy{{}, {"/b", "/c"}, true}},
      {"one side disabled", side(M::Restricted, {allow_a}), side(M::Disabled, {}), std::nullopt},
      {"a restricted side without allow rules", side(M::Restricted, {allow_a}),
       side(M::Restricted, {deny_b}), std::nullopt},
      {"network disabled on one side", side(M::Restricted, {allow_a}),
       side(M::Enabled, {deny_b}, false), std::nullopt},
      {"restricted side's deny rules add nothing", side(M::Restricted, {allow_a, deny_b}),
       side(M::Enabled, {}), LocalIpcPolicy{{"/a"}, {}, false}},
      {"disjoint restricted sides leave nothing allowed", side(M::Restricted, {allow_a}),
       side(M::Restricted, {allow_b}), LocalIpcPolicy{{}, {}, false}},
      {"lists come out in byte order", side(M::Enabled, {deny_c}),
       side(M::Restricted, {allow_c, allow_b, allow_a}),
       LocalIpcPolicy{{"/a", "/b"}, {"/c"}, false}},
  };
  for (const auto& c : cases) {
    auto result = LocalIpcPolicy::from_sides(c.requested, c.ceiling);
    // A result with no policy is still a success; only the optional inside differs.
    ASSERT_TRUE(result) << c.what << ": " << result.error().message();
    EXPECT_EQ(*result, c.expected) << c.what;
  }
}

TEST(LocalIpcPolicyFromSides, RefusesPathsItCannotCarry) {
  using M = UnixSocketSide::Mode;
  // A deny rule on an enabled side must also pass validation; the relative "rel" is refused.
  auto relative =
      LocalIpcPolicy::from_sides(side(M::Enabled, {{"rel", false}}), side(M::Enabled, {}));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind(), LocalIpcFrameError::Kind::PathNotAbsolute);

  auto too_long = LocalIpcPolicy::from_sides(side(M::Restricted, {{path_of_length(108), true}}),
                                             side(M::Enabled, {}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "local IPC path is 108 bytes, exceeding 107");

  // Sixty-five allowed paths on one restricted side: each is valid, but together they exceed the
  // 64-rule limit.
  std::vector<UnixSocketSide::Rule> many;
  for (const auto& p : numbered(65, "/s")) many.push_back({p, true});
  auto too_many = LocalIpcPolicy::from_sides(side(M::Restricted, many), side(M::Enabled, {}));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "local IPC frame contains 65 rules, exceeding 64");
}

}  // namespace
}  // namespace burrowkit::channel
