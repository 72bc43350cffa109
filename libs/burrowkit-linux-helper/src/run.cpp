/*
 * Runs the Linux hardening helper from its arguments to an exit code. run_helper authenticates the
 * channel descriptor, reads the network mode, starts the gateway bridge, reads the local IPC
 * policy frame when the mode has one and then the environment frame, re-enters the working
 * directory and prepares hardening. Without a filter the command runs untraced after the setup
 * handshake; with one it starts stopped under trace and is supervised after the handshake.
 * Failures before release go out as setup frames, later ones as runtime frames, and the command's
 * raw status as a status frame, each also printed to standard error.
 */
#include "burrowkit/helper/run.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>

#include "burrowkit/channel/environment_frame.hpp"
#include "burrowkit/channel/io.hpp"
#include "burrowkit/channel/setup_frame.hpp"
#include "burrowkit/channel/status_frame.hpp"
#include "burrowkit/helper/bridge.hpp"
#include "burrowkit/helper/command.hpp"
#include "burrowkit/helper/hardening.hpp"
#include "burrowkit/helper/io.hpp"
#include "burrowkit/helper/settings.hpp"

namespace burrowkit::helper {

namespace {

using SetupKind = channel::LinuxHelperSetupFailureKind;
using RuntimeKind = channel::LinuxHelperRuntimeFailureKind;
using Op = LinuxHardeningOperation;

// One line on standard error, the only place the helper reports to besides its frames.
void print_line(const std::string& text) {
  // The write result is discarded, since standard error is itself the fallback when every other
  // report fails.
  const std::string line = text + "\n";
  (void)write_all(2, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
}

// Keeps the OS code of a channel error; an error without one is reported as the stream ending
// early.
IoError from_channel(const channel::IoError& error) {
  if (auto code = error.raw_os_error()) return IoError::from_errno(*code);
  return IoError::unexpected_end();
}

// The errno placed in a failure frame: the first OS code in the failure's cause chain, or none.
std::optional<std::int32_t> frame_errno(const base::Error& failure) {
  return first_os_error(failure);
}

}  // namespace

// Maps a hardening error onto the setup failure kind sent to the host. Only the process-level
// operations get their own kind; other operations and kinds fall back to ProcessHardening.
SetupKind process_hardening_failure_kind(const LinuxHardeningError& error) {
  switch (error.kind()) {
    case LinuxHardeningError::Kind::Operation:
      switch (error.hardening_operation()) {
        case Op::ParentDeathSignal:
          return SetupKind::ParentDeathSignal;
        case Op::Dumpability:
          return SetupKind::Dumpability;
        case Op::CoreDumpLimit:
          return SetupKind::CoreDumpLimit;
        case Op::NoNewPrivileges:
          return SetupKind::NoNewPrivileges;
        case Op::KeyringIsolation:
          return SetupKind::KeyringIsolation;
        case Op::WorkingDirectory:
          return SetupKind::WorkingDirectory;
        default:
          return SetupKind::ProcessHardening;
      }
    case LinuxHardeningError::Kind::ParentExitedDuringHardening:
      // This is found right after the parent-death signal is set, when the parent has already
      // changed, so it is reported under that step.
      return SetupKind::ParentDeathSignal;
    case LinuxHardeningError::Kind::SeccompBuild:
      return SetupKind::SeccompBuild;
    case LinuxHardeningError::Kind::LocalIpcFrame:
      return SetupKind::LocalIpcFrame;
    default:
      return SetupKind::ProcessHardening;
  }
}

std::expected<void, LinuxHardeningError> set_close_on_exec(int fd, bool close_on_exec) {
  // Reads the current flags so that only FD_CLOEXEC changes; if F_GETFD fails, the short-circuit
  // below skips F_SETFD and errno still holds that failure.
  const int flags = fcntl(fd, F_GETFD);
  const int wanted = close_on_exec ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
  if (flags < 0 || fcntl(fd, F_SETFD, wanted) != 0) {
    return std::unexpected(LinuxHardeningError::operation(Op::CloseOnExec, IoError::last()));
  }
  return {};
}

std::expected<void, LinuxHardeningError> reenter_working_directory() {
  char directory[PATH_MAX];
  // Changing into the directory's own path resolves it again through the mounts as they now stand.
  // A path longer than PATH_MAX makes getcwd fail, which is reported as WorkingDirectory.
  if (::getcwd(directory, sizeof directory) == nullptr || ::chdir(directory) != 0) {
    return std::unexpected(LinuxHardeningError::operation(Op::WorkingDirectory, IoError::last()));
  }
  return {};
}

std::expected<void, LinuxHardeningError> complete_setup_handshake(int fd) {
  channel::FdStream stream(fd);
  // The release is awaited only after ready has been sent; a release that reads back false is
  // refused even though the read itself succeeded.
  if (auto ready = channel::setup_frame::write_ready(stream); !ready) {
    return std::unexpected(
        LinuxHardeningError::operation(Op::SetupReady, from_channel(ready.error())));
  }
  auto release = channel::setup_frame::read_release(stream);
  if (!release) {
    return std::unexpected(
        LinuxHardeningError::operation(Op::SetupRelease, from_channel(release.error())));
  }
  if (!*release) return std::unexpected(LinuxHardeningError::invalid_setup_release());
  return {};
}

int report_setup_failure(int fd, SetupKind kind, const base::Error& failure) {
  channel::FdStream stream(fd);
  // The typed frame is attempted first; whether or not it is written, the failure is printed and
  // the helper exits with 125.
  if (auto written = channel::setup_frame::write_failure(stream, kind, frame_errno(failure));
      !written) {
    print_line("failed to report typed Linux helper setup failure: " + written.error().message());
  }
  print_line("Linux helper setup failed: " + failure.message());
  return 125;
}

int report_runtime_failure(int fd, RuntimeKind kind, const base::Error& failure, int exit_code) {
  channel::FdStream stream(fd);
  if (auto written =
          channel::status_frame::write_runtime_failure(stream, kind, frame_errno(failure));
      !written) {
    print_line("failed to report typed Linux helper runtime failure: " + written.error().message());
  }
  print_line("Linux helper runtime failed: " + failure.message());
  return exit_code;
}

std::expected<void, LinuxHardeningError> write_command_status(int fd, int raw_status) {
  channel::FdStream stream(fd);
  if (auto written = channel::status_frame::write_command_status(stream, raw_status); !written) {
    return std::unexpected(LinuxHardeningError::status_write(from_channel(written.error())));
  }
  return {};
}

SocketPathDecision socket_path_decision(channel::LocalIpcPolicy policy) {
  // Both lists are normalized once here so each lookup compares against normalized entries; the
  // policy is moved into the returned callable, which then owns it.
  for (auto& path : policy.allowed) path = normalize_socket_path(path);
  for (auto& path : policy.denied) path = normalize_socket_path(path);
  return [policy = std::move(policy)](std::string_view path) { return policy.allows(path); };
}

namespace {

// Reports the command's raw status and turns it into the helper's exit code.
int finish(int fd, int status) {
  // A status that cannot be reported turns into 125 even when the command itself succeeded.
  if (auto written = write_command_status(fd, status); !written) {
    print_line("failed to report sandboxed command status: " + written.error().message());
    return 125;
  }
  // Example: a command that called exit(3) gives 3; one killed by a signal gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int run_untraced(int fd, const CommandToRun& command) {
  // The command starts only after the module releases setup, so failures after this point are
  // runtime failures sent as status frames, not setup frames.
  if (auto released = complete_setup_handshake(fd); !released) {
    print_line("failed Linux sandbox setup handshake: " + released.error().message());
    return 125;
  }
  auto pid = start_command(command);
  if (!pid) {
    // 126 marks a command that could not be started, apart from the helper's own failures at 125.
    return report_runtime_failure(fd, RuntimeKind::CommandStart,
                                  LinuxHardeningError::command_start(pid.error()), 126);
  }
  auto status = wait_for(*pid);
  if (!status) {
    return report_runtime_failure(fd, RuntimeKind::CommandWait,
                                  LinuxHardeningError::operation(Op::CommandWait, status.error()),
                                  125);
  }
  return finish(fd, *status);
}

int run_traced(int fd, const CommandToRun& command, const CommandSeccompFilter& filter,
               std::optional<SocketPathDecision> decision) {
  // The filter reaches prepare_traced_command through the start hook; a start failure here is
  // still a setup failure, since setup has not been released yet.
  auto pid = start_command(command, [&filter] { return prepare_traced_command(filter); });
  if (!pid) {
    return report_setup_failure(fd, SetupKind::CommandStart,
                                LinuxHardeningError::command_start(pid.error()));
  }
  auto supervisor = prepare_trace_supervision(*pid, std::move(decision));
  if (!supervisor) {
    // Every failure after the command exists kills it first, so the traced command does not
    // outlive the helper's report.
    terminate_traced_command(*pid);
    return report_setup_failure(fd, SetupKind::TraceSupervision, supervisor.error());
  }
  // The command sits stopped before its first instruction until the module releases it.
  if (auto released = complete_setup_handshake(fd); !released) {
    terminate_traced_command(*pid);
    print_line("failed Linux sandbox setup handshake: " + released.error().message());
    // A failed handshake writes no frame, only a line on standard error.
    return 125;
  }
  auto status = supervise_traced_command(*supervisor);
  if (!status) {
    terminate_traced_command(*pid);
    return report_runtime_failure(fd, RuntimeKind::TraceSupervision, status.error(), 125);
  }
  return finish(fd, *status);
}

}  // namespace

int run_helper(std::span<const std::string> arguments) {
  auto invocation = parse_arguments(arguments);
  if (!invocation) {
    print_line(std::string(invocation.error()));
    // Exit code 2 means the arguments were unusable; nothing is written to the channel, which is
    // not authenticated yet.
    return 2;
  }

  auto channel_fd = verify_helper_authentication(channel::helper_authentication_token());
  if (!channel_fd) {
    // The peer is not trusted, so nothing is written to it.
    print_line("invalid Linux hardening helper invocation: " + channel_fd.error().message());
    return 125;
  }
  // The descriptor stays owned by channel_fd for the whole call; every stream below borrows it.
  const int fd = channel_fd->get();
  // Only the variables' presence is tested, not their values; the unrestricted variable being
  // present clears restricted_filesystem.
  const bool required = process_environment(channel::kHardeningRequiredVariable).has_value();
  const bool restricted_filesystem =
      !process_environment(channel::kUnrestrictedFilesystemVariable).has_value();

  auto mode = network_hardening_mode();
  if (!mode) return report_setup_failure(fd, SetupKind::NetworkMode, mode.error());

  // From here on the bridge, if any, is killed and reaped on every way out.
  auto bridge = start_gateway_bridge(*mode, fd);
  if (!bridge) return report_setup_failure(fd, SetupKind::GatewayBridge, bridge.error());

  channel::FdStream stream(fd);
  std::optional<channel::LocalIpcPolicy> policy;
  // The policy frame comes before the environment frame on the stream, so it must be read first
  // whenever the mode has one.
  if (channel::has_local_ipc_policy(*mode)) {
    auto read = channel::local_ipc::read_frame(stream);
    if (!read) {
      return report_setup_failure(fd, SetupKind::LocalIpcFrame,
                                  LinuxHardeningError::local_ipc_frame(
                                      std::make_shared<channel::LocalIpcFrameError>(read.error())));
    }
    policy = std::move(*read);
  }

  auto environment = channel::environment::read_environment(stream);
  if (!environment)
    return report_setup_failure(fd, SetupKind::EnvironmentFrame, environment.error());
  // The view is complete once the environment arrives: the host makes the mounts that land
  // where a sandbox may write before it sends it, and one may cover the directory
  // Bubblewrap entered, or a directory above it. Entered again by its path, the command
  // starts in the view as it stands, not below such a mount.
  if (auto entered = reenter_working_directory(); !entered) {
    return report_setup_failure(fd, process_hardening_failure_kind(entered.error()),
                                entered.error());
  }

  auto filter = prepare_hardening(required, *mode, policy.has_value(), restricted_filesystem);
  if (!filter) {
    return report_setup_failure(fd, process_hardening_failure_kind(filter.error()), filter.error());
  }
  // Set after hardening is prepared, so a program exec'd from this process does not inherit the
  // channel descriptor.
  if (auto cloexec = set_close_on_exec(fd, true); !cloexec) {
    return report_setup_failure(fd, SetupKind::ProcessHardening, cloexec.error());
  }

  CommandToRun command{std::move(invocation->program), std::move(invocation->arguments),
                       std::move(*environment)};
  // Variables meant for the helper are removed so the command does not see them; a running bridge
  // then adds its own settings.
  for (std::string_view name : channel::kHelperVariables) {
    command.environment.erase(std::string(name));
  }
  if (*bridge) (*bridge)->configure_command(command.environment);

  // An empty optional means hardening was not required and networking is unfiltered, so no trace
  // is set up.
  if (!*filter) return run_untraced(fd, command);
  std::optional<SocketPathDecision> decision;
  // A socket-path decision exists only when a local IPC policy frame was read.
  if (policy) decision = socket_path_decision(std::move(*policy));
  return run_traced(fd, command, **filter, std::move(decision));
}

}  // namespace burrowkit::helper
