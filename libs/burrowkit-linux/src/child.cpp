#include "burrowkit/linux_backend/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "burrowkit/channel/io.hpp"
#include "burrowkit/channel/status_frame.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"
#include "thread_name.hpp"

namespace burrowkit::linux_backend {
namespace {

using Error = LinuxBackendError;

constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr auto kRecoveryInterval = std::chrono::seconds(1);

// Keeps the first failure of a sequence of steps that all run.
struct FirstError {
  std::optional<Error> error;
  void note(std::expected<void, Error> result) {
    if (!result && !error) error.emplace(std::move(result.error()));
  }
  std::expected<void, Error> result() && {
    if (error) return std::unexpected(std::move(*error));
    return {};
  }
};

}  // namespace

int ChildProcessCalls::kill(int process, int signal) { return signal_process(process, signal); }

int ChildProcessCalls::kill_by_number(pid_t pid, int signal) {
  return ::kill(pid, signal) == 0 ? 0 : errno;
}

std::expected<std::optional<int>, int> ChildProcessCalls::wait(int process, bool block) {
  return wait_process(process, block);
}

LinuxChild::LinuxChild(LinuxChildParts parts)
    : child_(Process{parts.pid, std::move(parts.process), std::move(parts.stdin_pipe),
                     std::move(parts.stdout_pipe), std::move(parts.stderr_pipe)}),
      status_socket_(std::move(parts.status_socket)),
      sandbox_init_(std::move(parts.sandbox_init)),
      watchdog_(std::move(parts.watchdog)),
      gateway_(std::move(parts.gateway)),
      protected_monitor_(std::move(parts.protected_monitor)),
      view_watch_(std::move(parts.view_watch)),
      mount_targets_(std::move(parts.mount_targets)),
      calls_(parts.calls ? std::move(parts.calls) : std::make_shared<ChildProcessCalls>()),
      termination_deadline_(parts.termination_deadline),
      owner_(::getpid()) {}

LinuxChild::LinuxChild(LinuxChild&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      status_socket_(std::move(other.status_socket_)),
      sandbox_init_(std::move(other.sandbox_init_)),
      watchdog_(std::exchange(other.watchdog_, std::nullopt)),
      gateway_(std::move(other.gateway_)),
      protected_monitor_(std::exchange(other.protected_monitor_, std::nullopt)),
      view_watch_(std::exchange(other.view_watch_, std::nullopt)),
      mount_targets_(std::exchange(other.mount_targets_, {})),
      calls_(other.calls_),
      termination_deadline_(other.termination_deadline_),
      owner_(other.owner_),
      events_(std::move(other.events_)),
      exited_(std::exchange(other.exited_, false)),
      bubblewrap_reaped_(std::exchange(other.bubblewrap_reaped_, false)),
      recovery_owned_(std::exchange(other.recovery_owned_, false)) {}

bool LinuxChild::owns_anything() const {
  return child_ || status_socket_ || watchdog_ || gateway_ || protected_monitor_ || view_watch_ ||
         !mount_targets_.empty();
}

LinuxChild::~LinuxChild() {
  if (recovery_owned_ || !owns_anything()) return;
  if (::getpid() != owner_) {
    // A copy in the child of a fork() of the host: the sandbox and its boundary are the
    // parent's, and the guards' threads are not in this process. Nothing is ended or
    // torn down here; the copy is left as it is.
    auto* left = new LinuxChild(std::move(*this));
    left->recovery_owned_ = true;
    return;
  }
  if (!exited_ && child_) {
    if (auto ended = wait_bubblewrap(false); ended && *ended) exited_ = true;
  }
  if (!exited_) {
    if (!child_ || !terminate_child_and_confirm()) {
      move_to_recovery();
      return;
    }
    exited_ = true;
  }
  if (!cleanup_boundaries()) move_to_recovery();
}

void LinuxChild::move_to_recovery() {
  LinuxChild moved(std::move(*this));
  moved.recovery_owned_ = true;
  try {
    std::thread([owned = std::move(moved)]() mutable {
      name_current_thread("burrowkit-linux-boundary-recovery");
      recover_until_terminated(std::move(owned));
    }).detach();
  } catch (...) {
    // No thread: the retries run here instead, so the sandbox still ends and its
    // boundary is still released.
    recover_until_terminated(std::move(moved));
  }
}

void LinuxChild::recover_until_terminated(LinuxChild child) {
  for (;;) {
    if (!child.exited_ && child.child_) {
      if (child.terminate_child_and_confirm()) child.exited_ = true;
    }
    if (child.exited_ && child.cleanup_boundaries()) break;
    std::this_thread::sleep_for(kRecoveryInterval);
  }
  // Its recovery flag keeps the value from tearing anything down again.
}

std::uint32_t LinuxChild::id() const {
  return child_ ? static_cast<std::uint32_t>(child_->pid) : 0;
}

backend::PipeWriter* LinuxChild::stdin() {
  return child_ && child_->stdin_pipe ? &*child_->stdin_pipe : nullptr;
}
backend::PipeReader* LinuxChild::stdout() {
  return child_ && child_->stdout_pipe ? &*child_->stdout_pipe : nullptr;
}
backend::PipeReader* LinuxChild::stderr() {
  return child_ && child_->stderr_pipe ? &*child_->stderr_pipe : nullptr;
}
std::optional<backend::PipeWriter> LinuxChild::take_stdin() {
  if (!child_) return std::nullopt;
  return std::exchange(child_->stdin_pipe, std::nullopt);
}
std::optional<backend::PipeReader> LinuxChild::take_stdout() {
  if (!child_) return std::nullopt;
  return std::exchange(child_->stdout_pipe, std::nullopt);
}
std::optional<backend::PipeReader> LinuxChild::take_stderr() {
  if (!child_) return std::nullopt;
  return std::exchange(child_->stderr_pipe, std::nullopt);
}

std::optional<LinuxBackendError> LinuxChild::check_boundaries() {
  if (protected_monitor_) {
    if (auto health = protected_monitor_->check_health(); !health) return std::move(health.error());
  }
  if (view_watch_) {
    if (auto health = view_watch_->check_health(); !health) return std::move(health.error());
  }
  if (gateway_) {
    if (auto health = gateway_->check_health(); !health) return std::move(health.error());
  }
  if (watchdog_) {
    if (auto error = watchdog_->take_error()) return std::move(*error);
  }
  return std::nullopt;
}

std::expected<std::optional<backend::ExitStatus>, LinuxBackendError> LinuxChild::try_wait() {
  if (auto failure = check_boundaries()) {
    // A guard failed while the sandbox runs: end the sandbox before reporting it.
    if (exited_) {
      (void)cleanup_boundaries();
    } else if (child_) {
      if (terminate_child_and_confirm()) {
        exited_ = true;
        (void)cleanup_boundaries();
      }
    }
    return std::unexpected(std::move(*failure));
  }
  if (!child_) return std::unexpected(Error(Error::Kind::BoundaryOwnedByRecovery));
  auto ended = wait_bubblewrap(false);
  if (ended && !*ended) {
    if (!watchdog_ || !watchdog_->fired()) return std::optional<backend::ExitStatus>();
    // The watchdog has sent its kill: the process is about to end.
    ended = wait_bubblewrap(true);
  }
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (!*ended) return std::optional<backend::ExitStatus>();
  exited_ = true;
  auto finished = finish_status((*ended)->raw_status);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return std::optional<backend::ExitStatus>(*finished);
}

std::expected<backend::ExitStatus, LinuxBackendError> LinuxChild::wait() {
  if (!watchdog_ && !gateway_ && !protected_monitor_ && !view_watch_) {
    if (!child_) return std::unexpected(Error(Error::Kind::BoundaryOwnedByRecovery));
    std::expected<std::optional<Ended>, Error> ended;
    do {
      ended = wait_bubblewrap(true);
      if (!ended) return std::unexpected(std::move(ended.error()));
    } while (!*ended);
    exited_ = true;
    return finish_status((*ended)->raw_status);
  }
  // The guards are checked while the sandbox lives: each time one of them or Bubblewrap
  // signals, and at the steady pace as well while one of them cannot signal.
  for (;;) {
    auto status = try_wait();
    if (!status) return std::unexpected(std::move(status.error()));
    if (*status) return **status;
    const int set = events();
    if (set < 0) {
      std::this_thread::sleep_for(kPollInterval);
      continue;
    }
    struct pollfd signalled {
      set, POLLIN, 0
    };
    ::poll(&signalled, 1, gateway_ ? static_cast<int>(kPollInterval.count()) : -1);
  }
}

backend::WaitSignal LinuxChild::wait_signal() {
  backend::WaitSignal signal;
  signal.needs_polling = gateway_ != nullptr;
  if (const int set = events(); set >= 0) {
    signal.descriptor = base::UniqueFd(::fcntl(set, F_DUPFD_CLOEXEC, 0));
  }
  return signal;
}

int LinuxChild::events() {
  if (events_) return events_.get();
  if (!child_ || exited_) return -1;
  base::ForkLocalFd set;
  {
    const base::ForkBarrier no_fork_meanwhile;
    set = base::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  }
  if (!set) return -1;
  // A descriptor closed later (a guard torn down) leaves the set by itself.
  const auto add = [&set](int fd) {
    struct epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = fd;
    return fd < 0 || ::epoll_ctl(set.get(), EPOLL_CTL_ADD, fd, &event) == 0;
  };
  if (!add(child_->descriptor.get()) || !add(watchdog_ ? watchdog_->event_descriptor() : -1) ||
      !add(protected_monitor_ ? protected_monitor_->event_descriptor() : -1) ||
      !add(view_watch_ ? view_watch_->event_descriptor() : -1)) {
    return -1;
  }
  events_ = std::move(set);
  return events_.get();
}

std::expected<void, LinuxBackendError> LinuxChild::kill() {
  if (exited_) return cleanup_boundaries();
  if (!child_) return std::unexpected(Error(Error::Kind::BoundaryOwnedByRecovery));
  if (auto killed = terminate_child_and_confirm(); !killed) return killed;
  exited_ = true;
  return cleanup_boundaries();
}

std::expected<void, LinuxBackendError> LinuxChild::terminate_child_and_confirm() {
  const auto deadline = std::chrono::steady_clock::now() + termination_deadline_;
  // Bubblewrap is gone: a retry after an unconfirmed sandbox only waits for the sandbox
  // again.
  if (bubblewrap_reaped_) return confirm_sandbox_ended(deadline);
  const auto reaped = [&] {
    bubblewrap_reaped_ = true;
    return confirm_sandbox_ended(deadline);
  };
  // A Bubblewrap reaped by another waiter refuses the signal (ESRCH), and its end shows.
  if (const int failed = signal_bubblewrap(SIGKILL); failed != 0) {
    auto ended = wait_bubblewrap(false);
    if (ended && *ended) return reaped();
    return std::unexpected(Error::process_wait_failed(base::OsError(failed)));
  }
  for (;;) {
    auto ended = wait_bubblewrap(false);
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended) return reaped();
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Error(Error::Kind::BoundaryTerminationUnconfirmed));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

int LinuxChild::signal_bubblewrap(int signal) {
  const int process = child_->descriptor.get();
  const int failed = calls_->kill(process, signal);
  if (!signal_refused_by_host(failed) || child_->pid <= 0) return failed;
  if (!child_unreaped(process)) return ESRCH;
  return calls_->kill_by_number(child_->pid, signal);
}

// Bubblewrap's end does not wait for the sandbox: killed, it leaves the sandbox's first
// process to die of Bubblewrap's death signal, and the rest of the sandbox after it. That
// first process is killed too and its end awaited, which the kernel holds back until no
// other process of the sandbox is left.
std::expected<void, LinuxBackendError> LinuxChild::confirm_sandbox_ended(
    std::chrono::steady_clock::time_point deadline) {
  if (!sandbox_init_) return {};
  // Not our child, so never signalled by number: where a host refuses the signal, it dies
  // of Bubblewrap's death all the same, within the deadline.
  (void)signal_process(sandbox_init_.get(), SIGKILL);
  for (;;) {
    struct pollfd ended {
      sandbox_init_.get(), POLLIN, 0
    };
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) break;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(Error::process_wait_failed(base::OsError(errno)));
    return std::unexpected(Error(Error::Kind::BoundaryTerminationUnconfirmed));
  }
  sandbox_init_.reset();
  return {};
}

std::expected<std::optional<LinuxChild::Ended>, LinuxBackendError> LinuxChild::wait_bubblewrap(
    bool block) {
  // Released by the teardown, which follows Bubblewrap's known end: asked again, it has
  // ended, its status taken already.
  if (!child_->descriptor) return Ended{std::nullopt};
  const int process = child_->descriptor.get();
  auto status = calls_->wait(process, block);
  if (status) {
    if (!*status) return std::nullopt;
    return Ended{**status};
  }
  // Another waiter of the host took Bubblewrap: it has ended all the same.
  if (status.error() == ECHILD && process_ended(process)) return Ended{std::nullopt};
  return std::unexpected(Error::process_wait_failed(base::OsError(status.error())));
}

std::expected<backend::ExitStatus, LinuxBackendError> LinuxChild::finish_status(
    std::optional<int> raw_status) {
  // Ended by itself, the sandbox's first process is already gone; ended by the watchdog's
  // kill, the rest of the sandbox may still be going.
  if (auto ended = confirm_sandbox_ended(std::chrono::steady_clock::now() + termination_deadline_);
      !ended) {
    return std::unexpected(std::move(ended.error()));
  }
  // Bubblewrap's own status matters only where the helper reports none. A host whose
  // kernel discards every child's status (SIGCHLD ignored) keeps its clear failure: it
  // has asked that no child's status reach it.
  const bool discarded = !raw_status && children_reaped_by_kernel();
  std::expected<backend::ExitStatus, Error> result =
      raw_status  ? std::expected<backend::ExitStatus, Error>(*raw_status)
      : discarded ? std::unexpected(Error::process_wait_failed(base::OsError(ECHILD)))
                  : std::unexpected(Error(Error::Kind::BubblewrapStatusUnknown));
  bool read_status = !discarded;
  // A watch that killed the sandbox says why it ended, whatever the helper reports.
  if (view_watch_) {
    view_watch_->stop();
    if (auto health = view_watch_->check_health(); !health) {
      result = std::unexpected(std::move(health.error()));
      read_status = false;
    }
  }
  if (watchdog_) {
    auto fired = watchdog_->shutdown();
    if (!fired) {
      result = std::unexpected(std::move(fired.error()));
      read_status = false;
    } else {
      watchdog_.reset();
      if (*fired) {
        result = std::unexpected(Error(Error::Kind::ProcessTimedOut));
        read_status = false;
      }
    }
  }
  if (read_status && status_socket_) {
    base::ForkLocalFd socket = std::move(status_socket_);
    channel::FdStream stream(socket.get());
    auto status = channel::status_transport::read_status(stream);
    if (!status) {
      result = std::unexpected(Error::command_status_failed(std::move(status.error())));
    } else if (const auto* raw = std::get_if<channel::RawWaitStatus>(&*status)) {
      result = raw->value;
    } else {
      result = std::unexpected(Error::hardening_helper_runtime_failed(
          std::get<channel::LinuxHelperRuntimeFailure>(*status)));
    }
  }
  if (auto cleaned = cleanup_boundaries(); !cleaned) return std::unexpected(cleaned.error());
  return result;
}

std::expected<void, LinuxBackendError> LinuxChild::cleanup_boundaries() {
  FirstError first;
  if (watchdog_) {
    auto stopped = watchdog_->shutdown();
    if (stopped) watchdog_.reset();
    first.note(stopped ? std::expected<void, Error>() : std::unexpected(stopped.error()));
  }
  if (gateway_) {
    auto stopped = gateway_->shutdown();
    if (stopped) gateway_.reset();
    first.note(std::move(stopped));
  }
  if (protected_monitor_) {
    protected_monitor_->request_stop();
    auto finished = protected_monitor_->finish();
    if (finished) protected_monitor_.reset();
    first.note(std::move(finished));
  }
  // Before the temporary targets go: their removal detaches the mounts over them, which
  // the watch must not take for the host's doing. A report nobody asked for goes with it,
  // as the sandbox has ended by then.
  if (view_watch_) {
    view_watch_->stop();
    view_watch_.reset();
  }
  status_socket_.reset();
  // Only an ended sandbox is torn down: nothing is left to wait for, and Bubblewrap's
  // end is known, so its descriptor goes too (a host may keep finished sandboxes).
  events_.reset();
  if (child_) child_->descriptor.reset();
  // Last created first; the ones that fail stay, in creation order, for a retry.
  first.note(SyntheticMountTarget::cleanup_all(mount_targets_));
  return std::move(first).result();
}

}  // namespace burrowkit::linux_backend
