// Running Bubblewrap probes: a bounded child run and the eight checks made of it.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/linux_backend/bwrap.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"

extern char** environ;

namespace burrowkit::linux_backend::bwrap {

namespace {

constexpr std::size_t kDrainChunk = 8192;
constexpr auto kPollInterval = std::chrono::milliseconds(5);

ProbeError io_error(int errnum) { return ProbeError{ProbeError::Kind::Io, errnum, {}}; }

// Reads what is available now. False with `*error` set on failure.
bool drain_probe_output(int fd, std::string& buffer, ProbeError* error) {
  char chunk[kDrainChunk];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      *error = io_error(errno);
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
    if (buffer.size() > kProbeOutputLimit) {
      *error = ProbeError{ProbeError::Kind::OutputLimitExceeded, 0, {}};
      return false;
    }
  }
}

// The descriptor N of a "/proc/self/fd/N" path: it must stay open across the exec so
// that an interpreted file can still read itself.
std::optional<int> proc_self_fd(std::string_view path) {
  constexpr std::string_view kPrefix = "/proc/self/fd/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  int fd = -1;
  auto digits = path.substr(kPrefix.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return fd;
}

// What the probe child needs, prepared before it exists: it shares our memory until its
// exec, so it only makes system calls.
struct ProbeChild {
  const char* program;
  char* const* argv;
  int standard_output;
  int standard_error;
  int self;  // the descriptor a "/proc/self/fd/N" program runs from, or -1
  volatile int failure;
};

// A descriptor at `target` that stays open across the exec.
bool place(int source, int target) {
  if (source == target) return ::fcntl(target, F_SETFD, 0) == 0;
  return ::dup2(source, target) == target;
}

BURROWKIT_ON_CLONE_STACK int run_probe_child(void* raw) {
  auto* child = static_cast<ProbeChild*>(raw);
  // Default signal handling whatever the host set: no handler of the host may run here,
  // and an ignored SIGPIPE or SIGCHLD would be passed on.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL ||
        (action.sa_handler == SIG_IGN && signal != SIGPIPE && signal != SIGCHLD)) {
      continue;
    }
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
  }
  // Its own process group, so that a probe that leaves helpers behind can be ended whole.
  // Nothing but its standard streams (and the file it runs from, at 3) reaches it,
  // whatever the host holds without close-on-exec.
  sigset_t empty;
  ::sigemptyset(&empty);
  if (::setpgid(0, 0) != 0 || !place(child->standard_output, STDOUT_FILENO) ||
      !place(child->standard_error, STDERR_FILENO) ||
      (child->self >= 0 && !place(child->self, 3))) {
    child->failure = errno;
    ::_exit(127);
  }
  ::close_range(child->self >= 0 ? 4 : 3, ~0U, 0);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(child->program, child->argv, environ);
  child->failure = errno;
  ::_exit(127);
}

// Sends SIGKILL to the probe's process group: through the probe's descriptor where the
// kernel can (6.9 on), which reaches that group even once a host that reaps every child
// has taken the probe; on older kernels, or where a host's filter refuses signals through
// descriptors, by number, only while the probe, whose number is the group's, is unreaped.
void kill_group(const ClonedProcess& child) {
  constexpr unsigned int kSignalProcessGroup = 1U << 2;  // PIDFD_SIGNAL_PROCESS_GROUP
  if (::syscall(SYS_pidfd_send_signal, child.descriptor.get(), SIGKILL, nullptr,
                kSignalProcessGroup) == 0 ||
      (errno != EINVAL && !signal_refused_by_host(errno))) {
    return;
  }
  if (child_unreaped(child.descriptor.get())) ::kill(-child.pid, SIGKILL);
}

// Ends the probe child and everything it started in its group, then reaps it.
void end_child(const ClonedProcess& child) {
  kill_group(child);
  (void)signal_child(child.descriptor.get(), child.pid, SIGKILL);
  (void)wait_process(child.descriptor.get(), true);
}

}  // namespace

std::expected<ProbeOutput, ProbeError> run_probe(const std::string& path,
                                                 const std::vector<std::string>& arguments) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(io_error(errno));
  base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(io_error(errno));
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // A file run through its descriptor is run through its copy at 3, which must stay open
  // across the exec so that an interpreted file can still read itself.
  ProbeChild plan{path.c_str(), argv.data(), out_write.get(), err_write.get(), -1, 0};
  if (auto fd = proc_self_fd(path)) {
    plan.program = "/proc/self/fd/3";
    plan.self = *fd;
  }
  auto stack = CloneStack::allocate();
  if (!stack) return std::unexpected(io_error(stack.error()));
  // No signal handler may run in the child while it shares our memory.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  auto started = ClonedProcess::start(*stack, &run_probe_child, &plan);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return std::unexpected(io_error(started.error()));
  const ClonedProcess& child = *started;
  if (plan.failure != 0) {
    end_child(child);
    return std::unexpected(io_error(plan.failure));
  }
  out_write.reset();
  err_write.reset();

  ProbeError error{};
  auto fail = [&](ProbeError e) {
    end_child(child);
    return std::unexpected(std::move(e));
  };
  for (int fd : {out_read.get(), err_read.get()}) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(io_error(errno));
  }

  ProbeOutput output;
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  for (;;) {
    if (!drain_probe_output(out_read.get(), output.standard_output, &error) ||
        !drain_probe_output(err_read.get(), output.standard_error, &error)) {
      return fail(error);
    }
    // Waited for through its descriptor: a host that reaps every child may have taken the
    // probe (ECHILD), and then its status is unknown and the probe fails.
    if (process_ended(child.descriptor.get())) {
      kill_group(child);  // whatever it left running in its group
      auto status = wait_process(child.descriptor.get(), true);
      if (!status || !*status) return std::unexpected(io_error(status ? ECHILD : status.error()));
      output.status = **status;
      if (!drain_probe_output(out_read.get(), output.standard_output, &error) ||
          !drain_probe_output(err_read.get(), output.standard_error, &error)) {
        return std::unexpected(error);
      }
      return output;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(ProbeError{ProbeError::Kind::TimedOut, 0, {}});
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

namespace {

LinuxBackendError probe_error(std::string stage, const ProbeError& error) {
  switch (error.kind) {
    case ProbeError::Kind::Io:
      return LinuxBackendError::bubblewrap_probe_failed(std::move(stage),
                                                        base::OsError(error.errnum));
    case ProbeError::Kind::PipeMissing:
      return LinuxBackendError::bubblewrap_probe_pipe_missing(std::move(stage), error.stream);
    case ProbeError::Kind::TimedOut:
      return LinuxBackendError::bubblewrap_probe_timed_out(std::move(stage));
    case ProbeError::Kind::OutputLimitExceeded:
      break;
  }
  return LinuxBackendError::bubblewrap_probe_output_limit_exceeded(std::move(stage),
                                                                   kProbeOutputLimit);
}

std::string probe_message(const ProbeOutput& output) {
  return std::string(base::trim_white_space(base::to_utf8_lossy(output.standard_error)));
}

const std::vector<std::string> kSandboxTail = {"--ro-bind", "/", "/", "/bin/true"};

std::vector<std::string> sandbox_arguments(std::initializer_list<const char*> options) {
  std::vector<std::string> arguments = {"--die-with-parent", "--unshare-user"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return arguments;
}

// Runs one sandbox probe; a run that ends with any status but 0 is `refused`.
template <class Refused>
std::expected<void, LinuxBackendError> sandbox_probe(const std::string& path, std::string stage,
                                                     std::vector<std::string> arguments,
                                                     Refused refused) {
  auto output = run_probe(path, arguments);
  if (!output) return std::unexpected(probe_error(std::move(stage), output.error()));
  if (output->status != 0) return std::unexpected(refused(probe_message(*output)));
  return {};
}

std::vector<std::string> with_tail(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), kSandboxTail.begin(), kSandboxTail.end());
  return arguments;
}

}  // namespace

std::expected<void, LinuxBackendError> probe_help(const std::string& path) {
  auto output = run_probe(path, {"--help"});
  if (!output) return std::unexpected(probe_error("help", output.error()));
  auto missing = missing_help_flags(base::to_utf8_lossy(output->standard_output) +
                                    base::to_utf8_lossy(output->standard_error));
  // Not one option, and a failure: it stopped before its help, and says why itself (a
  // /proc without the kernel settings it reads first, say).
  if (missing.size() == kBubblewrapFlagCount && output->status != 0) {
    return std::unexpected(LinuxBackendError::bubblewrap_cannot_run(probe_message(*output)));
  }
  if (!missing.empty()) {
    return std::unexpected(LinuxBackendError::bubblewrap_incompatible(std::move(missing)));
  }
  return {};
}

std::expected<void, LinuxBackendError> probe_namespace(const std::string& path, LinuxNamespace ns) {
  std::vector<std::string> arguments;
  switch (ns) {
    case LinuxNamespace::User:
      arguments = sandbox_arguments({});
      break;
    case LinuxNamespace::Pid:
      arguments = sandbox_arguments({"--unshare-pid", "--as-pid-1"});
      break;
    case LinuxNamespace::Ipc:
      arguments = sandbox_arguments({"--unshare-ipc"});
      break;
    case LinuxNamespace::Network:
      arguments = sandbox_arguments({"--unshare-net"});
      break;
  }
  return sandbox_probe(path, std::string(probe_stage(ns)), with_tail(std::move(arguments)),
                       [ns](std::string message) {
                         return LinuxBackendError::namespace_unavailable(ns, std::move(message));
                       });
}

std::expected<void, LinuxBackendError> probe_namespaces(const std::string& path) {
  if (auto ok = probe_namespace(path, LinuxNamespace::User); !ok) return ok;
  if (auto ok = sandbox_probe(path, "capability drop",
                              with_tail(sandbox_arguments({"--cap-drop", "ALL"})),
                              &LinuxBackendError::capability_drop_unavailable);
      !ok) {
    return ok;
  }
  if (auto ok = sandbox_probe(path, "nested user namespace isolation",
                              with_tail(sandbox_arguments({"--disable-userns"})),
                              &LinuxBackendError::nested_user_namespace_isolation_unavailable);
      !ok) {
    return ok;
  }
  for (LinuxNamespace ns : {LinuxNamespace::Pid, LinuxNamespace::Ipc, LinuxNamespace::Network}) {
    if (auto ok = probe_namespace(path, ns); !ok) return ok;
  }
  return {};
}

std::expected<void, LinuxBackendError> probe_proc_mount(const std::string& path) {
  return sandbox_probe(path, "proc mount",
                       sandbox_arguments({"--unshare-pid", "--as-pid-1", "--ro-bind", "/", "/",
                                          "--proc", "/proc", "/bin/true"}),
                       &LinuxBackendError::proc_mount_unavailable);
}

}  // namespace burrowkit::linux_backend::bwrap
