// The handshake of the helper channel up to the release of the command: the
// authentication token, the bridge token, the setup frame BKSETUP and the release
// marker "run". The module side reports SetupHandshakeError; the helper side reports
// plain I/O errors, which its own error type wraps.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "burrowkit/base/error.hpp"
#include "burrowkit/channel/contract.hpp"
#include "burrowkit/channel/environment_frame.hpp"
#include "burrowkit/channel/helper_failure.hpp"
#include "burrowkit/channel/io.hpp"
#include "burrowkit/channel/local_ipc.hpp"

namespace burrowkit::channel {

// The token both deliverables are built with (a build setting). Never log or show it.
std::span<const std::uint8_t, kHelperAuthenticationTokenSize> helper_authentication_token();

// Writing the bridge token to the helper failed.
class NetworkGatewayTransportError final : public base::Error {
 public:
  enum class Kind { BridgeTokenWrite };

  static NetworkGatewayTransportError bridge_token_write(IoError source);

  Kind kind() const { return Kind::BridgeTokenWrite; }
  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  std::shared_ptr<const IoError> source_;
};

class SetupHandshakeError final : public base::Error {
 public:
  enum class Kind {
    Io,
    EnvironmentFrame,
    GatewayToken,
    LocalIpcFrame,
    InvalidReady,
    InvalidResultTag,
    InvalidFailureCode,
    HelperRejected,
  };

  static SetupHandshakeError io(IoError source);
  static SetupHandshakeError environment_frame(EnvironmentFrameError source);
  static SetupHandshakeError gateway_token(NetworkGatewayTransportError source);
  static SetupHandshakeError local_ipc_frame(LocalIpcFrameError source);
  static SetupHandshakeError invalid_ready() { return SetupHandshakeError(Kind::InvalidReady); }
  static SetupHandshakeError invalid_result_tag(std::uint8_t tag);
  static SetupHandshakeError invalid_failure_code(std::uint16_t code);
  static SetupHandshakeError helper_rejected(LinuxHelperSetupFailure failure);

  Kind kind() const { return kind_; }
  std::uint8_t tag() const { return tag_; }
  std::uint16_t code() const { return code_; }
  // HelperRejected.
  const std::optional<LinuxHelperSetupFailure>& failure() const { return failure_; }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  explicit SetupHandshakeError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint8_t tag_ = 0;
  std::uint16_t code_ = 0;
  std::optional<LinuxHelperSetupFailure> failure_;
  std::shared_ptr<const base::Error> source_;
};

// The module's side, in the order of the handshake.
namespace setup_transport {

inline constexpr int kHandshakeTimeoutSeconds = 10;

// The send and receive timeouts of the module's socket end.
std::expected<void, SetupHandshakeError> set_handshake_timeouts(int socket_fd);
std::expected<void, SetupHandshakeError> write_authentication_token(ByteWriter& writer);
std::expected<void, SetupHandshakeError> write_bridge_token(
    ByteWriter& writer, std::span<const std::uint8_t, kBridgeTokenSize> token);
std::expected<void, SetupHandshakeError> write_local_ipc_frame(ByteWriter& writer,
                                                               const LocalIpcPolicy& policy);
std::expected<void, SetupHandshakeError> write_environment(ByteWriter& writer,
                                                           const EnvironmentMap& variables);
// Success means the helper is ready.
std::expected<void, SetupHandshakeError> read_setup_result(ByteReader& reader);
// The failure tail after tag 1: always an error, HelperRejected for a valid report.
SetupHandshakeError read_failure(ByteReader& reader);
// "run"; the caller then shuts down its sending direction.
std::expected<void, SetupHandshakeError> write_release(ByteWriter& writer);

}  // namespace setup_transport

// The helper's side.
namespace setup_frame {

std::expected<void, IoError> write_ready(ByteWriter& writer);
std::expected<void, IoError> write_failure(ByteWriter& writer, LinuxHelperSetupFailureKind kind,
                                           std::optional<std::int32_t> raw_os_error);
// Reads exactly three bytes; true when they are "run".
std::expected<bool, IoError> read_release(ByteReader& reader);

}  // namespace setup_frame

}  // namespace burrowkit::channel
