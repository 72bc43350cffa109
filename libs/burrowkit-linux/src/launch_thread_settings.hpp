// What a child process takes from the thread that forks it and that threads of one process
// may hold apart: scheduling (nice value, policy and priority), CPU affinity, I/O priority
// and namespaces. Every sandbox is forked by the process's spawner thread, which carries the
// settings of whichever thread happened to start it; without this the first launching
// thread's settings would be every later sandbox's. `capture` runs on the launching thread,
// `apply` in the spawner's child before it execs Bubblewrap, so that the sandbox starts as a
// plain child of the launching thread would.
//
// Namespaces joined: network, UTS, IPC, mount, cgroup and the PID namespace for children,
// each only where the launching thread's differs from the one the child already has. The
// mount namespace matters beyond what the sandbox sees of the host: the launch inspected
// the filesystem (canonical paths, deny globs) on the launching thread, and Bubblewrap must
// build the view from that same filesystem. Joining the PID namespace for children leaves
// Bubblewrap itself where it is and places what it starts in the thread's.
// A user namespace is never per thread (the kernel keeps every thread of a process in one),
// so there is nothing to take over. A time namespace for children can be per thread, but only
// a process whose memory nobody shares may join one, which the spawner's child (sharing its
// parent's memory until exec) never is: it keeps the spawner's. The root directory and the
// working directory of a thread that unshared them are not settings taken over either.
//
// Failures: a namespace that differs and cannot be joined fails the launch, since running the
// sandbox in another network or mount namespace than the launching thread's would give it a
// view its host did not have. A scheduling setting or I/O priority the process may not set
// (an unprivileged host asking for a lower nice value or a real-time policy than the spawner
// has) is left as the spawner has it, and the launch goes on.
#pragma once

#include <sched.h>

#include <array>
#include <cstddef>
#include <expected>
#include <vector>

#include "burrowkit/base/fork_local.hpp"

namespace burrowkit::linux_backend {

// One namespace a thread may hold apart from its process: its clone flag and the calling
// thread's name for it.
struct ThreadNamespace {
  int type;
  const char* path;
};

// The namespaces a thread may hold apart from its process, in the order they are joined.
inline constexpr std::array<ThreadNamespace, 6> kThreadNamespaces{{
    {CLONE_NEWNET, "/proc/thread-self/ns/net"},
    {CLONE_NEWUTS, "/proc/thread-self/ns/uts"},
    {CLONE_NEWIPC, "/proc/thread-self/ns/ipc"},
    {CLONE_NEWCGROUP, "/proc/thread-self/ns/cgroup"},
    {CLONE_NEWPID, "/proc/thread-self/ns/pid_for_children"},
    {CLONE_NEWNS, "/proc/thread-self/ns/mnt"},
}};

class LaunchThreadSettings {
 public:
  // The calling thread's settings as a child forked from it now would get them (a thread
  // with SCHED_RESET_ON_FORK hands a child the normal policy and no negative nice value).
  // A scheduling setting that cannot be read is left out and the child keeps the spawner's,
  // as it keeps the spawner's namespace of a kind the kernel does not have, or a PID
  // namespace for children that no process has entered yet (no name refers to it). Any other
  // failure to name a namespace is the errno returned.
  static std::expected<LaunchThreadSettings, int> capture();

  // Applies the settings to the calling process. Runs in a child that shares its parent's
  // memory: system calls only, no allocation. 0, or the errno of a namespace that differs
  // and could not be joined.
  int apply() const noexcept;

 private:
  struct Scheduling {
    bool known = false;
    int policy = 0;
    int priority = 0;
  };

  bool nice_known_ = false;
  int nice_ = 0;
  Scheduling scheduling_;
  // Empty when unknown.
  std::vector<unsigned long> affinity_;
  // Negative when unknown.
  int io_priority_ = -1;
  // Parallel to kThreadNamespaces; invalid where the thread's could not be opened.
  std::array<base::ForkLocalFd, kThreadNamespaces.size()> namespaces_;
};

}  // namespace burrowkit::linux_backend
