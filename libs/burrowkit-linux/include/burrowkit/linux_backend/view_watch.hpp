// A view holds only as long as its mounts do. When the host unlinks or renames over a name
// that a mount of the view covers (an editor's atomic save, a checkout, a build moving its
// output into place), the kernel detaches that mount in every other mount namespace, and
// the command then sees the new file with the access of the place around it: a read-only
// file writable, a denied one readable. Nothing inside the sandbox can prevent it, so it is
// never let pass silently.
//
// A rename aside (a backup-by-rename save, `mv`), an exchange with a sibling, or a rename of
// a directory above takes the mount along to the new name and leaves the old one uncovered,
// without any mount made or removed: the same lapse, which no mount table announces.
//
// Once the view is complete, the watch takes the top mount at each path the view mounts
// over, by its mount ID and its mount point in the sandbox's mount table, and follows the
// names those mount points stand on in the host (name_watch.hpp). A thread,
// "burrowkit-view-watch", reads that table again each time the kernel says it changed
// (POLLPRI on the sandbox's first process's mountinfo) or one of those names moved; as
// soon as one of the mounts is gone or shows elsewhere it kills the sandbox itself, without
// waiting for its owner, and reports the path.
// What the host mounts or unmounts elsewhere, propagated into the sandbox, changes none of
// the mounts taken and ends nothing. A report is also signalled on a descriptor, so that
// the owner can wait for it beside other events. The thread ends with the sandbox's first
// process, or after its one report.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/linux_backend/view_steps.hpp"

namespace burrowkit::linux_backend {

// What the watch reads of one line of a mount table.
struct MountEntry {
  std::uint64_t id = 0;
  // Unescaped; relative to the root of the process whose table it is.
  std::string mount_point;

  bool operator==(const MountEntry&) const = default;
};

// The lines of a mountinfo text; nothing when any line is malformed, so that a table the
// watch cannot read is never taken for one that lacks a mount.
std::optional<std::vector<MountEntry>> parse_mount_table(std::string_view text);

// A mountinfo field with the kernel's octal escapes ("\040" for a space) undone; nothing
// for an escape that is not three octal digits.
std::optional<std::string> unescape_mount_field(std::string_view field);

// A path the view mounts over, as the view names it.
struct GuardedPath {
  std::string path;
  // Missing once the view is complete, it is left out: a deny-glob match or pinned
  // directory gone before its step, or Bubblewrap's mount hidden by a later mask. Every
  // other path must be the root of a mount by then.
  bool may_be_missing = false;

  bool operator==(const GuardedPath&) const = default;
};

// The destinations of the view's mounts that the host can detach: Bubblewrap's binds, data
// files and tmpfs mounts in `arguments` whose nearest mount above is one of its binds of a
// host directory (a "-try" bind is left out: its source may be gone), then every step's
// path.
// Each path once, in first-seen order; a path that some source says must exist must.
std::vector<GuardedPath> guarded_paths(std::span<const std::string> arguments,
                                       std::span<const ViewStep> steps);

// A guarded path's top mount, as the watch took it.
struct GuardedMount {
  std::string path;  // as the view names it
  std::uint64_t id = 0;
  std::string mount_point;  // as the table shows it (a link on the way resolved)
};

// The first of `mounts` that `table` no longer holds with the same ID at the same mount
// point; nullptr when it holds them all. A detached mount's ID may be given to a new mount
// at once, and a rename on the host above a mount moves the place it guards: either way
// the path is no longer covered.
const GuardedMount* first_detached(std::span<const GuardedMount> mounts,
                                   std::span<const MountEntry> table);

class ViewWatch {
 public:
  // The running sandbox, as the launch found it.
  struct Sandbox {
    // Its first process's /proc entries "mountinfo" and "root", and its number (for
    // messages only).
    base::UniqueFd mountinfo;
    base::UniqueFd root;
    pid_t init_pid = -1;
    // Process descriptors of its first process and of Bubblewrap (duplicated here), and
    // Bubblewrap's number, for a host that refuses signals through descriptors. The first
    // process's may be -1 (a host whose filter refuses pidfd_open): Bubblewrap's then
    // tells the sandbox's end, and its death ends that process.
    int init = -1;
    int bubblewrap = -1;
    pid_t bubblewrap_pid = -1;
  };

  // Takes the top mount at each of `paths`, follows the names they stand on, and starts
  // the thread. A path that is not covered as it must be, or whose mount moved before its
  // names were followed, fails as a place that changed while the view was made
  // (`changed_during_setup`); one that cannot be looked at fails with ViewWatchFailed, and
  // a host that cannot follow them all (a call its filter refuses, a limit of its inotify
  // watches reached) with ViewWatchUnavailable: the command never runs unwatched. The
  // sandbox is left to the caller then.
  static std::expected<ViewWatch, LinuxBackendError> start(Sandbox sandbox,
                                                           std::span<const GuardedPath> paths);

  ViewWatch(ViewWatch&&) noexcept;
  ViewWatch& operator=(ViewWatch&&) noexcept;
  ViewWatch(const ViewWatch&) = delete;
  ViewWatch& operator=(const ViewWatch&) = delete;
  // Stops the thread and drops any report.
  ~ViewWatch();

  // Never blocks: the report (ViewMountDetached, or ViewWatchFailed where the table could
  // not be read), taken once; success otherwise. The sandbox has been killed by then.
  std::expected<void, LinuxBackendError> check_health();
  // Readable from the moment the thread reports, and from then on; owned by the watch,
  // alive as long as it is.
  int event_descriptor() const;
  // Ends and joins the thread; a report it made stays for `check_health`.
  void stop();

  struct State;

 private:
  explicit ViewWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace burrowkit::linux_backend
