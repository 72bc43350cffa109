#include "burrowkit/linux_backend/mount_target.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "burrowkit/linux_backend/filesystem_path.hpp"
#include "burrowkit/path/lexical.hpp"

namespace burrowkit::linux_backend {
namespace {

using Error = LinuxBackendError;

std::atomic<std::uint64_t> OWNER_SEQUENCE{1};

constexpr std::string_view kOwnerPrefix = "owner-";
constexpr std::string_view kDirectoryText = "directory";
constexpr std::string_view kFileText = "file";

std::string registry_of(const std::string& state_root) {
  return join_path(state_root, "mount-targets");
}

std::string_view kind_text(MountTargetKind kind) {
  return kind == MountTargetKind::CreatedFile ? kFileText : kDirectoryText;
}

// Creates `path` and any missing parents with mode 0700, then insists that it is a
// real directory of ours that nobody else can use.
std::expected<void, Error> make_private_directory(const std::string& path) {
  for (const std::string& prefix : path_prefixes(path)) {
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(Error::synthetic_mount_target_failed(path, base::OsError(errno)));
    }
  }
  auto info = lstat_path(path);
  if (!info)
    return std::unexpected(Error::synthetic_mount_target_failed(path, base::OsError(info.error())));
  if (!S_ISDIR(info->st_mode) || (info->st_mode & 077) != 0 || info->st_uid != ::geteuid()) {
    return std::unexpected(Error::unsafe_setup_lock(path));
  }
  return {};
}

std::expected<std::string, int> read_file(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// Created exclusively, without following a link at the last component, mode 0600.
std::expected<void, int> write_new_file(const std::string& path, std::string_view text) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno);
  while (!text.empty()) {
    const ssize_t put = ::write(fd.get(), text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      const int failed = errno;
      ::unlink(path.c_str());
      return std::unexpected(failed);
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

bool parse_unsigned(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "<a>:<b>" as the registry writes both identities and owners.
std::optional<std::pair<std::uint64_t, std::uint64_t>> decode_pair(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (!parse_unsigned(text.substr(0, colon), a) || !parse_unsigned(text.substr(colon + 1), b)) {
    return std::nullopt;
  }
  return std::pair{a, b};
}

std::string pair_text(std::uint64_t a, std::uint64_t b) {
  return std::to_string(a) + ":" + std::to_string(b);
}

// Removes `path`, a missing file being fine.
std::expected<void, Error> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error::synthetic_mount_target_failed(path, base::OsError(errno)));
  }
  return {};
}

// Drops owner files whose process is gone (or is another process under a reused id);
// answers whether an owner other than the file named `mine` remains.
std::expected<bool, Error> remove_stale_owners(const std::string& entry,
                                               std::string_view mine = {}) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(entry.c_str()), &::closedir);
  if (!listing)
    return std::unexpected(Error::synthetic_mount_target_failed(entry, base::OsError(errno)));
  std::vector<std::string> owners;
  for (;;) {
    errno = 0;
    const struct dirent* item = ::readdir(listing.get());
    if (item == nullptr) {
      if (errno != 0)
        return std::unexpected(Error::synthetic_mount_target_failed(entry, base::OsError(errno)));
      break;
    }
    const std::string_view name = item->d_name;
    if (name.starts_with(kOwnerPrefix) && name != mine) owners.emplace_back(name);
  }
  bool active = false;
  for (const std::string& name : owners) {
    active = true;
    const std::string_view rest = std::string_view(name).substr(kOwnerPrefix.size());
    const std::size_t dash = rest.find('-');
    std::uint32_t named_pid = 0;
    if (dash == std::string_view::npos || dash == 0) continue;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, named_pid);
    if (ec != std::errc() || end != rest.data() + dash) continue;
    const std::string file = join_path(entry, name);
    auto text = read_file(file);
    if (!text) continue;
    const auto recorded = decode_pair(*text);
    if (!recorded || recorded->first != named_pid) continue;
    auto start = process_start_time(static_cast<pid_t>(named_pid));
    if (!start && start.error() != ENOENT) continue;
    if (start && *start == recorded->second) continue;
    if (auto removed = remove_file(file); !removed) return std::unexpected(removed.error());
  }
  if (!active) return false;
  // Recount: only owner files that survived the sweep keep the target.
  std::unique_ptr<DIR, int (*)(DIR*)> again(::opendir(entry.c_str()), &::closedir);
  if (!again)
    return std::unexpected(Error::synthetic_mount_target_failed(entry, base::OsError(errno)));
  while (const struct dirent* item = ::readdir(again.get())) {
    const std::string_view name = item->d_name;
    if (name.starts_with(kOwnerPrefix) && name != mine) return true;
  }
  return false;
}

std::expected<std::string, Error> record_owner(const std::string& entry) {
  const pid_t pid = ::getpid();
  auto start = process_start_time(pid);
  if (!start)
    return std::unexpected(
        Error::synthetic_mount_target_failed(entry, base::OsError(start.error())));
  const std::uint64_t sequence = OWNER_SEQUENCE.fetch_add(1);
  const std::string marker = join_path(
      entry, std::string(kOwnerPrefix) + std::to_string(pid) + "-" + std::to_string(sequence));
  if (auto written = write_new_file(marker, pair_text(static_cast<std::uint64_t>(pid), *start));
      !written) {
    return std::unexpected(
        Error::synthetic_mount_target_failed(marker, base::OsError(written.error())));
  }
  return marker;
}

// The entry's "path" file must name `path`; a missing one is written when `create`.
std::expected<void, Error> check_path_file(const std::string& entry, const std::string& path,
                                           bool create) {
  const std::string file = join_path(entry, "path");
  auto text = read_file(file);
  if (text) {
    if (*text != path) return std::unexpected(Error::synthetic_mount_target_changed(path));
    return {};
  }
  if (text.error() != ENOENT || !create) {
    return std::unexpected(Error::synthetic_mount_target_failed(file, base::OsError(text.error())));
  }
  if (auto written = write_new_file(file, path); !written) {
    return std::unexpected(
        Error::synthetic_mount_target_failed(file, base::OsError(written.error())));
  }
  return {};
}

// The recorded identity of a live directory target, checked against the directory.
std::expected<FileIdentity, Error> check_live_identity(const std::string& entry,
                                                       const std::string& path) {
  const std::string file = join_path(entry, "identity");
  auto text = read_file(file);
  if (!text)
    return std::unexpected(Error::synthetic_mount_target_failed(file, base::OsError(text.error())));
  const auto identity = FileIdentity::decode(*text);
  if (!identity) return std::unexpected(Error::synthetic_mount_target_changed(path));
  auto info = lstat_path(path);
  if (!info)
    return std::unexpected(Error::synthetic_mount_target_failed(path, base::OsError(info.error())));
  if (!S_ISDIR(info->st_mode) || info->st_dev != identity->device ||
      info->st_ino != identity->inode) {
    return std::unexpected(Error::synthetic_mount_target_changed(path));
  }
  return *identity;
}

// The directory holding the last component of `path` and that component's name. The
// directory is reached from "/" one component at a time, never through a link: another
// sandbox of this user may write the places our placeholders lie in, and a link it puts
// on the way would lead a removal anywhere this user (root, say) can write. A link or
// a file on the way gives ENOTDIR, a missing directory ENOENT, a relative path, the root
// itself or ".." EINVAL.
struct PinnedParent {
  base::UniqueFd directory;
  std::string name;
};

std::expected<PinnedParent, int> open_parent_without_links(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(EINVAL);
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(EINVAL);
    names.push_back(name);
  }
  if (names.empty()) return std::unexpected(EINVAL);
  base::UniqueFd directory(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    base::UniqueFd next(
        ::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!next) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
    directory = std::move(next);
  }
  return PinnedParent{std::move(directory), std::string(names.back())};
}

// What a placeholder must still be for a removal to take it: of its kind (a directory,
// or an empty regular file) and the very one that was made, by its device and inode.
struct Placeholder {
  bool directory;
  FileIdentity identity;
};

bool of_placeholder_kind(const struct stat& info, bool directory) {
  return directory ? S_ISDIR(info.st_mode) : (S_ISREG(info.st_mode) && info.st_size == 0);
}

enum class Removal { Removed, Gone, Changed };

// Looks at the last component through its pinned parent, without following it, and
// removes it by name in that same directory. The name can still be swapped between the
// look and the removal, but only by someone who may write that directory, so who could
// remove what they swapped in themselves; a directory's removal still needs it empty.
std::expected<Removal, int> remove_placeholder(std::string_view path, const Placeholder& expected) {
  auto parent = open_parent_without_links(path);
  if (!parent) {
    if (parent.error() == ENOENT) return Removal::Gone;
    if (parent.error() == ENOTDIR) return Removal::Changed;
    return std::unexpected(parent.error());
  }
  const int directory = parent->directory.get();
  const char* name = parent->name.c_str();
  struct stat info {};
  if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::Gone;
    return std::unexpected(errno);
  }
  if (!of_placeholder_kind(info, expected.directory) ||
      FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino)} != expected.identity) {
    return Removal::Changed;
  }
  if (::unlinkat(directory, name, expected.directory ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return Removal::Gone;
    if (errno == ENOTEMPTY || errno == EEXIST) return Removal::Changed;
    return std::unexpected(errno);
  }
  return Removal::Removed;
}

// An entry's recorded identity ("identity"); nothing when there is none or it does not
// read as one.
std::expected<std::optional<FileIdentity>, Error> read_identity(const std::string& entry) {
  const std::string file = join_path(entry, "identity");
  auto text = read_file(file);
  if (!text) {
    if (text.error() == ENOENT) return std::optional<FileIdentity>();
    return std::unexpected(Error::synthetic_mount_target_failed(file, base::OsError(text.error())));
  }
  return FileIdentity::decode(*text);
}

// Where the directory of a target was made, every link on the way resolved as it was
// then (its "location" file, written only where that differs from the target's path);
// the target's own path otherwise.
std::string made_location(const std::string& entry, const std::string& path) {
  auto location = read_file(join_path(entry, "location"));
  if (!location || !location->starts_with('/')) return path;
  return std::move(*location);
}

// The directory `create` makes: its identity, and where it lies with every link on the
// way resolved, so that its removal can reach it without following a link even when the
// path it stands for has one above it (a workspace reached through a link, which is the
// host's own). Made in its parent opened once, so what is recorded is what was made
// there, not what a link swapped in meanwhile leads to. The location is left out where
// the kernel cannot name the parent.
struct MadeDirectory {
  FileIdentity identity;
  std::optional<std::string> location;
};

// `name` in `directory` with every link on the way resolved, as the kernel names the
// directory; nothing where it cannot.
std::optional<std::string> resolved_location(int directory, const std::string& name) {
  std::string where(PATH_MAX, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t got = ::readlink(link.c_str(), where.data(), where.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= where.size() || where.front() != '/') {
    return std::nullopt;
  }
  where.resize(static_cast<std::size_t>(got));
  return join_path(where, name);
}

// Where a path Bubblewrap is to make will lie: its nearest existing ancestor with every
// link resolved as it is now, while the plan's look at the links on the way still holds,
// and the missing names below it. Its own last name is never followed. Nothing when the
// ancestor cannot be resolved.
std::optional<std::string> location_to_be(const std::string& path) {
  const std::vector<std::string> prefixes = path_prefixes(path);
  for (std::size_t at = prefixes.size(); at-- > 1;) {
    auto resolved = canonicalize(prefixes[at - 1]);
    if (!resolved) {
      if (resolved.error() == ENOENT) continue;
      return std::nullopt;
    }
    std::string location = std::move(*resolved);
    for (std::size_t below = at; below < prefixes.size(); ++below) {
      const std::string& prefix = prefixes[below];
      location = join_path(location, std::string_view(prefix).substr(prefix.rfind('/') + 1));
    }
    return location;
  }
  return std::nullopt;
}

// Writes an entry's "location" file where the place differs from the target's path.
std::expected<void, int> record_location(const std::string& entry, const std::string& path,
                                         const std::optional<std::string>& location) {
  // A location left from an earlier target at this path must not be read for this one.
  const std::string file = join_path(entry, "location");
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  if (!location || *location == path) return {};
  return write_new_file(file, *location);
}

// On failure, the errno of the step that failed; EEXIST when something is at `path`.
std::expected<MadeDirectory, int> make_directory(const std::string& path, int held_parent) {
  const auto parent = parent_path(path);
  const std::size_t slash = path.find_last_of('/');
  if (!parent || slash == std::string::npos) return std::unexpected(EEXIST);
  const std::string name = path.substr(slash + 1);
  base::UniqueFd directory(held_parent >= 0
                               ? ::fcntl(held_parent, F_DUPFD_CLOEXEC, 0)
                               : ::open(parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(errno);
  if (::mkdirat(directory.get(), name.c_str(), 0700) != 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return MadeDirectory{
      {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
      resolved_location(directory.get(), name)};
}

// A directory target whose owners are all gone: removed while it is still the
// directory that was recorded and empty.
std::expected<void, Error> remove_stale_directory(const std::string& entry,
                                                  const std::string& path) {
  auto identity = read_identity(entry);
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) {
    if (auto dropped = remove_file(join_path(entry, "location")); !dropped) return dropped;
    return remove_file(join_path(entry, "identity"));
  }
  auto removed = remove_placeholder(made_location(entry, path), {true, **identity});
  if (!removed)
    return std::unexpected(
        Error::synthetic_mount_target_failed(path, base::OsError(removed.error())));
  if (*removed == Removal::Changed) {
    return std::unexpected(Error::synthetic_mount_target_changed(path));
  }
  if (auto dropped = remove_file(join_path(entry, "location")); !dropped) return dropped;
  return remove_file(join_path(entry, "identity"));
}

// A path Bubblewrap made, removed while it is still the one the host saw once the view
// was set up (its identity on record), of its kind and empty. Without an identity on
// record the host never saw it (the launch ended before, or the registration predates
// the record), so whatever is there now is not known to be it. One that holds something
// now (the directories lie inside a writable area, so the command may have written
// there), became something else, or is reached only through a link now is no longer
// known to be what Bubblewrap made either. Such a path stays where it is, and only its
// registration goes.
std::expected<void, Error> remove_created_path(const std::string& entry, const std::string& path,
                                               std::string_view kind) {
  auto identity = read_identity(entry);
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return {};
  auto removed = remove_placeholder(made_location(entry, path), {kind != kFileText, **identity});
  if (!removed)
    return std::unexpected(
        Error::synthetic_mount_target_failed(path, base::OsError(removed.error())));
  return {};
}

// What an entry without live owners stood for, removed from the host while it is still
// what was made; its "identity" file goes with it, and so do a created path's "kind"
// file (last: without it the entry would stand for a directory made here) and a made
// directory's "location" file.
std::expected<void, Error> clear_abandoned_target(const std::string& entry, const std::string& path,
                                                  const std::optional<std::string>& kind) {
  if (!kind) return remove_stale_directory(entry, path);
  if (auto removed = remove_created_path(entry, path, *kind); !removed) return removed;
  if (auto removed = remove_file(join_path(entry, "location")); !removed) return removed;
  if (auto removed = remove_file(join_path(entry, "identity")); !removed) return removed;
  return remove_file(join_path(entry, "kind"));
}

std::expected<void, Error> remove_entry(const std::string& entry) {
  for (const char* name : {"identity", "location", "kind", "path"}) {
    if (auto removed = remove_file(join_path(entry, name)); !removed) return removed;
  }
  if (::rmdir(entry.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
    return std::unexpected(Error::synthetic_mount_target_failed(entry, base::OsError(errno)));
  }
  return {};
}

// The "kind" file of a created-path entry; nothing for a directory target.
std::expected<std::optional<std::string>, Error> read_kind(const std::string& entry) {
  const std::string file = join_path(entry, "kind");
  auto text = read_file(file);
  if (!text) {
    if (text.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(Error::synthetic_mount_target_failed(file, base::OsError(text.error())));
  }
  return std::optional<std::string>(std::move(*text));
}

// A path's registry entry, made if missing and checked to name that path, with the owners
// that died removed: whether live owners remain and the entry's recorded kind.
struct OpenedEntry {
  std::string entry;
  bool active;
  std::optional<std::string> kind;
};

std::expected<OpenedEntry, Error> open_entry(const std::string& path,
                                             const std::string& state_root) {
  const std::string registry = registry_of(state_root);
  std::string entry = join_path(registry, mount_target_entry_name(path));
  if (auto made = make_private_directory(registry); !made) return std::unexpected(made.error());
  if (auto made = make_private_directory(entry); !made) return std::unexpected(made.error());
  if (auto checked = check_path_file(entry, path, true); !checked) {
    return std::unexpected(checked.error());
  }
  auto active = remove_stale_owners(entry);
  if (!active) return std::unexpected(active.error());
  auto kind = read_kind(entry);
  if (!kind) return std::unexpected(kind.error());
  return OpenedEntry{std::move(entry), *active, std::move(*kind)};
}

// One entry of the sweep: left alone while a live owner remains, and when its "path"
// file is not the path its name was made from (then it is not an entry we wrote).
// Answers whether the entry was left.
std::expected<bool, Error> remove_abandoned_entry(const std::string& entry) {
  auto active = remove_stale_owners(entry);
  if (!active) return std::unexpected(active.error());
  if (*active) return true;
  const std::string path_file = join_path(entry, "path");
  auto path = read_file(path_file);
  if (!path) {
    if (path.error() != ENOENT) {
      return std::unexpected(
          Error::synthetic_mount_target_failed(path_file, base::OsError(path.error())));
    }
    // Made, then left before its path was written: nothing on the host is known.
    if (auto removed = remove_entry(entry); !removed) return std::unexpected(removed.error());
    return false;
  }
  const std::string_view name = std::string_view(entry).substr(entry.rfind('/') + 1);
  if (mount_target_entry_name(*path) != name) return true;
  auto kind = read_kind(entry);
  if (!kind) return std::unexpected(kind.error());
  if (auto cleared = clear_abandoned_target(entry, *path, *kind); !cleared) {
    if (cleared.error().kind() != Error::Kind::SyntheticMountTargetChanged) {
      return std::unexpected(cleared.error());
    }
    // The directory holds something now, or another file took its place: it is not
    // ours any more and stays; nothing is left to remove later, so neither is the entry.
    if (auto removed = remove_file(join_path(entry, "identity")); !removed) {
      return std::unexpected(removed.error());
    }
  }
  if (auto removed = remove_entry(entry); !removed) return std::unexpected(removed.error());
  return false;
}

constexpr std::string_view kStateRootPrefix = ".burrowkit-linux-";

std::string fixed_state_root_name() {
  return std::string(kStateRootPrefix) + std::to_string(::geteuid());
}

// Our directory at the fixed name, seen without following a link (O_PATH needs no
// permission on the directory, so another user's private one is recognized too); else
// the smallest fallback: a name in `base` starting with the fixed one and "-" (by bytes)
// that is a private directory of ours, links themselves being looked at. Everything
// else is left alone.
std::expected<std::optional<std::string>, Error> existing_state_root(const std::string& base) {
  const std::string fixed = join_path(base, fixed_state_root_name());
  base::UniqueFd fd(::open(fixed.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
      return std::unexpected(Error::setup_lock_failed(fixed, base::OsError(errno)));
    // Ours whatever its mode: an open one is ours to fix, and the lock refuses it.
    if (info.st_uid == ::geteuid()) return std::optional<std::string>(fixed);
  } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
    // (Missing, a link, or not a directory: the fallbacks decide.)
    return std::unexpected(Error::setup_lock_failed(fixed, base::OsError(errno)));
  }

  const std::string prefix = fixed_state_root_name() + "-";
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(base.c_str()), &::closedir);
  if (!listing) return std::unexpected(Error::setup_lock_failed(base, base::OsError(errno)));
  std::optional<std::string> smallest;
  for (;;) {
    errno = 0;
    const struct dirent* item = ::readdir(listing.get());
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(Error::setup_lock_failed(base, base::OsError(errno)));
      break;
    }
    const std::string_view name = item->d_name;
    if (!name.starts_with(prefix) || (smallest && name >= *smallest)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(listing.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
      smallest = std::string(name);
    }
  }
  if (!smallest) return std::optional<std::string>();
  return std::optional<std::string>(join_path(base, *smallest));
}

}  // namespace

std::expected<std::string, LinuxBackendError> resolve_state_root_in(const std::string& base) {
  // A fallback is kept even once the fixed name is free again: a process that still
  // uses it must keep sharing the lock with the ones that start now.
  auto existing = existing_state_root(base);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  // Nothing of ours yet. mkdir follows no link at the last component.
  const std::string fixed = join_path(base, fixed_state_root_name());
  if (::mkdir(fixed.c_str(), 0700) == 0) return fixed;
  if (errno != EEXIST)
    return std::unexpected(Error::setup_lock_failed(fixed, base::OsError(errno)));
  // Taken by another user, or made meanwhile by another process of ours.
  existing = existing_state_root(base);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  const std::string pattern = join_path(base, fixed_state_root_name() + "-XXXXXX");
  // mkdtemp fills in the name even when it fails: the error names the pattern.
  if (std::string made = pattern; ::mkdtemp(made.data()) == nullptr) {
    return std::unexpected(Error::setup_lock_failed(pattern, base::OsError(errno)));
  }
  // Processes that raced here made one each; each settles on the smallest it sees.
  existing = existing_state_root(base);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) {
    return std::unexpected(Error::setup_lock_failed(pattern, base::OsError(ENOENT)));
  }
  return std::move(**existing);
}

std::string default_state_root() {
  auto root = resolve_state_root();
  return root ? std::move(*root) : join_path(kStateRootBase, fixed_state_root_name());
}

std::expected<SetupLock, LinuxBackendError> SetupLock::acquire() {
  auto root = resolve_state_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return acquire_in(*root);
}

std::expected<SetupLock, LinuxBackendError> SetupLock::acquire_in(
    const std::string& state_root, std::chrono::milliseconds timeout) {
  if (auto made = make_private_directory(state_root); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const std::string path = join_path(state_root, "setup.lock");
  base::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(Error::setup_lock_failed(path, base::OsError(errno)));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return std::unexpected(Error::setup_lock_failed(path, base::OsError(errno)));
  if (!S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
    return std::unexpected(Error::unsafe_setup_lock(path));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      SetupLock lock(state_root, std::move(file));
      remove_abandoned_targets(lock);
      return lock;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return std::unexpected(Error::setup_lock_failed(path, base::OsError(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          Error::setup_lock_timeout(path, static_cast<std::uint64_t>(timeout.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SetupLock& SetupLock::operator=(SetupLock&& other) noexcept {
  if (this != &other) {
    release();
    state_root_ = std::move(other.state_root_);
    file_ = std::move(other.file_);
  }
  return *this;
}

void SetupLock::release() {
  if (!file_) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
}

void remove_abandoned_targets(const SetupLock& lock) {
  const std::string registry = registry_of(lock.state_root());
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(registry.c_str()), &::closedir);
  if (!listing) return;
  // (recorded path, entry)
  std::vector<std::pair<std::string, std::string>> entries;
  while (const struct dirent* item = ::readdir(listing.get())) {
    // Entry names are 16 hexadecimal digits; nothing else there is ours to remove.
    const std::string_view name = item->d_name;
    if (name.size() != 16 || name.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
      continue;
    }
    std::string entry = join_path(registry, name);
    auto info = lstat_path(entry);
    if (!info || !S_ISDIR(info->st_mode)) continue;
    auto path = read_file(join_path(entry, "path"));
    entries.emplace_back(path ? std::move(*path) : std::string(), std::move(entry));
  }
  // Deepest first: the directories Bubblewrap made above a mask file are empty only
  // once the file is gone.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // A registered path that stays (its owner still lives, say: one that was alive when
  // its entry was looked at and died before its parent's was) keeps every directory
  // above it as it is, record included, for a later sweep: such a directory is not
  // empty, but only because of what is still ours to remove.
  std::vector<std::string> left;
  for (const auto& [path, entry] : entries) {
    const bool holds_one_left =
        !path.empty() && std::ranges::any_of(left, [&path](const std::string& kept) {
          return path::is_within(kept, path) && !path::paths_equal(kept, path);
        });
    if (holds_one_left) {
      left.push_back(path);
      continue;
    }
    auto removed = remove_abandoned_entry(entry);
    if ((!removed || *removed) && !path.empty()) left.push_back(path);
  }
}

std::optional<FileIdentity> FileIdentity::decode(std::string_view text) {
  const auto pair = decode_pair(text);
  if (!pair) return std::nullopt;
  return FileIdentity{pair->first, pair->second};
}

std::string mount_target_entry_name(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : path) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::expected<std::uint64_t, int> process_start_time(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::unexpected(text.error());
  const std::size_t paren = text->rfind(')');
  if (paren == std::string::npos) return std::unexpected(EINVAL);
  // After the command name: field 3 (the state) onwards; the start time is field 22.
  std::string_view rest = std::string_view(*text).substr(paren + 1);
  constexpr std::string_view kSpace = " \t\n";
  for (int field = 3;; ++field) {
    const std::size_t begin = rest.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return std::unexpected(EINVAL);
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find_first_of(kSpace), rest.size());
    if (field == 22) {
      std::uint64_t start = 0;
      const auto [stop, ec] = std::from_chars(rest.data(), rest.data() + end, start);
      if (ec != std::errc() || stop != rest.data() + end) return std::unexpected(EINVAL);
      return start;
    }
    rest.remove_prefix(end);
  }
}

SyntheticMountTarget::SyntheticMountTarget(SyntheticMountTarget&& other) noexcept
    : state_root_(std::move(other.state_root_)),
      path_(std::move(other.path_)),
      marker_(std::move(other.marker_)),
      entry_(std::move(other.entry_)),
      identity_(other.identity_),
      location_(std::move(other.location_)),
      kind_(other.kind_),
      identity_pending_(std::exchange(other.identity_pending_, false)),
      active_(std::exchange(other.active_, false)) {}

SyntheticMountTarget& SyntheticMountTarget::operator=(SyntheticMountTarget&& other) noexcept {
  if (this != &other) {
    if (active_) (void)cleanup();
    state_root_ = std::move(other.state_root_);
    path_ = std::move(other.path_);
    marker_ = std::move(other.marker_);
    entry_ = std::move(other.entry_);
    identity_ = other.identity_;
    location_ = std::move(other.location_);
    kind_ = other.kind_;
    identity_pending_ = std::exchange(other.identity_pending_, false);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

SyntheticMountTarget::~SyntheticMountTarget() {
  if (active_) (void)cleanup();
}

std::expected<SyntheticMountTarget, LinuxBackendError> SyntheticMountTarget::create(
    const std::string& path, const SetupLock& lock, int parent) {
  auto opened = open_entry(path, lock.state_root());
  if (!opened) return std::unexpected(opened.error());
  const std::string& entry = opened->entry;
  const std::optional<std::string>& kind = opened->kind;

  SyntheticMountTarget target;
  target.state_root_ = lock.state_root();
  target.path_ = path;
  target.entry_ = entry;
  if (opened->active) {
    // Shared with live owners; a path Bubblewrap made for another sandbox is not a
    // directory of ours.
    if (kind) return std::unexpected(Error::synthetic_mount_target_changed(path));
    auto identity = check_live_identity(entry, path);
    if (!identity) return std::unexpected(identity.error());
    target.identity_ = *identity;
  } else {
    if (auto removed = clear_abandoned_target(entry, path, kind); !removed) {
      return std::unexpected(removed.error());
    }
    auto made = make_directory(path, parent);
    if (!made) {
      // Nothing was made and nobody owns the entry: leave no registration behind.
      (void)remove_entry(entry);
      return std::unexpected(
          Error::synthetic_mount_target_failed(path, base::OsError(made.error())));
    }
    target.identity_ = made->identity;
    const std::string file = join_path(entry, "identity");
    if (auto written =
            write_new_file(file, pair_text(target.identity_.device, target.identity_.inode));
        !written) {
      return std::unexpected(
          Error::synthetic_mount_target_failed(file, base::OsError(written.error())));
    }
    if (auto put = record_location(entry, path, made->location); !put) {
      return std::unexpected(Error::synthetic_mount_target_failed(join_path(entry, "location"),
                                                                  base::OsError(put.error())));
    }
  }
  auto marker = record_owner(entry);
  if (!marker) return std::unexpected(marker.error());
  target.marker_ = std::move(*marker);
  target.active_ = true;
  return target;
}

std::expected<std::optional<SyntheticMountTarget>, LinuxBackendError> SyntheticMountTarget::join(
    const std::string& path, const SetupLock& lock) {
  const std::string entry =
      join_path(registry_of(lock.state_root()), mount_target_entry_name(path));
  auto info = lstat_path(entry);
  if (!info || !S_ISDIR(info->st_mode)) return std::optional<SyntheticMountTarget>();
  if (auto checked = check_path_file(entry, path, false); !checked) {
    return std::unexpected(checked.error());
  }
  auto active = remove_stale_owners(entry);
  if (!active) return std::unexpected(active.error());
  if (!*active) {
    // Its owners died since the lock was taken: the same sweep as then, and what is
    // still at `path` afterwards (changed, so left alone) is the host's own.
    (void)remove_abandoned_entry(entry);
    return std::optional<SyntheticMountTarget>();
  }
  auto kind = read_kind(entry);
  if (!kind) return std::unexpected(kind.error());

  SyntheticMountTarget target;
  target.state_root_ = lock.state_root();
  target.path_ = path;
  target.entry_ = entry;
  if (*kind) {
    target.kind_ =
        **kind == kFileText ? MountTargetKind::CreatedFile : MountTargetKind::CreatedDirectory;
  } else {
    auto identity = check_live_identity(entry, path);
    if (!identity) return std::unexpected(identity.error());
    target.identity_ = *identity;
  }
  auto marker = record_owner(entry);
  if (!marker) return std::unexpected(marker.error());
  target.marker_ = std::move(*marker);
  target.active_ = true;
  return std::optional<SyntheticMountTarget>(std::move(target));
}

std::expected<SyntheticMountTarget, LinuxBackendError> SyntheticMountTarget::register_created(
    const std::string& path, MountTargetKind kind, const SetupLock& lock,
    std::optional<std::string> location) {
  auto opened = open_entry(path, lock.state_root());
  if (!opened) return std::unexpected(opened.error());
  const std::string& entry = opened->entry;
  const std::optional<std::string>& recorded = opened->kind;
  const std::string_view wanted = kind_text(kind);
  const std::string kind_file = join_path(entry, "kind");
  if (opened->active) {
    if (!recorded || *recorded != wanted) {
      return std::unexpected(Error::synthetic_mount_target_changed(path));
    }
  } else {
    // Left behind by owners that died: what they registered goes first.
    if (auto removed = clear_abandoned_target(entry, path, recorded); !removed) {
      return std::unexpected(removed.error());
    }
    if (auto written = write_new_file(kind_file, wanted); !written) {
      return std::unexpected(
          Error::synthetic_mount_target_failed(kind_file, base::OsError(written.error())));
    }
  }
  SyntheticMountTarget target;
  target.state_root_ = lock.state_root();
  target.path_ = path;
  target.entry_ = entry;
  target.kind_ = kind;
  target.location_ = location ? std::move(location) : location_to_be(path);
  // Every share may record: the launch of the one that registered first may end before
  // its Bubblewrap made the path, and another's then makes it.
  target.identity_pending_ = true;
  auto marker = record_owner(entry);
  if (!marker) return std::unexpected(marker.error());
  target.marker_ = std::move(*marker);
  target.active_ = true;
  return target;
}

void SyntheticMountTarget::record_made_identity() {
  if (!std::exchange(identity_pending_, false) || !location_) return;
  // Another share recorded it first; what it saw stands.
  if (lstat_path(join_path(entry_, "identity"))) return;
  // Looked at where the plan saw it would lie, reached without following a link: another
  // sandbox that writes on the way may have put one there since, and what it leads to
  // is not what Bubblewrap made for us. A link of the host's own above the workspace was
  // resolved when the path was registered. Only what Bubblewrap makes counts: anything
  // else there is left for good.
  auto parent = open_parent_without_links(*location_);
  if (!parent) return;
  struct stat info {};
  if (::fstatat(parent->directory.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !of_placeholder_kind(info, kind_ == MountTargetKind::CreatedDirectory) ||
      info.st_uid != ::geteuid()) {
    return;
  }
  // Without the setup lock: no other process touches the entry of a live owner but its
  // other shares, and of those only the first to find the path writes its identity (the
  // file is made exclusively, and a removal still checks what it finds against it). An
  // identity cut short by a kill no longer reads as one, or names another file: either
  // way the path is then left. The location goes first, so that an identity on record
  // is never read at another place.
  if (!record_location(entry_, path_, location_)) return;
  (void)write_new_file(
      join_path(entry_, "identity"),
      pair_text(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)));
}

void record_made_placeholders(std::span<SyntheticMountTarget> targets) {
  for (SyntheticMountTarget& target : targets) target.record_made_identity();
}

std::expected<void, LinuxBackendError> SyntheticMountTarget::cleanup() {
  if (!active_) return {};
  auto lock = SetupLock::acquire_in(state_root_);
  if (!lock) return std::unexpected(lock.error());
  // This share's own file stays until the target is gone: a cleanup that fails keeps
  // its owner on record, so that no sweep takes the target for abandoned meanwhile.
  auto others = remove_stale_owners(entry_, marker_.substr(marker_.rfind('/') + 1));
  if (!others) return std::unexpected(others.error());
  if (*others) {
    if (auto removed = remove_file(marker_); !removed) return removed;
    active_ = false;
    return {};
  }
  if (kind_ == MountTargetKind::Directory) {
    auto removed = remove_placeholder(made_location(entry_, path_), {true, identity_});
    if (!removed || *removed == Removal::Gone) {
      const int failed = removed ? ENOENT : removed.error();
      return std::unexpected(Error::synthetic_mount_target_failed(path_, base::OsError(failed)));
    }
    if (*removed == Removal::Changed) {
      return std::unexpected(Error::synthetic_mount_target_changed(path_));
    }
  } else if (auto removed = remove_created_path(entry_, path_, kind_text(kind_)); !removed) {
    return removed;
  }
  if (auto removed = remove_file(marker_); !removed) return removed;
  if (auto removed = remove_entry(entry_); !removed) return removed;
  active_ = false;
  return {};
}

}  // namespace burrowkit::linux_backend
