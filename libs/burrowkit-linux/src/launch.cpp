// `LinuxBackend::spawn`: one prepared request becomes a running sandbox. Read top to
// bottom: network mode and gateway, Bubblewrap's command line (namespaces, the
// filesystem view, /proc, the read-only root, the working directory), the protected-path
// monitor, the command's environment, the descriptors the sandbox receives, Bubblewrap
// started from its sealed copy, and the handshake with the helper that runs first
// inside, during which a root host covers its own files in the view. Whatever a step
// creates is owned by a local until the child takes it over, so a failure at any step
// drops exactly what exists (a started Bubblewrap is killed and reaped first).
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "burrowkit/backend/sandbox.hpp"
#include "burrowkit/base/fork_local.hpp"
#include "burrowkit/channel/contract.hpp"
#include "burrowkit/channel/io.hpp"
#include "burrowkit/channel/setup_frame.hpp"
#include "burrowkit/linux_backend/backend.hpp"
#include "burrowkit/linux_backend/child.hpp"
#include "burrowkit/linux_backend/filesystem_plan.hpp"
#include "burrowkit/linux_backend/host_nodes.hpp"
#include "burrowkit/linux_backend/kernel_features.hpp"
#include "burrowkit/linux_backend/launch_plan.hpp"
#include "burrowkit/linux_backend/local_ipc_sandbox.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"
#include "burrowkit/linux_backend/process_spawn.hpp"
#include "burrowkit/proxy/gateway_runtime.hpp"
#include "sandbox_init.hpp"

namespace burrowkit::linux_backend {

// The backend meets the static backend interface, so callers can hold it type-erased.
static_assert(backend::Sandbox<LinuxBackend>);

namespace {

using Error = LinuxBackendError;

constexpr std::size_t kDiagnosticLimit = 65536;

Error gateway_error(const proxy::GatewayOwnerError& error) {
  switch (error.kind()) {
    case proxy::GatewayOwnerError::Kind::Initialization:
      return Error::network_gateway_initialization(error.source());
    case proxy::GatewayOwnerError::Kind::BridgeTokenGeneration:
      return Error::network_bridge_token_generation(error.source());
    case proxy::GatewayOwnerError::Kind::Setup:
      return Error::network_gateway_setup(error.source());
    case proxy::GatewayOwnerError::Kind::RuntimeFailed:
      break;
  }
  return Error::network_gateway_runtime_failed(error.source());
}

// The gateway as the running child sees it.
class GatewayBoundary final : public ChildGateway {
 public:
  explicit GatewayBoundary(proxy::GatewayRuntime runtime) : runtime_(std::move(runtime)) {}
  std::expected<void, LinuxBackendError> check_health() override {
    if (auto health = runtime_.check_health(); !health) {
      return std::unexpected(gateway_error(health.error()));
    }
    return {};
  }
  std::expected<void, LinuxBackendError> shutdown() override {
    if (auto stopped = runtime_.shutdown(); !stopped) {
      return std::unexpected(gateway_error(stopped.error()));
    }
    return {};
  }
  proxy::GatewayRuntime& runtime() { return runtime_; }

 private:
  proxy::GatewayRuntime runtime_;
};

// How long a killed Bubblewrap has to end before the launch gives up waiting for it.
constexpr auto kTerminationDeadline = std::chrono::seconds(5);

// A started Bubblewrap that has not become a `LinuxChild` yet: killed and reaped when
// dropped.
struct StartedProcess {
  SpawnedProcess process;
  std::vector<SyntheticMountTarget>* mount_targets = nullptr;
  bool owned = true;

  ~StartedProcess() {
    if (owned) terminate();
  }
  // Through its descriptor: a host that reaps every child may have taken it already, and
  // one whose filter refuses signals through descriptors has it killed by its number
  // while that is still its own. The wait is bounded: a Bubblewrap that cannot be killed
  // is left rather than waited for without end. The command never ran, so what the
  // view's set-up made can be recorded for its removal.
  void terminate() {
    owned = false;
    const int process_fd = process.descriptor.get();
    (void)signal_child(process_fd, process.pid, SIGKILL);
    pollfd ended{process_fd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kTerminationDeadline;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int ready =
          ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready >= 0 || errno != EINTR) break;
    }
    (void)wait_process(process_fd, false);
    if (mount_targets) record_made_placeholders(*mount_targets);
  }
  // What Bubblewrap wrote to a piped standard error, at most 64 KiB, as raw bytes (empty
  // when unreadable); the error's message escapes them. Bounded like the kill: a
  // Bubblewrap that could not be killed keeps the stream open.
  std::string diagnostic() {
    if (!process.stderr_reader) return {};
    std::string text;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + kTerminationDeadline;
    while (text.size() < kDiagnosticLimit) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{process.stderr_reader.get(), POLLIN, 0};
      const int ready =
          ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      const std::size_t want = std::min(sizeof buffer, kDiagnosticLimit - text.size());
      const ssize_t got = ::read(process.stderr_reader.get(), buffer, want);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return {};
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  Error handshake_failed(channel::SetupHandshakeError cause) {
    terminate();
    return Error::setup_handshake_failed(std::move(cause), diagnostic());
  }
};

// Waits until the helper has read everything written to `socket`: Bubblewrap execs it only
// once the view is built. False when the helper writes first or goes away, which it does
// only when it fails. Bounded by the handshake's timeout.
std::expected<bool, channel::SetupHandshakeError> wait_until_read(int socket) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(channel::setup_transport::kHandshakeTimeoutSeconds);
  for (int wait_ms = 0;; wait_ms = 1) {
    // First whether it spoke or went away: the bytes of a peer that closed count as read.
    pollfd ready{socket, POLLIN | POLLRDHUP, 0};
    const int polled = ::poll(&ready, 1, wait_ms);
    if (polled < 0 && errno != EINTR) {
      return std::unexpected(channel::SetupHandshakeError::io(channel::IoError::os(errno)));
    }
    if (polled > 0) return false;
    int queued = 0;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0) {
      return std::unexpected(channel::SetupHandshakeError::io(channel::IoError::os(errno)));
    }
    if (queued == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(channel::SetupHandshakeError::io(channel::IoError::os(ETIMEDOUT)));
    }
  }
}

// Whether the helper has spoken or gone away since (it does either only when it fails, or
// when Bubblewrap failed before it started).
bool helper_done(int socket) {
  pollfd ready{socket, POLLIN | POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) > 0;
}

// The host's kernel settings under /proc, read-only. Sysctl files check only the owner,
// so a sandbox of a root host (its uid 0 is the host's) could otherwise change them, and
// Bubblewrap covers /proc/sys only when its directory looks writable, which it never
// does. Their content follows the reading process's namespaces, not the /proc mount, so
// the host's entries show the sandbox its own network and process namespaces.
void append_read_only_kernel_settings(std::vector<std::string>& arguments) {
  for (const char* path : {"/proc/sys", "/proc/sysrq-trigger"}) {
    struct stat info;
    if (::lstat(path, &info) == 0) arguments.insert(arguments.end(), {"--ro-bind", path, path});
  }
}

// The watch of a complete view, on its first process's mount table.
std::expected<ViewWatch, Error> start_view_watch(SandboxInit& init,
                                                 const SpawnedProcess& bubblewrap,
                                                 std::span<const GuardedPath> paths) {
  if (auto found = init.find(bubblewrap); !found) return std::unexpected(std::move(found.error()));
  auto mountinfo = init.open_proc_file(bubblewrap, "mountinfo");
  if (!mountinfo) return std::unexpected(std::move(mountinfo.error()));
  auto root = init.open_proc_file(bubblewrap, "root");
  if (!root) return std::unexpected(std::move(root.error()));
  return ViewWatch::start({std::move(*mountinfo), std::move(*root), init.pid(), init.descriptor(),
                           bubblewrap.descriptor.get(), bubblewrap.pid},
                          paths);
}

}  // namespace

// A view is set up over trees the host or another sandbox may be changing (a build, a
// package manager, a command that swaps a directory for a link): a mount made from inside
// the sandbox refuses a place that is no longer what the launch looked at. Nothing has run
// then, so the launch starts again from a new look, a few times, before the failure is
// the launch's.
std::expected<LinuxChild, LinuxBackendError> LinuxBackend::spawn(
    backend::PreparedBackendRequest prepared) const {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    bool view_changed = false;
    auto child = spawn_once(prepared, view_changed);
    if (child || attempt == kAttempts || !view_changed) return child;
  }
}

std::expected<LinuxChild, LinuxBackendError> LinuxBackend::spawn_once(
    const backend::PreparedBackendRequest& prepared, bool& view_changed) const {
  const auto contract = [](backend::BackendContractError error) {
    return Error::contract(std::move(error));
  };
  auto sandbox_ref = prepared.sandbox(*this);
  if (!sandbox_ref) return std::unexpected(contract(std::move(sandbox_ref.error())));
  const compose::EffectiveSandbox& sandbox = sandbox_ref->get();

  // Network mode, and the gateway when traffic goes through it.
  const compose::NetworkRequirements needs = sandbox.network().requirements();
  auto mode = helper_network_mode(needs);
  if (!mode) return std::unexpected(std::move(mode.error()));
  std::unique_ptr<GatewayBoundary> gateway;
  if (channel::uses_gateway(*mode)) {
    auto started = proxy::GatewayRuntime::start(sandbox.network(), config().gateway);
    if (!started) return std::unexpected(gateway_error(started.error()));
    gateway = std::make_unique<GatewayBoundary>(std::move(*started));
  }

  // Bubblewrap's options. The state root is resolved once here, so the view hides the
  // same root whose lock the lowering takes.
  std::vector<std::string> arguments = namespace_args(isolates_network(*mode));
  auto state_root = resolve_state_root();
  if (!state_root) return std::unexpected(std::move(state_root.error()));
  const filesystem::LoweringInput lowering{
      .backend = *this,
      .request = prepared,
      .helper_snapshot = helper_snapshot()->get(),
      .gateway_socket = gateway ? gateway->runtime().pinned_socket() : -1,
      .state_root = std::move(*state_root),
      .trusted_files =
          config().trusted_files ? config().trusted_files() : std::vector<HostTrustedFile>{},
      .sandbox_writable_places = config().sandbox_writable_places
                                     ? config().sandbox_writable_places()
                                     : std::vector<std::string>{},
  };
  auto plan = filesystem::lower(lowering, sandbox.filesystem());
  if (!plan) return std::unexpected(std::move(plan.error()));
  // A view with steps needs system calls an older kernel, or a host's filter, may lack:
  // refused now, whole, rather than at its first step once the sandbox runs.
  if (!plan->view_steps.empty()) {
    if (auto calls = check_view_step_calls(); !calls) return std::unexpected(calls.error());
  }
  const bool restricted =
      sandbox.filesystem().requirements().mode != policy::FilesystemMode::Unrestricted;
  arguments.insert(arguments.end(), plan->arguments.begin(), plan->arguments.end());
  arguments.insert(arguments.end(), {"--proc", "/proc"});
  append_read_only_kernel_settings(arguments);
  // Not when the view grants write on "/" itself: that would take the write away.
  if (restricted && plan->read_only_root) arguments.insert(arguments.end(), {"--remount-ro", "/"});
  auto directory = prepared.working_directory(*this);
  if (!directory) return std::unexpected(contract(std::move(directory.error())));
  arguments.insert(arguments.end(), {"--chdir", *directory});

  // Protected paths: none may exist, and none may appear while the command runs.
  std::optional<ProtectedCreateMonitor> monitor;
  if (!plan->protected_paths.empty()) {
    auto started = ProtectedCreateMonitor::start(plan->protected_paths);
    if (!started) return std::unexpected(std::move(started.error()));
    monitor.emplace(std::move(*started));
  }

  // The command, which must not be the helper itself.
  auto command = prepared.command_spec(*this);
  if (!command) return std::unexpected(contract(std::move(command.error())));
  if (names_helper_path(command->program())) {
    return std::unexpected(
        Error::hardening_helper_path_collision(std::string(channel::kHelperPath)));
  }

  // The command's environment, from the host's.
  auto input = environment_input(sandbox.environment().effective_base());
  if (!input) return std::unexpected(std::move(input.error()));
  auto environment = prepared.apply_environment(*this, std::move(*input));
  if (!environment) return std::unexpected(contract(std::move(environment.error())));

  // The local IPC rules, for the modes whose helper reads them.
  auto local_ipc = local_ipc_policy_from_sandbox(sandbox);
  if (!local_ipc) return std::unexpected(Error::local_ipc_frame(std::move(local_ipc.error())));
  const bool send_local_ipc = *local_ipc && channel::has_local_ipc_policy(*mode);

  // The descriptors the sandbox receives, from 64 upward.
  const auto spawn_failed = [](int errnum) {
    return Error::process_spawn_failed(base::OsError(errnum));
  };
  base::UniqueFd bubblewrap(::fcntl(bubblewrap_snapshot()->get(), F_DUPFD_CLOEXEC, 3));
  if (!bubblewrap) return std::unexpected(spawn_failed(errno));
  // The host's end is the status socket: a child of a fork() of the host does not keep it.
  base::ForkLocalFd host_end;
  std::expected<base::UniqueFd, int> moved_sandbox;
  {
    const base::ForkBarrier no_fork_meanwhile;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return std::unexpected(spawn_failed(errno));
    }
    base::UniqueFd sandbox_end(pair[0]);
    base::UniqueFd host(pair[1]);
    moved_sandbox = move_stream_above_standard_streams(std::move(sandbox_end));
    if (!moved_sandbox) return std::unexpected(spawn_failed(moved_sandbox.error()));
    auto moved_host = move_stream_above_standard_streams(std::move(host));
    if (!moved_host) return std::unexpected(spawn_failed(moved_host.error()));
    host_end = std::move(*moved_host);
  }

  ControlledDescriptors descriptors;
  std::map<int, int> numbers;
  for (base::UniqueFd& fd : plan->descriptors) {
    const int host = fd.get();
    auto child = descriptors.insert(std::move(fd));
    if (!child) return std::unexpected(std::move(child.error()));
    numbers.emplace(host, *child);
  }
  if (auto remapped = FilesystemPlan::remap_descriptor_arguments(arguments, numbers); !remapped) {
    return std::unexpected(std::move(remapped.error()));
  }
  // The sealed copy stays close-on-exec in the child: it is executed by its
  // /proc/self/fd path and never reaches the sandbox.
  auto bubblewrap_number = descriptors.insert(std::move(bubblewrap), true);
  if (!bubblewrap_number) return std::unexpected(std::move(bubblewrap_number.error()));
  auto socket_number = descriptors.insert(std::move(*moved_sandbox));
  if (!socket_number) return std::unexpected(std::move(socket_number.error()));
  SandboxInit sandbox_init;

  // A root host's command would run as the owner of the host's device nodes and kernel
  // entries (Bubblewrap maps our real uid into the sandbox); covering them takes them from it
  // before it runs (host_nodes.hpp).
  std::vector<CoverStep> cover;
  if (::getuid() == 0) cover = cover_steps(global_proc_entries());

  // Command line, environment, streams and timeout.
  const std::string program = "/proc/self/fd/" + std::to_string(*bubblewrap_number);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.insert(argv.end(),
              {"--", std::string(channel::kHelperPath), "--apply-hardening", command->program()});
  argv.insert(argv.end(), command->args().begin(), command->args().end());
  const std::vector<std::string> bubblewrap_environment = helper_environment(
      *socket_number, *mode, restricted, config().gateway.max_concurrent_connections);
  auto stdio = prepared.stdio(*this);
  if (!stdio) return std::unexpected(contract(std::move(stdio.error())));
  auto timeout_policy = prepared.timeout_policy(*this);
  if (!timeout_policy) return std::unexpected(contract(std::move(timeout_policy.error())));
  std::optional<command::Duration> timeout;
  switch (timeout_policy->kind()) {
    case command::TimeoutPolicy::Kind::BackendDefault:
      timeout = config().default_timeout;
      break;
    case command::TimeoutPolicy::Kind::Limit:
      timeout = timeout_policy->duration();
      break;
    case command::TimeoutPolicy::Kind::Disabled:
      break;
  }

  // Bubblewrap refuses a command line of more arguments than it takes, its options and the
  // command's own together, only once it runs: refused here, before anything starts.
  if (argv.size() - 1 > bwrap::kBubblewrapArgumentLimit) {
    return std::unexpected(spawn_failed(E2BIG));
  }

  // Bubblewrap starts.
  auto spawned = spawn_process(program, argv, bubblewrap_environment, descriptors, *stdio);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  StartedProcess started{std::move(*spawned), &plan->mount_targets};
  // The child has its copies now. Ours go, so that the handshake sees the end of the
  // stream, rather than its timeout, when Bubblewrap fails before the helper starts.
  descriptors = ControlledDescriptors();

  // The handshake.
  channel::FdStream stream(host_end.get());
  if (auto done = channel::setup_transport::set_handshake_timeouts(host_end.get()); !done) {
    return std::unexpected(started.handshake_failed(std::move(done.error())));
  }
  if (auto done = channel::setup_transport::write_authentication_token(stream); !done) {
    return std::unexpected(started.handshake_failed(std::move(done.error())));
  }
  if (gateway) {
    if (auto done =
            channel::setup_transport::write_bridge_token(stream, gateway->runtime().bridge_token());
        !done) {
      return std::unexpected(started.handshake_failed(std::move(done.error())));
    }
  }
  if (send_local_ipc) {
    if (auto done = channel::setup_transport::write_local_ipc_frame(stream, **local_ipc); !done) {
      return std::unexpected(started.handshake_failed(std::move(done.error())));
    }
  }
  // The mounts that land where a sandbox may write, once Bubblewrap has built the rest and
  // before the helper, waiting for the environment, starts the command.
  if (!plan->view_steps.empty()) {
    auto read = wait_until_read(host_end.get());
    if (!read) return std::unexpected(started.handshake_failed(std::move(read.error())));
    // A helper that spoke first has failed: its frame says why.
    if (!*read) {
      auto result = channel::setup_transport::read_setup_result(stream);
      return std::unexpected(started.handshake_failed(
          result ? channel::SetupHandshakeError::io(channel::IoError::os(EPROTO))
                 : std::move(result.error())));
    }
    auto mount_namespace = sandbox_init.mount_namespace(started.process);
    auto made = mount_namespace ? make_view_steps(mount_namespace->get(), plan->view_steps)
                                : std::unexpected(std::move(mount_namespace.error()));
    if (!made) {
      // A Bubblewrap that failed meanwhile says why itself.
      if (helper_done(host_end.get())) {
        auto result = channel::setup_transport::read_setup_result(stream);
        if (!result) return std::unexpected(started.handshake_failed(std::move(result.error())));
      }
      started.terminate();
      view_changed = changed_during_setup(made.error());
      return std::unexpected(std::move(made.error()));
    }
  }
  if (auto done = channel::setup_transport::write_environment(stream, *environment); !done) {
    return std::unexpected(started.handshake_failed(std::move(done.error())));
  }
  if (auto done = channel::setup_transport::read_setup_result(stream); !done) {
    return std::unexpected(started.handshake_failed(std::move(done.error())));
  }
  // The view is made and the command waits for the release: what was made on the host for
  // the masks is recorded before anything in the sandbox can change it.
  record_made_placeholders(plan->mount_targets);
  if (gateway) {
    if (auto detached = gateway->runtime().detach_host_names(); !detached) {
      started.terminate();
      return std::unexpected(gateway_error(detached.error()));
    }
  }
  // The view is complete and the command still waits: a root host covers its files now.
  if (!cover.empty()) {
    auto mount_namespace = sandbox_init.mount_namespace(started.process);
    auto covered = mount_namespace ? cover_host_files(mount_namespace->get(), cover)
                                   : std::unexpected(std::move(mount_namespace.error()));
    if (!covered) {
      started.terminate();
      return std::unexpected(std::move(covered.error()));
    }
  }
  // The view is complete: from now on a mount of it that the host detaches ends the sandbox
  // (view_watch.hpp). One gone already is a change while the view was made.
  std::optional<ViewWatch> view_watch;
  if (const auto guarded = guarded_paths(plan->arguments, plan->view_steps); !guarded.empty()) {
    auto watching = start_view_watch(sandbox_init, started.process, guarded);
    if (!watching) {
      started.terminate();
      view_changed = changed_during_setup(watching.error());
      return std::unexpected(std::move(watching.error()));
    }
    view_watch.emplace(std::move(*watching));
  }
  // The command's time starts only now, after the helper's setup.
  std::optional<TimeoutWatchdog> watchdog;
  if (timeout) {
    auto watching =
        TimeoutWatchdog::start_for(started.process.descriptor.get(), started.process.pid, *timeout);
    if (!watching) {
      started.terminate();
      return std::unexpected(std::move(watching.error()));
    }
    watchdog.emplace(std::move(*watching));
  }
  if (auto done = channel::setup_transport::write_release(stream); !done) {
    return std::unexpected(started.handshake_failed(std::move(done.error())));
  }
  if (::shutdown(host_end.get(), SHUT_WR) != 0) {
    return std::unexpected(
        started.handshake_failed(channel::SetupHandshakeError::io(channel::IoError::os(errno))));
  }

  // The running child owns everything from here. The sandbox's first process confirms its
  // end where it could be found and its descriptor opened; a view without steps in a host
  // that cannot do either has only Bubblewrap's end, whose death signal ends the sandbox.
  base::UniqueFd init = sandbox_init.take(started.process);
  started.owned = false;
  LinuxChildParts parts;
  parts.pid = started.process.pid;
  parts.sandbox_init = std::move(init);
  parts.process = std::move(started.process.descriptor);
  if (started.process.stdin_writer)
    parts.stdin_pipe.emplace(std::move(started.process.stdin_writer));
  if (started.process.stdout_reader) {
    parts.stdout_pipe.emplace(std::move(started.process.stdout_reader));
  }
  if (started.process.stderr_reader) {
    parts.stderr_pipe.emplace(std::move(started.process.stderr_reader));
  }
  parts.status_socket = std::move(host_end);
  parts.watchdog = std::move(watchdog);
  parts.gateway = std::move(gateway);
  parts.protected_monitor = std::move(monitor);
  parts.view_watch = std::move(view_watch);
  parts.mount_targets = std::move(plan->mount_targets);
  return LinuxChild(std::move(parts));
}

}  // namespace burrowkit::linux_backend
