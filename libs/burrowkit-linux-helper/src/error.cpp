/*
 * Builds the helper's error values and renders each as text in two forms: message() gives a
 * sentence for logs and frames, and debug() gives a struct-like form such as Operation {
 * operation: Dumpability, source: "..." }. Most kinds wrap their cause as a shared base::Error, so
 * failures form a chain through source(), and first_os_error walks that chain to the first OS
 * error code. Operation enums become text through name tables indexed by the enum's integer value,
 * so table rows must stay in the enums' declaration order. Each named constructor fills only the
 * fields its kind reads back.
 */
#include "burrowkit/helper/error.hpp"

#include <cerrno>

#include "burrowkit/base/os_error.hpp"
#include "burrowkit/channel/io.hpp"

namespace burrowkit::helper {

// Builds the error from an errno value and the base library's text for that same value.
IoError IoError::from_errno(int errnum) { return IoError(errnum, base::os_error_text(errnum)); }

// Reads errno at the moment of the call, so it must come straight after the failing system call,
// before anything else can overwrite errno.
IoError IoError::last() { return from_errno(errno); }

// Used for a stream that ends before the expected bytes arrive; it is built through other() rather
// than from an errno value.
IoError IoError::unexpected_end() { return other("unexpected end of file"); }

// Walks from error through each source() and returns the first OS code found, or nullopt when the
// chain ends without one. Example: an Operation error wrapping an IoError made from EPERM matches
// none of the three types itself, so the loop moves to its source and returns EPERM.
std::optional<int> first_os_error(const base::Error& error) {
  const base::Error* current = &error;
  // Holds the shared owner of the node being inspected, so the error returned by source() stays
  // alive while current points into it.
  base::ErrorPtr keep;
  while (current != nullptr) {
    // An IoError with no OS code is not the answer; the search goes on to the other types and then
    // to its source.
    if (auto* io = dynamic_cast<const IoError*>(current); io && io->raw_os_error()) {
      return io->raw_os_error();
    }
    // A base::OsError is taken as soon as it is found, with no check on its code.
    if (auto* os = dynamic_cast<const base::OsError*>(current)) return os->code();
    if (auto* io = dynamic_cast<const channel::IoError*>(current); io && io->raw_os_error()) {
      return io->raw_os_error();
    }
    // A node with no source leaves current null and ends the loop.
    keep = current->source();
    current = keep.get();
  }
  return std::nullopt;
}

// Each kind maps to a fixed sentence, and the failed input is not stored, so the message never
// names the string that failed to parse.
std::string IntParseError::message() const {
  switch (kind_) {
    case Kind::Empty:
      return "cannot parse integer from empty string";
    case Kind::InvalidDigit:
      return "invalid digit found in string";
    case Kind::PosOverflow:
      return "number too large to fit in target type";
    case Kind::NegOverflow:
      return "number too small to fit in target type";
  }
  // Reached only for a kind value outside the listed enumerators, giving an empty message.
  return {};
}

namespace {

// One row per operation: text feeds message(), debug feeds debug().
struct OperationNames {
  std::string_view text;
  std::string_view debug;
};

// Indexed by the integer value of LinuxHardeningOperation, so row n must describe enumerator n;
// adding an enumerator without a row in the same place shifts every later name.
constexpr OperationNames kHardeningOperations[] = {
    {"parent-death signal", "ParentDeathSignal"},
    {"dumpability", "Dumpability"},
    {"core-dump limit", "CoreDumpLimit"},
    {"no-new-privileges", "NoNewPrivileges"},
    {"session-keyring isolation", "KeyringIsolation"},
    {"setup-ready marker", "SetupReady"},
    {"bridge token", "BridgeTokenRead"},
    {"authentication token", "AuthenticationTokenRead"},
    {"setup-release marker", "SetupRelease"},
    {"close-on-exec", "CloseOnExec"},
    {"trace wait", "TraceWait"},
    {"trace options", "TraceSetOptions"},
    {"trace continue", "TraceContinue"},
    {"trace registers", "TraceRegisters"},
    {"trace memory", "TraceMemory"},
    {"command wait", "CommandWait"},
    {"working directory", "WorkingDirectory"},
};

// Same ordering rule as above, here for LinuxBridgeOperation.
constexpr OperationNames kBridgeOperations[] = {
    {"create ready pipe", "CreateReadyPipe"},
    {"move descriptor", "MoveDescriptor"},
    {"close descriptor", "CloseDescriptor"},
    {"bind loopback listener", "BindListener"},
    {"read listener address", "ReadListenerAddress"},
    {"read ready port", "ReadReadyPort"},
    {"write ready port", "WriteReadyPort"},
    {"accept bridge connection", "AcceptConnection"},
    {"connect gateway", "ConnectGateway"},
    {"relay to gateway", "RelayToGateway"},
    {"relay to client", "RelayToClient"},
    {"detach standard streams", "DetachStandardStreams"},
    {"harden bridge process", "HardenProcess"},
};

// Renders a cause for debug(): its message wrapped in double quotes as is, or None when there is
// no cause, so a kind without a cause still prints a complete field.
std::string quoted_debug(const base::ErrorPtr& cause) {
  return cause ? "\"" + cause->message() + "\"" : std::string("None");
}

}  // namespace

// Both lookups for an enum read the same row, so an operation's text and debug names always come
// from the same position.
std::string_view to_string(LinuxHardeningOperation operation) {
  return kHardeningOperations[static_cast<int>(operation)].text;
}
std::string_view debug_name(LinuxHardeningOperation operation) {
  return kHardeningOperations[static_cast<int>(operation)].debug;
}
std::string_view to_string(LinuxBridgeOperation operation) {
  return kBridgeOperations[static_cast<int>(operation)].text;
}
std::string_view debug_name(LinuxBridgeOperation operation) {
  return kBridgeOperations[static_cast<int>(operation)].debug;
}

// ---- seccomp ----

SeccompBuildError SeccompBuildError::unsupported_architecture(std::string architecture) {
  // This kind keeps the architecture name in place of a cause.
  return SeccompBuildError(Kind::UnsupportedArchitecture, std::move(architecture));
}

std::string SeccompBuildError::message() const {
  // A missing cause leaves an empty string, so the fixed prefix still forms the message.
  std::string cause = cause_ ? cause_->message() : std::string();
  switch (kind_) {
    case Kind::Condition:
      return "seccomp condition construction failed: " + cause;
    case Kind::Rule:
      return "seccomp rule construction failed: " + cause;
    case Kind::Filter:
      return "seccomp filter construction failed: " + cause;
    case Kind::BpfConversion:
      return "seccomp BPF conversion failed: " + cause;
    case Kind::UnsupportedArchitecture:
      // The one seccomp kind that prints its own field instead of the cause.
      return "unsupported Linux seccomp architecture " + architecture_;
  }
  return {};
}

std::string SeccompBuildError::debug() const {
  // Names follow the order of Kind's enumerators; the index below depends on that match.
  static constexpr std::string_view kNames[] = {"Condition", "Rule", "Filter", "BpfConversion",
                                                "UnsupportedArchitecture"};
  std::string name(kNames[static_cast<int>(kind_)]);
  // Only UnsupportedArchitecture shows its architecture; every other kind prints its source, which
  // reads None if no cause was set.
  if (kind_ == Kind::UnsupportedArchitecture) {
    return name + " { architecture: \"" + architecture_ + "\" }";
  }
  return name + " { source: " + quoted_debug(cause_) + " }";
}

// The operation name comes from the error as a string, unlike the bridge and hardening errors,
// which map an enum through a table.
std::string SeccompApplyError::message() const {
  return "installing the " + operation_ + " seccomp filter failed: " + cause_->message();
}

// ---- bridge ----

LinuxBridgeError LinuxBridgeError::operation(LinuxBridgeOperation operation, IoError cause) {
  // Operation and Fork are the bridge kinds that carry an IoError cause; the other kinds read no
  // field in message() or debug().
  LinuxBridgeError error(Kind::Operation);
  error.operation_ = operation;
  // The IoError is moved into a shared base::Error pointer, which message() and debug() both read.
  error.cause_ = std::make_shared<IoError>(std::move(cause));
  return error;
}

LinuxBridgeError LinuxBridgeError::fork(IoError cause) {
  LinuxBridgeError error(Kind::Fork);
  error.cause_ = std::make_shared<IoError>(std::move(cause));
  return error;
}

std::string LinuxBridgeError::message() const {
  switch (kind_) {
    case Kind::Operation:
      // Example: ConnectGateway with a cause whose message is m reads "connect gateway failed: m".
      return std::string(to_string(operation_)) + " failed: " + cause_->message();
    case Kind::ParentExited:
      return "gateway bridge parent exited before startup";
    case Kind::StartupTimedOut:
      return "gateway bridge startup timed out";
    case Kind::ZeroPort:
      return "gateway bridge returned port zero";
    case Kind::RelayPanicked:
      return "gateway bridge relay worker panicked";
    case Kind::Fork:
      return "gateway bridge fork failed: " + cause_->message();
  }
  return {};
}

std::string LinuxBridgeError::debug() const {
  switch (kind_) {
    case Kind::Operation:
      // Uses the debug column of the table, so ConnectGateway appears rather than connect gateway.
      return "Operation { operation: " + std::string(debug_name(operation_)) +
             ", source: " + quoted_debug(cause_) + " }";
    case Kind::ParentExited:
      return "ParentExited";
    case Kind::StartupTimedOut:
      return "StartupTimedOut";
    case Kind::ZeroPort:
      return "ZeroPort";
    case Kind::RelayPanicked:
      return "RelayPanicked";
    case Kind::Fork:
      return "Fork { source: " + quoted_debug(cause_) + " }";
  }
  return {};
}

// ---- the helper's own error ----

LinuxHardeningError LinuxHardeningError::missing_environment(std::string name) {
  // Kinds about an environment variable, network mode or socket path keep that string in text_,
  // and message() and debug() insert it verbatim.
  LinuxHardeningError error(Kind::MissingEnvironment);
  error.text_ = std::move(name);
  return error;
}

LinuxHardeningError LinuxHardeningError::invalid_environment(std::string name,
                                                             IntParseError cause) {
  LinuxHardeningError error(Kind::InvalidEnvironment);
  error.text_ = std::move(name);
  // The parse error is copied into a shared pointer so its message can follow the colon in
  // message() and appear as source in debug().
  error.cause_ = std::make_shared<IntParseError>(cause);
  return error;
}

LinuxHardeningError LinuxHardeningError::invalid_environment_encoding(std::string name) {
  LinuxHardeningError error(Kind::InvalidEnvironmentEncoding);
  error.text_ = std::move(name);
  return error;
}

LinuxHardeningError LinuxHardeningError::authentication_descriptor_too_low(std::int32_t fd) {
  // first_ holds the descriptor here and the process id for UnexpectedTraceStatus; kind_ decides
  // which meaning applies.
  LinuxHardeningError error(Kind::AuthenticationDescriptorTooLow);
  error.first_ = fd;
  return error;
}

LinuxHardeningError LinuxHardeningError::authentication_peer_query(IoError cause) {
  LinuxHardeningError error(Kind::AuthenticationPeerQuery);
  error.cause_ = std::make_shared<IoError>(std::move(cause));
  return error;
}

LinuxHardeningError LinuxHardeningError::unknown_network_mode(std::string value) {
  LinuxHardeningError error(Kind::UnknownNetworkMode);
  error.text_ = std::move(value);
  return error;
}

LinuxHardeningError LinuxHardeningError::relative_gateway_socket(std::string path) {
  LinuxHardeningError error(Kind::RelativeGatewaySocket);
  error.text_ = std::move(path);
  return error;
}

LinuxHardeningError LinuxHardeningError::invalid_gateway_connection_limit(IntParseError cause) {
  LinuxHardeningError error(Kind::InvalidGatewayConnectionLimit);
  error.cause_ = std::make_shared<IntParseError>(cause);
  return error;
}

// Takes an already shared cause, so any base::Error can be wrapped, not only the helper's own
// error types.
LinuxHardeningError LinuxHardeningError::local_ipc_frame(base::ErrorPtr cause) {
  LinuxHardeningError error(Kind::LocalIpcFrame);
  error.cause_ = std::move(cause);
  return error;
}

LinuxHardeningError LinuxHardeningError::gateway_bridge(LinuxBridgeError cause) {
  LinuxHardeningError error(Kind::GatewayBridge);
  error.cause_ = std::make_shared<LinuxBridgeError>(std::move(cause));
  return error;
}

LinuxHardeningError LinuxHardeningError::operation(LinuxHardeningOperation operation,
                                                   IoError cause) {
  LinuxHardeningError error(Kind::Operation);
  error.operation_ = operation;
  error.cause_ = std::make_shared<IoError>(std::move(cause));
  return error;
}

LinuxHardeningError LinuxHardeningError::seccomp_build(SeccompBuildError cause) {
  LinuxHardeningError error(Kind::SeccompBuild);
  error.cause_ = std::make_shared<SeccompBuildError>(std::move(cause));
  return error;
}

LinuxHardeningError LinuxHardeningError::status_write(IoError cause) {
  LinuxHardeningError error(Kind::StatusWrite);
  error.cause_ = std::make_shared<IoError>(std::move(cause));
  return error;
}

LinuxHardeningError LinuxHardeningError::command_start(IoError cause) {
  LinuxHardeningError error(Kind::CommandStart);
  error.cause_ = std::make_shared<IoError>(std::move(cause));
  return error;
}

// Stores the traced pid in first_ and the raw wait status in second_; both print as plain decimal
// numbers.
LinuxHardeningError LinuxHardeningError::unexpected_trace_status(std::int32_t pid,
                                                                 std::int32_t status) {
  LinuxHardeningError error(Kind::UnexpectedTraceStatus);
  error.first_ = pid;
  error.second_ = status;
  return error;
}

std::string LinuxHardeningError::message() const {
  // Computed once before the switch; kinds without a cause leave it empty and never use it.
  const std::string cause = cause_ ? cause_->message() : std::string();
  switch (kind_) {
    case Kind::MissingEnvironment:
      return "missing helper environment variable " + text_;
    case Kind::InvalidEnvironment:
      return "invalid helper environment variable " + text_ + ": " + cause;
    case Kind::InvalidEnvironmentEncoding:
      return "helper environment variable " + text_ + " is not valid Unicode";
    case Kind::AuthenticationDescriptorTooLow:
      return "authentication descriptor " + std::to_string(first_) +
             " must be above the standard streams";
    case Kind::AuthenticationPeerQuery:
      return "authentication descriptor is not a Unix socket: " + cause;
    case Kind::AuthenticationPeerCredentialsTruncated:
      return "authentication peer credentials were truncated";
    case Kind::AuthenticationPeerInsideNamespace:
      return "authentication peer is inside the sandbox namespace";
    case Kind::AuthenticationPeerNotLive:
      return "authentication peer is not a live host-side peer";
    case Kind::ParentExitedDuringHardening:
      return "sandbox parent exited during hardening";
    case Kind::AuthenticationTokenMismatch:
      return "authentication token mismatch";
    case Kind::UnknownNetworkMode:
      return "unknown network hardening mode " + text_;
    case Kind::MissingGatewaySocket:
      return "missing gateway socket";
    case Kind::RelativeGatewaySocket:
      return "gateway socket must be absolute: " + text_;
    case Kind::MissingGatewayConnectionLimit:
      return "missing gateway connection limit";
    case Kind::InvalidGatewayConnectionLimitEncoding:
      return "gateway connection limit is not valid Unicode";
    case Kind::InvalidGatewayConnectionLimit:
      return "invalid gateway connection limit: " + cause;
    case Kind::ZeroGatewayConnectionLimit:
      return "gateway connection limit must be non-zero";
    case Kind::LocalIpcFrame:
      return "invalid local IPC policy frame: " + cause;
    case Kind::GatewayBridge:
      return "gateway bridge failed: " + cause;
    case Kind::Operation:
      // Example: KeyringIsolation with a cause reading m becomes "Linux session-keyring isolation
      // failed: m".
      return "Linux " + std::string(to_string(operation_)) + " failed: " + cause;
    case Kind::SeccompBuild:
      return "Linux seccomp filter build failed: " + cause;
    case Kind::InvalidSetupRelease:
      return "invalid setup release token";
    case Kind::StatusWrite:
      return "sandbox command status write failed: " + cause;
    case Kind::CommandStart:
      return "sandbox command start failed: " + cause;
    case Kind::UnexpectedTraceStatus:
      // Example: pid 42 with status 1407 reads "traced command 42 produced unexpected wait status
      // 1407"; the status is printed raw, not decoded.
      return "traced command " + std::to_string(first_) + " produced unexpected wait status " +
             std::to_string(second_);
  }
  return {};
}

std::string LinuxHardeningError::debug() const {
  // Entry n names Kind enumerator n, so this array and the enum must change together.
  static constexpr std::string_view kNames[] = {
      "MissingEnvironment",
      "InvalidEnvironment",
      "InvalidEnvironmentEncoding",
      "AuthenticationDescriptorTooLow",
      "AuthenticationPeerQuery",
      "AuthenticationPeerCredentialsTruncated",
      "AuthenticationPeerInsideNamespace",
      "AuthenticationPeerNotLive",
      "ParentExitedDuringHardening",
      "AuthenticationTokenMismatch",
      "UnknownNetworkMode",
      "MissingGatewaySocket",
      "RelativeGatewaySocket",
      "MissingGatewayConnectionLimit",
      "InvalidGatewayConnectionLimitEncoding",
      "InvalidGatewayConnectionLimit",
      "ZeroGatewayConnectionLimit",
      "LocalIpcFrame",
      "GatewayBridge",
      "Operation",
      "SeccompBuild",
      "InvalidSetupRelease",
      "StatusWrite",
      "CommandStart",
      "UnexpectedTraceStatus",
  };
  std::string name(kNames[static_cast<int>(kind_)]);
  // Built for every kind but read only by kinds whose payload is text_; the string goes between
  // quotes without escaping.
  const std::string text = "\"" + text_ + "\"";
  // Cases are grouped by payload: text alone, text with a cause, a descriptor, an operation, a pid
  // and status, or a cause alone.
  switch (kind_) {
    case Kind::MissingEnvironment:
    case Kind::InvalidEnvironmentEncoding:
      return name + " { name: " + text + " }";
    case Kind::InvalidEnvironment:
      return name + " { name: " + text + ", source: " + quoted_debug(cause_) + " }";
    case Kind::AuthenticationDescriptorTooLow:
      return name + " { fd: " + std::to_string(first_) + " }";
    case Kind::UnknownNetworkMode:
      return name + " { value: " + text + " }";
    case Kind::RelativeGatewaySocket:
      return name + " { path: " + text + " }";
    case Kind::Operation:
      return name + " { operation: " + std::string(debug_name(operation_)) +
             ", source: " + quoted_debug(cause_) + " }";
    case Kind::UnexpectedTraceStatus:
      return name + " { pid: " + std::to_string(first_) + ", status: " + std::to_string(second_) +
             " }";
    case Kind::AuthenticationPeerQuery:
    case Kind::InvalidGatewayConnectionLimit:
    case Kind::LocalIpcFrame:
    case Kind::GatewayBridge:
    case Kind::SeccompBuild:
    case Kind::StatusWrite:
    case Kind::CommandStart:
      return name + " { source: " + quoted_debug(cause_) + " }";
    // Kinds with no payload, such as AuthenticationTokenMismatch or MissingGatewaySocket, print
    // only their name.
    default:
      return name;
  }
}

}  // namespace burrowkit::helper
