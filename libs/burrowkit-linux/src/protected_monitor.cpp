#include "burrowkit/linux_backend/protected_monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/filesystem_path.hpp"
#include "burrowkit/path/lexical.hpp"
#include "thread_name.hpp"

namespace burrowkit::linux_backend {
namespace {

using Error = LinuxBackendError;

std::atomic<std::uint64_t> REMOVE_SEQUENCE{1};

constexpr int kRenameAttempts = 8;

// The pace of the scans: the least time between two of them, the most while inotify
// watches, and the pace without inotify.
constexpr std::chrono::milliseconds kScanGap{2};
constexpr std::chrono::milliseconds kScanPeriod{10};
constexpr std::chrono::milliseconds kPollPeriod{1};

base::UniqueFd new_event() { return base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void signal_event(int event) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(event, &one, sizeof one);
}

class ReasonError final : public base::Error {
 public:
  explicit ReasonError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

Error failed(const std::string& path, int errnum) {
  return Error::protected_path_monitor_failed(path, base::OsError(errnum));
}

Error failed(const std::string& path, std::string reason) {
  return Error::protected_path_monitor_failed(
      path, std::make_shared<const ReasonError>(std::move(reason)));
}

// Opens `parent` from "/" one component at a time, never following a link. Either an
// errno or a reason.
std::expected<base::UniqueFd, Error> open_directory_without_symlinks(const std::string& path,
                                                                     const std::string& parent) {
  base::UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return std::unexpected(failed(path, errno));
  for (const path::Component& component : path::split_components(parent)) {
    if (component.kind == path::Component::Kind::Root) continue;
    if (component.kind != path::Component::Kind::Normal) {
      return std::unexpected(failed(path, "protected path parent is not normalized"));
    }
    const std::string name(component.bytes);
    if (name.find('\0') != std::string::npos) {
      return std::unexpected(failed(path, "directory path contains NUL"));
    }
    base::UniqueFd next(
        ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(failed(path, errno));
    current = std::move(next);
  }
  return current;
}

std::expected<void, Error> unlink_entry(const std::string& path, int parent,
                                        const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return std::unexpected(failed(path, errno));
}

// What `take_if_created` found under a protected name.
struct Taken {
  bool found = false;
  // A directory renamed aside within `parent`, still to be removed with its contents.
  base::UniqueFd parent{};
  std::string aside{};
};

// Takes a protected path out of the way if it exists: any other entry than a directory
// is removed at once, a directory is renamed aside, to be removed with `remove_taken`.
std::expected<Taken, Error> take_if_created(const std::string& path) {
  const auto components = path::split_components(path);
  const auto parent = parent_path(path);
  if (!parent) return std::unexpected(failed(path, "protected path has no parent directory"));
  if (components.empty() || components.back().kind != path::Component::Kind::Normal) {
    return std::unexpected(failed(path, "protected path has no final component"));
  }
  if (parent->empty() || parent->front() != '/') {
    return std::unexpected(failed(path, "protected path parent must be absolute"));
  }
  auto directory = open_directory_without_symlinks(path, *parent);
  if (!directory) return std::unexpected(std::move(directory.error()));
  const std::string name(components.back().bytes);
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(failed(path, "protected path contains NUL"));
  }

  base::UniqueFd opened(
      ::openat(directory->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened) {
    if (errno == ENOENT) return Taken{};
    if (errno == ELOOP || errno == ENOTDIR) {
      if (auto unlinked = unlink_entry(path, directory->get(), name); !unlinked) {
        return std::unexpected(std::move(unlinked.error()));
      }
      return Taken{.found = true};
    }
    return std::unexpected(failed(path, errno));
  }
  struct stat held {};
  struct stat named {};
  if (::fstat(opened.get(), &held) != 0) return std::unexpected(failed(path, errno));
  if (::fstatat(directory->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(failed(path, errno));
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    return std::unexpected(Error::protected_path_changed(path));
  }

  // Renamed aside first, so that what `remove_taken` removes is exactly the directory
  // that was checked, whatever appears under the protected name meanwhile.
  std::string aside;
  for (int attempt = 1;; ++attempt) {
    aside = ".burrowkit-protected-remove-" + std::to_string(::getpid()) + "-" +
            std::to_string(REMOVE_SEQUENCE.fetch_add(1));
    if (::renameat2(directory->get(), name.c_str(), directory->get(), aside.c_str(),
                    RENAME_NOREPLACE) == 0) {
      break;
    }
    if (errno != EEXIST) return std::unexpected(failed(path, errno));
    if (attempt == kRenameAttempts) {
      return std::unexpected(failed(path, "could not reserve a protected-path removal name"));
    }
  }
  return Taken{.found = true, .parent = std::move(*directory), .aside = std::move(aside)};
}

std::expected<void, Error> remove_taken(const std::string& path, const Taken& taken) {
  if (!taken.parent) return {};
  std::error_code error;
  std::filesystem::remove_all(
      "/proc/self/fd/" + std::to_string(taken.parent.get()) + "/" + taken.aside, error);
  if (error && error.value() != ENOENT) return std::unexpected(failed(path, error.value()));
  return {};
}

}  // namespace

std::expected<bool, LinuxBackendError> remove_if_created(const std::string& path) {
  auto taken = take_if_created(path);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (auto removed = remove_taken(path, *taken); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return taken->found;
}

struct ProtectedCreateMonitor::State {
  std::vector<std::string> paths;
  base::UniqueFd inotify;
  // Readable once `stop` is set: the thread's wait ends at once.
  base::UniqueFd stop_event;
  // Readable once `failure` has been offered or `ended` is set.
  base::UniqueFd report_event;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> panicked{false};
  // The error channel: at most one undelivered failure; later ones are dropped.
  std::mutex mutex;
  std::optional<LinuxBackendError> failure;

  void offer(LinuxBackendError error) {
    {
      std::lock_guard guard(mutex);
      if (!failure) failure.emplace(std::move(error));
    }
    signal_event(report_event.get());
  }
  std::optional<LinuxBackendError> receive() {
    std::lock_guard guard(mutex);
    return std::exchange(failure, std::nullopt);
  }

  // A failure is reported and the watch goes on: a command that makes one scan fail
  // (a directory swapped under the protected name while it is checked, contents that
  // cannot be removed) must not end the watch and keep what it creates next.
  void scan() {
    for (const std::string& path : paths) {
      auto taken = take_if_created(path);
      if (!taken) {
        offer(std::move(taken.error()));
        continue;
      }
      if (!taken->found) continue;
      // Reported before the contents go: a command that filled the directory with
      // entries cannot put off the end of its sandbox by the time their removal takes.
      offer(Error::protected_path_created(path));
      if (auto removed = remove_taken(path, *taken); !removed) {
        offer(std::move(removed.error()));
      }
    }
  }

  // A change is scanned for at once when the last scan is at least `kScanGap` old, and
  // otherwise once that gap has passed: a command that creates and removes entries in a
  // watched directory without pause costs this thread one scan per gap instead of one per
  // entry, and a protected path it creates among them still goes within the gap. The
  // events queue up in the kernel meanwhile and are then read and dropped all at once.
  // What they say never matters: any of them, an overflow of the queue included, leads
  // to a full scan, and so does the end of the period.
  void wait() {
    const auto scanned = std::chrono::steady_clock::now();
    if (!inotify) {
      pause_until(scanned + kPollPeriod, false);
      return;
    }
    if (!pause_until(scanned + kScanGap, false)) return;
    pause_until(scanned + kScanPeriod, true);
    char buffer[4096];
    while (::read(inotify.get(), buffer, sizeof buffer) > 0) {
    }
  }

  // Waits until `deadline`, a stop request or, when `for_events`, a pending inotify event;
  // false once a stop is asked for. A failed wait ends it early, which leads to a scan.
  bool pause_until(std::chrono::steady_clock::time_point deadline, bool for_events) {
    struct pollfd watch[2] = {{stop_event.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
    for (;;) {
      if (stop.load()) return false;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return true;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      const struct timespec timeout { seconds.count(), (left - seconds).count() };
      const int ready = ::ppoll(watch, for_events ? 2 : 1, &timeout, nullptr);
      if (ready < 0 && errno == EINTR) continue;
      return !stop.load();
    }
  }

  void run() {
    try {
      for (;;) {
        const bool stopping = stop.load();
        scan();
        if (stopping) break;
        wait();
      }
    } catch (...) {
      panicked.store(true);
    }
    inotify.reset();
    ended.store(true);
    signal_event(report_event.get());
  }
};

std::expected<ProtectedCreateMonitor, LinuxBackendError> ProtectedCreateMonitor::start(
    std::vector<std::string> paths) {
  for (const std::string& path : paths) {
    auto info = lstat_path(path);
    if (info) return std::unexpected(Error::protected_path_appeared_before_launch(path));
    if (info.error() != ENOENT) return std::unexpected(failed(path, info.error()));
  }
  auto state = std::make_shared<State>();
  state->stop_event = new_event();
  state->report_event = new_event();
  if (!state->stop_event || !state->report_event) {
    return std::unexpected(Error::protected_path_monitor_setup_failed(base::OsError::last()));
  }
  state->inotify = base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (state->inotify) {
    std::vector<std::string> watched;
    for (const std::string& path : paths) {
      const auto parent = parent_path(path);
      if (!parent || parent->find('\0') != std::string::npos) continue;
      bool seen = false;
      for (const std::string& other : watched) seen = seen || path::paths_equal(other, *parent);
      if (seen) continue;
      watched.push_back(*parent);
      if (::inotify_add_watch(state->inotify.get(), parent->c_str(),
                              IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        watched.pop_back();
      }
    }
    if (watched.empty()) state->inotify.reset();
  }
  state->paths = std::move(paths);
  ProtectedCreateMonitor monitor(state);
  try {
    monitor.thread_ = std::thread([state] {
      name_current_thread("burrowkit-protected-create");
      state->run();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(
        Error::protected_path_monitor_setup_failed(base::OsError(error.code().value())));
  }
  return monitor;
}

ProtectedCreateMonitor::ProtectedCreateMonitor(ProtectedCreateMonitor&& other) noexcept
    : state_(std::move(other.state_)), thread_(std::move(other.thread_)) {}

ProtectedCreateMonitor& ProtectedCreateMonitor::operator=(ProtectedCreateMonitor&& other) noexcept {
  if (this != &other) {
    if (state_) {
      request_stop();
      (void)finish();
    }
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

ProtectedCreateMonitor::~ProtectedCreateMonitor() {
  if (!state_) return;
  request_stop();
  (void)finish();
}

std::expected<void, LinuxBackendError> ProtectedCreateMonitor::check_health() {
  if (auto failure = state_->receive()) return std::unexpected(std::move(*failure));
  if (!thread_.joinable() || !state_->ended.load()) return {};
  return finish();
}

int ProtectedCreateMonitor::event_descriptor() const {
  return state_ ? state_->report_event.get() : -1;
}

void ProtectedCreateMonitor::request_stop() {
  state_->stop.store(true);
  signal_event(state_->stop_event.get());
}

std::expected<void, LinuxBackendError> ProtectedCreateMonitor::finish() {
  if (thread_.joinable()) {
    thread_.join();
    if (state_->panicked.load()) {
      return std::unexpected(
          LinuxBackendError(LinuxBackendError::Kind::ProtectedPathMonitorPanicked));
    }
  }
  if (auto failure = state_->receive()) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace burrowkit::linux_backend
