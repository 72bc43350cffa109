// The shared state of one launched sandbox and the `SandboxProcess` object around it.
// Every operation runs without the interpreter lock on its own reference to the state,
// and no lock of the state is held across a blocking read, write or sleep, so any thread
// may close, kill or wait while another is blocked on a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "burrowkit/backend/pipe.hpp"
#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "exceptions.hpp"
#include "py_ref.hpp"
#include "python.hpp"

namespace burrowkit::python {

// The most one read takes from a pipe, whatever size the caller asks for: the buffer is
// sized by what may arrive, never by the request alone.
inline constexpr std::size_t kMaxReadChunk = std::size_t{1} << 20;

// How often `wait` asks the child whether it has ended.
inline constexpr auto kWaitPollInterval = std::chrono::milliseconds(5);

enum class Stream { Stdin, Stdout, Stderr };

// A recorded outcome: the exit code, or none for a signal-style end (also after a kill).
using ExitCode = std::optional<std::int32_t>;

// The exit code of a raw wait status: bits 8 to 15 for a normal exit, none otherwise.
ExitCode exit_code_of(backend::ExitStatus status);

class ChildState {
 public:
  ChildState(std::unique_ptr<backend::SandboxChild> child, std::optional<backend::PipeWriter> in,
             std::optional<backend::PipeReader> out, std::optional<backend::PipeReader> err);
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  // The child first (its drop kills and tears down a sandbox that still runs), then the
  // pipe ends.
  ~ChildState();

  // Builds the state from a launched child, taking its three pipe ends.
  static std::shared_ptr<ChildState> adopt(std::unique_ptr<backend::SandboxChild> child);

  // Each of these begins an operation and ends it before returning; failures are the
  // exception a Python caller gets. Call them without the interpreter lock.
  std::expected<std::uint32_t, PendingException> id();
  std::expected<bool, PendingException> has_stream(Stream stream);
  std::expected<std::string, PendingException> read(Stream stream, std::uint64_t size);
  std::expected<std::size_t, PendingException> write_stdin(const std::string& data);
  std::expected<void, PendingException> close_stdin();
  std::expected<std::optional<ExitCode>, PendingException> try_wait();
  std::expected<ExitCode, PendingException> wait();
  std::expected<void, PendingException> kill();
  // Not an operation: stops new ones, kills the child unless it has ended, and waits
  // for the ones in flight. When the kill fails, calls blocked on a stream or in `wait`
  // are woken and fail, so `close` always completes; the object is closed either way.
  std::expected<void, PendingException> close();

 private:
  class Operation;
  std::expected<Operation, PendingException> begin();
  void end();
  std::expected<void, PendingException> terminate();
  // Waits until `fd` is ready for `events` or the close gave up on the child.
  std::expected<void, PendingException> await_ready(int fd, short events);

  std::mutex status_mutex_;
  std::optional<ExitCode> status_;

  std::mutex child_mutex_;
  std::unique_ptr<backend::SandboxChild> child_;

  std::mutex stdin_mutex_;
  std::optional<backend::PipeWriter> stdin_;
  std::mutex stdout_mutex_;
  std::optional<backend::PipeReader> stdout_;
  std::mutex stderr_mutex_;
  std::optional<backend::PipeReader> stderr_;

  std::mutex lifecycle_mutex_;
  std::condition_variable lifecycle_changed_;
  std::size_t in_flight_ = 0;
  bool closing_ = false;
  bool closed_ = false;

  // Readable once a close could not end the child: blocked stream calls poll it beside
  // their pipe, and `wait` checks the flag between polls.
  base::UniqueFd abandon_event_;
  std::atomic<bool> abandoned_ = false;
};

// A new `SandboxProcess` for `state`. Needs the interpreter lock.
PyRef new_sandbox_process(std::shared_ptr<ChildState> state);

}  // namespace burrowkit::python
