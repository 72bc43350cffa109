// Process supervision.
#include "burrowkit/runtime/sandbox_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "burrowkit/base/os_error.hpp"

namespace burrowkit::runtime {
namespace {

using Kind = RuntimeError::Kind;

RuntimeError closed_error() { return RuntimeError::of(Kind::ProcessClosed); }
RuntimeError stream_error(auto cause) {
  return RuntimeError::wrap(Kind::StreamFailed, std::move(cause));
}
RuntimeError process_error(auto cause) {
  return RuntimeError::wrap(Kind::ProcessFailed, std::move(cause));
}

}  // namespace

ExitCode exit_code_of(backend::ExitStatus status) {
  if ((status & 0x7f) != 0) return std::nullopt;
  return (status >> 8) & 0xff;
}

class SandboxProcess::Operation {
 public:
  explicit Operation(SandboxProcess* state) : state_(state) {}
  Operation(Operation&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Operation& operator=(Operation&&) = delete;
  ~Operation() {
    if (state_ != nullptr) state_->end();
  }

 private:
  SandboxProcess* state_;
};

SandboxProcess::SandboxProcess(std::unique_ptr<backend::SandboxChild> child,
                               std::optional<backend::PipeWriter> in,
                               std::optional<backend::PipeReader> out,
                               std::optional<backend::PipeReader> err)
    : child_(std::move(child)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)),
      abandon_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Writes must never block past a close: the host end of stdin belongs to this state
  // alone, so making it non-blocking changes nothing for the command.
  if (stdin_) {
    int flags = ::fcntl(stdin_->fd(), F_GETFL);
    if (flags >= 0) ::fcntl(stdin_->fd(), F_SETFL, flags | O_NONBLOCK);
  }
}

SandboxProcess::~SandboxProcess() {
  child_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
}

std::shared_ptr<SandboxProcess> SandboxProcess::adopt(
    std::unique_ptr<backend::SandboxChild> child) {
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  return std::make_shared<SandboxProcess>(std::move(child), std::move(in), std::move(out),
                                          std::move(err));
}

std::expected<SandboxProcess::Operation, RuntimeError> SandboxProcess::begin() {
  std::lock_guard lock(lifecycle_mutex_);
  if (closing_ || closed_) return std::unexpected(closed_error());
  in_flight_.push_back(std::this_thread::get_id());
  return Operation(this);
}

// An operation ends on the thread that began it.
void SandboxProcess::end() {
  std::optional<bool> release;
  {
    std::lock_guard lock(lifecycle_mutex_);
    auto mine = std::find(in_flight_.begin(), in_flight_.end(), std::this_thread::get_id());
    if (mine != in_flight_.end()) in_flight_.erase(mine);
    lifecycle_changed_.notify_all();
    if (in_flight_.empty()) release = std::exchange(deferred_release_, std::nullopt);
  }
  if (release) release_descriptors(*release);
}

std::expected<std::uint32_t, RuntimeError> SandboxProcess::id() {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::lock_guard lock(child_mutex_);
  return child_->id();
}

std::expected<bool, RuntimeError> SandboxProcess::has_stream(Stream stream) {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  switch (stream) {
    case Stream::Stdin: {
      std::lock_guard lock(stdin_mutex_);
      return stdin_.has_value();
    }
    case Stream::Stdout: {
      std::lock_guard lock(stdout_mutex_);
      return stdout_.has_value();
    }
    case Stream::Stderr:
      break;
  }
  std::lock_guard lock(stderr_mutex_);
  return stderr_.has_value();
}

std::expected<void, RuntimeError> SandboxProcess::await_ready(int fd, short events,
                                                              const Interruption& interrupted) {
  pollfd fds[2] = {{fd, events, 0}, {abandon_event_.get(), POLLIN, 0}};
  const int timeout = interrupted ? static_cast<int>(kInterruptCheckInterval.count()) : -1;
  while (true) {
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return std::unexpected(stream_error(base::OsError::last()));
    if (ready <= 0) {
      if (interrupted && interrupted()) return std::unexpected(RuntimeError::of(Kind::Interrupted));
      continue;
    }
    // The close gave up on the child: its pipes may never end, so the call ends here.
    if (fds[1].revents != 0) return std::unexpected(RuntimeError::of(Kind::StreamClosed));
    if (fds[0].revents != 0) return {};
  }
}

std::expected<std::string, RuntimeError> SandboxProcess::read(Stream stream, std::uint64_t size,
                                                              const Interruption& interrupted) {
  if (stream == Stream::Stdin) return std::unexpected(RuntimeError::of(Kind::StdinNotReadable));
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::mutex& mutex = stream == Stream::Stdout ? stdout_mutex_ : stderr_mutex_;
  std::optional<backend::PipeReader>& slot = stream == Stream::Stdout ? stdout_ : stderr_;

  std::optional<backend::PipeReader> reader;
  {
    std::lock_guard lock(mutex);
    reader = std::exchange(slot, std::nullopt);
  }
  if (!reader) return std::unexpected(RuntimeError::of(Kind::StreamMissing));

  std::expected<std::string, RuntimeError> result =
      [&]() -> std::expected<std::string, RuntimeError> {
    if (auto ready = await_ready(reader->fd(), POLLIN, interrupted); !ready) {
      return std::unexpected(std::move(ready.error()));
    }
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxReadChunk)),
                       '\0');
    auto count = reader->read(std::as_writable_bytes(std::span(buffer)));
    if (!count) return std::unexpected(stream_error(count.error()));
    buffer.resize(*count);
    return buffer;
  }();

  std::lock_guard lock(mutex);
  slot = std::move(reader);
  return result;
}

std::expected<std::size_t, RuntimeError> SandboxProcess::write_stdin(
    const std::string& data, const Interruption& interrupted) {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::optional<backend::PipeWriter> writer;
  {
    std::lock_guard lock(stdin_mutex_);
    writer = std::exchange(stdin_, std::nullopt);
  }
  if (!writer) return std::unexpected(RuntimeError::of(Kind::StdinMissing));

  std::expected<std::size_t, RuntimeError> result =
      [&]() -> std::expected<std::size_t, RuntimeError> {
    if (data.empty()) return 0;
    while (true) {
      if (auto ready = await_ready(writer->fd(), POLLOUT, interrupted); !ready) {
        return std::unexpected(std::move(ready.error()));
      }
      auto count = writer->write(std::as_bytes(std::span(data)));
      if (count) return *count;
      // Another writer of the same pipe (none but the command's own children could
      // be) filled it between the poll and the write.
      if (count.error().code() == EAGAIN) continue;
      return std::unexpected(stream_error(count.error()));
    }
  }();

  std::lock_guard lock(stdin_mutex_);
  stdin_ = std::move(writer);
  return result;
}

std::expected<void, RuntimeError> SandboxProcess::close_stdin() {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::lock_guard lock(stdin_mutex_);
  stdin_.reset();
  return {};
}

std::optional<Outcome> SandboxProcess::poll_outcome() {
  std::lock_guard child_lock(child_mutex_);
  {
    std::lock_guard status_lock(status_mutex_);
    if (outcome_) return outcome_;
  }
  auto status = child_->try_wait();
  if (status && !*status) return std::nullopt;
  std::lock_guard status_lock(status_mutex_);
  // A failure is an outcome too: the backend reports one only after it has reaped the
  // child or given up on it, and asked again it would only say that the child is gone.
  outcome_ = status ? Outcome(exit_code_of(**status))
                    : Outcome(std::unexpect, process_error(std::move(status.error())));
  return outcome_;
}

std::expected<std::optional<ExitCode>, RuntimeError> SandboxProcess::try_wait() {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  std::optional<Outcome> outcome = poll_outcome();
  if (!outcome) return std::optional<ExitCode>();
  if (!*outcome) return std::unexpected(std::move(outcome->error()));
  return std::optional<ExitCode>(**outcome);
}

std::expected<ExitCode, RuntimeError> SandboxProcess::wait(const Interruption& interrupted) {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  // Between two questions to the child the call sleeps until the child signals, a close
  // gives up on it, the interruption check is due or a signal arrives; at the steady
  // pace as well when the child cannot signal everything.
  backend::WaitSignal signal;
  {
    std::lock_guard lock(child_mutex_);
    signal = child_->wait_signal();
  }
  const bool steady = !signal.descriptor || signal.needs_polling;
  pollfd fds[2] = {{abandon_event_.get(), POLLIN, 0}, {signal.descriptor.get(), POLLIN, 0}};
  const nfds_t count = signal.descriptor ? 2 : 1;
  using Clock = std::chrono::steady_clock;
  auto next_check = Clock::now() + kInterruptCheckInterval;
  bool woken_by_signal = false;
  while (true) {
    if (std::optional<Outcome> outcome = poll_outcome()) return std::move(*outcome);
    if (abandoned_.load()) return std::unexpected(closed_error());
    if (interrupted && (woken_by_signal || Clock::now() >= next_check)) {
      if (interrupted()) return std::unexpected(RuntimeError::of(Kind::Interrupted));
      next_check = Clock::now() + kInterruptCheckInterval;
    }
    std::optional<Clock::duration> sleep;
    if (steady) sleep = kWaitPollInterval;
    if (interrupted) {
      const auto to_check = std::max(next_check - Clock::now(), Clock::duration::zero());
      sleep = sleep ? std::min(*sleep, to_check) : to_check;
    }
    const int timeout =
        sleep ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*sleep).count()) : -1;
    const int ready = ::poll(fds, count, timeout);
    woken_by_signal = ready < 0 && errno == EINTR;
    // A poll that cannot work must not turn into a busy loop.
    if (ready < 0 && !woken_by_signal) std::this_thread::sleep_for(kWaitPollInterval);
  }
}

std::expected<void, RuntimeError> SandboxProcess::terminate() {
  std::lock_guard child_lock(child_mutex_);
  std::lock_guard status_lock(status_mutex_);
  if (outcome_ && outcome_->has_value()) return {};
  // After a reported failure the backend may not have confirmed the sandbox's end: its
  // kill confirms it (or only tears down what is left), and the failure stays the
  // outcome.
  auto killed = child_->kill();
  if (!killed) return std::unexpected(process_error(killed.error()));
  if (!outcome_) outcome_ = ExitCode();
  return {};
}

std::expected<void, RuntimeError> SandboxProcess::kill() {
  auto operation = begin();
  if (!operation) return std::unexpected(std::move(operation.error()));
  return terminate();
}

std::expected<void, RuntimeError> SandboxProcess::close() {
  // Operations of this thread are below this call on its own stack: waiting for them
  // would never end.
  const std::thread::id self = std::this_thread::get_id();
  const auto mine_in_flight = [&] {
    return std::ranges::find(in_flight_, self) != in_flight_.end();
  };
  const auto only_mine_in_flight = [&] {
    return std::ranges::all_of(in_flight_, [&](std::thread::id id) { return id == self; });
  };
  {
    std::unique_lock lock(lifecycle_mutex_);
    lifecycle_changed_.wait(lock, [&] { return !closing_ || closed_ || mine_in_flight(); });
    if (closing_ || closed_) return {};
    closing_ = true;
  }
  auto outcome = terminate();
  if (!outcome) {
    // The sandbox may go on running with its pipes open: wake whoever waits on it.
    abandoned_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(abandon_event_.get(), &one, sizeof one);
  }
  {
    std::unique_lock lock(lifecycle_mutex_);
    lifecycle_changed_.wait(lock, only_mine_in_flight);
    closing_ = false;
    closed_ = true;
    lifecycle_changed_.notify_all();
    // The interrupted operations still use the child and the streams.
    if (!in_flight_.empty()) {
      deferred_release_ = outcome.has_value();
      return outcome;
    }
  }
  release_descriptors(outcome.has_value());
  return outcome;
}

void SandboxProcess::release_descriptors(bool child_ended) {
  // No operation runs any more, nor can one begin: nothing uses what goes here.
  std::unique_ptr<backend::SandboxChild> child;
  if (child_ended) {
    std::lock_guard lock(child_mutex_);
    child = std::move(child_);
  }
  // Torn down by its kill, the child's drop only frees what it still holds.
  child.reset();
  {
    std::lock_guard lock(stdin_mutex_);
    stdin_.reset();
  }
  {
    std::lock_guard lock(stdout_mutex_);
    stdout_.reset();
  }
  {
    std::lock_guard lock(stderr_mutex_);
    stderr_.reset();
  }
  abandon_event_.reset();
}

}  // namespace burrowkit::runtime
