// Descriptors a child of fork() does not keep.
#include "burrowkit/base/fork_local.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace burrowkit::base {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool is_dev_null(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == ::makedev(1, 3);
}

// A forked child that lives on until ended, holding whatever it kept; it reports whether
// `fd` is /dev/null there.
struct Holder {
  pid_t pid;
  bool sees_dev_null;
  ~Holder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

Holder fork_holder(int fd) {
  Pipe reported = make_pipe();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const char answer = is_dev_null(fd) ? 'y' : 'n';
    if (::write(reported.write_end.get(), &answer, 1) != 1) ::_exit(2);
    ::pause();
    ::_exit(0);
  }
  reported.write_end.reset();
  char answer = 0;
  if (::read(reported.read_end.get(), &answer, 1) != 1) std::abort();
  return {pid, answer == 'y'};
}

// Whether the read end reports the end of the stream within a second.
bool ends(const UniqueFd& read_end) {
  struct pollfd ready {
    read_end.get(), POLLIN, 0
  };
  char byte;
  return ::poll(&ready, 1, 1000) == 1 && ::read(read_end.get(), &byte, 1) == 0;
}

// The write end of a pipe, kept by a forked child or not; the parent then closes its own.
TEST(ForkLocal, ChildOfAForkKeepsOnlyPlainDescriptors) {
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "released to a plain descriptor" : "fork-local");
    Pipe pipe = make_pipe();
    ForkLocalFd writer(std::move(pipe.write_end));
    UniqueFd plain;
    if (released) {
      plain = writer.release();
      EXPECT_FALSE(writer);
    }
    const Holder holder = fork_holder(released ? plain.get() : writer.get());
    // A fork-local number is still open in the child, on /dev/null, for whatever still
    // owns it there.
    EXPECT_EQ(holder.sees_dev_null, !released);
    writer.reset();
    plain.reset();
    // Only a plain descriptor's copy in the child keeps the pipe open.
    EXPECT_EQ(ends(pipe.read_end), !released);
  }
}

TEST(ForkLocal, MovedDescriptorStaysRegistered) {
  Pipe pipe = make_pipe();
  ForkLocalFd first(std::move(pipe.write_end));
  ForkLocalFd second;
  second = std::move(first);
  EXPECT_FALSE(first);
  EXPECT_TRUE(fork_holder(second.get()).sees_dev_null);
}

}  // namespace
}  // namespace burrowkit::base
