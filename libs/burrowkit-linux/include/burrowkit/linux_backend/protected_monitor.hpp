// Keeps protected paths (a workspace's ".git" inside an enclosing checkout) from being
// created while a sandboxed command runs: a thread, "burrowkit-protected-create",
// watches their parent directories and removes any of them that appears, reporting it
// to the owner. Removal never follows a symbolic link: parents are opened component by
// component without following links, a directory is checked to be the one that was
// opened, renamed aside within its parent and only then removed. A report is also
// signalled on a descriptor, so that the owner can wait for it beside other events. A
// failure is reported without ending the watch: only a stop ends it, after one last
// scan, so that whatever the command leaves under a protected name once it has been
// ended is still removed.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::linux_backend {

class ProtectedCreateMonitor {
 public:
  // None of `paths` may exist yet; then the thread starts. Inotify is used where the
  // kernel allows a watch on a parent: a change there is looked at within 2 ms, however
  // many come, and the paths every 10 ms in any case. Otherwise they are looked at every
  // 1 ms.
  static std::expected<ProtectedCreateMonitor, LinuxBackendError> start(
      std::vector<std::string> paths);

  ProtectedCreateMonitor(ProtectedCreateMonitor&&) noexcept;
  ProtectedCreateMonitor& operator=(ProtectedCreateMonitor&&) noexcept;
  ProtectedCreateMonitor(const ProtectedCreateMonitor&) = delete;
  ProtectedCreateMonitor& operator=(const ProtectedCreateMonitor&) = delete;
  // Stops the thread and discards whatever it reported.
  ~ProtectedCreateMonitor();

  // Never blocks: the first failure the thread reported (a created path, a changed
  // directory, a failed removal), or success while it runs.
  std::expected<void, LinuxBackendError> check_health();
  // Readable from the moment the thread reports a failure or ends, and from then on;
  // owned by the monitor, alive as long as it is.
  int event_descriptor() const;
  // Asks the thread to make one last scan and end, waking it at once.
  void request_stop();
  // Joins the thread (after `request_stop`) and returns any failure it reported.
  std::expected<void, LinuxBackendError> finish();

  struct State;

 private:
  explicit ProtectedCreateMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Removes `path` if it exists (a directory with everything in it, or any other entry
// itself); true when something was removed.
std::expected<bool, LinuxBackendError> remove_if_created(const std::string& path);

}  // namespace burrowkit::linux_backend
