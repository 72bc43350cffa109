/*
 * Tests the helper-to-module handshake frames. Setup frames carry a ready byte or a tagged failure
 * with a 16-bit kind and a 32-bit error number. Status frames carry a raw wait status or a tagged
 * runtime failure. Failure-kind codes must map to fixed texts. One test runs both ends over a real
 * socket pair in protocol order: authentication token, bridge token, local IPC frame, environment,
 * setup result, release, status. Another checks the three-byte release marker.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/channel/setup_frame.hpp"
#include "burrowkit/channel/status_frame.hpp"
#include "channel_support.hpp"

namespace burrowkit::channel {
namespace {

using testing::be16;
using testing::be32;

// Both are built from string literals with no zero byte. kSetup is 8 bytes ending in version 1,
// and kStatus is 9 bytes ending in version 2.
const std::string kSetup = "BKSETUP\x01";
const std::string kStatus = "BKSTATUS\x02";

TEST(SetupFrame, HelperWritesTheExactBytes) {
  StringWriter ready;
  ASSERT_TRUE(setup_frame::write_ready(ready));
  // The zero tag is appended as std::string(1, '\0') because a "\0" literal would add nothing.
  EXPECT_EQ(ready.bytes(), kSetup + std::string(1, '\0'));

  StringWriter with_errno;
  ASSERT_TRUE(
      setup_frame::write_failure(with_errno, LinuxHelperSetupFailureKind::ParentDeathSignal, 1));
  // A failure is tag 1, the kind code as 16-bit big-endian (parent-death signal is 4), then the
  // error number as 32-bit big-endian.
  EXPECT_EQ(with_errno.bytes(), kSetup + "\x01" + be16(4) + be32(1));

  StringWriter without;
  ASSERT_TRUE(setup_frame::write_failure(without, LinuxHelperSetupFailureKind::EnvironmentFrame,
                                         std::nullopt));
  // With no error number, the 32-bit field holds 0x80000000.
  EXPECT_EQ(without.bytes(), kSetup + "\x01" + be16(3) + be32(0x80000000));
}

TEST(SetupFrame, ModuleReadsTheResult) {
  struct Case {
    const char* what;
    std::string frame;
    const char* message;  // null: ready
  };
  // Valid setup kind codes run from 1 to 14. The error number is read as signed, so 0xffffffff is
  // reported as -1. A wrong version gets the same message as a wrong magic.
  const Case cases[] = {
      {"ready", kSetup + std::string(1, '\0'), nullptr},
      {"failure without error number", kSetup + "\x01" + be16(3) + be32(0x80000000),
       "Linux hardening helper rejected setup: environment frame failed"},
      {"failure with error number", kSetup + "\x01" + be16(4) + be32(1),
       "Linux hardening helper rejected setup: parent-death signal failed with OS error 1"},
      {"local IPC frame", kSetup + "\x01" + be16(13) + be32(0x80000000),
       "Linux hardening helper rejected setup: local IPC frame failed"},
      {"highest kind", kSetup + "\x01" + be16(14) + be32(2),
       "Linux hardening helper rejected setup: working directory failed with OS error 2"},
      {"negative error number", kSetup + "\x01" + be16(8) + be32(0xffffffff),
       "Linux hardening helper rejected setup: seccomp build failed with OS error -1"},
      {"tag 7", kSetup + "\x07", "setup handshake returned unknown result tag 7"},
      {"kind 15", kSetup + "\x01" + be16(15) + be32(0),
       "setup handshake returned unknown helper failure code 15"},
      {"kind 0", kSetup + "\x01" + be16(0) + be32(0),
       "setup handshake returned unknown helper failure code 0"},
      {"wrong magic", "BKSTATUS\x01", "setup handshake ready marker did not match"},
      {"wrong version", "BKSETUP\x02" + std::string(1, '\0'),
       "setup handshake ready marker did not match"},
      {"nothing", "", "setup handshake I/O failed: unexpected end of file"},
      {"no tag", kSetup, "setup handshake I/O failed: unexpected end of file"},
      {"short failure", kSetup + "\x01" + be16(4) + "\0\0",
       "setup handshake I/O failed: unexpected end of file"},
  };
  for (const auto& c : cases) {
    MemoryReader in(c.frame);
    auto result = setup_transport::read_setup_result(in);
    if (c.message == nullptr) {
      // Google Test builds the streamed text only when the check fails, so error() is reached only
      // for a failed result.
      EXPECT_TRUE(result) << c.what << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error().message(), c.message) << c.what;
    }
  }
}

// A helper rejection keeps the decoded failure and has no source, while an I/O failure keeps the
// wrapped I/O error in its chain.
TEST(SetupFrame, OnlyTransportFailuresCarryACause) {
  const std::string frame = kSetup + "\x01" + be16(4) + be32(1);
  MemoryReader rejected(frame);
  auto error = setup_transport::read_setup_result(rejected).error();
  EXPECT_EQ(error.kind(), SetupHandshakeError::Kind::HelperRejected);
  EXPECT_EQ(error.failure(),
            (LinuxHelperSetupFailure{LinuxHelperSetupFailureKind::ParentDeathSignal, 1}));
  EXPECT_EQ(error.source(), nullptr);

  // Capacity 0 makes the first write fail with a broken pipe; the all-zero token is only filler.
  testing::FailingWriter closed(0);
  auto token = setup_transport::write_bridge_token(closed, std::array<std::uint8_t, 32>{});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(),
            "setup handshake gateway token failed: writing the gateway bridge token failed: "
            "Broken pipe (os error 32)");
  auto* transport = base::find_in_chain<NetworkGatewayTransportError>(token.error());
  ASSERT_NE(transport, nullptr);
  // The broken pipe must survive two levels of wrapping as errno EPIPE.
  EXPECT_EQ(base::find_in_chain<IoError>(*transport)->raw_os_error(), EPIPE);
}

TEST(StatusFrame, HelperWritesAndModuleReads) {
  StringWriter exited;
  // 3 << 8 is 0x300, the Linux wait-status encoding of exit code 3. It is written as tag 0 plus a
  // 32-bit status and read back unchanged.
  ASSERT_TRUE(status_frame::write_command_status(exited, 3 << 8));
  EXPECT_EQ(exited.bytes(), kStatus + std::string(1, '\0') + be32(0x300));
  MemoryReader exited_in(exited.bytes());
  EXPECT_EQ(status_transport::read_status(exited_in), CommandStatus(RawWaitStatus{0x300}));

  StringWriter failed;
  ASSERT_TRUE(
      status_frame::write_runtime_failure(failed, LinuxHelperRuntimeFailureKind::CommandStart, 2));
  // A runtime failure is tag 1, kind 1 (command start) as 16 bits, and errno 2 as 32 bits.
  EXPECT_EQ(failed.bytes(), kStatus + "\x01" + be16(1) + be32(2));
  MemoryReader failed_in(failed.bytes());
  auto status = status_transport::read_status(failed_in);
  ASSERT_TRUE(status);
  auto failure = std::get<LinuxHelperRuntimeFailure>(*status);
  EXPECT_EQ(failure.text(), "command start failed with OS error 2");
  // Without an error number, the text drops the "with OS error" suffix.
  EXPECT_EQ(
      (LinuxHelperRuntimeFailure{LinuxHelperRuntimeFailureKind::CommandWait, std::nullopt}.text()),
      "command wait failed");
}

TEST(StatusFrame, ModuleRefusesBadFrames) {
  struct Case {
    const char* what;
    std::string frame;
    const char* message;
  };
  // Only an empty stream counts as a missing frame; a single byte is already a failed magic read.
  // Runtime kind codes run from 1 to 3, so 0 and 4 are refused.
  const Case cases[] = {
      {"nothing at all", "", "command status frame was not reported"},
      {"only the first byte", "B",
       "command status frame magic read failed: unexpected end of file"},
      {"wrong magic", std::string("BKSETUP\x01\x00\x00", 10),
       "command status frame magic did not match"},
      {"version 1", "BKSTATUS\x01" + std::string(5, '\0'),
       "command status frame magic did not match"},
      {"no tag", kStatus, "command status frame result tag read failed: unexpected end of file"},
      {"tag 2", kStatus + "\x02", "command status frame returned unknown result tag 2"},
      {"short status", kStatus + std::string(3, '\0'),
       "command status frame status read failed: unexpected end of file"},
      {"runtime kind 4", kStatus + "\x01" + be16(4) + be32(0),
       "command status frame returned unknown helper failure code 4"},
      {"runtime kind 0", kStatus + "\x01" + be16(0) + be32(0),
       "command status frame returned unknown helper failure code 0"},
      {"short kind", kStatus + "\x01\x00",
       "command status frame failure code read failed: unexpected end of file"},
      {"short errno", kStatus + "\x01" + be16(2) + "\0",
       "command status frame failure errno read failed: unexpected end of file"},
  };
  for (const auto& c : cases) {
    MemoryReader in(c.frame);
    auto result = status_transport::read_status(in);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message(), c.message) << c.what;
  }
}

TEST(HelperFailureKinds, TextsFollowTheWireCodes) {
  const char* setup_texts[] = {
      "network hardening mode", "gateway bridge",    "environment frame",
      "parent-death signal",    "dumpability",       "core-dump limit",
      "no-new-privileges",      "seccomp build",     "process hardening",
      "command start",          "trace supervision", "session-keyring isolation",
      "local IPC frame"};
  // Codes are 1-based, so code 1 selects the first text.
  for (std::uint16_t code = 1; code <= 13; ++code) {
    auto kind = setup_failure_kind_from_code(code);
    ASSERT_TRUE(kind) << code;
    EXPECT_EQ(to_text(*kind), setup_texts[code - 1]);
  }
  const char* runtime_texts[] = {"command start", "trace supervision", "command wait"};
  for (std::uint16_t code = 1; code <= 3; ++code) {
    auto kind = runtime_failure_kind_from_code(code);
    ASSERT_TRUE(kind) << code;
    EXPECT_EQ(to_text(*kind), runtime_texts[code - 1]);
  }
  // 15 is one past the highest setup code (14, working directory, covered above); 0 and 0xffff are
  // never valid.
  for (std::uint16_t code : {0, 15, 0xffff}) EXPECT_FALSE(setup_failure_kind_from_code(code));
  for (std::uint16_t code : {0, 4, 0xffff}) EXPECT_FALSE(runtime_failure_kind_from_code(code));
}

// Both ends over a real socket pair, in the order of the protocol.
TEST(HelperChannel, FullExchangeOverASocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd module_end(fds[0]), helper_end(fds[1]);
  // Timeouts are set on the module end only.
  ASSERT_TRUE(setup_transport::set_handshake_timeouts(module_end.get()));

  const LocalIpcPolicy policy{{"/run/a.sock"}, {}, false};
  const EnvironmentMap env{{"HOME", "/home/u"}};
  std::array<std::uint8_t, 32> bridge{};
  bridge.fill(0xab);

  std::string helper_log;
  // The helper records each failed step in helper_log instead of asserting, and the log is checked
  // after the join.
  std::thread helper([&] {
    FdStream s(helper_end.get());
    std::array<std::uint8_t, 25> token;
    std::array<std::uint8_t, 32> got_bridge;
    // If the token is wrong, the helper stops, because every later read would start at the wrong
    // offset.
    if (!read_exact(s, token) || !std::ranges::equal(token, helper_authentication_token())) {
      helper_log += "token;";
      return;
    }
    if (!read_exact(s, got_bridge) || got_bridge != bridge) helper_log += "bridge;";
    auto ipc = local_ipc::read_frame(s);
    if (!ipc || *ipc != policy) helper_log += "ipc;";
    auto got_env = environment::read_environment(s);
    if (!got_env || *got_env != env) helper_log += "env;";
    if (!setup_frame::write_ready(s)) helper_log += "ready;";
    auto release = setup_frame::read_release(s);
    if (!release || !*release) helper_log += "release;";
    if (!status_frame::write_command_status(s, 7 << 8)) helper_log += "status;";
  });

  FdStream s(module_end.get());
  ASSERT_TRUE(setup_transport::write_authentication_token(s));
  ASSERT_TRUE(setup_transport::write_bridge_token(s, bridge));
  ASSERT_TRUE(setup_transport::write_local_ipc_frame(s, policy));
  ASSERT_TRUE(setup_transport::write_environment(s, env));
  auto setup = setup_transport::read_setup_result(s);
  ASSERT_TRUE(setup) << setup.error().message();
  ASSERT_TRUE(setup_transport::write_release(s));
  ::shutdown(module_end.get(), SHUT_WR);
  // The join must come before helper_log is read, since the thread writes it.
  helper.join();
  EXPECT_EQ(helper_log, "");
  // The status was written before the helper thread ended, so it is already buffered on the
  // module's socket.
  EXPECT_EQ(status_transport::read_status(s), CommandStatus(RawWaitStatus{7 << 8}));

  // The helper's end is gone and nothing more arrives.
  helper_end.reset();
  // With the peer closed and nothing left to read, the reader reports MissingFrame rather than a
  // magic read failure.
  auto missing = status_transport::read_status(s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StatusFrameError::Kind::MissingFrame);
}

TEST(HelperChannel, ReleaseMarkerMustBeExact) {
  // The marker matches only the exact bytes "run". Other three-byte input gives false rather than
  // an error.
  for (auto [marker, expected] :
       {std::pair{"run", true}, std::pair{"RUN", false}, std::pair{"ru\n", false}}) {
    MemoryReader in(marker);
    EXPECT_EQ(setup_frame::read_release(in), expected) << marker;
  }
  MemoryReader short_marker("ru");
  // Two bytes are too short to compare, so the result is an I/O error of kind UnexpectedEnd.
  EXPECT_EQ(setup_frame::read_release(short_marker).error().kind(), IoError::Kind::UnexpectedEnd);
}

}  // namespace
}  // namespace burrowkit::channel
