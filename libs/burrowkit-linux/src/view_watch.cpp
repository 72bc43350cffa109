#include "burrowkit/linux_backend/view_watch.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "burrowkit/linux_backend/name_watch.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"
#include "burrowkit/path/lexical.hpp"
#include "thread_name.hpp"

namespace burrowkit::linux_backend {
namespace {

using Error = LinuxBackendError;

void signal_event(int event) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(event, &one, sizeof one);
}

// The next space-separated field of `line` from `at`, which moves past it.
std::optional<std::string_view> next_field(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  if (at >= line.size()) return std::nullopt;
  const std::size_t end = std::min(line.find(' ', at), line.size());
  const std::string_view field = line.substr(at, end - at);
  at = end;
  return field;
}

std::optional<std::uint64_t> number(std::string_view field) {
  std::uint64_t value = 0;
  const auto [end, failed] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (failed != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// The whole table, read again from its start. It grows with the host's mounts, which
// propagate into the view, so it has no fixed bound.
std::expected<std::string, int> read_table(int mountinfo) {
  if (::lseek(mountinfo, 0, SEEK_SET) < 0) return std::unexpected(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(mountinfo, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// The top mount at `path` inside the sandbox's root: its ID, and whether `path` is that
// mount's root (otherwise the mount found is the one around it, and nothing covers the
// path itself). Links on the way resolve inside the sandbox's root, the final name is never
// followed. Nothing when the path is missing, errno when it cannot be looked at.
struct TopMount {
  std::uint64_t id = 0;
  bool is_root = false;
};

// `path` inside the sandbox's root, opened O_PATH: links on the way resolve inside that
// root (none at all with `no_links`), the final name is never followed. Where a host's
// filter refuses openat2, an absolute link on the way would lead out of the sandbox's root
// into the host's: whatever it reaches there is on none of the sandbox's mounts, so a path
// found so counts as uncovered rather than covered; one that must have no links is walked a
// name at a time instead.
base::UniqueFd open_in_root(int root, const std::string& path, int flags, bool no_links) {
  std::string relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  if (relative.empty()) relative = ".";
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(O_PATH | O_NOFOLLOW | O_CLOEXEC | flags);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | (no_links ? RESOLVE_NO_SYMLINKS : 0);
  base::UniqueFd object(
      static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
  if (object || (errno != ENOSYS && errno != EPERM)) return object;
  if (!no_links) {
    return base::UniqueFd(
        ::openat(root, relative.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | flags));
  }
  object = base::UniqueFd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::size_t at = 0;
  while (object && at < relative.size()) {
    const std::size_t end = std::min(relative.find('/', at), relative.size());
    const std::string name = relative.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    // A link met on the way is refused as openat2 would refuse it.
    const int next_flags =
        O_PATH | O_NOFOLLOW | O_CLOEXEC | (at < relative.size() ? O_DIRECTORY : flags);
    object = base::UniqueFd(::openat(object.get(), name.c_str(), next_flags));
  }
  return object;
}

// Why `path` could not be looked at. A statx this host cannot answer with mount IDs is
// named as the call it is: the watch cannot run without it.
LinuxBackendError look_failed(const std::string& path, int errnum) {
  if (errnum == EPERM) {
    return Error::view_watch_unavailable(
        "statx (Linux 5.8) is refused by the host's system call filter");
  }
  if (errnum == ENOSYS) {
    return Error::view_watch_unavailable("statx with mount IDs (Linux 5.8) is missing");
  }
  return Error::view_watch_failed(path, base::OsError(errnum));
}

// The top mount at the object `object` is on, or ENOSYS where the kernel tells no mount
// IDs.
std::expected<TopMount, int> mount_of(int object) {
  struct statx info {};
  if (::statx(object, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0) {
    return std::unexpected(errno);
  }
  if ((info.stx_mask & STATX_MNT_ID) == 0 ||
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    return std::unexpected(ENOSYS);
  }
  return TopMount{info.stx_mnt_id, (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0};
}

std::expected<std::optional<TopMount>, int> top_mount(int root, const std::string& path) {
  base::UniqueFd object = open_in_root(root, path, 0, false);
  if (!object) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<TopMount>();
    return std::unexpected(errno);
  }
  return mount_of(object.get());
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

LinuxBackendError changed_while_set_up(const std::string& path) {
  return Error::filesystem_lowering_failed(
      path, FilesystemLoweringError(FilesystemLoweringError::Kind::ChangedDuringSetup));
}

// The directories whose entries hold `mounts` where they are: each mount point's parent,
// then each directory above it up to the root of the mount it lies on, with the name below
// it. Renaming any of those names carries the mount along. Above that root lies another
// mount, which the host can move only where it is guarded itself, and then its own names
// are followed. Each directory once, opened where the sandbox sees it, never through a link.
std::expected<std::vector<WatchedDirectory>, LinuxBackendError> directories_holding(
    int root, std::span<const GuardedMount> mounts) {
  std::vector<WatchedDirectory> directories;
  std::unordered_map<std::string, std::size_t> known;
  for (const GuardedMount& mount : mounts) {
    for (std::string below = mount.mount_point; below != "/";) {
      std::string directory = parent_of(below);
      std::string name = below.substr(below.rfind('/') + 1);
      // Known already: so is everything above it.
      if (const auto found = known.find(directory); found != known.end()) {
        directories[found->second].names.push_back(std::move(name));
        break;
      }
      base::UniqueFd opened = open_in_root(root, directory, O_DIRECTORY, true);
      if (!opened) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
          return std::unexpected(changed_while_set_up(mount.path));
        }
        return std::unexpected(Error::view_watch_failed(directory, base::OsError(errno)));
      }
      const auto on = mount_of(opened.get());
      if (!on) return std::unexpected(look_failed(directory, on.error()));
      known.emplace(directory, directories.size());
      directories.push_back({std::move(opened), directory, {std::move(name)}});
      if (on->is_root) break;
      below = std::move(directory);
    }
  }
  return directories;
}

}  // namespace

std::optional<std::string> unescape_mount_field(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      text.push_back(field[i]);
      continue;
    }
    int value = 0;
    for (std::size_t digit = 1; digit <= 3; ++digit) {
      if (i + digit >= field.size()) return std::nullopt;
      const char c = field[i + digit];
      if (c < '0' || c > '7') return std::nullopt;
      value = value * 8 + (c - '0');
    }
    if (value > 0xff) return std::nullopt;
    text.push_back(static_cast<char>(value));
    i += 3;
  }
  return text;
}

std::optional<std::vector<MountEntry>> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> table;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw": the ID
    // first, the mount point fifth.
    std::size_t at = 0;
    std::optional<std::string_view> fields[5];
    for (auto& field : fields) field = next_field(line, at);
    if (!fields[4]) return std::nullopt;
    const auto id = number(*fields[0]);
    auto mount_point = unescape_mount_field(*fields[4]);
    if (!id || !number(*fields[1]) || !mount_point || mount_point->empty() ||
        mount_point->front() != '/') {
      return std::nullopt;
    }
    table.push_back({*id, std::move(*mount_point)});
  }
  return table;
}

std::vector<GuardedPath> guarded_paths(std::span<const std::string> arguments,
                                       std::span<const ViewStep> steps) {
  // Bubblewrap's filesystem options with their operand count, which operand is a mount's
  // destination (0 for none), and whether that mount shows a host object. Operands are
  // skipped whole, so that none is taken for an option.
  struct Option {
    std::string_view name;
    std::size_t operands;
    std::size_t destination;
    bool host = false;
    bool guarded = true;
  };
  static constexpr Option kOptions[] = {
      {"--bind", 2, 2, true},
      {"--ro-bind", 2, 2, true},
      {"--dev-bind", 2, 2, true},
      {"--bind-fd", 2, 2, true},
      {"--ro-bind-fd", 2, 2, true},
      {"--bind-data", 2, 2},
      {"--ro-bind-data", 2, 2},
      {"--tmpfs", 1, 1},
      {"--bind-try", 2, 0},
      {"--ro-bind-try", 2, 0},
      {"--dev-bind-try", 2, 0},
      {"--file", 2, 0},
      {"--dir", 1, 0},
      {"--symlink", 2, 0},
      {"--chmod", 2, 0},
      {"--perms", 1, 0},
      {"--size", 1, 0},
      {"--remount-ro", 1, 0},
      // Mounts of Bubblewrap's own, never guarded themselves: what lies on them is its own.
      {"--dev", 1, 1, false, false},
      {"--proc", 1, 1, false, false},
      {"--mqueue", 1, 1, false, false},
  };
  // Every mount Bubblewrap makes, in its order, and whether it shows a host directory.
  struct Mounted {
    const std::string* destination;
    bool host;
    bool guarded;
  };
  std::vector<Mounted> mounted;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    for (const Option& option : kOptions) {
      if (arguments[i] != option.name) continue;
      if (option.destination != 0 && i + option.destination < arguments.size()) {
        mounted.push_back({&arguments[i + option.destination], option.host, option.guarded});
      }
      i += option.operands;
      break;
    }
  }
  std::vector<GuardedPath> guarded;
  std::map<std::string, std::size_t> seen;
  const auto add = [&](const std::string& path, bool may_be_missing) {
    const auto [at, inserted] = seen.emplace(path, guarded.size());
    if (inserted) {
      guarded.push_back({path, may_be_missing});
    } else {
      guarded[at->second].may_be_missing = guarded[at->second].may_be_missing && may_be_missing;
    }
  };
  // Only a mount that stands on a bound host directory stands on a name the host can
  // replace: the last mount made above it before it is the one it lies on. One on
  // Bubblewrap's own directories (its /dev, a tmpfs) cannot be detached from outside, even
  // below a bind of the host's "/". A later mask may hide what Bubblewrap mounted: what it
  // hides is not shown, and may be missing.
  for (std::size_t i = 0; i < mounted.size(); ++i) {
    if (!mounted[i].guarded) continue;
    const std::string& path = *mounted[i].destination;
    for (std::size_t below = i; below-- > 0;) {
      const std::string& around = *mounted[below].destination;
      if (!path::is_within(path, around) || path::paths_equal(path, around)) continue;
      if (mounted[below].host) add(path, true);
      break;
    }
  }
  // Every step lands where a sandbox may write, in a bound host directory.
  for (const ViewStep& step : steps) add(step.path, step.may_vanish);
  return guarded;
}

const GuardedMount* first_detached(std::span<const GuardedMount> mounts,
                                   std::span<const MountEntry> table) {
  std::unordered_map<std::uint64_t, const std::string*> by_id;
  by_id.reserve(table.size());
  for (const MountEntry& entry : table) by_id.emplace(entry.id, &entry.mount_point);
  for (const GuardedMount& mount : mounts) {
    const auto found = by_id.find(mount.id);
    if (found == by_id.end() || *found->second != mount.mount_point) return &mount;
  }
  return nullptr;
}

struct ViewWatch::State {
  base::UniqueFd mountinfo;
  std::string table_name;
  base::UniqueFd init;
  base::UniqueFd bubblewrap;
  pid_t bubblewrap_pid = -1;
  std::vector<GuardedMount> mounts;
  // Readable once `stop` is set.
  base::UniqueFd stop_event;
  // Readable when a name the mounts stand on may have moved (name_watch.hpp).
  base::UniqueFd names_event;
  std::optional<NameWatch> names;
  // Readable once `failure` has been offered.
  base::UniqueFd report_event;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::optional<LinuxBackendError> failure;

  std::optional<LinuxBackendError> receive() {
    std::lock_guard guard(mutex);
    return std::exchange(failure, std::nullopt);
  }

  // Kills the sandbox, its first process first (the end of a PID namespace's first
  // process ends every process in it), then Bubblewrap, whose death ends that process
  // where a host's filter refuses signals through descriptors; then reports. A sandbox
  // that has ended on its own exposed nothing, and nothing is reported.
  void end_sandbox(LinuxBackendError error) {
    if (process_ended(first_process())) return;
    if (init) (void)signal_process(init.get(), SIGKILL);
    (void)signal_child(bubblewrap.get(), bubblewrap_pid, SIGKILL);
    {
      std::lock_guard guard(mutex);
      if (!failure) failure.emplace(std::move(error));
    }
    signal_event(report_event.get());
  }

  // What ends last of the sandbox that the watch can tell: its first process, or, where
  // the host refused a descriptor of it, Bubblewrap, which outlives it.
  int first_process() const { return init ? init.get() : bubblewrap.get(); }

  // True once the sandbox has been ended.
  bool check() {
    if (const int failure = names ? names->failure() : 0; failure != 0) {
      end_sandbox(Error::view_watch_failed("inotify", base::OsError(failure)));
      return true;
    }
    auto text = read_table(mountinfo.get());
    if (!text) {
      end_sandbox(Error::view_watch_failed(table_name, base::OsError(text.error())));
      return true;
    }
    auto table = parse_mount_table(*text);
    if (!table) {
      end_sandbox(Error::view_watch_failed(table_name, base::OsError(EBADMSG)));
      return true;
    }
    if (const GuardedMount* lost = first_detached(mounts, *table)) {
      end_sandbox(Error::view_mount_detached(lost->path));
      return true;
    }
    return false;
  }

  void run() {
    try {
      for (;;) {
        struct pollfd watched[4] = {{stop_event.get(), POLLIN, 0},
                                    {first_process(), POLLIN, 0},
                                    {mountinfo.get(), POLLPRI, 0},
                                    {names_event.get(), POLLIN, 0}};
        const int ready = ::poll(watched, 4, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          end_sandbox(Error::view_watch_failed(table_name, base::OsError(errno)));
          break;
        }
        if (stop.load() || watched[1].revents != 0) break;
        // Taken before the table is read: a move after this read wakes the thread again.
        const bool moved = watched[3].revents != 0;
        if (moved) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto taken = ::read(names_event.get(), &count, sizeof count);
        }
        if (((watched[2].revents & (POLLPRI | POLLERR)) != 0 || moved) && check()) break;
      }
    } catch (...) {
      // Only memory can run out here; a watch that cannot look any more ends the sandbox.
      end_sandbox(Error::view_watch_failed(table_name, base::OsError(ENOMEM)));
    }
    // The open table holds the sandbox's mount namespace, and with it every mount in it.
    // An end without a report is not signalled: the owner learns of the sandbox's end from
    // Bubblewrap's.
    mountinfo.reset();
    names.reset();
  }
};

std::expected<ViewWatch, LinuxBackendError> ViewWatch::start(Sandbox sandbox,
                                                             std::span<const GuardedPath> paths) {
  auto state = std::make_shared<State>();
  state->table_name = "/proc/" + std::to_string(sandbox.init_pid) + "/mountinfo";
  const auto failed = [&](int errnum) {
    return std::unexpected(Error::view_watch_failed(state->table_name, base::OsError(errnum)));
  };
  state->mountinfo = std::move(sandbox.mountinfo);
  if (sandbox.init >= 0) {
    state->init = base::UniqueFd(::fcntl(sandbox.init, F_DUPFD_CLOEXEC, 0));
    if (!state->init) return failed(errno);
  }
  state->bubblewrap = base::UniqueFd(::fcntl(sandbox.bubblewrap, F_DUPFD_CLOEXEC, 0));
  if (!state->bubblewrap) return failed(errno);
  state->bubblewrap_pid = sandbox.bubblewrap_pid;
  state->stop_event = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->report_event = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->names_event = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop_event || !state->report_event || !state->names_event) return failed(errno);

  // The table is open before it is read: a change from then on wakes the thread.
  auto text = read_table(state->mountinfo.get());
  if (!text) return failed(text.error());
  const auto table = parse_mount_table(*text);
  if (!table) return failed(EBADMSG);
  std::unordered_map<std::uint64_t, const std::string*> by_id;
  for (const MountEntry& entry : *table) by_id.emplace(entry.id, &entry.mount_point);
  for (const GuardedPath& guarded : paths) {
    auto top = top_mount(sandbox.root.get(), guarded.path);
    if (!top) return std::unexpected(look_failed(guarded.path, top.error()));
    if (!*top && guarded.may_be_missing) continue;
    // Missing, not a mount's root, or on a mount the sandbox's table does not hold (the
    // host's, reached past the sandbox's root): nothing covers it as the view says. The
    // command has not run, so this is a place that changed while the view was made.
    const auto entry = *top ? by_id.find((*top)->id) : by_id.end();
    if (!*top || !(*top)->is_root || entry == by_id.end()) {
      return std::unexpected(changed_while_set_up(guarded.path));
    }
    state->mounts.push_back({guarded.path, (*top)->id, *entry->second});
  }
  // The names the mounts stand on are followed from now on; one moved before then shows in
  // the table read after it, still before the command runs.
  auto directories = directories_holding(sandbox.root.get(), state->mounts);
  if (!directories) return std::unexpected(std::move(directories.error()));
  sandbox.root.reset();
  if (!directories->empty()) {
    auto names = NameWatch::start(state->names_event.get(), *directories);
    if (!names) return std::unexpected(std::move(names.error()));
    state->names.emplace(std::move(*names));
  }
  directories->clear();
  auto again = read_table(state->mountinfo.get());
  if (!again) return failed(again.error());
  const auto table_again = parse_mount_table(*again);
  if (!table_again) return failed(EBADMSG);
  if (const GuardedMount* lost = first_detached(state->mounts, *table_again)) {
    return std::unexpected(changed_while_set_up(lost->path));
  }

  ViewWatch watch(state);
  try {
    watch.thread_ = std::thread([state] {
      name_current_thread("burrowkit-view-watch");
      state->run();
    });
  } catch (const std::system_error& error) {
    return failed(error.code().value());
  }
  return watch;
}

ViewWatch::ViewWatch(ViewWatch&& other) noexcept
    : state_(std::move(other.state_)), thread_(std::move(other.thread_)) {}

ViewWatch& ViewWatch::operator=(ViewWatch&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ViewWatch::~ViewWatch() { stop(); }

std::expected<void, LinuxBackendError> ViewWatch::check_health() {
  if (!state_) return {};
  if (auto failure = state_->receive()) return std::unexpected(std::move(*failure));
  return {};
}

int ViewWatch::event_descriptor() const { return state_ ? state_->report_event.get() : -1; }

void ViewWatch::stop() {
  if (!state_) return;
  state_->stop.store(true);
  signal_event(state_->stop_event.get());
  if (thread_.joinable()) thread_.join();
}

}  // namespace burrowkit::linux_backend
