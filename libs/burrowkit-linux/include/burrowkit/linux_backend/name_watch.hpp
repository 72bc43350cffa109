// The names a view's mounts stand on, followed in the host. Renaming a name aside, or
// exchanging it with a sibling, takes whatever is mounted on it along, in every mount
// namespace: the mount then shows under the new name and the old name is uncovered, yet no
// mount was made or removed, so no mount table announces it. So do renames of the
// directories above it. The view watch learns of them here and reads the table again.
//
// One inotify instance serves every watch of the host process (a user has few of them:
// 128 by default), and one watch serves every sandbox that follows the same directory.
// A thread, "burrowkit-names", reads the events and wakes the sandboxes whose names they
// touch; it lives while any sandbox follows a name, and the child of a fork() makes its own.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::linux_backend {

// A directory the sandbox's view shows, opened there, and the entries of it whose move or
// removal the watch must hear of.
struct WatchedDirectory {
  base::UniqueFd directory;  // O_PATH
  std::string path;          // as the sandbox shows it, for messages
  std::vector<std::string> names;
};

class NameWatch {
 public:
  // Follows `directories`: from now on `wake` (an eventfd that outlives the watch) is
  // written to whenever one of their names is moved, exchanged or removed, one of them
  // itself moves or goes, or the kernel dropped events. A directory the host cannot follow
  // fails the whole watch, with its limit or refused call named (ViewWatchUnavailable) or
  // the path (ViewWatchFailed).
  static std::expected<NameWatch, LinuxBackendError> start(
      int wake, std::span<const WatchedDirectory> directories);

  NameWatch(NameWatch&&) noexcept;
  NameWatch& operator=(NameWatch&&) noexcept;
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;
  // Gives up its watches; the last one of the process ends the thread.
  ~NameWatch();

  // The error that stopped the thread from reading events (it then wakes everyone once),
  // 0 while it reads them.
  int failure() const;

  struct Hub;
  struct Subscriber;

 private:
  NameWatch(std::shared_ptr<Hub> hub, std::unique_ptr<Subscriber> subscriber);
  void release();

  std::shared_ptr<Hub> hub_;
  std::unique_ptr<Subscriber> subscriber_;
};

// How many directories the process's instance follows now, shared ones once: for tests.
std::size_t followed_directory_count();

}  // namespace burrowkit::linux_backend
