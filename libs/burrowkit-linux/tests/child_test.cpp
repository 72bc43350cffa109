// Supervision and teardown of a running sandbox, with real processes standing in for
// Bubblewrap and the status frame written by the test on the other end of the socket.
#include "burrowkit/linux_backend/child.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "burrowkit/channel/io.hpp"
#include "burrowkit/channel/status_frame.hpp"
#include "burrowkit/linux_backend/process_spawn.hpp"
#include "filesystem_test_support.hpp"
#include "ignored_child_signal.hpp"
#include "reaping_host_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using command::StdioMode;
using testing::exists;
using testing::ok;
using testing::PlacedProcess;
using testing::recovery_thread_running;
using testing::TempTree;
using Kind = LinuxBackendError::Kind;
using namespace std::chrono_literals;

// A shell script as the sandbox's outermost process, and the two ends of a status
// socket: the child's and the one the test writes the status frame to.
struct Sandbox {
  TempTree tree;
  std::string state = tree.path("state");
  base::UniqueFd helper_end;
  LinuxChildParts parts;

  explicit Sandbox(const std::string& script,
                   StdioModes stdio = {StdioMode::Null, StdioMode::Pipe, StdioMode::Null}) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    parts.status_socket = base::UniqueFd(pair[0]);
    helper_end = base::UniqueFd(pair[1]);
    ControlledDescriptors none;
    auto process = ok(spawn_process("/bin/sh", {"sh", "-c", script}, {}, none, stdio));
    parts.pid = process.pid;
    parts.process = std::move(process.descriptor);
    if (process.stdout_reader) parts.stdout_pipe.emplace(std::move(process.stdout_reader));
  }

  // A temporary mount target shared with this sandbox.
  std::string add_target(const std::string& name) {
    const std::string path = tree.path(name);
    const SetupLock lock = ok(SetupLock::acquire_in(state));
    parts.mount_targets.push_back(ok(SyntheticMountTarget::create(path, lock)));
    return path;
  }

  void report_status(int raw) {
    channel::FdStream stream(helper_end.get());
    ASSERT_TRUE(channel::status_frame::write_command_status(stream, raw));
    helper_end.reset();
  }
};

TEST(LinuxChild, WaitReturnsTheCommandStatusFromTheFrame) {
  Sandbox sandbox("exit 3");
  const std::string target = sandbox.add_target("mask");
  sandbox.report_status(5 << 8);
  LinuxChild child(std::move(sandbox.parts));
  EXPECT_GT(child.id(), 0u);
  EXPECT_EQ(ok(child.wait()), 5 << 8);
  EXPECT_FALSE(exists(target));
  // Waiting tore everything down; a kill now only repeats an empty cleanup.
  EXPECT_TRUE(child.kill());
}

TEST(LinuxChild, MissingStatusFrameFailsAfterTheTeardown) {
  Sandbox sandbox("exit 0");
  const std::string target = sandbox.add_target("mask");
  sandbox.helper_end.reset();
  LinuxChild child(std::move(sandbox.parts));
  auto status = child.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "failed to receive sandboxed command status: command status frame was not reported");
  EXPECT_FALSE(exists(target));
}

TEST(LinuxChild, HelperRuntimeFailure) {
  Sandbox sandbox("exit 0");
  {
    channel::FdStream stream(sandbox.helper_end.get());
    ASSERT_TRUE(channel::status_frame::write_runtime_failure(
        stream, channel::LinuxHelperRuntimeFailureKind::CommandStart, 2));
    sandbox.helper_end.reset();
  }
  LinuxChild child(std::move(sandbox.parts));
  auto status = child.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), Kind::HardeningHelperRuntimeFailed);
}

TEST(LinuxChild, TimeoutKillsAndIsReportedWithoutReadingTheStatus) {
  Sandbox sandbox("exec sleep 30");
  sandbox.parts.watchdog.emplace(ok(TimeoutWatchdog::start(
      static_cast<std::uint32_t>(sandbox.parts.pid), command::Duration::from_millis(100))));
  LinuxChild child(std::move(sandbox.parts));
  const auto started = std::chrono::steady_clock::now();
  auto status = child.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "sandboxed process exceeded its timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(LinuxChild, ProtectedPathCreatedKillsTheSandbox) {
  Sandbox sandbox("exec sleep 30");
  const std::string git = sandbox.tree.dir("ws") + "/.git";
  sandbox.parts.protected_monitor.emplace(ok(ProtectedCreateMonitor::start({git})));
  LinuxChild child(std::move(sandbox.parts));
  EXPECT_FALSE(ok(child.try_wait()));
  ASSERT_EQ(::mkdir(git.c_str(), 0700), 0);
  std::expected<std::optional<backend::ExitStatus>, LinuxBackendError> status;
  for (int i = 0; i < 400; ++i) {
    status = child.try_wait();
    if (!status || *status) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), Kind::ProtectedPathCreated);
  EXPECT_FALSE(exists(git));
  // The sandbox is gone and torn down; kill only cleans up what is left.
  EXPECT_TRUE(child.kill());
}

// A gateway that stays healthy.
class QuietGateway final : public ChildGateway {
 public:
  std::expected<void, LinuxBackendError> check_health() override { return {}; }
  std::expected<void, LinuxBackendError> shutdown() override { return {}; }
};

bool readable(int fd, std::chrono::milliseconds within) {
  pollfd event{fd, POLLIN, 0};
  return ::poll(&event, 1, static_cast<int>(within.count())) == 1;
}

// The wait descriptor stays quiet while nothing happens and turns readable when
// Bubblewrap ends or a guard reports, and the next `try_wait` has the outcome. Only a
// gateway, which signals nothing, asks for steady polling.
TEST(LinuxChild, TheWaitSignalFollowsBubblewrapAndTheGuards) {
  struct Case {
    const char* name;
    bool watchdog;  // a watchdog whose deadline passes
    bool protect;   // a protected path, created while the sandbox runs
    bool end;       // Bubblewrap is ended from outside
    bool gateway;
    std::optional<Kind> report;  // none: a status
  };
  const Case cases[] = {
      {"Bubblewrap ends", false, false, true, false, std::nullopt},
      {"the watchdog kills", true, false, false, false, Kind::ProcessTimedOut},
      {"a protected path appears", false, true, false, false, Kind::ProtectedPathCreated},
      {"with a gateway", false, false, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox("exec sleep 30");
    const pid_t pid = sandbox.parts.pid;
    const std::string git = sandbox.tree.dir("ws") + "/.git";
    if (c.watchdog) {
      sandbox.parts.watchdog.emplace(ok(TimeoutWatchdog::start(
          static_cast<std::uint32_t>(pid), command::Duration::from_millis(300))));
    }
    if (c.protect)
      sandbox.parts.protected_monitor.emplace(ok(ProtectedCreateMonitor::start({git})));
    if (c.gateway) sandbox.parts.gateway = std::make_unique<QuietGateway>();
    LinuxChild child(std::move(sandbox.parts));
    EXPECT_FALSE(ok(child.try_wait()));
    backend::WaitSignal signal = child.wait_signal();
    ASSERT_TRUE(signal.descriptor);
    EXPECT_EQ(signal.needs_polling, c.gateway);
    EXPECT_FALSE(readable(signal.descriptor.get(), 100ms));
    if (c.end) {
      sandbox.report_status(0);
      ::kill(pid, SIGKILL);
    }
    if (c.protect) {
      ASSERT_EQ(::mkdir(git.c_str(), 0700), 0);
    }
    ASSERT_TRUE(readable(signal.descriptor.get(), 5000ms));
    auto status = child.try_wait();
    if (c.report) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), *c.report);
    } else {
      EXPECT_EQ(ok(std::move(status)), std::optional<backend::ExitStatus>(0));
    }
  }
}

TEST(LinuxChild, KillEndsARunningSandbox) {
  Sandbox sandbox("exec sleep 30");
  const std::string target = sandbox.add_target("mask");
  LinuxChild child(std::move(sandbox.parts));
  EXPECT_FALSE(ok(child.try_wait()));
  EXPECT_TRUE(child.kill());
  EXPECT_FALSE(exists(target));
  EXPECT_TRUE(child.kill());
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A host may keep a finished sandbox's child as long as it likes: once the end is known
// and the boundary torn down, the child holds no descriptor, however the sandbox ended.
TEST(LinuxChild, AnEndedSandboxHoldsNoDescriptor) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "waited for");
    const int before = open_descriptors();
    Sandbox sandbox(killed ? "exec sleep 30" : "exit 0",
                    {StdioMode::Null, StdioMode::Null, StdioMode::Null});
    sandbox.parts.watchdog.emplace(ok(TimeoutWatchdog::start(
        static_cast<std::uint32_t>(sandbox.parts.pid), command::Duration{60, 0})));
    sandbox.report_status(0);
    LinuxChild child(std::move(sandbox.parts));
    // The epoll set is made as well.
    EXPECT_TRUE(child.wait_signal().descriptor);
    if (killed) {
      EXPECT_TRUE(child.kill());
    } else {
      EXPECT_EQ(ok(child.wait()), 0);
    }
    EXPECT_EQ(open_descriptors(), before);
    // Asked again, the child still knows the sandbox has ended.
    EXPECT_TRUE(child.kill());
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(LinuxChild, StreamsAreHandedOutOnce) {
  Sandbox sandbox("echo out");
  sandbox.report_status(0);
  LinuxChild child(std::move(sandbox.parts));
  EXPECT_EQ(child.stdin(), nullptr);
  ASSERT_NE(child.stdout(), nullptr);
  auto out = child.take_stdout();
  ASSERT_TRUE(out);
  EXPECT_FALSE(child.take_stdout());
  EXPECT_FALSE(child.take_stdin());
  std::byte buffer[16];
  auto got = out->read(buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer), *got), "out\n");
  EXPECT_EQ(ok(child.wait()), 0);
}

TEST(LinuxChild, DroppingARunningSandboxTearsItDown) {
  Sandbox sandbox("exec sleep 30");
  const std::string target = sandbox.add_target("mask");
  const pid_t pid = sandbox.parts.pid;
  { LinuxChild child(std::move(sandbox.parts)); }
  EXPECT_FALSE(exists(target));
  EXPECT_NE(::kill(pid, 0), 0);
}

// Process calls that can refuse to see the process die.
class StubbornCalls final : public ChildProcessCalls {
 public:
  std::atomic<bool> stubborn{true};
  int kill(int process, int signal) override {
    return stubborn ? 0 : ChildProcessCalls::kill(process, signal);
  }
  std::expected<std::optional<int>, int> wait(int process, bool block) override {
    if (stubborn) return std::optional<int>();
    return ChildProcessCalls::wait(process, block);
  }
};

TEST(LinuxChild, UnconfirmedTerminationPassesToRecovery) {
  Sandbox sandbox("exec sleep 30");
  const std::string target = sandbox.add_target("mask");
  auto calls = std::make_shared<StubbornCalls>();
  sandbox.parts.calls = calls;
  sandbox.parts.termination_deadline = std::chrono::milliseconds(50);
  const pid_t pid = sandbox.parts.pid;
  {
    LinuxChild child(std::move(sandbox.parts));
    auto killed = child.kill();
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().message(), "Linux sandbox boundary termination was not confirmed");
    EXPECT_TRUE(exists(target));  // nothing was cleaned up
  }
  // The drop could not confirm either, and returned at once.
  for (int i = 0; i < 200 && !recovery_thread_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(recovery_thread_running());
  EXPECT_TRUE(exists(target));
  // Once the process can be killed, the next retry ends it and cleans up.
  calls->stubborn = false;
  for (int i = 0; i < 400 && (exists(target) || recovery_thread_running()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(exists(target));
  EXPECT_FALSE(recovery_thread_running());
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(LinuxChild, FailedTargetCleanupIsRetriedByRecovery) {
  Sandbox sandbox("exit 0");
  const std::string target = sandbox.add_target("mask");
  sandbox.report_status(0);
  // A state root open to others is refused, so the share cannot be given up yet.
  ASSERT_EQ(::chmod(sandbox.state.c_str(), 0755), 0);
  {
    LinuxChild child(std::move(sandbox.parts));
    auto status = child.wait();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), Kind::UnsafeSetupLock);
  }
  for (int i = 0; i < 200 && !recovery_thread_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(recovery_thread_running());
  EXPECT_TRUE(exists(target));
  ASSERT_EQ(::chmod(sandbox.state.c_str(), 0700), 0);
  for (int i = 0; i < 400 && (exists(target) || recovery_thread_running()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(exists(target));
  EXPECT_FALSE(recovery_thread_running());
}

// A host that reaps every child it has took Bubblewrap first. Bubblewrap has ended all
// the same: each way of ending the child reports that end and tears the boundary down,
// nothing passes to the recovery thread, and the freed number, which the kernel may give
// to any process (placed there here when the test runs as root), is never signalled.
TEST(LinuxChild, ABubblewrapAnotherWaiterReapedHasEnded) {
  enum class Operation { Wait, Kill, Drop };
  struct Case {
    const char* name;
    Operation operation;
    bool frame;                   // the helper reported the command's status
    bool watchdog;                // waiting goes through the checks of the guards
    std::optional<Kind> failure;  // of the wait; none: the frame's status
  };
  const Case cases[] = {
      {"wait", Operation::Wait, true, false, std::nullopt},
      {"wait beside a watchdog", Operation::Wait, true, true, std::nullopt},
      {"wait with nothing that tells the status", Operation::Wait, false, false,
       Kind::BubblewrapStatusUnknown},
      {"kill", Operation::Kill, true, true, std::nullopt},
      {"drop", Operation::Drop, true, true, std::nullopt},
  };
  std::vector<PlacedProcess> placed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox("exec sleep 30");
    const std::string target = sandbox.add_target("mask");
    const pid_t pid = sandbox.parts.pid;
    if (c.watchdog) {
      sandbox.parts.watchdog.emplace(
          ok(TimeoutWatchdog::start(static_cast<std::uint32_t>(pid), command::Duration{60, 0})));
    }
    if (c.frame) {
      sandbox.report_status(5 << 8);
    } else {
      sandbox.parts.status_socket.reset();
    }
    {
      LinuxChild child(std::move(sandbox.parts));
      EXPECT_FALSE(ok(child.try_wait()));
      // The other waiter: the number is still Bubblewrap's until this reaps it.
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
      if (auto at = PlacedProcess::at(pid, false)) placed.push_back(std::move(*at));
      switch (c.operation) {
        case Operation::Wait: {
          auto status = child.wait();
          if (c.failure) {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().kind(), *c.failure);
          } else {
            EXPECT_EQ(ok(std::move(status)), 5 << 8);
          }
          break;
        }
        case Operation::Kill:
          EXPECT_TRUE(child.kill());
          break;
        case Operation::Drop:
          break;
      }
      if (c.operation != Operation::Drop) {
        EXPECT_FALSE(exists(target));
      }
    }
    EXPECT_FALSE(exists(target));
  }
  // A recovery thread would signal once a second.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(recovery_thread_running());
  for (const PlacedProcess& process : placed) EXPECT_TRUE(process.alive());
  if (::geteuid() == 0) {
    EXPECT_EQ(placed.size(), std::size(cases));
  }
}

// A host that has the kernel discard its children's statuses fails the wait as it always
// has, but after the same teardown, and its kill and drop succeed.
TEST(LinuxChild, IgnoredChildSignalFailsTheWaitAfterTheTeardown) {
  const testing::IgnoredChildSignal ignored;
  ASSERT_TRUE(ignored.set());
  {
    Sandbox sandbox("exit 0");
    const std::string target = sandbox.add_target("mask");
    sandbox.report_status(0);
    LinuxChild child(std::move(sandbox.parts));
    auto status = child.wait();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "failed while waiting for sandboxed process: No child processes (os error 10)");
    EXPECT_FALSE(exists(target));
    EXPECT_TRUE(child.kill());
  }
  {
    Sandbox sandbox("exec sleep 30");
    const std::string target = sandbox.add_target("mask");
    { LinuxChild child(std::move(sandbox.parts)); }
    EXPECT_FALSE(exists(target));
  }
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(recovery_thread_running());
}

}  // namespace
}  // namespace burrowkit::linux_backend
