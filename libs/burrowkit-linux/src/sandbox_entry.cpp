#include "burrowkit/linux_backend/sandbox_entry.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"

namespace burrowkit::linux_backend {
namespace {

// What the child leaves in our memory before it exits. Volatile: the compiler cannot see
// that the child writes it while we wait.
struct ChildReport {
  // Which entry stage failed (kJoinUserNamespace, kEnterMountNamespace) and its errno.
  int stage = 0;
  int error = 0;
  // Set just before exiting after the work ran, for when a host that reaps every child
  // takes the exit status first: 1 when the work returned 0, 2 when it did not.
  int outcome = 0;
};

constexpr int kJoinUserNamespace = 1;
constexpr int kEnterMountNamespace = 2;
constexpr int kDone = 1;
constexpr int kWorkFailed = 2;

struct Entry {
  int user_namespace;
  int mount_namespace;
  int (*work)(void*);
  void* argument;
  volatile ChildReport* report;
};

[[noreturn]] BURROWKIT_ON_CLONE_STACK void leave(volatile ChildReport* report, int stage,
                                                 int error) {
  report->stage = stage;
  report->error = error;
  ::_exit(1);
}

BURROWKIT_ON_CLONE_STACK int enter_and_work(void* raw) {
  const auto* entry = static_cast<const Entry*>(raw);
  if (entry->user_namespace >= 0 && ::setns(entry->user_namespace, CLONE_NEWUSER) != 0) {
    leave(entry->report, kJoinUserNamespace, errno);
  }
  if (::setns(entry->mount_namespace, CLONE_NEWNS) != 0) {
    leave(entry->report, kEnterMountNamespace, errno);
  }
  const bool done = entry->work(entry->argument) == 0;
  entry->report->outcome = done ? kDone : kWorkFailed;
  ::_exit(done ? 0 : 1);
}

bool same_file(int a, int b) {
  struct stat first;
  struct stat second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::expected<bool, SandboxEntryError> run_inside_sandbox(int mount_namespace,
                                                          std::string_view purpose,
                                                          int (*work)(void*), void* argument) {
  const auto failed = [](std::string stage, int error) {
    return std::unexpected(SandboxEntryError{std::move(stage), error});
  };
  // Never our own namespace: the work would change the host's own view.
  base::UniqueFd ours(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!ours) return failed("open our own mount namespace", errno);
  struct stat target;
  if (::fstat(mount_namespace, &target) != 0) {
    return failed("inspect the sandbox's mount namespace", errno);
  }
  if (same_file(mount_namespace, ours.get())) {
    return failed(std::string(purpose) + " in the host's own mount namespace", EINVAL);
  }
  // The user namespace that owns the sandbox's mounts. A mount namespace of our own user
  // namespace needs our own capabilities.
  base::UniqueFd owner(::ioctl(mount_namespace, NS_GET_USERNS));
  if (!owner) return failed("find the owner of the sandbox's mount namespace", errno);
  base::UniqueFd our_owner(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
  if (!our_owner) return failed("open our own user namespace", errno);
  const int user_namespace = same_file(owner.get(), our_owner.get()) ? -1 : owner.get();

  // No signal handler may run in the child while it shares our memory.
  volatile ChildReport report;
  Entry entry{user_namespace, mount_namespace, work, argument, &report};
  auto stack = CloneStack::allocate();
  if (!stack) return failed("start the process that enters it", stack.error());
  sigset_t all;
  sigset_t old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  auto child = ClonedProcess::start(*stack, &enter_and_work, &entry);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!child) return failed("start the process that enters it", child.error());
  const auto stage_failed = [&]() -> std::expected<bool, SandboxEntryError> {
    if (report.stage == kJoinUserNamespace) {
      return failed("join the sandbox's user namespace", report.error);
    }
    if (report.stage == kEnterMountNamespace) {
      return failed("enter the sandbox's mount namespace", report.error);
    }
    if (report.outcome != 0) return report.outcome == kDone;
    return failed("finish the work", EIO);
  };
  // Through its descriptor: a host that reaps every child may take it first (its status
  // is then lost, and what it left in our memory tells), and its number may name another
  // process by then.
  auto status = wait_process(child->descriptor.get(), true);
  if (!status && status.error() == ECHILD && process_ended(child->descriptor.get())) {
    return stage_failed();
  }
  if (!status) return failed("wait for the process that enters it", status.error());
  if (!WIFEXITED(**status)) return failed("finish the work", EIO);
  return stage_failed();
}

}  // namespace burrowkit::linux_backend
