// Starting Bubblewrap: a child process that receives exactly the descriptors the
// launch maps to it, at the numbers it chose, and nothing else. Every other descriptor
// is closed in the child before exec, whatever the host process has open and whether or
// not it was created close-on-exec. A mapping may stay close-on-exec in the child: the
// sealed Bubblewrap copy is executed through "/proc/self/fd/N", which the kernel opens
// before it closes such descriptors, so the copy itself never reaches the sandbox.
#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "burrowkit/base/fork_local.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/command/command.hpp"
#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::linux_backend {

// Child numbers start here, clear of the standard streams and of anything a caller
// might expect at small numbers.
inline constexpr int kFirstControlledDescriptor = 64;

// Host descriptors handed to the child at chosen numbers, in insertion order. Owns the
// host descriptors until the child is started (and after, until dropped).
class ControlledDescriptors {
 public:
  struct Entry {
    base::UniqueFd host;
    int child;
    // Kept close-on-exec in the child (the executable copy), instead of inherited.
    bool close_on_exec;
  };

  // The child number given to `fd`; ProcessDescriptorRangeExhausted (and `fd` closed)
  // once the numbers reach the top of the signed 32-bit range.
  std::expected<int, LinuxBackendError> insert(base::UniqueFd fd, bool close_on_exec = false);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  int next_ = kFirstControlledDescriptor;
  std::vector<Entry> entries_;
};

// A descriptor numbered 0, 1 or 2 moved to the lowest free number of at least 3
// (close-on-exec), the old one closed; others returned as they are. On failure the
// descriptor is closed and errno returned.
std::expected<base::UniqueFd, int> move_stream_above_standard_streams(base::UniqueFd fd);

using StdioModes = std::array<command::StdioMode, 3>;

struct SpawnedProcess {
  // The number, for what only a number can name (its /proc entries, its id as shown to
  // the host); signals and waits go through `descriptor` alone (process_descriptor.hpp).
  pid_t pid = -1;
  // The process descriptor, taken as the child was made.
  base::ForkLocalFd descriptor;
  // The host ends of piped streams; invalid where the stream was not piped. A child of
  // a fork() of the host does not keep them.
  base::ForkLocalFd stdin_writer;
  base::ForkLocalFd stdout_reader;
  base::ForkLocalFd stderr_reader;
};

// Starts the process's spawner thread now, from the calling thread, if none runs yet. The
// spawner is a copy of the thread that starts it, and a setting a sandbox's launching
// thread has but an unprivileged process may not give back (a lower nice value) stays the
// spawner's: started early, from the thread that sets the host up, it holds the host's
// own settings rather than those of a worker that happened to launch first. A failure is
// left for the first launch to report.
void start_spawner();

// Starts `program` with `arguments` (argv[0] first) and exactly `environment`
// ("NAME=value" entries). Two mappings to one child number, or a mapping onto a
// standard stream, is ProcessDescriptorMappingCollision; any failure to start,
// including the exec itself, is ProcessSpawnFailed. Nothing is left behind on failure.
// The child's parent is the process's spawner thread, not the calling one, so a
// parent-death signal it sets fires when the host process ends, whichever thread called.
// It starts with the calling thread's scheduling, CPU affinity, I/O priority and namespaces
// all the same, as a child of that thread would (launch_thread_settings.hpp says which, and
// what happens where one cannot be taken over).
std::expected<SpawnedProcess, LinuxBackendError> spawn_process(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment, const ControlledDescriptors& descriptors,
    const StdioModes& stdio);

}  // namespace burrowkit::linux_backend
