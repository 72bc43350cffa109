#include "burrowkit/helper/hardening.hpp"

#include <linux/keyctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "burrowkit/base/secret.hpp"
#include "burrowkit/helper/io.hpp"

namespace burrowkit::helper {

std::expected<base::UniqueFd, LinuxHardeningError> verify_helper_authentication(
    std::span<const std::uint8_t, kAuthenticationTokenSize> expected_token,
    const EnvironmentLookup& environment) {
  const auto fd = authentication_descriptor(environment);
  if (!fd) return std::unexpected(fd.error());

  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return std::unexpected(LinuxHardeningError::authentication_peer_query(IoError::last()));
  }
  if (length < sizeof peer) {
    return std::unexpected(LinuxHardeningError::authentication_peer_credentials_truncated());
  }
  // The kernel reports 0 for a peer outside this PID namespace, which is where the module
  // runs; any visible process id is a process inside the sandbox, live or not.
  if (peer.pid > 0) {
    if (kill(peer.pid, 0) != 0 && errno == ESRCH) {
      return std::unexpected(LinuxHardeningError::authentication_peer_not_live());
    }
    return std::unexpected(LinuxHardeningError::authentication_peer_inside_namespace());
  }

  base::UniqueFd channel(*fd);
  base::Secret<kAuthenticationTokenSize> received;
  if (auto read = read_exact(channel.get(), received.mutable_bytes()); !read) {
    return std::unexpected(LinuxHardeningError::operation(
        LinuxHardeningOperation::AuthenticationTokenRead, read.error()));
  }
  if (!received.equals(expected_token)) {
    return std::unexpected(LinuxHardeningError::authentication_token_mismatch());
  }
  return channel;
}

std::expected<void, IoError> set_no_new_privs() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<std::optional<CommandSeccompFilter>, LinuxHardeningError> prepare_hardening(
    bool required, channel::HelperNetworkMode mode, bool with_local_ipc_policy,
    bool restricted_filesystem) {
  using Op = LinuxHardeningOperation;
  auto failed = [](Op op) {
    return std::unexpected(LinuxHardeningError::operation(op, IoError::last()));
  };

  // Keys the helper inherited from the host stay out of reach of the command.
  if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0) {
    return failed(Op::KeyringIsolation);
  }
  // Without hardening the helper stays as Bubblewrap started it.
  if (!required && mode == channel::HelperNetworkMode::Unfiltered) {
    return std::optional<CommandSeccompFilter>();
  }

  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return failed(Op::ParentDeathSignal);
  if (getppid() != parent) {
    return std::unexpected(LinuxHardeningError::parent_exited_during_hardening());
  }
  // This process runs unfiltered beside the command: one that could trace it or write its
  // memory could make it do what no filter lets the command itself do.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return failed(Op::Dumpability);
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) return failed(Op::CoreDumpLimit);
  if (auto nnp = set_no_new_privs(); !nnp) {
    return std::unexpected(LinuxHardeningError::operation(Op::NoNewPrivileges, nnp.error()));
  }

  CommandSeccompFilter filter;
  if (restricted_filesystem) {
    auto setid_files = build_setid_file_filter();
    if (!setid_files) {
      return std::unexpected(LinuxHardeningError::seccomp_build(setid_files.error()));
    }
    filter.setid_files = std::move(*setid_files);
  }
  auto clone3 = build_clone3_compatibility_filter();
  if (!clone3) return std::unexpected(LinuxHardeningError::seccomp_build(clone3.error()));
  filter.clone3_compatibility = std::move(*clone3);
  auto policy = build_filter(mode);
  if (!policy) return std::unexpected(LinuxHardeningError::seccomp_build(policy.error()));
  filter.command_policy = std::move(*policy);
  if (with_local_ipc_policy) {
    auto trace = build_local_ipc_filter();
    if (!trace) return std::unexpected(LinuxHardeningError::seccomp_build(trace.error()));
    filter.local_ipc = std::move(*trace);
  }
  return std::optional<CommandSeccompFilter>(std::move(filter));
}

}  // namespace burrowkit::helper
