// The loopback bridge of the proxy modes. The sandbox's network namespace has nothing but
// a loopback interface; a process forked by the helper listens on 127.0.0.1 and relays each
// accepted connection to the gateway's Unix socket, announcing it with the sandbox's 32-byte
// bridge token. The command finds it through the usual proxy variables.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "burrowkit/base/secret.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/helper/error.hpp"
#include "burrowkit/helper/settings.hpp"

namespace burrowkit::helper {

using BridgeToken = base::Secret<channel::kBridgeTokenSize>;

class LocalGatewayBridge {
 public:
  // Forks the bridge and waits (at most 10 s) for the port it listens on. The bridge
  // process closes its copy of `channel_fd`.
  static std::expected<LocalGatewayBridge, LinuxBridgeError> start(const std::string& gateway_path,
                                                                   std::size_t connection_limit,
                                                                   int channel_fd,
                                                                   const BridgeToken& token);

  LocalGatewayBridge(LocalGatewayBridge&& other) noexcept;
  LocalGatewayBridge& operator=(LocalGatewayBridge&&) = delete;
  // Kills and reaps the bridge.
  ~LocalGatewayBridge();

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // Points every proxy variable at the bridge and removes NO_PROXY and no_proxy; replaces
  // whatever the command's environment had.
  void configure_command(std::map<std::string, std::string>& environment) const;

 private:
  LocalGatewayBridge(pid_t pid, base::UniqueFd pidfd, std::uint16_t port)
      : pid_(pid), pidfd_(std::move(pidfd)), port_(port) {}

  pid_t pid_;
  // The process is signalled and reaped through its descriptor: the supervision loop may
  // have reaped a bridge that died early, and its id may since belong to another process.
  base::UniqueFd pidfd_;
  std::uint16_t port_;
};

// In the proxy modes: reads the gateway settings, then the bridge token from the channel,
// then starts the bridge. Nothing is read in the other modes.
std::expected<std::optional<LocalGatewayBridge>, LinuxHardeningError> start_gateway_bridge(
    channel::HelperNetworkMode mode, int channel_fd,
    const EnvironmentLookup& environment = process_environment);

namespace bridge {

// The body of the bridge process; returns only with the error that ended it.
LinuxBridgeError run_bridge(const std::string& gateway_path, std::size_t connection_limit,
                            const BridgeToken& token, pid_t helper_pid, int ready_fd);
// Sends the token, then copies both ways until both directions end. Takes ownership of
// neither descriptor.
std::expected<void, LinuxBridgeError> relay(int client_fd, int gateway_fd,
                                            const BridgeToken& token);
// A descriptor of 3 or above is returned unchanged; a standard stream is duplicated to the
// lowest free number from 3 (close-on-exec) and closed.
std::expected<int, LinuxBridgeError> move_fd_above_standard_streams(int fd);
std::expected<void, LinuxBridgeError> close_fd(int fd);
// SIGKILL and reap.
void terminate_bridge(pid_t pid);

}  // namespace bridge

}  // namespace burrowkit::helper
