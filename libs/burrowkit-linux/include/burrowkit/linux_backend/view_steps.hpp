// The mounts of a view that land where a sandbox may write. Another sandbox can change
// such a place at any moment, so no name there is resolved again after the launch
// checked it: once Bubblewrap has built the rest of the view, and before the helper
// starts the command, the host makes these mounts itself from inside the sandbox's mount
// namespace (sandbox_entry.hpp). Each step walks its path from the place that holds it
// one name at a time without following a link, checks that the object it reaches is the
// one the launch looked at (device and inode), and mounts onto that object, never onto a
// name. What it mounts comes from the view itself (a bind is the object bound over
// itself) or is made there (an empty tmpfs, an empty read-only file), so nothing of the
// host outside the view can be reached. Writable directories that a bind of the view
// shows already are made the same way, wherever they lie: Bubblewrap reads its whole mount
// table again after every bind, so a thousand of them would cost it seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/linux_backend/mount_target.hpp"

namespace burrowkit::linux_backend {

struct ViewStep {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  enum class Kind {
    Bind,           // the object bound over itself
    MaskDirectory,  // an empty read-only tmpfs holding `directories`
    MaskFile,       // an empty read-only file
  };
  Kind kind = Kind::Bind;
  // As the view names it.
  std::string path;
  // The leading part of `path` that is resolved by name, the host's own links followed:
  // the outermost place a sandbox may write that holds the path, or the path's parent
  // where no such place does.
  std::string named;
  // The names of `path` below `named`, in order. None is followed if it is a link.
  std::vector<std::string> below;
  // What the launch looked at after walking this many names of `below` (0 is `named`
  // itself), when it looked at anything.
  std::optional<FileIdentity> identity;
  std::size_t identity_at = 0;
  // Bind: whether the mount may not be written; read-only covers every mount below it.
  bool read_only = true;
  // Bind: whether the host's mount at the object is read-only. A writable bind never asks
  // for more than that mount has (a sandbox of an unprivileged host could not, and one of
  // root would get what the host keeps read-only).
  bool mount_read_only = false;
  // Bind, writable: the host's writable mounts below the object that no other mount of the
  // view covers, by their names below it and the identity of their root. A bind taken from
  // a read-only place of the view holds them read-only; each gets its write back, as a bind
  // straight from the host would have it, where the mount there is still that one.
  struct HostMount {
    std::vector<std::string> names;
    FileIdentity identity;
  };
  std::vector<HostMount> writable_below;
  // Bind: taken before any step is made, since a directory mask of an earlier step hides
  // it; its place is then that mask's own directory.
  bool source_first = false;
  // Masks: the mode of the tmpfs or the file, in octal ("0000", "0111", "0500").
  std::string mode;
  // MaskDirectory: the directories made inside it, relative to it, parents first, and
  // then the empty files, for the mounts of later steps below it.
  std::vector<std::string> directories;
  std::vector<std::string> files;
  // MaskFile: the names of `below` from this index on are made (directories, then an
  // empty file) where they are missing; kNone for a file that exists.
  std::size_t create_from = kNone;
  // A deny-glob match or a pinned directory, left out when it is gone by now.
  bool may_vanish = false;
};

// Makes `steps` in order inside the mount namespace `mount_namespace`. A link met below a
// step's named part fails with FilesystemLoweringFailed for the step's path
// (WritableSymlinkMount for a bind, WritableSymlink for a mask, naming the link); an
// object that is not the one the launch looked at, or is missing (before or while its
// mount is made), with ChangedDuringSetup; a failed mount with SandboxMount; a failure to
// get into the sandbox with SandboxEntry naming the stage, for the first step's path.
std::expected<void, LinuxBackendError> make_view_steps(int mount_namespace,
                                                       std::span<const ViewStep> steps);

// Whether `error` says that a step found its place changed: a launch started again from
// a new look may succeed.
bool changed_during_setup(const LinuxBackendError& error);

}  // namespace burrowkit::linux_backend
