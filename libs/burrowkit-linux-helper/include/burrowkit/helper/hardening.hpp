// The two steps that protect the sandbox before any of the command's code exists: proving
// that the channel's peer is the module outside the sandbox, and hardening the helper
// (keyring, parent-death signal, dumpability, core dumps, no-new-privileges) while it
// compiles the seccomp programs the command will run under.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/helper/error.hpp"
#include "burrowkit/helper/seccomp.hpp"
#include "burrowkit/helper/settings.hpp"

namespace burrowkit::helper {

inline constexpr std::size_t kAuthenticationTokenSize = 25;

// Finds the channel descriptor, checks that its peer is not visible inside the sandbox's
// PID namespace, then reads and compares the token in constant time. Authentication never
// reports over the channel: its peer is not trusted.
std::expected<base::UniqueFd, LinuxHardeningError> verify_helper_authentication(
    std::span<const std::uint8_t, kAuthenticationTokenSize> expected_token,
    const EnvironmentLookup& environment = process_environment);

// The programs the command installs right before it executes, in this order.
struct CommandSeccompFilter {
  std::optional<BpfProgram> setid_files;  // present exactly when the view is restricted
  BpfProgram clone3_compatibility;
  BpfProgram command_policy;
  std::optional<BpfProgram> local_ipc;  // present exactly when a local IPC policy arrived
};

// Joins a new session keyring in every run; when hardening applies (`required`, or a
// network mode) it also hardens this process and returns the compiled programs, the set-id
// file program among them when the command's filesystem view is restricted.
std::expected<std::optional<CommandSeccompFilter>, LinuxHardeningError> prepare_hardening(
    bool required, channel::HelperNetworkMode mode, bool with_local_ipc_policy,
    bool restricted_filesystem = true);

std::expected<void, IoError> set_no_new_privs();

}  // namespace burrowkit::helper
