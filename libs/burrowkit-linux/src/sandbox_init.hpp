// The sandbox's first process, the child Bubblewrap reports on its info descriptor: found
// once, taken over as a process descriptor, and proven to be Bubblewrap's child before
// anything of it is opened. The launch enters its mount namespace to finish the view and
// to cover a root host's files; a watch of the view reads its mount table.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/base/fork_local.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/linux_backend/process_spawn.hpp"

namespace burrowkit::linux_backend {

// Its number, as the host's PID namespace counts it, is taken over as a process
// descriptor, which names that one process for good, and is trusted only once /proc shows
// that descriptor's process as Bubblewrap's child. Nothing is looked up in a /proc that is
// not this process's own for that number: a host whose /proc belongs to another PID
// namespace could otherwise reach another process, or its mount namespace.
class SandboxInit {
 public:
  // `report` is the host's end of Bubblewrap's info descriptor.
  explicit SandboxInit(base::ForkLocalFd report) : report_(std::move(report)) {}

  // Its process descriptor, found on first use.
  std::expected<int, LinuxBackendError> descriptor(const SpawnedProcess& bubblewrap);

  // Its number in the host's PID namespace; -1 until it has been found.
  pid_t pid() const { return pid_; }

  // Its mount namespace, which the host enters to finish the view and a root host to
  // cover its files: one of our user namespace's children, as Bubblewrap made it.
  std::expected<base::UniqueFd, LinuxBackendError> mount_namespace(
      const SpawnedProcess& bubblewrap);

  // The file `name` under its /proc directory ("mountinfo", say), opened read-only. Proven
  // as its mount namespace is: through this process's own /proc, and it still runs once
  // the file is open, so the number named it all along. Only before `take`.
  std::expected<base::UniqueFd, LinuxBackendError> open_proc_file(const SpawnedProcess& bubblewrap,
                                                                  std::string_view name);

  // The descriptor for the running child, when it was found; nothing otherwise.
  base::UniqueFd take(const SpawnedProcess& bubblewrap);

 private:
  std::expected<base::UniqueFd, LinuxBackendError> open_proven(const SpawnedProcess& bubblewrap,
                                                               std::string_view name,
                                                               std::string stage);
  std::expected<std::string, int> read_report();
  std::expected<base::UniqueFd, LinuxBackendError> find(const SpawnedProcess& bubblewrap);

  base::ForkLocalFd report_;
  pid_t pid_ = -1;
  std::optional<ino_t> reported_mounts_;
  base::UniqueFd descriptor_;
  std::optional<LinuxBackendError> failure_;
};

}  // namespace burrowkit::linux_backend
