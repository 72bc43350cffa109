// The helper's run, top to bottom: arguments, authentication, network mode, bridge, local
// IPC policy, environment, hardening, then the command untraced or traced, and the frames
// that tell the module how setup and the command went.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "burrowkit/base/error.hpp"
#include "burrowkit/channel/helper_failure.hpp"
#include "burrowkit/channel/local_ipc.hpp"
#include "burrowkit/helper/error.hpp"
#include "burrowkit/helper/trace.hpp"

namespace burrowkit::helper {

// The program arguments after the program name; returns the exit code.
int run_helper(std::span<const std::string> arguments);

// The setup failure kind reported when the hardening step fails.
channel::LinuxHelperSetupFailureKind process_hardening_failure_kind(
    const LinuxHardeningError& error);

std::expected<void, LinuxHardeningError> set_close_on_exec(int fd, bool close_on_exec);

// Writes BKSETUP ready, then waits for exactly "run".
std::expected<void, LinuxHardeningError> complete_setup_handshake(int fd);

// Enters the working directory again by its path (WorkingDirectory when it has none or
// cannot be entered).
std::expected<void, LinuxHardeningError> reenter_working_directory();
// Writes BKSETUP failure with the first error number of the chain, prints the failure;
// returns 125.
int report_setup_failure(int fd, channel::LinuxHelperSetupFailureKind kind,
                         const base::Error& failure);
// Writes BKSTATUS failure, prints the failure; returns `exit_code`.
int report_runtime_failure(int fd, channel::LinuxHelperRuntimeFailureKind kind,
                           const base::Error& failure, int exit_code);
std::expected<void, LinuxHardeningError> write_command_status(int fd, int raw_status);

// The local IPC policy as the tracer asks it: entries normalized like the addresses.
SocketPathDecision socket_path_decision(channel::LocalIpcPolicy policy);

}  // namespace burrowkit::helper
