#include "burrowkit/linux_backend/kernel_features.hpp"

#include <sched.h>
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
  // may not mount, so that EPERM is asked again where mounting is allowed.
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
  // A host whose filter refuses waitid on a descriptor still has it reaped.
  if (!wait_process(child->descriptor.get(), true)) ::waitpid(child->pid, nullptr, __WALL);
  return 0;
}

int raw_errno(long result) {
  if (result >= 0) {
    ::close(static_cast<int>(result));
    return 0;
  }
  return errno;
}

// What the mount calls answer arguments they refuse before doing anything.
int mount_call_answer(KernelCall call) {
  switch (call) {
    case KernelCall::MoveMount:
      return raw_errno(::syscall(SYS_move_mount, -1, "", -1, "", kUnknownFlag));
    case KernelCall::Fsopen:
      return raw_errno(::syscall(SYS_fsopen, "", kUnknownFlag));
    case KernelCall::Fsmount:
      return raw_errno(::syscall(SYS_fsmount, -1, kUnknownFlag, 0));
    default:
      return 0;
  }
}

// The answer of `call` in a child of its own user and mount namespaces, where the kernel
// lets it mount, so that an EPERM there is the host's filter's, which the child keeps.
// Made like fork(), on a copy of our memory, and it only makes system calls. 0 where no
// such child can be made (a host that allows no user namespaces): there the kernel's
// refusal and a filter's look alike, and the steps tell at their first mount.
int mount_call_answer_where_allowed(KernelCall call) {
  int descriptor = -1;
  const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNS | CLONE_PIDFD | SIGCHLD,
                             nullptr, &descriptor, nullptr, 0);
  if (pid == 0) ::_exit(mount_call_answer(call) == EPERM ? 1 : 0);
  if (pid < 0) return 0;
  base::UniqueFd process(descriptor);
  const auto status = wait_process(process.get(), true);
  if (!status) ::waitpid(static_cast<pid_t>(pid), nullptr, __WALL);
  return status && *status && WIFEXITED(**status) && WEXITSTATUS(**status) == 1 ? EPERM : 0;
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
    case KernelCall::Fsopen:
    case KernelCall::Fsmount:
      error = mount_call_answer(call);
      break;
    case KernelCall::Fsconfig:
      error = raw_errno(::syscall(SYS_fsconfig, -1, UINT_MAX, nullptr, nullptr, 0));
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
    case KernelCall::ClonePidfd: {
      // Only a child without its descriptor tells of the kernel, and EPERM of the host's
      // filter (the kernel refuses no plain clone so): a clone refused for want of room
      // (EAGAIN at a process limit, ENOMEM) would otherwise be kept as a missing call for
      // the rest of the process.
      const int cloned = probe_clone_pidfd();
      return cloned == ENOSYS || cloned == EPERM ? cloned : 0;
    }
  }
  if (error == ENOSYS) return ENOSYS;
  if (error != EPERM) return 0;
  return row(call).kernel_may_refuse ? mount_call_answer_where_allowed(call) : EPERM;
}

namespace {

// "<call> (Linux <release>) is missing; ..." for every call of `calls` that `probe` finds
// missing or refused; empty when there is none.
std::string unavailable_calls(std::span<const KernelCall> calls, KernelCallProbe probe) {
  std::string missing;
  for (const KernelCall call : calls) {
    const int answer = probe(call);
    if (answer == 0) continue;
    if (!missing.empty()) missing += "; ";
    missing += std::string(kernel_call_name(call)) + " (Linux " +
               std::string(kernel_call_release(call)) + ")" +
               (answer == EPERM ? " is refused by the host's system call filter" : " is missing");
  }
  return missing;
}

constexpr std::array kProcessCalls = {KernelCall::ClonePidfd, KernelCall::WaitidPidfd};

}  // namespace

std::expected<void, LinuxBackendError> check_kernel_calls(KernelCallProbe probe) {
  std::string missing = unavailable_calls(all_kernel_calls(), probe);
  if (missing.empty()) return {};
  return std::unexpected(LinuxBackendError::kernel_features_unavailable(std::move(missing)));
}

std::expected<void, LinuxBackendError> check_process_calls(KernelCallProbe probe) {
  std::string missing = unavailable_calls(kProcessCalls, probe);
  if (missing.empty()) return {};
  return std::unexpected(LinuxBackendError::process_calls_unavailable(std::move(missing)));
}

std::expected<void, LinuxBackendError> check_timeout_calls(KernelCallProbe probe) {
  constexpr std::array kTimeoutCalls = {KernelCall::PidfdOpen};
  std::string missing = unavailable_calls(kTimeoutCalls, probe);
  if (missing.empty()) return {};
  return std::unexpected(LinuxBackendError::timeouts_unavailable(std::move(missing)));
}

namespace {

std::mutex checked_mutex;
KernelCallProbe chosen_probe = &probe_kernel_call;
std::optional<std::expected<void, LinuxBackendError>> checked;
std::optional<std::expected<void, LinuxBackendError>> checked_process_calls;

}  // namespace

std::expected<void, LinuxBackendError> check_view_step_calls() {
  std::lock_guard lock(checked_mutex);
  if (!checked) checked = check_kernel_calls(chosen_probe);
  return *checked;
}

std::expected<void, LinuxBackendError> check_process_calls() {
  std::lock_guard lock(checked_mutex);
  if (!checked_process_calls) checked_process_calls = check_process_calls(chosen_probe);
  return *checked_process_calls;
}

std::expected<void, LinuxBackendError> check_timeout_calls() {
  KernelCallProbe probe;
  {
    std::lock_guard lock(checked_mutex);
    probe = chosen_probe;
  }
  return check_timeout_calls(probe);
}

void set_kernel_call_probe(KernelCallProbe probe) {
  std::lock_guard lock(checked_mutex);
  chosen_probe = probe ? probe : &probe_kernel_call;
  checked.reset();
  checked_process_calls.reset();
}

}  // namespace burrowkit::linux_backend
