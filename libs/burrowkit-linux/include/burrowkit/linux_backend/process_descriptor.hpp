// The library's own child processes, known by their process descriptors rather than by
// their numbers. A number names whichever process the kernel last gave it: once the
// process it named has been reaped, by the library or by a host that reaps every child
// it has (a SIGCHLD handler looping over waitpid(-1), a master process's wait()), a
// signal or a wait sent to that number may reach an unrelated process. A descriptor
// names one process for good: a signal through it fails with ESRCH once that process is
// reaped, and it turns readable once the process has ended, whoever reaped it. So every
// child is started with its descriptor taken in the same system call, never opened
// later from its number.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>

#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::linux_backend {

// Marks a function that runs on a clone child's own stack. The address sanitizer knows
// only the thread's stack, takes the child's exit (a call that does not return) for a
// stack switch it cannot follow and warns on the host's standard error; such code only
// moves descriptors and execs, so it is left uninstrumented.
#define BURROWKIT_ON_CLONE_STACK __attribute__((no_sanitize_address))

// A stack for children that share the caller's memory until they exec or exit (the
// caller is suspended meanwhile, so one stack serves each child in turn), with an
// unmapped guard page below it.
class CloneStack {
 public:
  // errno when the memory cannot be mapped.
  static std::expected<CloneStack, int> allocate();
  CloneStack(CloneStack&& other) noexcept;
  CloneStack& operator=(CloneStack&&) = delete;
  CloneStack(const CloneStack&) = delete;
  CloneStack& operator=(const CloneStack&) = delete;
  ~CloneStack();

 private:
  friend struct ClonedProcess;
  CloneStack(void* base, std::size_t size) : base_(base), size_(size) {}
  void* top() const;

  void* base_ = nullptr;
  std::size_t size_ = 0;
};

struct ClonedProcess {
  pid_t pid = -1;
  // Close-on-exec, as every process descriptor is.
  base::UniqueFd descriptor;

  // Runs `run(argument)` in a new child process that shares the caller's memory on
  // `stack` until it execs or exits, the calling thread suspended until then, like
  // vfork(). Only system calls may run in it. The child ends with SIGCHLD, as a fork()
  // child does. errno when no child can be started.
  static std::expected<ClonedProcess, int> start(CloneStack& stack, int (*run)(void*),
                                                 void* argument);
};

// 0 or errno (ESRCH once the process has been reaped, by whoever).
int signal_process(int descriptor, int signal);

// Whether our child behind `descriptor` has not been reaped yet (it may have ended): its
// number is then still its own. Asked without reaping it.
bool child_unreaped(int descriptor);

// Signals a child of this process as `signal_process` does. A host whose system call filter
// predates process descriptors refuses that (EPERM or ENOSYS); the signal then goes by the
// child's number `pid`, but only while the child is unreaped: a number is freed only once
// its process has been reaped, so until then it names the child. A reaped child gets
// ESRCH. What remains is the moment between that look and the signal: a child that ends
// then, in a host that reaps every child at once (its kernel, or a SIGCHLD handler), frees
// its number, and the signal would reach a process that took it in between, which needs
// the kernel's whole range of numbers to go round in that moment.
int signal_child(int descriptor, pid_t pid, int signal);

// Whether a refusal of `signal_process` is a host's filter's rather than the process's end.
bool signal_refused_by_host(int error);

// The raw wait status once the process has ended, nothing while it runs (never with
// `block`), or errno. ECHILD: it has been reaped by another waiter of this process, or
// reaped by the kernel for a host that discards its children's statuses.
std::expected<std::optional<int>, int> wait_process(int descriptor, bool block);

// Whether the process has ended, reaped or not.
bool process_ended(int descriptor);

// Whether the kernel reaps this process's children itself, discarding their statuses
// (SIGCHLD ignored, or SA_NOCLDWAIT).
bool children_reaped_by_kernel();

}  // namespace burrowkit::linux_backend
