// The sandbox's first process, Bubblewrap's one child: found once, and proven to be that
// child before anything of it is opened. The launch enters its mount namespace to finish
// the view and to cover a root host's files; a watch of the view reads its mount table.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/linux_backend/process_spawn.hpp"

namespace burrowkit::linux_backend {

// Found among Bubblewrap's children as /proc lists them, not from a report on Bubblewrap's
// info descriptor: Bubblewrap writes that report after it has bound its life to the
// host's and before it lets its child go on, and a host that dies in between leaves the
// child waiting for that go for good. Without the report that span is the shortest
// Bubblewrap has. It is looked for only once the helper, which the child runs, has read
// the handshake or spoken.
//
// Nothing is looked up in a /proc that is not this process's own: a host whose /proc
// belongs to another PID namespace could otherwise reach another process, or its mount
// namespace. Once proven, the process is held as its /proc directory, which names it for
// good: nothing that needs it running opens there once it has ended. A process descriptor
// is taken too, for the running child to await the sandbox's end; where the host's filter
// refuses pidfd_open, only a view without steps, which needs none, goes on without it.
class SandboxInit {
 public:
  // Found on first use.
  std::expected<void, LinuxBackendError> find(const SpawnedProcess& bubblewrap);

  // Its number in the host's PID namespace; -1 until it has been found.
  pid_t pid() const { return pid_; }

  // Its mount namespace, which the host enters to finish the view and a root host to
  // cover its files: one of our user namespace's children, as Bubblewrap made it.
  std::expected<base::UniqueFd, LinuxBackendError> mount_namespace(
      const SpawnedProcess& bubblewrap);

  // The file `name` under its /proc directory ("mountinfo", say), opened read-only, while
  // it still runs. Only before `take`.
  std::expected<base::UniqueFd, LinuxBackendError> open_proc_file(const SpawnedProcess& bubblewrap,
                                                                  std::string_view name);

  // Its process descriptor, once found, while this still holds it; -1 where the host's
  // filter refused pidfd_open.
  int descriptor() const { return descriptor_.get(); }

  // Its process descriptor for the running child, when it was found and the host let it
  // be opened; nothing otherwise.
  base::UniqueFd take(const SpawnedProcess& bubblewrap);

 private:
  std::expected<base::UniqueFd, LinuxBackendError> open_proven(const SpawnedProcess& bubblewrap,
                                                               std::string_view name,
                                                               std::string stage);
  std::expected<void, LinuxBackendError> prove(const SpawnedProcess& bubblewrap);

  pid_t pid_ = -1;
  base::UniqueFd directory_;
  base::UniqueFd descriptor_;
  std::optional<LinuxBackendError> failure_;
};

}  // namespace burrowkit::linux_backend
