// Path orderings and host lookups shared by the filesystem view, its steps and the
// deny-glob scanner. Paths are byte strings; lookups report the errno of a failed system
// call.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::linux_backend {

// Orders paths component by component (the root before any named component, named
// components as bytes), so "/a/b" sorts before "/a-b" and "/a/./b" equals "/a/b".
struct ComponentOrder {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// Fewer components first, then component by component; the root counts as one, so
// parents come before everything below them.
bool emission_before(std::string_view a, std::string_view b);

// `base` and `name` joined by exactly one slash.
std::string join_path(std::string_view base, std::string_view name);

// The metadata of a path, following (`stat_path`) or not (`lstat_path`) a final link.
std::expected<struct stat, int> stat_path(const std::string& path);
std::expected<struct stat, int> lstat_path(const std::string& path);
// Every link resolved; the path must exist.
std::expected<std::string, int> canonicalize(const std::string& path);
// Whether a lookup's error says the path is gone: removed, or a directory on the way
// replaced by a file. A tree in use (a build, a package manager, `git gc`) does that
// between any two looks.
bool vanished(int errnum);
// Whether the mount that holds `fd` may not be written, or nothing when that is unknown.
std::optional<bool> on_read_only_mount(int fd);

// The mount points of this process's mount table, as the kernel names them (where the
// process's root is "/"); none when the table cannot be read.
std::vector<std::string> mount_points();

// A mount the host has below a directory the launch opened.
struct MountBelow {
  // The names from the directory down to the mount, none of them a link.
  std::vector<std::string> names;
  // Its root.
  struct stat info {};
  // Unknown counts as read-only.
  bool read_only = true;
};

// The mounts among `points` (from `mount_points`) that lie strictly below the directory
// `directory`, parents first, each reached from it one name at a time without following
// a link and found to be the root of a mount there. A mount point hidden by a later mount,
// or left since, is left out.
std::vector<MountBelow> mounts_below(int directory, const std::vector<std::string>& points);

// The path cut back to its first N components, for N from 1 (the root) to all of
// them: "/a/b" gives "/", "/a", "/a/b". Lexical; "." components are dropped.
std::vector<std::string> path_prefixes(std::string_view path);

// The parent of a normalized absolute path, or nothing for the root.
std::optional<std::string> parent_path(std::string_view path);

// Whether `path` lies strictly inside one of `areas`: an area's own root is the host's to
// name, what lies below it whoever may write there.
bool inside_any(std::string_view path, const std::vector<std::string>& areas);

// A host path as the launch checked it: opened once, so what a mount is made from is what
// was looked at, whatever the name leads to later.
struct CheckedPath {
  // Where it lies, the host's own links resolved.
  std::string resolved;
  // O_PATH, close-on-exec.
  base::UniqueFd fd;
  struct stat info {};
};

// Why a path could not be checked: the errno, and for ELOOP the link met.
struct CheckedPathError {
  int error = 0;
  std::string link;
};

// Opens an absolute path one name at a time. A link that lies inside one of `areas` (a
// place a sandbox may write, named as the host names it or where it resolves) is never
// followed: it fails with ELOOP naming it, the last name too unless `follow_last` is
// false, when the link itself is opened. Links elsewhere are the host's own and are
// followed, up to 40 of them.
std::expected<CheckedPath, CheckedPathError> open_checked(std::string_view path,
                                                          const std::vector<std::string>& areas,
                                                          bool follow_last);

}  // namespace burrowkit::linux_backend
