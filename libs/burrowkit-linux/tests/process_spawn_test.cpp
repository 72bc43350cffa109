// Starting a child with exactly the descriptors it is given.
#include "burrowkit/linux_backend/process_spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using command::StdioMode;
using testing::ok;
using testing::read_all;

constexpr StdioModes kPiped{StdioMode::Null, StdioMode::Pipe, StdioMode::Null};

struct Finished {
  int status;
  std::string output;
};

Finished finish(SpawnedProcess process) {
  Finished done{-1, read_all(process.stdout_reader.get())};
  ::waitpid(process.pid, &done.status, 0);
  return done;
}

// The shell's own open descriptors, one per line, without opening any itself.
const char* kListDescriptors =
    "for n in $(seq 0 200); do if [ -e /proc/$$/fd/$n ]; then echo $n; fi; done";

base::UniqueFd pipe_holding(const std::string& text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  base::UniqueFd read_end(fds[0]);
  if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fds[1]);
  return read_end;
}

TEST(ProcessSpawn, ChildGetsExactlyTheMappedDescriptors) {
  // A descriptor the host left inheritable must not reach the child.
  base::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  ControlledDescriptors descriptors;
  EXPECT_EQ(ok(descriptors.insert(pipe_holding("x"))), 64);
  EXPECT_EQ(ok(descriptors.insert(pipe_holding("y"))), 65);
  auto done =
      finish(ok(spawn_process("/bin/sh", {"sh", "-c", kListDescriptors}, {}, descriptors, kPiped)));
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.output, "0\n1\n2\n64\n65\n");
}

TEST(ProcessSpawn, MappingsThatCrossEachOtherKeepTheirContents) {
  // Host descriptors sitting on each other's child numbers.
  ControlledDescriptors descriptors;
  base::UniqueFd first = pipe_holding("first");
  base::UniqueFd second = pipe_holding("second");
  ASSERT_EQ(::dup3(first.get(), 65, O_CLOEXEC), 65);
  ASSERT_EQ(::dup3(second.get(), 64, O_CLOEXEC), 64);
  first.reset();
  second.reset();
  ok(descriptors.insert(base::UniqueFd(65)));  // child 64
  ok(descriptors.insert(base::UniqueFd(64)));  // child 65
  auto done = finish(ok(spawn_process(
      "/bin/sh", {"sh", "-c", "cat /dev/fd/64; echo; cat /dev/fd/65"}, {}, descriptors, kPiped)));
  EXPECT_EQ(done.output, "first\nsecond");
}

TEST(ProcessSpawn, ExecutableCopyRunsThroughProcWhileCloseOnExec) {
  // A sealed in-memory copy of the shell, executed by its /proc/self/fd path; it
  // stays close-on-exec, so the running program does not hold it.
  base::UniqueFd copy(::memfd_create("shell", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  base::UniqueFd source(::open("/bin/dash", O_RDONLY | O_CLOEXEC));
  struct stat info {};
  ASSERT_EQ(::fstat(source.get(), &info), 0);
  ASSERT_EQ(::sendfile(copy.get(), source.get(), nullptr, info.st_size), info.st_size);
  ASSERT_EQ(
      ::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE),
      0);
  ControlledDescriptors descriptors;
  ok(descriptors.insert(pipe_holding("data")));
  const int number = ok(descriptors.insert(std::move(copy), true));
  EXPECT_EQ(number, 65);
  auto done = finish(ok(
      spawn_process("/proc/self/fd/65", {"sh", "-c", kListDescriptors}, {}, descriptors, kPiped)));
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.output, "0\n1\n2\n64\n");
}

TEST(ProcessSpawn, EnvironmentAndStreams) {
  ControlledDescriptors none;
  auto process =
      ok(spawn_process("/bin/sh", {"sh", "-c", "echo \"$ONLY|$HOME\"; cat; echo err >&2"},
                       {"ONLY=this"}, none, {StdioMode::Pipe, StdioMode::Pipe, StdioMode::Pipe}));
  ASSERT_TRUE(process.stdin_writer && process.stdout_reader && process.stderr_reader);
  ASSERT_EQ(::write(process.stdin_writer.get(), "in\n", 3), 3);
  process.stdin_writer.reset();
  base::ForkLocalFd errors = std::move(process.stderr_reader);
  auto done = finish(std::move(process));
  EXPECT_EQ(done.output, "this|\nin\n");
  EXPECT_EQ(read_all(errors.get()), "err\n");

  // Null streams: end of input at once, output discarded.
  auto quiet = ok(spawn_process("/bin/sh", {"sh", "-c", "cat; echo gone"}, {}, none,
                                {StdioMode::Null, StdioMode::Null, StdioMode::Null}));
  EXPECT_FALSE(quiet.stdout_reader);
  int status = -1;
  ASSERT_EQ(::waitpid(quiet.pid, &status, 0), quiet.pid);
  EXPECT_EQ(status, 0);
}

TEST(ProcessSpawn, FailureToStartLeavesNothing) {
  ControlledDescriptors descriptors;
  ok(descriptors.insert(pipe_holding("x")));
  auto failed = spawn_process("/nonexistent/program", {"x"}, {}, descriptors, kPiped);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to spawn sandboxed process: No such file or directory (os error 2)");
}

TEST(ProcessSpawn, StandardStreamNumbersMoveUp) {
  // With our own standard input closed, a new descriptor lands on 0.
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  ::close(0);
  base::UniqueFd low(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(low.get(), 0);
  auto moved = move_stream_above_standard_streams(std::move(low));
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(moved);
  EXPECT_GT(moved->get(), 2);
  EXPECT_EQ(::fcntl(moved->get(), F_GETFD), FD_CLOEXEC);
}

// A child asks for a parent-death signal, as Bubblewrap does for "--die-with-parent". That
// signal follows the thread that forked the child: the launching thread ending must not
// end the child, whichever thread launched it.
TEST(ProcessSpawn, ChildOutlivesTheThreadThatStartedIt) {
  ControlledDescriptors none;
  std::optional<SpawnedProcess> process;
  std::thread launcher([&] {
    process = ok(spawn_process("/usr/bin/setpriv",
                               {"setpriv", "--pdeathsig", "KILL", "--", "/bin/sh", "-c",
                                "echo ready; sleep 0.3; echo alive"},
                               {}, none, kPiped));
    // The thread ends only once the child has asked for its signal.
    char ready[6];
    ASSERT_EQ(::read(process->stdout_reader.get(), ready, sizeof ready), 6);
  });
  launcher.join();
  ASSERT_TRUE(process);
  auto done = finish(std::move(*process));
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.output, "alive\n");
}

// The child gets the launching thread's signal mask, not that of the thread that forks it.
TEST(ProcessSpawn, ChildGetsTheLaunchingThreadsSignalMask) {
  const auto blocked_in_child = [](bool block_usr1) {
    std::string output;
    std::thread launcher([&] {
      sigset_t mask;
      ::sigemptyset(&mask);
      if (block_usr1) ::sigaddset(&mask, SIGUSR1);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      ControlledDescriptors none;
      output = finish(ok(spawn_process("/bin/grep", {"grep", "SigBlk", "/proc/self/status"}, {},
                                       none, kPiped)))
                   .output;
    });
    launcher.join();
    return output;
  };
  EXPECT_EQ(blocked_in_child(false), "SigBlk:\t0000000000000000\n");
  EXPECT_EQ(blocked_in_child(true), "SigBlk:\t0000000000000200\n");
}

// A child of a fork() of the host has no spawner thread of its own until it launches.
TEST(ProcessSpawn, ChildOfAForkStartsProcessesToo) {
  ControlledDescriptors none;
  const StdioModes quiet{StdioMode::Null, StdioMode::Null, StdioMode::Null};
  auto first = ok(spawn_process("/bin/true", {"true"}, {}, none, quiet));
  ASSERT_EQ(::waitpid(first.pid, nullptr, 0), first.pid);
  const pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    ::alarm(10);  // a launch that never returns fails the test instead of hanging it
    auto again = spawn_process("/bin/true", {"true"}, {}, none, quiet);
    int status = -1;
    ::_exit(again && ::waitpid(again->pid, &status, 0) == again->pid && status == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(forked, &status, 0), forked);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace burrowkit::linux_backend
