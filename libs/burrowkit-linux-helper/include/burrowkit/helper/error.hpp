// Every failure of the hardening helper. The text of a LinuxHardeningError is the line the
// helper prints, and its chain of causes supplies the error number of the setup and status
// frames.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "burrowkit/base/error.hpp"

namespace burrowkit::helper {

// An I/O failure: an operating-system error, or a reason that has no error number (a stream
// that ended early, a pipe the other side closed).
class IoError final : public base::Error {
 public:
  static IoError from_errno(int errnum);
  // The calling thread's errno.
  static IoError last();
  // The stream ended before a fixed-size field was complete.
  static IoError unexpected_end();
  static IoError other(std::string text) { return IoError(std::nullopt, std::move(text)); }

  std::optional<int> raw_os_error() const { return code_; }
  std::string message() const override { return text_; }

 private:
  IoError(std::optional<int> code, std::string text) : code_(code), text_(std::move(text)) {}

  std::optional<int> code_;
  std::string text_;
};

// The error number of the first link in the chain that starting at `error` carries one (an
// IoError with a number or a base::OsError); none when no link does.
std::optional<int> first_os_error(const base::Error& error);

// Why a decimal integer could not be read; the texts are the usual ones of integer parsing.
class IntParseError final : public base::Error {
 public:
  enum class Kind { Empty, InvalidDigit, PosOverflow, NegOverflow };

  explicit IntParseError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

enum class LinuxHardeningOperation {
  ParentDeathSignal,
  Dumpability,
  CoreDumpLimit,
  NoNewPrivileges,
  KeyringIsolation,
  SetupReady,
  BridgeTokenRead,
  AuthenticationTokenRead,
  SetupRelease,
  CloseOnExec,
  TraceWait,
  TraceSetOptions,
  TraceContinue,
  TraceRegisters,
  TraceMemory,
  CommandWait,
  WorkingDirectory,
};
std::string_view to_string(LinuxHardeningOperation operation);
std::string_view debug_name(LinuxHardeningOperation operation);

class SeccompBuildError final : public base::Error {
 public:
  enum class Kind { Condition, Rule, Filter, BpfConversion, UnsupportedArchitecture };

  // The builder's refusal is kept as the cause.
  static SeccompBuildError condition(IoError cause) { return {Kind::Condition, std::move(cause)}; }
  static SeccompBuildError rule(IoError cause) { return {Kind::Rule, std::move(cause)}; }
  static SeccompBuildError filter(IoError cause) { return {Kind::Filter, std::move(cause)}; }
  static SeccompBuildError bpf_conversion(IoError cause) {
    return {Kind::BpfConversion, std::move(cause)};
  }
  static SeccompBuildError unsupported_architecture(std::string architecture);

  Kind kind() const { return kind_; }
  std::string message() const override;
  base::ErrorPtr source() const override { return cause_; }
  std::string debug() const;

 private:
  SeccompBuildError(Kind kind, IoError cause)
      : kind_(kind), cause_(std::make_shared<IoError>(std::move(cause))) {}
  SeccompBuildError(Kind kind, std::string architecture)
      : kind_(kind), architecture_(std::move(architecture)) {}

  Kind kind_;
  std::string architecture_;
  base::ErrorPtr cause_;
};

// Installing one compiled program failed in the command's process; `operation` names the
// stage ("set-id files", "clone3 compatibility", "command policy" or "local IPC policy").
class SeccompApplyError final : public base::Error {
 public:
  SeccompApplyError(std::string operation, IoError cause)
      : operation_(std::move(operation)), cause_(std::make_shared<IoError>(std::move(cause))) {}

  const std::string& operation() const { return operation_; }
  std::string message() const override;
  base::ErrorPtr source() const override { return cause_; }

 private:
  std::string operation_;
  base::ErrorPtr cause_;
};

enum class LinuxBridgeOperation {
  CreateReadyPipe,
  MoveDescriptor,
  CloseDescriptor,
  BindListener,
  ReadListenerAddress,
  ReadReadyPort,
  WriteReadyPort,
  AcceptConnection,
  ConnectGateway,
  RelayToGateway,
  RelayToClient,
  DetachStandardStreams,
  HardenProcess,
};
std::string_view to_string(LinuxBridgeOperation operation);
std::string_view debug_name(LinuxBridgeOperation operation);

class LinuxBridgeError final : public base::Error {
 public:
  enum class Kind { Operation, ParentExited, StartupTimedOut, ZeroPort, RelayPanicked, Fork };

  static LinuxBridgeError operation(LinuxBridgeOperation operation, IoError cause);
  static LinuxBridgeError parent_exited() { return LinuxBridgeError(Kind::ParentExited); }
  static LinuxBridgeError startup_timed_out() { return LinuxBridgeError(Kind::StartupTimedOut); }
  static LinuxBridgeError zero_port() { return LinuxBridgeError(Kind::ZeroPort); }
  static LinuxBridgeError relay_panicked() { return LinuxBridgeError(Kind::RelayPanicked); }
  static LinuxBridgeError fork(IoError cause);

  Kind kind() const { return kind_; }
  // Meaningful for Kind::Operation only.
  LinuxBridgeOperation bridge_operation() const { return operation_; }
  std::string message() const override;
  base::ErrorPtr source() const override { return cause_; }
  std::string debug() const;

 private:
  explicit LinuxBridgeError(Kind kind) : kind_(kind) {}

  Kind kind_;
  LinuxBridgeOperation operation_ = LinuxBridgeOperation::CreateReadyPipe;
  base::ErrorPtr cause_;
};

class LinuxHardeningError final : public base::Error {
 public:
  // In declaration order of the catalog.
  enum class Kind {
    MissingEnvironment,
    InvalidEnvironment,
    InvalidEnvironmentEncoding,
    AuthenticationDescriptorTooLow,
    AuthenticationPeerQuery,
    AuthenticationPeerCredentialsTruncated,
    AuthenticationPeerInsideNamespace,
    AuthenticationPeerNotLive,
    ParentExitedDuringHardening,
    AuthenticationTokenMismatch,
    UnknownNetworkMode,
    MissingGatewaySocket,
    RelativeGatewaySocket,
    MissingGatewayConnectionLimit,
    InvalidGatewayConnectionLimitEncoding,
    InvalidGatewayConnectionLimit,
    ZeroGatewayConnectionLimit,
    LocalIpcFrame,
    GatewayBridge,
    Operation,
    SeccompBuild,
    InvalidSetupRelease,
    StatusWrite,
    CommandStart,
    UnexpectedTraceStatus,
  };

  static LinuxHardeningError missing_environment(std::string name);
  static LinuxHardeningError invalid_environment(std::string name, IntParseError cause);
  static LinuxHardeningError invalid_environment_encoding(std::string name);
  static LinuxHardeningError authentication_descriptor_too_low(std::int32_t fd);
  static LinuxHardeningError authentication_peer_query(IoError cause);
  static LinuxHardeningError authentication_peer_credentials_truncated() {
    return LinuxHardeningError(Kind::AuthenticationPeerCredentialsTruncated);
  }
  static LinuxHardeningError authentication_peer_inside_namespace() {
    return LinuxHardeningError(Kind::AuthenticationPeerInsideNamespace);
  }
  static LinuxHardeningError authentication_peer_not_live() {
    return LinuxHardeningError(Kind::AuthenticationPeerNotLive);
  }
  static LinuxHardeningError parent_exited_during_hardening() {
    return LinuxHardeningError(Kind::ParentExitedDuringHardening);
  }
  static LinuxHardeningError authentication_token_mismatch() {
    return LinuxHardeningError(Kind::AuthenticationTokenMismatch);
  }
  static LinuxHardeningError unknown_network_mode(std::string value);
  static LinuxHardeningError missing_gateway_socket() {
    return LinuxHardeningError(Kind::MissingGatewaySocket);
  }
  static LinuxHardeningError relative_gateway_socket(std::string path);
  static LinuxHardeningError missing_gateway_connection_limit() {
    return LinuxHardeningError(Kind::MissingGatewayConnectionLimit);
  }
  static LinuxHardeningError invalid_gateway_connection_limit_encoding() {
    return LinuxHardeningError(Kind::InvalidGatewayConnectionLimitEncoding);
  }
  static LinuxHardeningError invalid_gateway_connection_limit(IntParseError cause);
  static LinuxHardeningError zero_gateway_connection_limit() {
    return LinuxHardeningError(Kind::ZeroGatewayConnectionLimit);
  }
  // `cause` is the frame reader's error.
  static LinuxHardeningError local_ipc_frame(base::ErrorPtr cause);
  static LinuxHardeningError gateway_bridge(LinuxBridgeError cause);
  static LinuxHardeningError operation(LinuxHardeningOperation operation, IoError cause);
  static LinuxHardeningError seccomp_build(SeccompBuildError cause);
  static LinuxHardeningError invalid_setup_release() {
    return LinuxHardeningError(Kind::InvalidSetupRelease);
  }
  static LinuxHardeningError status_write(IoError cause);
  static LinuxHardeningError command_start(IoError cause);
  static LinuxHardeningError unexpected_trace_status(std::int32_t pid, std::int32_t status);

  Kind kind() const { return kind_; }
  // Meaningful for Kind::Operation only.
  LinuxHardeningOperation hardening_operation() const { return operation_; }
  std::string message() const override;
  base::ErrorPtr source() const override { return cause_; }
  // The variant's name and fields, e.g. `Operation { operation: TraceWait, source: "..." }`.
  std::string debug() const;

 private:
  explicit LinuxHardeningError(Kind kind) : kind_(kind) {}

  Kind kind_;
  LinuxHardeningOperation operation_ = LinuxHardeningOperation::ParentDeathSignal;
  std::string text_;  // name, value or path
  std::int32_t first_ = 0;
  std::int32_t second_ = 0;
  base::ErrorPtr cause_;
};

}  // namespace burrowkit::helper
