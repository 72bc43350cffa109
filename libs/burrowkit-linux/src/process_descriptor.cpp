/*
 * Starts children with clone() on a stack of their own and then reaches them only through the
 * process descriptor that clone returns. The caller stays suspended until the child execs or
 * exits, and its pid is used only as a fallback. Signalling, waiting and polling each retry on
 * EINTR.
 */
#include "burrowkit/linux_backend/process_descriptor.hpp"

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace burrowkit::linux_backend {
namespace {

// Far more than a child that only duplicates descriptors and execs ever uses.
constexpr std::size_t kStackSize = 256 * 1024;

}  // namespace

std::expected<CloneStack, int> CloneStack::allocate() {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // One extra page below the stack serves as the guard; with 4096-byte pages the mapping is 266240
  // bytes.
  const std::size_t size = kStackSize + page;
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return std::unexpected(errno);
  // The stack grows down: an overrun faults on the guard instead of writing past it.
  if (::mprotect(base, page, PROT_NONE) != 0) {
    const int failed = errno;
    ::munmap(base, size);
    return std::unexpected(failed);
  }
  return CloneStack(base, size);
}

CloneStack::CloneStack(CloneStack&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

CloneStack::~CloneStack() {
  if (base_ != nullptr) ::munmap(base_, size_);
}

void* CloneStack::top() const { return static_cast<char*>(base_) + size_; }

std::expected<ClonedProcess, int> ClonedProcess::start(CloneStack& stack, int (*run)(void*),
                                                       void* argument) {
  // The descriptor comes from the same call that makes the process, so it can only ever
  // name this process.
  int descriptor = -1;
  // CLONE_VM shares memory and CLONE_VFORK suspends the caller until the child execs or exits, so
  // the stack is unused again once clone returns; SIGCHLD is the exit signal.
  const pid_t pid = ::clone(run, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                            argument, &descriptor);
  if (pid < 0) return std::unexpected(errno);
  ClonedProcess process;
  process.pid = pid;
  process.descriptor = base::UniqueFd(descriptor);
  return process;
}

int signal_process(int descriptor, int signal) {
  return ::syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0) == 0 ? 0 : errno;
}

bool signal_refused_by_host(int error) { return error == EPERM || error == ENOSYS; }

bool child_unreaped(int descriptor) {
  siginfo_t info{};
  int waited;
  do {
    // WNOWAIT leaves the child waitable, so this only asks whether it still exists to be reaped.
    waited = ::waitid(P_PIDFD, static_cast<id_t>(descriptor), &info,
                      WEXITED | WNOHANG | WNOWAIT | __WALL);
  } while (waited != 0 && errno == EINTR);
  // Success covers both a running child (nothing reported under WNOHANG) and an unreaped exited
  // one; a reaped child makes waitid fail.
  return waited == 0;
}

int signal_child(int descriptor, pid_t pid, int signal) {
  const int failed = signal_process(descriptor, signal);
  // The pid is tried only when the host refuses pidfd signalling and a pid is known.
  if (!signal_refused_by_host(failed) || pid <= 0) return failed;
  // A reaped child's pid may already name another process, so it is reported as gone instead of
  // signalled.
  if (!child_unreaped(descriptor)) return ESRCH;
  return ::kill(pid, signal) == 0 ? 0 : errno;
}

std::expected<std::optional<int>, int> wait_process(int descriptor, bool block) {
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(descriptor), &info,
                  WEXITED | __WALL | (block ? 0 : WNOHANG)) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  std::optional<int> status;
  // Under WNOHANG a child that has not exited yet leaves si_pid zero, and the result is empty.
  if (info.si_pid == 0) return status;
  // The status word waitpid() would have given.
  switch (info.si_code) {
    case CLD_EXITED:
      // Exit code 3 becomes 0x300.
      status = (info.si_status & 0xff) << 8;
      break;
    case CLD_DUMPED:
      // Signal 11 with a core dump becomes 0x8b.
      status = (info.si_status & 0x7f) | 0x80;
      break;
    default:
      status = info.si_status & 0x7f;
      break;
  }
  return status;
}

bool process_ended(int descriptor) {
  struct pollfd ended {
    descriptor, POLLIN, 0
  };
  int ready;
  do {
    ready = ::poll(&ended, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A process descriptor becomes readable once its process has ended.
  return ready > 0 && (ended.revents & POLLIN) != 0;
}

bool children_reaped_by_kernel() {
  struct sigaction action {};
  if (::sigaction(SIGCHLD, nullptr, &action) != 0) return false;
  // With either setting the kernel reaps exited children itself, so no exit status is left to wait
  // for; a failed query counts as false.
  return action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT) != 0;
}

}  // namespace burrowkit::linux_backend
