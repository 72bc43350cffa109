// The host-side home of one sandbox's gateway: the thread "burrowkit-network-gateway"
// serving a private Unix socket "gateway.sock" in a private directory, the bridge token
// the sandbox presents on every connection, and the descriptor that pins the socket.
//
// Calling order for the owner: start; read `bridge_token()` and `pinned_socket()`;
// `detach_host_names()` once the sandbox holds its own reference to the socket;
// `check_health()` on every check of the child; `shutdown()` during teardown; destroy.
// All calls come from one owner thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "burrowkit/compose/effective_network.hpp"
#include "burrowkit/proxy/gateway_config.hpp"
#include "burrowkit/proxy/resolver.hpp"
#include "burrowkit/proxy/runtime_error.hpp"

namespace burrowkit::proxy {

// How the runtime starts its gateway thread, behind an interface so that a test can make
// the start fail the way the system does when it is out of threads or memory.
class GatewayThreadSpawner {
 public:
  virtual ~GatewayThreadSpawner() = default;
  // The running thread, or the error number.
  virtual std::expected<std::thread, int> spawn(std::function<void()> body) const;
};

class GatewayRuntime {
 public:
  static constexpr std::uint64_t kStartupTimeoutMs = 10000;
  static constexpr std::uint64_t kShutdownTimeoutMs = 5000;

  // Blocks until the gateway thread is ready, at most 10 s. Errors: Initialization
  // (a GatewayError), BridgeTokenGeneration, Setup, RuntimeFailed.
  static std::expected<GatewayRuntime, GatewayOwnerError> start(
      compose::EffectiveNetworkPolicy policy, const GatewayConfig& config);
  // The same with the resolver reading the given files instead of the system's.
  static std::expected<GatewayRuntime, GatewayOwnerError> start(
      compose::EffectiveNetworkPolicy policy, const GatewayConfig& config,
      const ResolverFiles& resolver_files);
  static std::expected<GatewayRuntime, GatewayOwnerError> start(
      compose::EffectiveNetworkPolicy policy, const GatewayConfig& config,
      const ResolverFiles& resolver_files, const GatewayThreadSpawner& spawner);

  GatewayRuntime(GatewayRuntime&&) noexcept;
  GatewayRuntime& operator=(GatewayRuntime&&) noexcept;
  // Shuts down; a thread that does not stop in time is handed, with the directory, to
  // the thread "burrowkit-network-gateway-recovery", which joins it and then removes
  // the directory.
  ~GatewayRuntime();

  // Never waits: success while the thread runs (or once its end was reported);
  // RuntimeFailed the first time the thread is found ended.
  std::expected<void, GatewayOwnerError> check_health();
  // Removes the socket file and the private directory, after checking the path still
  // names the pinned socket; the gateway keeps serving. A second call does nothing.
  std::expected<void, GatewayOwnerError> detach_host_names();
  // Stops the gateway and joins its thread within 5 s; may be retried after a
  // ShutdownTimeout; succeeds at once after a success.
  std::expected<void, GatewayOwnerError> shutdown();

  // The 32 bytes the sandbox's bridge sends first on every connection.
  std::span<const std::uint8_t, 32> bridge_token() const;
  // The O_PATH descriptor of "gateway.sock".
  int pinned_socket() const;
  // "<private directory>/gateway.sock".
  std::string socket_path() const;
  const std::string& directory_path() const;

 private:
  struct State;
  explicit GatewayRuntime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace burrowkit::proxy
