#include "burrowkit/linux_backend/kernel_features.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <string>

#include "burrowkit/linux_backend/process_descriptor.hpp"

namespace burrowkit::linux_backend {
namespace {

struct CallRow {
  KernelCall call;
  std::string_view name;
  std::string_view release;
  // Whether the kernel answers these probe arguments with EPERM itself when the caller
  // may not mount, so that EPERM tells nothing.
  bool kernel_may_refuse;
};

constexpr std::array<CallRow, 9> kCalls = {{
    {KernelCall::OpenTree, "open_tree", "5.2", false},
    {KernelCall::MoveMount, "move_mount", "5.2", true},
    {KernelCall::Fsopen, "fsopen", "5.2", true},
    {KernelCall::Fsconfig, "fsconfig", "5.2", false},
    {KernelCall::Fsmount, "fsmount", "5.2", true},
    {KernelCall::MountSetattr, "mount_setattr", "5.12", false},
    {KernelCall::PidfdOpen, "pidfd_open", "5.3", false},
    {KernelCall::WaitidPidfd, "waitid on a process descriptor", "5.4", false},
    {KernelCall::ClonePidfd, "clone with CLONE_PIDFD", "5.2", false},
}};

constexpr std::array<KernelCall, kCalls.size()> kOrder = [] {
  std::array<KernelCall, kCalls.size()> order{};
  for (std::size_t i = 0; i < kCalls.size(); ++i) order[i] = kCalls[i].call;
  return order;
}();

const CallRow& row(KernelCall call) { return kCalls[static_cast<std::size_t>(call)]; }

// Flags no call knows: each refuses them before it looks at anything else it is given.
constexpr unsigned int kUnknownFlag = 1U << 30;

BURROWKIT_ON_CLONE_STACK int exit_at_once(void*) { ::_exit(0); }

// A child that exits at once, made the way every child of the library is made. A kernel
// before CLONE_PIDFD ignores the flag and gives no descriptor.
int probe_clone_pidfd() {
  auto stack = CloneStack::allocate();
  if (!stack) return stack.error();
  // No signal handler may run in the child while it shares our memory.
  sigset_t all;
  sigset_t old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  auto child = ClonedProcess::start(*stack, &exit_at_once, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!child) return child.error();
  if (!child->descriptor) {
    // It has exited already and only we may reap it, unless a host that reaps every
    // child took it: its number is still its own.
    ::waitpid(child->pid, nullptr, __WALL);
    return ENOSYS;
  }
  (void)wait_process(child->descriptor.get(), true);
  return 0;
}

int raw_errno(long result) {
  if (result >= 0) {
    ::close(static_cast<int>(result));
    return 0;
  }
  return errno;
}

}  // namespace

std::span<const KernelCall> all_kernel_calls() { return kOrder; }
std::string_view kernel_call_name(KernelCall call) { return row(call).name; }
std::string_view kernel_call_release(KernelCall call) { return row(call).release; }

int probe_kernel_call(KernelCall call) {
  int error = 0;
  switch (call) {
    case KernelCall::OpenTree:
      error = raw_errno(::syscall(SYS_open_tree, -1, "", kUnknownFlag));
      break;
    case KernelCall::MoveMount:
      error = raw_errno(::syscall(SYS_move_mount, -1, "", -1, "", kUnknownFlag));
      break;
    case KernelCall::Fsopen:
      error = raw_errno(::syscall(SYS_fsopen, "", kUnknownFlag));
      break;
    case KernelCall::Fsconfig:
      error = raw_errno(::syscall(SYS_fsconfig, -1, UINT_MAX, nullptr, nullptr, 0));
      break;
    case KernelCall::Fsmount:
      error = raw_errno(::syscall(SYS_fsmount, -1, kUnknownFlag, 0));
      break;
    case KernelCall::MountSetattr:
      error = raw_errno(::syscall(SYS_mount_setattr, -1, "", kUnknownFlag, nullptr, 0));
      break;
    case KernelCall::PidfdOpen:
      error = raw_errno(::syscall(SYS_pidfd_open, 0, kUnknownFlag));
      break;
    case KernelCall::WaitidPidfd: {
      // A kernel that knows P_PIDFD looks for the descriptor, which is not open; one that
      // does not refuses the kind of id.
      siginfo_t info{};
      error = raw_errno(::syscall(SYS_waitid, P_PIDFD, INT_MAX, &info, WEXITED | WNOHANG, nullptr));
      if (error == EINVAL) return ENOSYS;
      break;
    }
    case KernelCall::ClonePidfd:
      // Only a child without its descriptor tells of the kernel: a clone refused for want
      // of room (EAGAIN at a process limit, ENOMEM) would otherwise be kept as a missing
      // call for the rest of the process.
      return probe_clone_pidfd() == ENOSYS ? ENOSYS : 0;
  }
  if (error == ENOSYS) return ENOSYS;
  if (error == EPERM && !row(call).kernel_may_refuse) return EPERM;
  return 0;
}

std::expected<void, LinuxBackendError> check_kernel_calls(KernelCallProbe probe) {
  std::string missing;
  for (const KernelCall call : all_kernel_calls()) {
    const int answer = probe(call);
    if (answer == 0) continue;
    if (!missing.empty()) missing += "; ";
    missing += std::string(kernel_call_name(call)) + " (Linux " +
               std::string(kernel_call_release(call)) + ")" +
               (answer == EPERM ? " is refused by the host's system call filter" : " is missing");
  }
  if (missing.empty()) return {};
  return std::unexpected(LinuxBackendError::kernel_features_unavailable(std::move(missing)));
}

namespace {

std::mutex checked_mutex;
KernelCallProbe chosen_probe = &probe_kernel_call;
std::optional<std::expected<void, LinuxBackendError>> checked;

}  // namespace

std::expected<void, LinuxBackendError> check_view_step_calls() {
  std::lock_guard lock(checked_mutex);
  if (!checked) checked = check_kernel_calls(chosen_probe);
  return *checked;
}

void set_kernel_call_probe(KernelCallProbe probe) {
  std::lock_guard lock(checked_mutex);
  chosen_probe = probe ? probe : &probe_kernel_call;
  checked.reset();
}

}  // namespace burrowkit::linux_backend
