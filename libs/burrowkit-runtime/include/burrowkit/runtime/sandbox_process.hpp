// Supervision of one launched sandbox: its child, its three pipe ends and the outcome.
// Any thread may use it: no lock is held across a blocking read, write or sleep, so any
// thread may close, kill or wait while another is blocked on a stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/backend/pipe.hpp"
#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/runtime/runtime_error.hpp"

namespace burrowkit::runtime {

// The most one read takes from a pipe, whatever size the caller asks for: the buffer is
// sized by what may arrive, never by the request alone.
inline constexpr std::size_t kMaxReadChunk = std::size_t{1} << 20;

// How often `wait` asks the child whether it has ended when the child gives no
// descriptor to wait on, or has a guard that signals nothing.
inline constexpr auto kWaitPollInterval = std::chrono::milliseconds(5);

// Asked by a blocked `read`, `write_stdin` or `wait` at least every
// kInterruptCheckInterval (and at once when a signal breaks its sleep); true ends the call
// with Interrupted and leaves the process as it was. A host runs its own signal handling
// here, so a call that blocks for long still answers Ctrl-C. It is asked holding no lock of
// the process, so a handler may call the process itself, `close` included.
using Interruption = std::function<bool()>;
inline constexpr auto kInterruptCheckInterval = std::chrono::milliseconds(20);

enum class Stream { Stdin, Stdout, Stderr };

// A recorded outcome: the exit code, or none for a signal-style end (also after a kill).
using ExitCode = std::optional<std::int32_t>;

// How a process ended, once it has: its exit code, or the failure the backend reported
// for its end (a timeout, a broken boundary). The backend reaps the child before it
// reports either, so neither can be asked of it a second time.
using Outcome = std::expected<ExitCode, RuntimeError>;

// The exit code of a raw wait status: bits 8 to 15 for a normal exit, none otherwise.
ExitCode exit_code_of(backend::ExitStatus status);

class SandboxProcess {
 public:
  SandboxProcess(std::unique_ptr<backend::SandboxChild> child,
                 std::optional<backend::PipeWriter> in, std::optional<backend::PipeReader> out,
                 std::optional<backend::PipeReader> err);
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;
  // The child first (its drop kills and tears down a sandbox that still runs), then the
  // pipe ends.
  ~SandboxProcess();

  // Builds the state from a launched child, taking its three pipe ends.
  static std::shared_ptr<SandboxProcess> adopt(std::unique_ptr<backend::SandboxChild> child);

  // Each of these begins an operation and ends it before returning. Once the process is
  // closed they fail with ProcessClosed.
  std::expected<std::uint32_t, RuntimeError> id();
  std::expected<bool, RuntimeError> has_stream(Stream stream);
  std::expected<std::string, RuntimeError> read(Stream stream, std::uint64_t size,
                                                const Interruption& interrupted = {});
  std::expected<std::size_t, RuntimeError> write_stdin(const std::string& data,
                                                       const Interruption& interrupted = {});
  std::expected<void, RuntimeError> close_stdin();
  // Once the process has ended, by exit, signal, timeout or kill, both answer that same
  // outcome to every later call; `kill` after the end changes nothing.
  std::expected<std::optional<ExitCode>, RuntimeError> try_wait();
  std::expected<ExitCode, RuntimeError> wait(const Interruption& interrupted = {});
  std::expected<void, RuntimeError> kill();
  // Not an operation: stops new ones, kills the child unless it has ended, and waits
  // for the ones in flight on other threads. When the kill fails, calls blocked on a
  // stream or in `wait` are woken and fail, so `close` always completes; the object is
  // closed either way. Then it releases the pipe ends and, once the sandbox is confirmed
  // ended, the child: a closed process holds no descriptor. A child whose kill failed
  // stays for the object's drop, which hands what it cannot end to the backend's recovery.
  //
  // Operations in flight on the calling thread are the ones this close interrupted (a
  // signal handler run from their interruption check): they go on once it returns and
  // end with the recorded outcome or the close's failure, and the last of them releases
  // the descriptors. A close on such a thread while another thread's close waits for
  // them returns at once.
  std::expected<void, RuntimeError> close();

 private:
  class Operation;
  std::expected<Operation, RuntimeError> begin();
  void end();
  std::expected<void, RuntimeError> terminate();
  void release_descriptors(bool child_ended);
  // Waits until `fd` is ready for `events`, the close gave up on the child or
  // `interrupted` says so.
  std::expected<void, RuntimeError> await_ready(int fd, short events,
                                                const Interruption& interrupted);

  // Asks the child once whether it has ended, recording the outcome when it has; the
  // recorded outcome when there is one. Holds the child lock.
  std::optional<Outcome> poll_outcome();

  std::mutex status_mutex_;
  std::optional<Outcome> outcome_;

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
  // The thread of each operation in flight, one entry per operation.
  std::vector<std::thread::id> in_flight_;
  bool closing_ = false;
  bool closed_ = false;
  // Set by a close that left operations of its own thread in flight: the release it owes,
  // and whether the child ended.
  std::optional<bool> deferred_release_;

  // Readable once a close could not end the child: blocked stream calls poll it beside
  // their pipe, and `wait` checks the flag between polls.
  base::UniqueFd abandon_event_;
  std::atomic<bool> abandoned_ = false;
};

}  // namespace burrowkit::runtime
