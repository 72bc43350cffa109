#include "burrowkit/linux_backend/watchdog.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/kernel_features.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"
#include "thread_name.hpp"

namespace burrowkit::linux_backend {

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

struct TimeoutWatchdog::State {
  std::mutex mutex;
  // Readable once the owner asks the thread to stop.
  base::UniqueFd stop_event;
  std::optional<int> error;  // the error channel, capacity 1
  std::atomic<bool> fired{false};
  std::atomic<bool> panicked{false};
  // Readable once `fired` or `error` is set.
  base::UniqueFd event;

  void announce() { signal(event.get()); }
  static void signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
  }
};

namespace {

void watch(std::shared_ptr<TimeoutWatchdog::State> state, base::UniqueFd pidfd, pid_t pid,
           command::Duration timeout) {
  name_current_thread("burrowkit-timeout");
  try {
    using Clock = std::chrono::steady_clock;
    auto now = Clock::now();
    // A deadline past what the clock can hold means no deadline at all.
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    std::optional<Clock::time_point> deadline;
    if (timeout.seconds < static_cast<std::uint64_t>(room.count())) {
      deadline = now + std::chrono::seconds(timeout.seconds) +
                 std::chrono::nanoseconds(timeout.nanoseconds);
    }
    // Until the deadline, the stop or Bubblewrap's own end, whichever comes first. An
    // ended Bubblewrap needs no kill, and a thread that has ended with it makes the
    // owner's stop cheap.
    for (;;) {
      int wait_ms = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) break;
        wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
      }
      struct pollfd events[2] = {{state->stop_event.get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
      const int ready = ::poll(events, 2, wait_ms);
      if (ready > 0) return;
      // A poll that cannot work must not spin; the deadline still holds.
      if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The kernel still accepts a signal for a process that has ended but waits to be
    // reaped: a command that finished just before its deadline keeps its own status.
    if (process_ended(pidfd.get())) return;
    const int err = signal_child(pidfd.get(), pid, SIGKILL);
    if (err == 0) {
      state->fired.store(true);
      state->announce();
      return;
    }
    if (err == ESRCH) return;
    {
      std::lock_guard lock(state->mutex);
      if (!state->error) state->error = err;
    }
    state->announce();
  } catch (...) {
    state->panicked.store(true);
  }
}

}  // namespace

bool TimeoutWatchdog::is_supported() {
  // A launch's watchdog waits on and kills Bubblewrap through the descriptor its clone
  // gave (`start_for`): it needs only what every process the backend starts needs, and a
  // kernel with waitid on descriptors polls them too. A host whose filter refuses
  // pidfd_open, which only `start` calls, keeps its timeouts.
  return check_process_calls().has_value();
}

std::expected<TimeoutWatchdog, LinuxBackendError> TimeoutWatchdog::start(
    std::uint32_t pid, command::Duration timeout) {
  if (pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::unexpected(LinuxBackendError::timeout_pid_out_of_range(pid));
  }
  // Not necessarily a child of ours: never signalled by its number.
  return watch_process(base::UniqueFd(pidfd_open(static_cast<pid_t>(pid))), -1, timeout);
}

std::expected<TimeoutWatchdog, LinuxBackendError> TimeoutWatchdog::start_for(
    int process, pid_t pid, command::Duration timeout) {
  return watch_process(base::UniqueFd(::fcntl(process, F_DUPFD_CLOEXEC, 0)), pid, timeout);
}

std::expected<TimeoutWatchdog, LinuxBackendError> TimeoutWatchdog::watch_process(
    base::UniqueFd pidfd, pid_t pid, command::Duration timeout) {
  if (!pidfd) {
    return std::unexpected(LinuxBackendError::timeout_watchdog_setup_failed(base::OsError::last()));
  }
  auto state = std::make_shared<State>();
  state->event = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state->stop_event = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->event || !state->stop_event) {
    return std::unexpected(LinuxBackendError::timeout_watchdog_setup_failed(base::OsError::last()));
  }
  try {
    std::thread thread(watch, state, std::move(pidfd), pid, timeout);
    return TimeoutWatchdog(std::move(state), std::move(thread));
  } catch (const std::system_error& error) {
    return std::unexpected(
        LinuxBackendError::timeout_watchdog_setup_failed(base::OsError(error.code().value())));
  }
}

TimeoutWatchdog::TimeoutWatchdog(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

TimeoutWatchdog::TimeoutWatchdog(TimeoutWatchdog&& other) noexcept
    : state_(std::move(other.state_)),
      thread_(std::move(other.thread_)),
      stop_sent_(other.stop_sent_) {}

TimeoutWatchdog& TimeoutWatchdog::operator=(TimeoutWatchdog&& other) noexcept {
  if (this != &other) {
    (void)shutdown();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    stop_sent_ = other.stop_sent_;
  }
  return *this;
}

TimeoutWatchdog::~TimeoutWatchdog() { (void)shutdown(); }

bool TimeoutWatchdog::fired() const { return state_ && state_->fired.load(); }

int TimeoutWatchdog::event_descriptor() const { return state_ ? state_->event.get() : -1; }

std::optional<LinuxBackendError> TimeoutWatchdog::take_error() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (!state_->error) return std::nullopt;
  int err = *state_->error;
  state_->error.reset();
  return LinuxBackendError::timeout_watchdog_failed(base::OsError(err));
}

std::expected<bool, LinuxBackendError> TimeoutWatchdog::shutdown() {
  if (!state_) return false;
  if (!stop_sent_) {
    State::signal(state_->stop_event.get());
    stop_sent_ = true;
  }
  if (thread_.joinable()) {
    thread_.join();
    if (state_->panicked.load()) {
      return std::unexpected(LinuxBackendError(LinuxBackendError::Kind::TimeoutWatchdogPanicked));
    }
  }
  if (auto error = take_error()) return std::unexpected(std::move(*error));
  return state_->fired.load();
}

}  // namespace burrowkit::linux_backend
