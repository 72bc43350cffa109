// Failures of the gateway runtime: preparing and detaching the private directory and
// socket, how the gateway thread ended, and what its owner is told; plus the one
// error the owner receives from every runtime operation, in four kinds that map onto
// the backend's own error variants.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "burrowkit/base/error.hpp"

namespace burrowkit::proxy {

class NetworkGatewaySetupError final : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    SocketPin,
    SocketChanged,
    SocketDetach,
    DirectoryDetach,
    TemporaryDirectory,
    NoTemporaryDirectory,
    SocketPathTooLong,
    DirectoryPermissions,
    SocketBind,
    SocketNonblocking,
    ThreadSpawn,
  };

  // `path` is the socket path, the directory or the parent, as the variant says;
  // `source` is null for SocketChanged, NoTemporaryDirectory and SocketPathTooLong.
  NetworkGatewaySetupError(Kind kind, std::string path, base::ErrorPtr source = nullptr)
      : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  std::string message() const override;
  base::ErrorPtr source() const override { return source_; }

 private:
  Kind kind_;
  std::string path_;
  base::ErrorPtr source_;
};

class NetworkGatewayRuntimeFailure final : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    RuntimeConstruction,
    ListenerRegistration,
    StartupReceiverClosed,
    Listener,
    StoppedBeforeProcess,
  };

  explicit NetworkGatewayRuntimeFailure(Kind kind, base::ErrorPtr source = nullptr)
      : kind_(kind), source_(std::move(source)) {}

  Kind kind() const { return kind_; }
  std::string message() const override;
  base::ErrorPtr source() const override { return source_; }

 private:
  Kind kind_;
  base::ErrorPtr source_;
};

class NetworkGatewayRuntimeError final : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    Failed,
    StartupChannelClosed,
    StartupTimeout,
    ShutdownTimeout,
    Panicked,
  };

  static NetworkGatewayRuntimeError failed(NetworkGatewayRuntimeFailure failure) {
    NetworkGatewayRuntimeError e(Kind::Failed);
    e.failure_ = std::make_shared<const NetworkGatewayRuntimeFailure>(std::move(failure));
    return e;
  }
  static NetworkGatewayRuntimeError startup_channel_closed() {
    return NetworkGatewayRuntimeError(Kind::StartupChannelClosed);
  }
  static NetworkGatewayRuntimeError startup_timeout(std::uint64_t timeout_ms) {
    NetworkGatewayRuntimeError e(Kind::StartupTimeout);
    e.timeout_ms_ = timeout_ms;
    return e;
  }
  static NetworkGatewayRuntimeError shutdown_timeout(std::uint64_t timeout_ms) {
    NetworkGatewayRuntimeError e(Kind::ShutdownTimeout);
    e.timeout_ms_ = timeout_ms;
    return e;
  }
  static NetworkGatewayRuntimeError panicked() {
    return NetworkGatewayRuntimeError(Kind::Panicked);
  }

  Kind kind() const { return kind_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  // Failed: the thread's own failure; null otherwise.
  const NetworkGatewayRuntimeFailure* failure() const { return failure_.get(); }
  std::string message() const override;
  base::ErrorPtr source() const override { return failure_; }

 private:
  explicit NetworkGatewayRuntimeError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t timeout_ms_ = 0;
  std::shared_ptr<const NetworkGatewayRuntimeFailure> failure_;
};

// What every `GatewayRuntime` operation reports. The four kinds are the four backend
// error variants the owner wraps them in, and the message is already that variant's
// text, so an owner may map the kind and keep `source()` as the cause.
class GatewayOwnerError final : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    Initialization,         // source: GatewayError
    BridgeTokenGeneration,  // source: the random source's error
    Setup,                  // source: NetworkGatewaySetupError
    RuntimeFailed,          // source: NetworkGatewayRuntimeError
  };

  GatewayOwnerError(Kind kind, base::ErrorPtr source) : kind_(kind), source_(std::move(source)) {}

  Kind kind() const { return kind_; }
  std::string message() const override;
  base::ErrorPtr source() const override { return source_; }

 private:
  Kind kind_;
  base::ErrorPtr source_;
};

}  // namespace burrowkit::proxy
