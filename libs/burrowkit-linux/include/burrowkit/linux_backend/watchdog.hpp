// The timeout of one sandboxed command: a thread "burrowkit-timeout" that holds a
// process descriptor of Bubblewrap and kills it through that descriptor once the
// timeout passes, unless it is stopped first or Bubblewrap has ended by then (the thread
// then ends at once, so that stopping it later costs nothing). What it does is also signalled on a
// descriptor, so that an owner can wait for it beside other events.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <thread>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/command/command.hpp"
#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::linux_backend {

class TimeoutWatchdog {
 public:
  // Whether `start_for` can watch a process here: the kernel gives out process
  // descriptors with a clone and waits on them (`check_process_calls`). pidfd_open is not
  // needed.
  static bool is_supported();
  // Watches `pid`, which must fit a signed 32-bit process id and must not have been
  // reaped: its number is turned into a process descriptor here (with pidfd_open).
  static std::expected<TimeoutWatchdog, LinuxBackendError> start(std::uint32_t pid,
                                                                 command::Duration timeout);
  // Watches the process behind the process descriptor `process` (duplicated here): the
  // one way for a process that someone else may have reaped meanwhile. `pid` is its number,
  // for a host that refuses signals through descriptors (`signal_child`); -1 when it is not
  // this process's child, which then cannot be killed on such a host.
  static std::expected<TimeoutWatchdog, LinuxBackendError> start_for(int process, pid_t pid,
                                                                     command::Duration timeout);

  TimeoutWatchdog(TimeoutWatchdog&&) noexcept;
  TimeoutWatchdog& operator=(TimeoutWatchdog&&) noexcept;
  // Runs `shutdown` and drops its result.
  ~TimeoutWatchdog();

  // Whether the SIGKILL was delivered.
  bool fired() const;
  // Readable from the moment `fired` or `take_error` has something to say, and from then
  // on; owned by the watchdog, alive as long as it is.
  int event_descriptor() const;
  // The thread's error (TimeoutWatchdogFailed), taken without blocking; at most one.
  std::optional<LinuxBackendError> take_error();
  // Stops and joins the thread; whether it fired. Safe to call more than once.
  std::expected<bool, LinuxBackendError> shutdown();

  struct State;

 private:
  explicit TimeoutWatchdog(std::shared_ptr<State> state, std::thread thread);
  static std::expected<TimeoutWatchdog, LinuxBackendError> watch_process(base::UniqueFd process,
                                                                         pid_t pid,
                                                                         command::Duration timeout);

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool stop_sent_ = false;
};

}  // namespace burrowkit::linux_backend
