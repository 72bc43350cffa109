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

std::expected<std::optional<TopMount>, int> top_mount(int root, const std::string& path) {
  std::string relative = path.substr(std::min(path.find_first_not_of('/'), path.size()));
  if (relative.empty()) relative = ".";
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  base::UniqueFd object(
      static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how)));
  // Where a host's filter refuses openat2, an absolute link on the way would lead out of
  // the sandbox's root into the host's: whatever it reaches there is on none of the
  // sandbox's mounts, so its path counts as uncovered rather than covered.
  if (!object && (errno == ENOSYS || errno == EPERM)) {
    object = base::UniqueFd(::openat(root, relative.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!object) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<TopMount>();
    return std::unexpected(errno);
  }
  struct statx info {};
  if (::statx(object.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0) {
    return std::unexpected(errno);
  }
  if ((info.stx_mask & STATX_MNT_ID) == 0 ||
      (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    return std::unexpected(ENOSYS);
  }
  return TopMount{info.stx_mnt_id, (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0};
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
      {"--dev", 1, 0},
      {"--proc", 1, 0},
      {"--mqueue", 1, 0},
  };
  std::vector<std::string> mounted;
  std::vector<std::string> host_binds;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    for (const Option& option : kOptions) {
      if (arguments[i] != option.name) continue;
      if (option.destination != 0 && i + option.destination < arguments.size()) {
        const std::string& destination = arguments[i + option.destination];
        mounted.push_back(destination);
        if (option.host) host_binds.push_back(destination);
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
  // Only a mount inside a bound host directory stands on a name the host can replace;
  // one on Bubblewrap's own directories cannot be detached from outside. A later mask may
  // hide what Bubblewrap mounted: what it hides is not shown, and may be missing.
  for (const std::string& path : mounted) {
    const bool inside_host =
        std::any_of(host_binds.begin(), host_binds.end(), [&](const auto& bind) {
          return path::is_within(path, bind) && !path::paths_equal(path, bind);
        });
    if (inside_host) add(path, true);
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
        struct pollfd watched[3] = {{stop_event.get(), POLLIN, 0},
                                    {first_process(), POLLIN, 0},
                                    {mountinfo.get(), POLLPRI, 0}};
        const int ready = ::poll(watched, 3, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          end_sandbox(Error::view_watch_failed(table_name, base::OsError(errno)));
          break;
        }
        if (stop.load() || watched[1].revents != 0) break;
        if ((watched[2].revents & (POLLPRI | POLLERR)) != 0 && check()) break;
      }
    } catch (...) {
      // Only memory can run out here; a watch that cannot look any more ends the sandbox.
      end_sandbox(Error::view_watch_failed(table_name, base::OsError(ENOMEM)));
    }
    // The open table holds the sandbox's mount namespace, and with it every mount in it.
    // An end without a report is not signalled: the owner learns of the sandbox's end from
    // Bubblewrap's.
    mountinfo.reset();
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
  if (!state->stop_event || !state->report_event) return failed(errno);

  // The table is open before it is read: a change from then on wakes the thread.
  auto text = read_table(state->mountinfo.get());
  if (!text) return failed(text.error());
  const auto table = parse_mount_table(*text);
  if (!table) return failed(EBADMSG);
  std::unordered_map<std::uint64_t, const std::string*> by_id;
  for (const MountEntry& entry : *table) by_id.emplace(entry.id, &entry.mount_point);
  for (const GuardedPath& guarded : paths) {
    auto top = top_mount(sandbox.root.get(), guarded.path);
    if (!top) {
      return std::unexpected(Error::view_watch_failed(guarded.path, base::OsError(top.error())));
    }
    if (!*top && guarded.may_be_missing) continue;
    // Missing, not a mount's root, or on a mount the sandbox's table does not hold (the
    // host's, reached past the sandbox's root): nothing covers it as the view says. The
    // command has not run, so this is a place that changed while the view was made.
    const auto entry = *top ? by_id.find((*top)->id) : by_id.end();
    if (!*top || !(*top)->is_root || entry == by_id.end()) {
      return std::unexpected(Error::filesystem_lowering_failed(
          guarded.path,
          FilesystemLoweringError(FilesystemLoweringError::Kind::ChangedDuringSetup)));
    }
    state->mounts.push_back({guarded.path, (*top)->id, *entry->second});
  }
  sandbox.root.reset();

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
