// Running Bubblewrap probes: a bounded child run and the eight checks made of it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "burrowkit/base/unicode.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/linux_backend/bwrap.hpp"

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

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Ends the probe child and everything it started in its process group, then reaps it.
// The group is killed while the child is still unreaped, so its id cannot have been
// reused by then.
void end_child(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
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

  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions_, out_write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, err_write.get(), STDERR_FILENO);
  // Nothing but its standard streams (and the file it runs from) reaches the probe,
  // whatever the host holds without close-on-exec. A file run through its descriptor
  // is run through its copy at 3.
  std::string program = path;
  int first_closed = 3;
  if (auto fd = proc_self_fd(path)) {
    ::posix_spawn_file_actions_adddup2(&setup.actions_, *fd, 3);
    program = "/proc/self/fd/3";
    first_closed = 4;
  }
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, first_closed);
  // Its own process group, so that a probe that leaves helpers behind can be ended
  // whole; default signal handling and an empty mask whatever the host process set.
  sigset_t empty, defaults;
  ::sigemptyset(&empty);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setflags(
      &setup.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (int rc =
          ::posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
      rc != 0) {
    return std::unexpected(io_error(rc));
  }
  out_write.reset();
  err_write.reset();

  ProbeError error{};
  auto fail = [&](ProbeError e) {
    end_child(pid);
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
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    if (info.si_pid != 0) {
      ::kill(-pid, SIGKILL);  // whatever it left running in its group
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      output.status = status;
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
