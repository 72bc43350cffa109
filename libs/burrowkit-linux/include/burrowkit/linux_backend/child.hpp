// One running sandbox as the host sees it. `LinuxChild` alone owns the Bubblewrap
// process and everything that must live exactly as long as the sandbox: the status
// socket (the host end of the helper channel), the timeout watchdog, the network
// gateway, the protected-path monitor, the view's watch and the temporary mount
// targets. It reports how the sandbox ended and tears all of it down in a fixed order,
// exactly once, even when dropped without a wait; a teardown that cannot be finished
// passes to a detached thread, "burrowkit-linux-boundary-recovery", that retries it every
// second.
//
// Waiting needs no steady polling: Bubblewrap's process descriptor and the descriptors on
// which the watchdog, the protected-path monitor and the view's watch signal their
// reports are gathered in
// one epoll set, readable as soon as any of them has something to say. Only the gateway
// gives no descriptor: with one, the checks keep their steady pace as well.
//
// A host that reaps every child it has (a SIGCHLD handler looping over waitpid(-1), a
// master process's wait()) may take Bubblewrap's status first. Bubblewrap is known only
// by its process descriptor, so nothing is ever signalled or waited for by a number that
// may name another process by then; its end still shows on the descriptor, the sandbox's
// end is confirmed through the descriptor of its first process, and the command's status
// comes from the helper's status frame as always. Only where no frame can tell is the
// status reported unknown. A host whose kernel discards its children's statuses
// (SIGCHLD ignored) gets "No child processes" from a wait, after the same teardown.
//
// Once the sandbox has ended and been torn down the child holds no descriptor. Those it
// holds while the sandbox runs (pipes, status socket, process descriptors, the epoll set)
// stay out of a child of a fork() of the host (fork_local.hpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "burrowkit/backend/pipe.hpp"
#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/base/fork_local.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/linux_backend/mount_target.hpp"
#include "burrowkit/linux_backend/protected_monitor.hpp"
#include "burrowkit/linux_backend/view_watch.hpp"
#include "burrowkit/linux_backend/watchdog.hpp"

namespace burrowkit::linux_backend {

// The calls the child makes on Bubblewrap, through its process descriptor (its number
// only where a host refuses signals through descriptors, and only while Bubblewrap has not
// ended: `signal_child`), behind an interface so that a test can make a kill or a wait
// fail the way the kernel or a host's system call filter might.
class ChildProcessCalls {
 public:
  virtual ~ChildProcessCalls() = default;
  // 0 or errno.
  virtual int kill(int process, int signal);
  // By number: 0 or errno.
  virtual int kill_by_number(pid_t pid, int signal);
  // The raw status once ended, nothing while running (never with `block`), or errno
  // (ECHILD once another waiter of the host has reaped it).
  virtual std::expected<std::optional<int>, int> wait(int process, bool block);
};

// What the child needs of a network gateway: a health check and a shutdown. The launch
// adapts the gateway runtime to it.
class ChildGateway {
 public:
  virtual ~ChildGateway() = default;
  // Fails once the gateway thread has ended.
  virtual std::expected<void, LinuxBackendError> check_health() = 0;
  virtual std::expected<void, LinuxBackendError> shutdown() = 0;
};

// Everything a launch hands over.
struct LinuxChildParts {
  pid_t pid = -1;
  // Bubblewrap's process descriptor, taken as it was started.
  base::ForkLocalFd process;
  std::optional<backend::PipeWriter> stdin_pipe;
  std::optional<backend::PipeReader> stdout_pipe;
  std::optional<backend::PipeReader> stderr_pipe;
  base::ForkLocalFd status_socket;
  // A process descriptor of the sandbox's first process, when the launch could open one:
  // its end confirms that no process of the sandbox is left.
  base::ForkLocalFd sandbox_init;
  std::optional<TimeoutWatchdog> watchdog;
  std::unique_ptr<ChildGateway> gateway;
  std::optional<ProtectedCreateMonitor> protected_monitor;
  // Kills the sandbox by itself once a mount of the view is detached.
  std::optional<ViewWatch> view_watch;
  // In creation order.
  std::vector<SyntheticMountTarget> mount_targets;
  std::shared_ptr<ChildProcessCalls> calls;  // the real calls when empty
  // How long a killed process has to be confirmed dead.
  std::chrono::milliseconds termination_deadline{5000};
};

class LinuxChild {
 public:
  explicit LinuxChild(LinuxChildParts parts);
  LinuxChild(LinuxChild&& other) noexcept;
  LinuxChild& operator=(LinuxChild&&) = delete;
  LinuxChild(const LinuxChild&) = delete;
  LinuxChild& operator=(const LinuxChild&) = delete;
  // Kills what still runs and tears down what is left; a failure hands the rest to
  // the recovery thread and returns at once. In a child of a fork() of the host it does
  // nothing: the sandbox is the parent's.
  ~LinuxChild();

  // The Bubblewrap process id; 0 once the teardown belongs to the recovery thread.
  std::uint32_t id() const;
  backend::PipeWriter* stdin();
  backend::PipeReader* stdout();
  backend::PipeReader* stderr();
  std::optional<backend::PipeWriter> take_stdin();
  std::optional<backend::PipeReader> take_stdout();
  std::optional<backend::PipeReader> take_stderr();

  // Nothing while the sandbox runs; its command's raw wait status once it has ended.
  // Blocks only after the watchdog has fired.
  std::expected<std::optional<backend::ExitStatus>, LinuxBackendError> try_wait();
  std::expected<backend::ExitStatus, LinuxBackendError> wait();
  // Success once the sandbox is confirmed dead and torn down.
  std::expected<void, LinuxBackendError> kill();
  // A descriptor of the caller's own on the epoll set, readable once `try_wait` may have
  // something to report; polling is still needed with a gateway. No descriptor (poll
  // steadily) when the set cannot be made or the sandbox has already ended.
  backend::WaitSignal wait_signal();

 private:
  struct Process {
    pid_t pid;
    base::ForkLocalFd descriptor;
    std::optional<backend::PipeWriter> stdin_pipe;
    std::optional<backend::PipeReader> stdout_pipe;
    std::optional<backend::PipeReader> stderr_pipe;
  };

  LinuxChild() = default;

  // How Bubblewrap ended: its raw wait status, or none when another waiter of the host
  // reaped it first.
  struct Ended {
    std::optional<int> raw_status;
  };

  // Nothing while Bubblewrap runs, its end once it has ended.
  std::expected<std::optional<Ended>, LinuxBackendError> wait_bubblewrap(bool block);
  std::expected<backend::ExitStatus, LinuxBackendError> finish_status(
      std::optional<int> raw_status);
  std::expected<void, LinuxBackendError> cleanup_boundaries();
  std::expected<void, LinuxBackendError> terminate_child_and_confirm();
  // 0 or errno, as `signal_child` does it, through `calls_`.
  int signal_bubblewrap(int signal);
  std::expected<void, LinuxBackendError> confirm_sandbox_ended(
      std::chrono::steady_clock::time_point deadline);
  std::optional<LinuxBackendError> check_boundaries();
  // The epoll set, made on first use; invalid when it cannot be.
  int events();
  bool owns_anything() const;
  void move_to_recovery();
  static void recover_until_terminated(LinuxChild child);

  std::optional<Process> child_;
  base::ForkLocalFd status_socket_;
  base::ForkLocalFd sandbox_init_;
  std::optional<TimeoutWatchdog> watchdog_;
  std::unique_ptr<ChildGateway> gateway_;
  std::optional<ProtectedCreateMonitor> protected_monitor_;
  std::optional<ViewWatch> view_watch_;
  std::vector<SyntheticMountTarget> mount_targets_;
  std::shared_ptr<ChildProcessCalls> calls_;
  std::chrono::milliseconds termination_deadline_{5000};
  // The host process that launched the sandbox; a child of its fork() tears nothing down.
  pid_t owner_ = -1;
  // The epoll set, once a wait has asked for it, until the sandbox has ended and been
  // torn down.
  base::ForkLocalFd events_;
  bool exited_ = false;
  // Bubblewrap known to have ended (reaped by a kill, or by another waiter of the host)
  // while its sandbox was not yet confirmed ended.
  bool bubblewrap_reaped_ = false;
  bool recovery_owned_ = false;
};

static_assert(backend::SandboxChildOf<LinuxChild, LinuxBackendError>);

}  // namespace burrowkit::linux_backend
