// Texts of the gateway runtime's errors.
#include "burrowkit/proxy/runtime_error.hpp"

#include "burrowkit/base/quote.hpp"

namespace burrowkit::proxy {
namespace {

// Gives an empty string when there is no cause, so such a message ends with ": " and nothing after
// it.
std::string cause_text(const base::ErrorPtr& cause) {
  return cause ? cause->message() : std::string();
}

}  // namespace

// The path is quoted through base::quoted. Some kinds take only the path, one only the cause, and
// one neither.
std::string NetworkGatewaySetupError::message() const {
  const std::string path = base::quoted(path_);
  const std::string cause = cause_text(source_);
  switch (kind_) {
    case Kind::SocketPin:
      return "cannot pin gateway socket " + path + ": " + cause;
    case Kind::SocketChanged:
      return "gateway socket changed before detachment: " + path;
    case Kind::SocketDetach:
      return "cannot detach gateway socket name " + path + ": " + cause;
    case Kind::DirectoryDetach:
      return "cannot detach gateway directory " + path + ": " + cause;
    case Kind::TemporaryDirectory:
      return "cannot create gateway temporary directory " + path + ": " + cause;
    case Kind::NoTemporaryDirectory:
      return "no usable temporary directory exists for the gateway";
    case Kind::SocketPathTooLong:
      return "gateway Unix socket path is too long: " + path;
    case Kind::DirectoryPermissions:
      return "cannot secure gateway directory " + path + ": " + cause;
    case Kind::SocketBind:
      return "cannot bind gateway socket " + path + ": " + cause;
    case Kind::SocketNonblocking:
      return "cannot configure gateway socket " + path + ": " + cause;
    case Kind::ThreadSpawn:
      return "cannot start gateway thread: " + cause;
  }
  // Reached only when kind_ holds a value that no case covers; the text is then empty.
  return {};
}

// The cause text is appended only for the three kinds that wrap another error.
std::string NetworkGatewayRuntimeFailure::message() const {
  switch (kind_) {
    case Kind::RuntimeConstruction:
      return "failed to construct the gateway runtime: " + cause_text(source_);
    case Kind::ListenerRegistration:
      return "failed to register the gateway listener: " + cause_text(source_);
    case Kind::StartupReceiverClosed:
      return "gateway startup receiver closed";
    case Kind::Listener:
      return "gateway listener failed: " + cause_text(source_);
    case Kind::StoppedBeforeProcess:
      return "gateway stopped before the sandboxed process";
  }
  return {};
}

// The timeout is printed as a plain number; for example, 5000 gives "gateway did not report
// readiness within 5000 ms".
std::string NetworkGatewayRuntimeError::message() const {
  switch (kind_) {
    case Kind::Failed:
      return "gateway runtime failed: " + cause_text(failure_);
    case Kind::StartupChannelClosed:
      return "gateway startup channel closed";
    case Kind::StartupTimeout:
      return "gateway did not report readiness within " + std::to_string(timeout_ms_) + " ms";
    case Kind::ShutdownTimeout:
      return "gateway did not shut down within " + std::to_string(timeout_ms_) + " ms";
    case Kind::Panicked:
      return "gateway runtime thread panicked";
  }
  return {};
}

// Each kind prefixes its cause's text, which is empty when there is no source.
std::string GatewayOwnerError::message() const {
  switch (kind_) {
    case Kind::Initialization:
      return "failed to initialize the Linux network gateway: " + cause_text(source_);
    case Kind::BridgeTokenGeneration:
      return "failed to generate the Linux network bridge token: " + cause_text(source_);
    case Kind::Setup:
      return "failed to prepare the Linux network gateway transport: " + cause_text(source_);
    case Kind::RuntimeFailed:
      return "Linux network gateway runtime failed: " + cause_text(source_);
  }
  return {};
}

}  // namespace burrowkit::proxy
