/*
 * Tests the environment frame, which carries a name-to-value map from the writer in
 * `environment_transport` to the reader in `environment`. The expected bytes are built by hand
 * from a six-byte header, a 64-bit big-endian entry count and length-prefixed names and values.
 * Writer cases check that a map breaking a limit is refused before any byte reaches the stream,
 * and that a failing stream names the field it stopped in. Reader cases feed malformed frames and
 * compare exact error texts. A final test sends a frame larger than a socket buffer between two
 * threads.
 */
#include "burrowkit/channel/environment_frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "burrowkit/base/unique_fd.hpp"
#include "channel_support.hpp"

namespace burrowkit::channel {
namespace {

using testing::be64;
using testing::FailingWriter;

// The length is passed explicitly so the string holds exactly six bytes; the reader cases show
// that changing the last byte alone is refused as a magic mismatch.
const std::string kHeader = std::string("BKENV\x01", 6);

// Encodes one variable as the wire does: a 64-bit name length, the name, a 64-bit value length,
// the value. For example, entry("A", "") is be64(1) + "A" + be64(0), which is 17 bytes.
std::string entry(std::string_view name, std::string_view value) {
  return be64(name.size()) + std::string(name) + be64(value.size()) + std::string(value);
}

// An empty map is the header plus a zero count: 6 + 8 = 14 bytes.
TEST(EnvironmentFrame, WritesTheExactBytes) {
  StringWriter empty;
  ASSERT_TRUE(environment_transport::write_environment(empty, {}));
  EXPECT_EQ(empty.bytes(), kHeader + be64(0));
  EXPECT_EQ(empty.bytes().size(), 14u);

  // Names in byte order, whatever order they were given in; empty values are kept.
  StringWriter out;
  ASSERT_TRUE(environment_transport::write_environment(
      out, {{"PATH", "/usr/bin"}, {"A", ""}, {"LANG", "C.UTF-8"}}));
  EXPECT_EQ(out.bytes(), kHeader + be64(3) + entry("A", "") + entry("LANG", "C.UTF-8") +
                             entry("PATH", "/usr/bin"));

  MemoryReader in(out.bytes());
  auto back = environment::read_environment(in);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (EnvironmentMap{{"PATH", "/usr/bin"}, {"A", ""}, {"LANG", "C.UTF-8"}}));
}

// Builds n distinct one-byte-valued variables, V0 to V(n-1), to test the entry-count limit without
// approaching any byte limit.
EnvironmentMap numbered(std::size_t n) {
  EnvironmentMap map;
  for (std::size_t i = 0; i < n; ++i) map.emplace("V" + std::to_string(i), "x");
  return map;
}

// Names and values of `n` variables whose lengths add up to exactly `total`.
EnvironmentMap totalling(std::size_t total) {
  EnvironmentMap map;
  // Names start at N10 so that each is three bytes as long as fewer than 90 entries are made.
  for (int i = 10; total > 0; ++i) {
    std::string name = "N" + std::to_string(i);
    // The value is capped at the per-string limit, so only the running total can be what a case
    // breaks. For totalling(16777216), fifteen entries take 3 + 1048576 bytes each, leaving
    // 1048531, and the sixteenth gets a 1048528-byte value.
    std::size_t value = std::min<std::size_t>(total - name.size(), kMaxEnvironmentStringLength);
    map.emplace(name, std::string(value, 'v'));
    total -= name.size() + value;
  }
  return map;
}

TEST(EnvironmentFrame, WriterLimitsLeaveNothingOnTheWire) {
  struct Case {
    const char* what;
    EnvironmentMap variables;
    const char* message;  // null: written
  };
  // The limits are 4096 entries, 1 MiB for any single name or value, and 16 MiB for all names and
  // values added together; each is tried at the limit and one past it.
  const Case cases[] = {
      {"4096 variables", numbered(4096), nullptr},
      {"4097 variables", numbered(4097),
       "environment frame contains 4097 entries, exceeding the 4096-entry limit"},
      {"1 MiB value", {{"V", std::string(1048576, 'v')}}, nullptr},
      {"1 MiB + 1 value",
       {{"V", std::string(1048577, 'v')}},
       "environment frame length 1048577 exceeds the 1048576-byte limit"},
      {"1 MiB + 1 name",
       {{std::string(1048577, 'n'), ""}},
       "environment frame length 1048577 exceeds the 1048576-byte limit"},
      // The long variable sorts last: nothing before it may reach the wire either.
      {"long value after others",
       {{"A", "a"}, {"Z", std::string(1048577, 'v')}},
       "environment frame length 1048577 exceeds the 1048576-byte limit"},
      {"16 MiB in total", totalling(16777216), nullptr},
      {"16 MiB + 1 in total", totalling(16777217),
       "environment frame exceeds the 16777216-byte limit"},
  };
  for (const auto& c : cases) {
    StringWriter out;
    auto result = environment_transport::write_environment(out, c.variables);
    // A case with no message must be written and then read back into an equal map.
    if (c.message == nullptr) {
      ASSERT_TRUE(result) << c.what << ": " << result.error().message();
      MemoryReader in(out.bytes());
      auto back = environment::read_environment(in);
      ASSERT_TRUE(back) << c.what << ": " << back.error().message();
      EXPECT_EQ(*back, c.variables) << c.what;
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(), c.message) << c.what;
      // An empty writer after a refusal shows that the whole map is checked before the header is
      // written.
      EXPECT_TRUE(out.bytes().empty()) << c.what;
    }
  }
}

TEST(EnvironmentFrame, WriteFailureNamesTheFieldItStoppedIn) {
  // magic 6, count 8, name length 8, "AB", value length 8, "" (empty), name length 8, "C", ...
  const EnvironmentMap variables{{"AB", ""}, {"C", "d"}};
  struct Case {
    std::size_t capacity;
    const char* operation;
  };
  // Offsets for this map are: magic 0–5, count 6–13, "AB" length 14–21, "AB" 22–23, empty value
  // length 24–31, "C" length 32–39, "C" 40, "d" length 41–48, "d" 49. The count is reported as a
  // length write, and the bytes of names are reported as value writes.
  const Case cases[] = {
      {0, "magic write"},   {5, "magic write"},   {6, "length write"},
      {21, "length write"}, {22, "value write"},  {23, "value write"},
      {24, "length write"}, {32, "length write"},  // the empty value's length ends at 32
      {40, "value write"},  {41, "length write"}, {48, "length write"},
      {49, "value write"}};
  for (const auto& c : cases) {
    FailingWriter out(c.capacity);
    auto result = environment_transport::write_environment(out, variables);
    ASSERT_FALSE(result) << c.capacity;
    EXPECT_EQ(result.error().message(), std::string("environment frame ") + c.operation +
                                            " failed: Broken pipe (os error 32)")
        << c.capacity;
  }
}

TEST(EnvironmentFrame, ReaderRefusesBadFrames) {
  struct Case {
    const char* what;
    std::string frame;
    const char* message;
  };
  // A header announcing exactly one entry, the prefix for the single-entry cases.
  const std::string one = kHeader + be64(1);
  const Case cases[] = {
      {"empty stream", "", "environment frame magic read failed: unexpected end of file"},
      {"wrong magic", std::string("BKIPC\x01", 6) + be64(0),
       "environment frame magic did not match"},
      {"wrong version", std::string("BKENV\x02", 6) + be64(0),
       "environment frame magic did not match"},
      {"short count", kHeader + "\0\0\0",
       "environment frame length read failed: unexpected end of file"},
      {"4097 entries", kHeader + be64(4097),
       "environment frame contains 4097 entries, exceeding the 4096-entry limit"},
      {"huge count", kHeader + be64(UINT64_MAX),
       "environment frame contains 18446744073709551615 entries, exceeding the 4096-entry limit"},
      // The length alone is refused; none of its bytes are read.
      {"name over 1 MiB", one + be64(1048577),
       "environment frame length 1048577 exceeds the 1048576-byte limit"},
      {"value over 1 MiB", one + be64(1) + "A" + be64(1048577),
       "environment frame length 1048577 exceeds the 1048576-byte limit"},
      {"huge length", one + be64(UINT64_MAX),
       "environment frame length 18446744073709551615 exceeds the 1048576-byte limit"},
      {"short name", one + be64(4) + "AB",
       "environment frame value read failed: unexpected end of file"},
      {"missing value", one + be64(1) + "A",
       "environment frame length read failed: unexpected end of file"},
      {"fewer entries than counted", kHeader + be64(2) + entry("A", "1"),
       "environment frame length read failed: unexpected end of file"},
      {"name with =", one + entry("A=B", "1"),
       "environment frame contains an invalid variable name"},
      {"empty name", one + entry("", "1"), "environment frame contains an invalid variable name"},
      {"name with NUL", one + entry(std::string_view("A\0", 2), "1"),
       "environment frame contains an invalid variable name"},
      {"value with NUL", one + entry("A", std::string_view("1\0", 2)),
       "environment frame contains an invalid variable value"},
      {"repeated name", kHeader + be64(2) + entry("A", "1") + entry("A", "2"),
       "environment frame contains a duplicate variable"},
  };
  // Every case must fail, and the message must match exactly, including the decimal value that was
  // refused.
  for (const auto& c : cases) {
    MemoryReader in(c.frame);
    auto result = environment::read_environment(in);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message(), c.message) << c.what;
  }
}

// Each entry here is a three-byte name plus a 1048573-byte value, exactly 1 MiB. Sixteen entries
// reach 16777216, and the seventeenth pushes the sum past it.
TEST(EnvironmentFrame, ReaderCountsTheTotalOfEveryEntry) {
  // Seventeen 1 MiB values: each passes on its own, the running total does not.
  std::string frame = kHeader + be64(17);
  for (int i = 0; i < 17; ++i) {
    frame += entry("V" + std::to_string(10 + i), std::string(1048576 - 3, 'v'));
  }
  MemoryReader in(frame);
  auto result = environment::read_environment(in);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "environment frame exceeds the 16777216-byte limit");
}

TEST(EnvironmentFrame, CrossesASocketLargerThanItsBuffer) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd module_end(fds[0]), helper_end(fds[1]);
  // At 4 MiB the frame is larger than the socket buffer, so the writer blocks until the reader
  // drains it; that is why the writer runs on its own thread.
  const EnvironmentMap variables = totalling(4 * 1048576);

  std::expected<void, EnvironmentFrameError> written;
  std::thread writer([&] {
    FdStream stream(module_end.get());
    written = environment_transport::write_environment(stream, variables);
  });
  FdStream stream(helper_end.get());
  auto read = environment::read_environment(stream);
  // The thread is joined before `written` is inspected, since the thread assigns to it.
  writer.join();
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, variables);

  // A peer that has gone away is a broken pipe, not a signal.
  helper_end.reset();
  FdStream gone(module_end.get());
  // Even an empty map writes the magic first, so the failure is reported at the magic write.
  auto late = environment_transport::write_environment(gone, {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "environment frame magic write failed: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace burrowkit::channel
