#include "burrowkit/linux_backend/watchdog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "reaping_host_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using namespace std::chrono_literals;

command::Duration millis(std::uint64_t ms) { return command::Duration::from_millis(ms); }

// A child process that is always reaped, killed first if it still runs.
class Child {
 public:
  // `exit_code` < 0: the child sleeps until killed.
  explicit Child(int exit_code) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (exit_code >= 0) ::_exit(exit_code);
      for (;;) ::pause();
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Whether the child has ended, without reaping it.
  bool ended() const {
    siginfo_t info{};
    return ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }

 private:
  pid_t pid_;
};

int timeout_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "burrowkit-timeo") ++count;
  }
  return count;
}

bool readable(int fd, std::chrono::milliseconds within) {
  pollfd event{fd, POLLIN, 0};
  return ::poll(&event, 1, static_cast<int>(within.count())) == 1;
}

TEST(TimeoutWatchdog, IsSupportedHere) { EXPECT_TRUE(TimeoutWatchdog::is_supported()); }

TEST(TimeoutWatchdog, KillsAChildPastItsDeadline) {
  Child child(-1);
  auto watchdog = TimeoutWatchdog::start(child.pid(), millis(50));
  ASSERT_TRUE(watchdog) << watchdog.error().message();
  int status = child.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The thread records its kill just after sending it: on a slow machine the reap comes
  // first.
  EXPECT_TRUE(readable(watchdog->event_descriptor(), std::chrono::seconds(5)));
  EXPECT_TRUE(watchdog->fired());
  EXPECT_EQ(watchdog->shutdown(), true);
  // A second shutdown finds nothing left to stop and says the same.
  EXPECT_EQ(watchdog->shutdown(), true);
}

TEST(TimeoutWatchdog, ChildThatExitedBeforeTheDeadlineKeepsItsStatus) {
  // The child has exited but is not reaped yet when the deadline passes: the kernel
  // would still accept a signal for it, so only the exit check keeps this honest.
  Child child(7);
  while (!child.ended()) std::this_thread::sleep_for(1ms);
  auto watchdog = TimeoutWatchdog::start(child.pid(), millis(20));
  ASSERT_TRUE(watchdog) << watchdog.error().message();
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(watchdog->fired());
  EXPECT_FALSE(watchdog->take_error());
  EXPECT_EQ(watchdog->shutdown(), false);
  int status = child.reap();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

// A process that has ended and waits for a parent other than us to reap it: no wait of
// ours can see it, and the kernel still accepts a signal for it. A deadline that has
// passed as the watchdog starts still finds it ended and kills nothing.
TEST(TimeoutWatchdog, AnEndedProcessOfAnotherParentIsNotKilled) {
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // Only system calls: this is the child of a threaded process.
    ::close(release[1]);
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    [[maybe_unused]] auto written = ::write(report[1], &ended, sizeof ended);
    char byte;
    [[maybe_unused]] auto got = ::read(release[0], &byte, 1);
    ::waitpid(ended, nullptr, 0);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  base::UniqueFd release_parent(release[1]);
  pid_t ended = -1;
  const bool reported = ::read(report[0], &ended, sizeof ended) == sizeof ended;
  ::close(report[0]);
  if (reported) {
    base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, ended, 0)));
    ASSERT_TRUE(process);
    ASSERT_TRUE(readable(process.get(), 5000ms));
    auto watchdog = TimeoutWatchdog::start(static_cast<std::uint32_t>(ended), {0, 0});
    ASSERT_TRUE(watchdog) << watchdog.error().message();
    const auto fired = watchdog->shutdown();
    EXPECT_TRUE(fired && !*fired) << "the ended process was signalled";
  }
  release_parent.reset();
  ASSERT_TRUE(reported);
  int status = -1;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_EQ(status, 0);
}

TEST(TimeoutWatchdog, StopBeforeTheDeadlineSendsNothing) {
  Child child(-1);
  auto watchdog = TimeoutWatchdog::start(child.pid(), millis(60'000));
  ASSERT_TRUE(watchdog);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(watchdog->shutdown(), false);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_FALSE(child.ended());
}

TEST(TimeoutWatchdog, UnrepresentableDeadlineWaitsForTheStop) {
  Child child(-1);
  auto watchdog = TimeoutWatchdog::start(child.pid(), {UINT64_MAX, 999'999'999});
  ASSERT_TRUE(watchdog);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(watchdog->shutdown(), false);
  EXPECT_FALSE(child.ended());
}

TEST(TimeoutWatchdog, ReleasingWithoutShutdownJoinsTheThread) {
  Child child(-1);
  {
    auto watchdog = TimeoutWatchdog::start(child.pid(), millis(60'000));
    ASSERT_TRUE(watchdog);
    // The thread names itself once it runs.
    for (int i = 0; i < 400 && timeout_threads() == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(timeout_threads(), 1);
  }
  EXPECT_EQ(timeout_threads(), 0);
  EXPECT_FALSE(child.ended());
}

// The descriptor turns readable when the watchdog kills, and only then: a child that
// ended first and a stop before the deadline leave it quiet.
TEST(TimeoutWatchdog, TheEventDescriptorSignalsAKill) {
  struct Case {
    const char* name;
    int exit_code;  // the child's; < 0: it runs until killed
    std::uint64_t timeout_ms;
    bool fires;
  };
  const Case cases[] = {
      {"deadline passed", -1, 50, true},
      {"child ended first", 7, 20, false},
      {"stopped first", -1, 60'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.exit_code);
    if (c.exit_code >= 0) {
      while (!child.ended()) std::this_thread::sleep_for(1ms);
    }
    auto watchdog = TimeoutWatchdog::start(child.pid(), millis(c.timeout_ms));
    ASSERT_TRUE(watchdog) << watchdog.error().message();
    const int event = watchdog->event_descriptor();
    ASSERT_GE(event, 0);
    if (c.fires) {
      EXPECT_TRUE(readable(event, 5000ms));
      EXPECT_TRUE(watchdog->fired());
    } else {
      EXPECT_FALSE(readable(event, 150ms));
      EXPECT_EQ(watchdog->shutdown(), false);
      EXPECT_FALSE(readable(event, 0ms));
    }
  }
}

// The thread ends with the process it watches, long before its deadline and without a
// stop; the control: while the process runs, the thread stays.
TEST(TimeoutWatchdog, EndsWhenTheProcessEnds) {
  Child child(-1);
  auto watchdog = TimeoutWatchdog::start(child.pid(), millis(60'000));
  ASSERT_TRUE(watchdog);
  for (int i = 0; i < 400 && timeout_threads() == 0; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(timeout_threads(), 1);
  ::kill(child.pid(), SIGTERM);
  for (int i = 0; i < 400 && timeout_threads() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(timeout_threads(), 0);
  EXPECT_FALSE(watchdog->fired());
  EXPECT_EQ(watchdog->shutdown(), false);
  int status = child.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(TimeoutWatchdog, StartFailures) {
  auto out_of_range = TimeoutWatchdog::start(2147483648u, millis(1));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(),
            "child PID 2147483648 is outside the Linux pidfd range");

  pid_t gone;
  {
    Child child(0);
    gone = child.pid();
  }  // reaped: the id names no process now
  auto missing = TimeoutWatchdog::start(static_cast<std::uint32_t>(gone), millis(1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to start the Linux timeout watchdog: No such process (os error 3)");
}

// Started on a process descriptor, the watchdog follows that process alone: once another
// waiter has reaped it, its deadline kills nothing, not even a process that took the freed
// number (placed there when the test runs as root).
TEST(TimeoutWatchdog, ADescriptorNamesItsProcessOnlyAfterItsNumberIsFreed) {
  Child child(-1);
  const pid_t pid = child.pid();
  base::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(process);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  child.reap();
  auto placed = testing::PlacedProcess::at(pid, false);
  auto watchdog = TimeoutWatchdog::start_for(process.get(), pid, millis(20));
  ASSERT_TRUE(watchdog);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(watchdog->shutdown(), false);
  if (placed) {
    EXPECT_TRUE(placed->alive());
  } else {
    EXPECT_NE(::geteuid(), 0u);
  }
}

}  // namespace
}  // namespace burrowkit::linux_backend
