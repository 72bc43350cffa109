#include "burrowkit/linux_backend/name_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "burrowkit/base/fork_local.hpp"
#include "thread_name.hpp"

namespace burrowkit::linux_backend {
namespace {

using Error = LinuxBackendError;

// A rename aside, an exchange and a removal each show as one of these on the directory that
// held the name; a directory that moves or goes says so itself.
constexpr std::uint32_t kEvents =
    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

void signal_event(int event) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(event, &one, sizeof one);
}

// "the limit of inotify watches per user (fs.inotify.max_user_watches: 8192) is reached",
// for what `kind` counts, "watches" or "instances". The value is the one in force in this
// process's user namespace, which may hold its own lower one.
std::string limit_text(std::string_view kind) {
  std::string text = "the limit of inotify " + std::string(kind) +
                     " per user (fs.inotify.max_user_" + std::string(kind);
  for (const std::string& file : {"/proc/sys/user/max_inotify_" + std::string(kind),
                                  "/proc/sys/fs/inotify/max_user_" + std::string(kind)}) {
    std::ifstream setting(file);
    if (long value = 0; setting >> value) {
      text += ": " + std::to_string(value);
      break;
    }
  }
  return text + ") is reached";
}

// What a call the host refuses or lacks reads as; nothing for any other error.
std::optional<Error> unavailable(std::string_view call, int errnum) {
  switch (errnum) {
    case EPERM:
      return Error::view_watch_unavailable(std::string(call) +
                                           " is refused by the host's system call filter");
    case ENOSYS:
      return Error::view_watch_unavailable(std::string(call) + " is missing");
    default:
      return std::nullopt;
  }
}

// Why `path` cannot be followed.
Error watch_refused(const std::string& path, int errnum) {
  if (errnum == ENOSPC) return Error::view_watch_unavailable(limit_text("watches"));
  if (auto refused = unavailable("inotify_add_watch (Linux 2.6.13)", errnum)) return *refused;
  return Error::view_watch_failed(path, base::OsError(errnum));
}

}  // namespace

// The entries of one directory that each subscriber follows there.
struct Followed {
  int descriptor = -1;
  std::map<const NameWatch::Subscriber*, std::set<std::string, std::less<>>> names;
};

struct NameWatch::Subscriber {
  int wake = -1;
  std::vector<std::shared_ptr<Followed>> followed;
};

struct NameWatch::Hub {
  pid_t maker = ::getpid();
  base::ForkLocalFd inotify;
  base::UniqueFd stop_event;
  std::thread thread;
  std::atomic<int> failure{0};
  std::mutex mutex;
  std::unordered_map<int, std::shared_ptr<Followed>> by_descriptor;
  std::set<const Subscriber*> subscribers;

  ~Hub() {
    if (!thread.joinable()) return;
    signal_event(stop_event.get());
    // A copy in the child of a fork() has no thread behind it to join.
    if (::getpid() == maker) {
      thread.join();
    } else {
      thread.detach();
    }
  }

  void wake(const Followed& followed, std::string_view name) {
    for (const auto& [subscriber, names] : followed.names) {
      if (name.empty() || names.contains(name)) signal_event(subscriber->wake);
    }
  }

  void wake_all() {
    for (const Subscriber* subscriber : subscribers) signal_event(subscriber->wake);
  }

  void dispatch(const inotify_event& event) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      wake_all();
      return;
    }
    const auto found = by_descriptor.find(event.wd);
    // Already given up: a watch removed here still reports its removal.
    if (found == by_descriptor.end()) return;
    const std::shared_ptr<Followed> followed = found->second;
    if ((event.mask & IN_IGNORED) != 0) {
      // The directory is gone, or its file system: its watch with it.
      by_descriptor.erase(found);
      followed->descriptor = -1;
    }
    // An event of the directory itself, or one without a name, wakes all who follow it.
    const bool itself = (event.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) != 0;
    wake(*followed, itself || event.len == 0 ? std::string_view() : std::string_view(event.name));
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      struct pollfd watched[2] = {{stop_event.get(), POLLIN, 0}, {inotify.get(), POLLIN, 0}};
      const int ready = ::poll(watched, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready >= 0 && watched[0].revents != 0) return;
      const ssize_t got = ready < 0 ? -1 : ::read(inotify.get(), buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard guard(mutex);
      if (got <= 0) {
        // Nothing more will be heard: every watch looks once more, and sees the failure.
        failure.store(got < 0 ? errno : EIO);
        wake_all();
        return;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        dispatch(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }
};

namespace {

// The hub of this process, while anything follows a name. The child of a fork() starts
// without one: the parent's thread is not there.
struct Hubs {
  std::mutex lock;
  std::weak_ptr<NameWatch::Hub> current;
};

void forget_hub_in_child();

Hubs& hubs() {
  static Hubs* const instance = [] {
    auto* made = new Hubs;  // never destroyed: watches may be given up while the process exits
    ::pthread_atfork(nullptr, nullptr, forget_hub_in_child);
    return made;
  }();
  return *instance;
}

// Made anew, not released: the child must not allocate, and the parent's hub is not its own.
void forget_hub_in_child() {
  new (&hubs().lock) std::mutex;
  new (&hubs().current) std::weak_ptr<NameWatch::Hub>;
}

std::expected<std::shared_ptr<NameWatch::Hub>, Error> process_hub() {
  Hubs& all = hubs();
  std::lock_guard guard(all.lock);
  if (auto held = all.current.lock(); held && held->maker == ::getpid()) return held;
  auto hub = std::make_shared<NameWatch::Hub>();
  {
    base::ForkBarrier barrier;
    hub->inotify = base::UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  }
  if (!hub->inotify) {
    const int errnum = errno;
    if (auto refused = unavailable("inotify_init1 (Linux 2.6.27)", errnum)) {
      return std::unexpected(std::move(*refused));
    }
    // EMFILE is also this process's own limit of open files, which a second descriptor
    // would meet as well.
    base::UniqueFd probe(::fcntl(0, F_DUPFD_CLOEXEC, 0));
    if (errnum == EMFILE && (probe || errno != EMFILE)) {
      return std::unexpected(Error::view_watch_unavailable(limit_text("instances")));
    }
    return std::unexpected(Error::view_watch_failed("inotify", base::OsError(errnum)));
  }
  hub->stop_event = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!hub->stop_event) {
    return std::unexpected(Error::view_watch_failed("inotify", base::OsError(errno)));
  }
  try {
    hub->thread = std::thread([raw = hub.get()] {
      name_current_thread("burrowkit-names");
      raw->run();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(
        Error::view_watch_failed("inotify", base::OsError(error.code().value())));
  }
  all.current = hub;
  return hub;
}

}  // namespace

NameWatch::NameWatch(std::shared_ptr<Hub> hub, std::unique_ptr<Subscriber> subscriber)
    : hub_(std::move(hub)), subscriber_(std::move(subscriber)) {}

NameWatch::NameWatch(NameWatch&&) noexcept = default;

NameWatch& NameWatch::operator=(NameWatch&& other) noexcept {
  if (this != &other) {
    release();
    hub_ = std::move(other.hub_);
    subscriber_ = std::move(other.subscriber_);
  }
  return *this;
}

NameWatch::~NameWatch() { release(); }

void NameWatch::release() {
  if (!hub_ || !subscriber_) return;
  {
    std::lock_guard guard(hub_->mutex);
    hub_->subscribers.erase(subscriber_.get());
    for (const auto& followed : subscriber_->followed) {
      followed->names.erase(subscriber_.get());
      // The last follower gives the directory up, unless the kernel already has.
      if (!followed->names.empty() || followed->descriptor < 0) continue;
      hub_->by_descriptor.erase(followed->descriptor);
      ::inotify_rm_watch(hub_->inotify.get(), followed->descriptor);
      followed->descriptor = -1;
    }
  }
  subscriber_.reset();
  hub_.reset();
}

int NameWatch::failure() const { return hub_ ? hub_->failure.load() : 0; }

std::expected<NameWatch, LinuxBackendError> NameWatch::start(
    int wake, std::span<const WatchedDirectory> directories) {
  auto hub = process_hub();
  if (!hub) return std::unexpected(std::move(hub.error()));
  NameWatch watch(*hub, std::make_unique<Subscriber>());
  Subscriber* const self = watch.subscriber_.get();
  self->wake = wake;
  std::optional<Error> failed;
  // Released before `watch` is: a watch that failed gives up what it followed so far.
  std::lock_guard guard((*hub)->mutex);
  (*hub)->subscribers.insert(self);
  for (const WatchedDirectory& directory : directories) {
    // inotify names its objects by path only: the descriptor's own entry reaches the very
    // directory that was opened, never another that has its name by now.
    const std::string entry = "/proc/self/fd/" + std::to_string(directory.directory.get());
    const int descriptor = ::inotify_add_watch((*hub)->inotify.get(), entry.c_str(), kEvents);
    if (descriptor < 0) {
      failed = watch_refused(directory.path, errno);
      break;
    }
    auto& followed = (*hub)->by_descriptor[descriptor];
    if (!followed) {
      followed = std::make_shared<Followed>();
      followed->descriptor = descriptor;
    }
    auto [names, first] = followed->names.try_emplace(self);
    if (first) self->followed.push_back(followed);
    names->second.insert(directory.names.begin(), directory.names.end());
  }
  if (failed) return std::unexpected(std::move(*failed));
  return watch;
}

std::size_t followed_directory_count() {
  Hubs& all = hubs();
  std::shared_ptr<NameWatch::Hub> hub;
  {
    std::lock_guard guard(all.lock);
    hub = all.current.lock();
  }
  if (!hub) return 0;
  std::lock_guard guard(hub->mutex);
  return hub->by_descriptor.size();
}

}  // namespace burrowkit::linux_backend
