#include "burrowkit/runtime/profile_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>

#include "burrowkit/base/fork_shared_string_set.hpp"
#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/shared_string_set.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/path/lexical.hpp"
#include "burrowkit/permissions/store.hpp"
#include "burrowkit/permissions/store_file.hpp"

namespace burrowkit::runtime {
namespace {

using Kind = ProfileFileError::Kind;

base::SharedStringSet& read_profiles() {
  static base::SharedStringSet profiles;
  return profiles;
}

base::SharedStringSet& host_code_directories() {
  static base::SharedStringSet directories;
  return directories;
}

base::SharedStringSet& host_cache_directories() {
  static base::SharedStringSet directories;
  return directories;
}

// Shared with the processes this one forks, so a place one worker's sandbox could write
// is passed over by its parent's and its siblings' later launches too. Never destroyed:
// launches may still read it while the process exits.
base::ForkSharedStringSet& sandbox_writable() {
  static base::ForkSharedStringSet* const places = new base::ForkSharedStringSet;
  return *places;
}

// Made when the library is loaded rather than on first use: a host that forks its workers
// before any of them makes a runtime must still have the set to share.
[[maybe_unused]] const bool sandbox_writable_made_at_load = (sandbox_writable(), true);

// The directory the canonical `place` lies in; "/" for "/".
std::string parent_of(const std::string& place) {
  const std::size_t slash = place.rfind('/');
  return slash == 0 ? "/" : place.substr(0, slash);
}

// Whether the link at `place` (a canonical path), of the status `link`, is the host's own
// to follow: made by the superuser or this user (another local user's could lead anywhere)
// and outside every place a sandbox of the process may write, where a command could have
// put it. A sandbox that may write "/" may change every file the host may: refusing links
// for it would keep nothing from it and only fail every launch below a link.
bool hosts_own_link(const std::string& place, const struct stat& link,
                    const std::vector<std::string>& writable) {
  if (link.st_uid != 0 && link.st_uid != ::geteuid()) return false;
  return std::ranges::none_of(writable, [&](const std::string& area) {
    return !path::paths_equal(area, "/") && path::is_within(place, area) &&
           !path::paths_equal(place, area);
  });
}

// Makes `path` and the missing directories above it, as the interpreter would (modes
// 0777 less the umask), one name at a time below "/". What exists may be reached through
// the host's own links (a home that is a link of the system's); any other link on the way
// is never followed: a command that put one there would have the host make directories
// where it points. What is made is made without following a link.
std::expected<void, base::ErrorPtr> make_directories(const std::string& path) {
  const auto failed = [](int error) {
    return std::unexpected(std::make_shared<const base::OsError>(base::OsError(error)));
  };
  const std::vector<std::string> writable = sandbox_writable().snapshot();
  // Still to walk, in order; a followed link puts its target's names in front.
  std::deque<std::string> names;
  const auto walk_next = [&names](std::string_view target) {
    const std::vector<path::Component> components = path::split_components(target);
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
      if (it->kind == path::Component::Kind::Normal) names.emplace_front(it->bytes);
      if (it->kind == path::Component::Kind::Parent) names.emplace_front("..");
    }
  };
  walk_next(path);
  base::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return failed(errno);
  std::string where = "/";  // where `at` lies, canonical
  int links_followed = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    std::string place = name == ".." ? parent_of(where) : (where == "/" ? "" : where) + "/" + name;
    // Only a link to a directory that is there already: the part that exists.
    struct stat status {
    }, led_to{};
    if (name != ".." && ::fstatat(at.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode) && hosts_own_link(place, status, writable) &&
        ::fstatat(at.get(), name.c_str(), &led_to, 0) == 0 && S_ISDIR(led_to.st_mode)) {
      // As the system allows on one path.
      if (++links_followed > 40) return failed(ELOOP);
      std::string target(PATH_MAX, '\0');
      const ssize_t size = ::readlinkat(at.get(), name.c_str(), target.data(), target.size());
      if (size < 0) return failed(errno);
      if (static_cast<std::size_t>(size) == target.size()) return failed(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(size));
      if (target.starts_with('/')) {
        at = base::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!at) return failed(errno);
        where = "/";
      }
      walk_next(target);
      continue;
    }
    if (name != ".." && ::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return failed(errno);
    }
    base::UniqueFd next(
        ::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed(errno);
    at = std::move(next);
    where = std::move(place);
  }
  return {};
}

// `components` of an absolute path as a path: with each ".." taking away the name before
// it (none above the root) when `drop_parents`, with ".." kept for the system otherwise.
std::string joined(std::span<const path::Component> components, bool drop_parents) {
  std::vector<std::string_view> names;
  for (const path::Component& component : components) {
    if (component.kind == path::Component::Kind::Normal) {
      names.push_back(component.bytes);
    } else if (component.kind == path::Component::Kind::Parent) {
      if (!drop_parents) {
        names.push_back("..");
      } else if (!names.empty()) {
        names.pop_back();
      }
    }
  }
  std::string out;
  for (std::string_view name : names) (out += '/') += name;
  return out.empty() ? "/" : out;
}

}  // namespace

// The part up to the last ".." is resolved as the system resolved it (a ".." after a link
// leads into the link target's parent, not the link's); the rest is taken word by word,
// so that a link there stays a link to keep.
std::string absolute_profile_path(const std::string& path) {
  std::string absolute = path;
  if (!path.starts_with('/')) {
    const std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
    // Without a current directory no launch could keep the file anyway.
    if (!current) return path;
    absolute = std::string(current.get()) + "/" + path;
  }
  const std::vector<path::Component> components = path::split_components(absolute);
  std::size_t head = 0;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (components[i].kind == path::Component::Kind::Parent) head = i + 1;
  }
  if (head == 0) return path::normalize_lexical_path(absolute);
  const std::span<const path::Component> all(components);
  const std::unique_ptr<char, decltype(&std::free)> real(
      ::realpath(joined(all.first(head), false).c_str(), nullptr), &std::free);
  // Gone since the read: by words, as close as the name alone can tell.
  if (!real) return joined(all, true);
  std::string out = real.get();
  const std::string tail = joined(all.subspan(head), true);
  if (tail != "/") out += out == "/" ? tail.substr(1) : tail;
  return out;
}

ProfileFileError ProfileFileError::system(Kind kind, base::OsError cause) {
  ProfileFileError error(kind);
  error.cause_ = std::make_shared<const base::OsError>(std::move(cause));
  return error;
}

ProfileFileError ProfileFileError::refused(Kind kind, std::string path) {
  ProfileFileError error(kind);
  error.path_ = std::move(path);
  return error;
}

std::string ProfileFileError::message() const {
  const std::string file = "profile file " + base::quoted(path_);
  switch (kind_) {
    case Kind::Open:
    case Kind::Read:
      break;
    case Kind::NotRegularFile:
      return file + " is not a regular file";
    case Kind::TooLarge:
      return file + " is larger than 16 MiB";
    case Kind::NotUtf8:
      return file + " is not UTF-8 text";
  }
  return cause_ ? cause_->message() : std::string();
}

std::expected<std::string, ProfileFileError> read_profile_file(const std::string& path) {
  // The system would read the name only up to the NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(ProfileFileError::system(Kind::Open, base::OsError(EINVAL)));
  }
  // A FIFO opens at once without a writer, and is then refused like any other special file.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(ProfileFileError::system(Kind::Open, base::OsError::last()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(ProfileFileError::system(Kind::Read, base::OsError::last()));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(ProfileFileError::refused(Kind::NotRegularFile, path));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kProfileFileSizeLimit) {
    return std::unexpected(ProfileFileError::refused(Kind::TooLarge, path));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProfileFileError::system(Kind::Read, base::OsError::last()));
    }
    if (count == 0) break;
    // A file that grows while it is read, or one whose size says nothing (/proc).
    if (text.size() + static_cast<std::size_t>(count) > kProfileFileSizeLimit) {
      return std::unexpected(ProfileFileError::refused(Kind::TooLarge, path));
    }
    text.append(chunk, static_cast<std::size_t>(count));
  }
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(ProfileFileError::refused(Kind::NotUtf8, path));
  }
  return text;
}

void remember_profile_file(const std::string& path) {
  read_profiles().insert(absolute_profile_path(path));
}

void remember_host_code_directory(const std::string& path) {
  host_code_directories().insert(absolute_profile_path(path));
}

void remember_host_cache_directory(const std::string& path) {
  host_cache_directories().insert(absolute_profile_path(path));
}

void remember_sandbox_writable_directories(const std::vector<std::string>& directories) {
  for (const std::string& directory : directories) {
    if (!directory.starts_with('/')) continue;
    sandbox_writable().insert(path::normalize_lexical_path(directory));
    // Where it leads now too, should the link on the way be turned elsewhere later.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(directory.c_str(), nullptr),
                                                           &std::free);
    if (real) sandbox_writable().insert(real.get());
  }
}

std::vector<std::string> sandbox_writable_directories_so_far() {
  return sandbox_writable().snapshot();
}

std::vector<linux_backend::HostTrustedFile> host_trusted_files() {
  std::vector<linux_backend::HostTrustedFile> files;
  for (std::string& path : read_profiles().snapshot()) files.push_back({.path = std::move(path)});
  for (std::string& path : host_code_directories().snapshot()) {
    files.push_back({.path = std::move(path), .directory = true});
  }
  for (std::string& path : host_cache_directories().snapshot()) {
    auto create = [path]() { return make_directories(path); };
    files.push_back({.path = std::move(path), .directory = true, .create = create});
  }
  for (const std::string& store : permissions::opened_store_paths()) {
    auto create = [store]() -> std::expected<void, base::ErrorPtr> {
      auto made = permissions::create_store_files(store);
      if (!made)
        return std::unexpected(std::make_shared<const permissions::StoreError>(made.error()));
      return {};
    };
    files.push_back({.path = store, .create = create});
    files.push_back(
        {.path = permissions::store_lock_path(store), .hidden = true, .create = create});
    // Where a command could open a temporary file, it could write the store through it
    // once the host has renamed it into place.
    files.push_back(
        {.path = permissions::store_temporary_directory(store), .hidden = true, .create = create});
  }
  return files;
}

}  // namespace burrowkit::runtime
