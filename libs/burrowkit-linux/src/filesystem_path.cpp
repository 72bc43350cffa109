/*
 * Path handling for the Linux backend: lexical comparison and ordering of paths by component, stat
 * and realpath wrappers that return errno, reading mount points from /proc/self/mountinfo, and a
 * component-by-component open that resolves symbolic links itself. ComponentCursor drives
 * compare_paths and component_count, which back ComponentOrder and emission_before. mounts_below
 * sorts with emission_before so shallower mounts come first, then reopens each one beneath an open
 * directory. open_checked walks from "/" holding an O_PATH descriptor, refuses links lying
 * strictly inside any given area, and caps link follows at 40.
 */
#include "burrowkit/linux_backend/filesystem_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>

#include "burrowkit/path/lexical.hpp"

namespace burrowkit::linux_backend {
namespace {

using path::Component;

// Walks the components of a path without allocating: a root for a leading slash, then
// each segment that is neither empty nor ".". Kinds order as in `path::Component`.
class ComponentCursor {
 public:
  // Only the first slash is consumed here, so next() reports Root once; further leading slashes
  // are skipped by next's loop. For "//a" the results are Root, then Normal "a".
  explicit ComponentCursor(std::string_view path) : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') {
      pending_root_ = true;
      rest_.remove_prefix(1);
    }
  }
  // False at the end.
  bool next(Component& out) {
    if (pending_root_) {
      pending_root_ = false;
      out = {Component::Kind::Root, {}};
      return true;
    }
    // Loops so that runs of slashes and "." segments are skipped. For "a//./b" the results are
    // Normal "a", then Normal "b".
    for (;;) {
      while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
      if (rest_.empty()) return false;
      // find gives npos when no slash remains, and min clamps it so the final segment is taken
      // whole.
      const std::size_t end = std::min(rest_.find('/'), rest_.size());
      const std::string_view segment = rest_.substr(0, end);
      rest_.remove_prefix(end);
      if (segment == ".") continue;
      // A Parent carries empty bytes, so any two ".." components compare equal.
      out = {segment == ".." ? Component::Kind::Parent : Component::Kind::Normal,
             segment == ".." ? std::string_view() : segment};
      return true;
    }
  }

 private:
  std::string_view rest_;
  bool pending_root_ = false;
};

int compare_components(const Component& a, const Component& b) {
  // Kinds are ordered by their enum value, and bytes are compared only when the kinds agree.
  if (a.kind != b.kind) return static_cast<int>(a.kind) < static_cast<int>(b.kind) ? -1 : 1;
  const int order = a.bytes.compare(b.bytes);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int compare_paths(std::string_view a, std::string_view b) {
  ComponentCursor left(a);
  ComponentCursor right(b);
  Component x{};
  Component y{};
  for (;;) {
    const bool has_left = left.next(x);
    const bool has_right = right.next(y);
    // A path that runs out first sorts first, so "/a" < "/a/b". "/a/./b" and "/a//b" compare
    // equal.
    if (!has_left || !has_right) return has_left == has_right ? 0 : (has_left ? 1 : -1);
    if (const int order = compare_components(x, y); order != 0) return order;
  }
}

// The root counts as a component, so "/a/b" gives 3.
std::size_t component_count(std::string_view path) {
  ComponentCursor cursor(path);
  Component ignored{};
  std::size_t count = 0;
  while (cursor.next(ignored)) ++count;
  return count;
}

}  // namespace

bool ComponentOrder::operator()(std::string_view a, std::string_view b) const {
  return compare_paths(a, b) < 0;
}

// Fewer components come first, so any mount sorts ahead of the mounts below it. "/x/y" (3) comes
// before "/a/b/c" (4), and ties fall back to compare_paths.
bool emission_before(std::string_view a, std::string_view b) {
  const std::size_t left = component_count(a);
  const std::size_t right = component_count(b);
  if (left != right) return left < right;
  return compare_paths(a, b) < 0;
}

// A slash is added only when the base lacks one: "/" + "a" gives "/a", "/x" + "a" gives "/x/a",
// and an empty base gives "/a".
std::string join_path(std::string_view base, std::string_view name) {
  std::string joined(base);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

// A path with a NUL byte would be cut short by every system call; none may be looked up.
static bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Follows a symbolic link at the end of the path, whereas lstat_path describes the link itself. A
// failure returns errno.
std::expected<struct stat, int> stat_path(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return info;
}

std::expected<struct stat, int> lstat_path(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return info;
}

std::expected<std::string, int> canonicalize(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  // realpath with a null buffer allocates the result, so it is released through std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

bool vanished(int errnum) { return errnum == ENOENT || errnum == ENOTDIR; }

// Returns nullopt when fstatvfs fails, leaving the default to the caller; mounts_below assumes
// read-only.
std::optional<bool> on_read_only_mount(int fd) {
  struct statvfs info {};
  if (::fstatvfs(fd, &info) != 0) return std::nullopt;
  return (info.f_flag & ST_RDONLY) != 0;
}

namespace {

// A mount point as the mount table writes it: a space, tab, line break or backslash in it
// is an octal escape.
std::string unescape_mount_point(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    // An escape needs a backslash followed by exactly three octal digits, and the i + 3 bound
    // keeps every index in range. "\040" becomes one byte of value 32, while any other backslash
    // is kept as written.
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      text.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                       (field[i + 3] - '0')));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

bool is_mount_root(int fd) {
  struct statx info {};
  // The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself. Its mount-root
  // bit counts only if attributes_mask shows the kernel reports it, and a failure gives false.
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) != 0) return false;
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

}  // namespace

std::vector<std::string> mount_points() {
  std::vector<std::string> points;
  // A table that fails to open yields an empty list.
  base::UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table) return points;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(table.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // On a read error other than EINTR the whole result is dropped rather than returned partial.
    if (got < 0) return {};
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...": the fifth field.
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    // min keeps the slice in range when the last line has no trailing newline.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // Skips four space-separated fields. A short line leaves an empty point, which the starts_with
    // check then drops.
    for (int field = 0; field < 4 && !line.empty(); ++field) {
      const std::size_t space = line.find(' ');
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    const std::string_view point = line.substr(0, line.find(' '));
    if (point.starts_with('/')) points.push_back(unescape_mount_point(point));
  }
  return points;
}

std::vector<MountBelow> mounts_below(int directory, const std::vector<std::string>& points) {
  std::vector<MountBelow> found;
  if (points.empty()) return found;
  // Where the kernel says the directory lies, in the form the table names mounts in.
  std::string at(4096, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t got = ::readlink(link.c_str(), at.data(), at.size());
  // readlink does not terminate the buffer, and a result that fills all 4096 bytes may be cut
  // short, so both cases are given up.
  if (got <= 0 || static_cast<std::size_t>(got) == at.size()) return found;
  at.resize(static_cast<std::size_t>(got));
  if (!at.starts_with('/')) return found;
  // Both are the kernel's own forms (no "." or "..", no doubled slash), so a plain prefix
  // says it: a host with thousands of mounts costs little per bind.
  const std::string prefix = at == "/" ? at : at + "/";
  std::vector<std::string> below;
  for (const std::string& point : points) {
    if (point.size() > prefix.size() && point.starts_with(prefix)) below.push_back(point);
  }
  // Sorting shallow to deep puts equal paths side by side, so unique keeps one of each.
  std::sort(below.begin(), below.end(), emission_before);
  below.erase(std::unique(below.begin(), below.end(),
                          [](const std::string& a, const std::string& b) {
                            return path::paths_equal(a, b);
                          }),
              below.end());
  // Components from index depth onward are the names below the directory. With at = "/srv" the
  // depth is 2, so "/srv/a/b" gives the names "a" and "b".
  const std::size_t depth = component_count(at);
  for (const std::string& point : below) {
    MountBelow mount;
    const std::vector<Component> components = path::split_components(point);
    base::UniqueFd current;
    // Each step opens relative to the previous descriptor with O_NOFOLLOW, so no step is resolved
    // again from the root. A non-Normal component abandons the mount.
    for (std::size_t i = depth; i < components.size(); ++i) {
      if (components[i].kind != Component::Kind::Normal) {
        current.reset();
        break;
      }
      mount.names.emplace_back(components[i].bytes);
      current =
          base::UniqueFd(::openat(i == depth ? directory : current.get(),
                                  mount.names.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!current) break;
    }
    // A mount is kept only when the final descriptor is a mount root and fstat succeeds.
    if (!current || !is_mount_root(current.get()) || ::fstat(current.get(), &mount.info) != 0) {
      continue;
    }
    mount.read_only = on_read_only_mount(current.get()).value_or(true);
    found.push_back(std::move(mount));
  }
  return found;
}

std::vector<std::string> path_prefixes(std::string_view path) {
  std::vector<std::string> prefixes;
  std::string current;
  // Gives one cumulative entry per component: "/a/b" gives "/", "/a", "/a/b", and "a/../b" gives
  // "a", "a/..", "a/../b".
  for (const Component& component : path::split_components(path)) {
    switch (component.kind) {
      case Component::Kind::Root:
        current = "/";
        break;
      case Component::Kind::Parent:
        current = join_path(current, "..");
        break;
      case Component::Kind::Normal:
        current =
            current.empty() ? std::string(component.bytes) : join_path(current, component.bytes);
        break;
    }
    prefixes.push_back(current);
  }
  return prefixes;
}

std::optional<std::string> parent_path(std::string_view path) {
  auto prefixes = path_prefixes(path);
  // "/a" gives "/", while "/" and "a" give nullopt.
  if (prefixes.size() < 2) return std::nullopt;
  return std::move(prefixes[prefixes.size() - 2]);
}

bool inside_any(std::string_view path, const std::vector<std::string>& areas) {
  return std::any_of(areas.begin(), areas.end(), [&](std::string_view area) {
    // Only paths strictly inside an area count; the area itself does not.
    return path::is_within(path, area) && !path::paths_equal(path, area);
  });
}

std::expected<CheckedPath, CheckedPathError> open_checked(std::string_view path,
                                                          const std::vector<std::string>& areas,
                                                          bool follow_last) {
  // The limit counts every link followed during the walk, so the 41st fails with ELOOP.
  constexpr int kLinkLimit = 40;
  const auto failed = [](int error, std::string link = {}) {
    return std::unexpected(CheckedPathError{error, std::move(link)});
  };
  // Only absolute paths without a NUL byte are accepted.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return failed(EINVAL);
  }
  // The names still to walk; a followed link puts its target's names in front.
  std::deque<std::string> names;
  const auto push_front = [&names](std::string_view target) {
    std::vector<std::string> added;
    ComponentCursor cursor(target);
    Component component{};
    while (cursor.next(component)) {
      if (component.kind == Component::Kind::Normal) added.emplace_back(component.bytes);
      if (component.kind == Component::Kind::Parent) added.emplace_back("..");
    }
    // Target names go ahead of the remaining ones, keeping their own order. With [c] pending,
    // target "x/y" gives [x, y, c].
    names.insert(names.begin(), added.begin(), added.end());
  };
  push_front(path);
  // resolved tracks the textual path of the descriptor held in fd.
  CheckedPath at{"/", base::UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), {}};
  if (!at.fd) return failed(errno);
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == "..") {
      // ".." is opened from the current descriptor, while resolved is trimmed lexically and falls
      // back to "/" at the root.
      base::UniqueFd up(::openat(at.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return failed(errno);
      at.fd = std::move(up);
      at.resolved = parent_path(at.resolved).value_or("/");
      continue;
    }
    const std::string candidate = join_path(at.resolved, name);
    // O_PATH with O_NOFOLLOW opens a link itself, so fstat can report S_ISLNK.
    base::UniqueFd next(::openat(at.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return failed(errno);
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return failed(errno);
    const bool last = names.empty();
    // A link in the last position is followed only when follow_last is set.
    if (S_ISLNK(info.st_mode) && (!last || follow_last)) {
      // A link whose own path lies strictly inside an area fails with ELOOP and reports that path.
      if (inside_any(candidate, areas)) return failed(ELOOP, candidate);
      if (++links > kLinkLimit) return failed(ELOOP);
      std::string target(4096, '\0');
      // The empty path reads the link that the O_PATH descriptor refers to, and a result filling
      // the buffer is treated as too long.
      const ssize_t got = ::readlinkat(next.get(), "", target.data(), target.size());
      if (got < 0) return failed(errno);
      if (static_cast<std::size_t>(got) == target.size()) return failed(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(got));
      // An absolute target restarts from "/". A relative one resolves from the link's directory,
      // because at was not advanced.
      if (target.starts_with('/')) {
        base::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root) return failed(errno);
        at.fd = std::move(root);
        at.resolved = "/";
      }
      push_front(target);
      continue;
    }
    // Every name but the last must be a directory.
    if (!last && !S_ISDIR(info.st_mode)) return failed(ENOTDIR);
    at.resolved = candidate;
    at.fd = std::move(next);
    at.info = info;
  }
  // Refreshes info so it is filled even when the walk ends on ".." or the path is "/".
  if (::fstat(at.fd.get(), &at.info) != 0) return failed(errno);
  return at;
}

}  // namespace burrowkit::linux_backend
