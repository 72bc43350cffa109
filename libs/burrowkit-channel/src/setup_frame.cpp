/*
 * Runs the setup handshake between the launching side and the Linux hardening helper over a byte
 * stream. setup_transport holds the launching side's steps: socket timeouts, the build-time
 * authentication token, the gateway bridge token, the local IPC and environment frames, reading
 * the helper's result, and the release marker. setup_frame holds the helper's counterparts. Every
 * failure is wrapped in a SetupHandshakeError whose kind records which step failed, and from_core
 * maps the core decoder's outcomes to those kinds.
 */
#include "burrowkit/channel/setup_frame.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstring>

#include "stream_source.hpp"

#ifndef BURROWKIT_HELPER_AUTH_TOKEN
#error "BURROWKIT_HELPER_AUTH_TOKEN must be set by the build"
#endif

namespace burrowkit::channel {

namespace {

// The build must define the token as a string literal of exactly kHelperAuthenticationTokenSize
// bytes; the #error and the static_assert stop the build otherwise.
constexpr std::string_view kToken = BURROWKIT_HELPER_AUTH_TOKEN;
static_assert(kToken.size() == kHelperAuthenticationTokenSize,
              "the helper authentication token is 25 ASCII bytes");

// Copies the token's chars into bytes at compile time, so no conversion happens at run time.
constexpr std::array<std::uint8_t, kHelperAuthenticationTokenSize> token_bytes() {
  std::array<std::uint8_t, kHelperAuthenticationTokenSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(kToken[i]);
  return bytes;
}

constexpr auto kTokenBytes = token_bytes();

}  // namespace

// The span views a namespace-scope constant, so it stays valid for the whole program.
std::span<const std::uint8_t, kHelperAuthenticationTokenSize> helper_authentication_token() {
  return kTokenBytes;
}

// This type has only one failure, so it carries no kind; the cause sits behind a shared pointer to
// const.
NetworkGatewayTransportError NetworkGatewayTransportError::bridge_token_write(IoError source) {
  NetworkGatewayTransportError error;
  error.source_ = std::make_shared<const IoError>(std::move(source));
  return error;
}

std::string NetworkGatewayTransportError::message() const {
  return "writing the gateway bridge token failed: " + source_->message();
}

SetupHandshakeError SetupHandshakeError::io(IoError source) {
  SetupHandshakeError error(Kind::Io);
  error.source_ = std::make_shared<const IoError>(std::move(source));
  return error;
}

SetupHandshakeError SetupHandshakeError::environment_frame(EnvironmentFrameError source) {
  SetupHandshakeError error(Kind::EnvironmentFrame);
  error.source_ = std::make_shared<const EnvironmentFrameError>(std::move(source));
  return error;
}

SetupHandshakeError SetupHandshakeError::gateway_token(NetworkGatewayTransportError source) {
  SetupHandshakeError error(Kind::GatewayToken);
  error.source_ = std::make_shared<const NetworkGatewayTransportError>(std::move(source));
  return error;
}

SetupHandshakeError SetupHandshakeError::local_ipc_frame(LocalIpcFrameError source) {
  SetupHandshakeError error(Kind::LocalIpcFrame);
  error.source_ = std::make_shared<const LocalIpcFrameError>(std::move(source));
  return error;
}

SetupHandshakeError SetupHandshakeError::invalid_result_tag(std::uint8_t tag) {
  SetupHandshakeError error(Kind::InvalidResultTag);
  error.tag_ = tag;
  return error;
}

SetupHandshakeError SetupHandshakeError::invalid_failure_code(std::uint16_t code) {
  SetupHandshakeError error(Kind::InvalidFailureCode);
  error.code_ = code;
  return error;
}

SetupHandshakeError SetupHandshakeError::helper_rejected(LinuxHelperSetupFailure failure) {
  SetupHandshakeError error(Kind::HelperRejected);
  error.failure_ = failure;
  return error;
}

// Wrapped errors prefix their cause's own message. A value outside the listed kinds gets an empty
// message.
std::string SetupHandshakeError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "setup handshake I/O failed: " + source_->message();
    case Kind::EnvironmentFrame:
      return "setup handshake environment frame failed: " + source_->message();
    case Kind::GatewayToken:
      return "setup handshake gateway token failed: " + source_->message();
    case Kind::LocalIpcFrame:
      return "setup handshake local IPC frame failed: " + source_->message();
    case Kind::InvalidReady:
      return "setup handshake ready marker did not match";
    case Kind::InvalidResultTag:
      return "setup handshake returned unknown result tag " + std::to_string(tag_);
    case Kind::InvalidFailureCode:
      return "setup handshake returned unknown helper failure code " + std::to_string(code_);
    case Kind::HelperRejected:
      return "Linux hardening helper rejected setup: " + failure_->text();
  }
  return {};
}

namespace setup_transport {

// Sets the same limit on sending and receiving, so a stalled peer makes blocking calls fail with
// an error instead of waiting forever. It stops at the first option that fails, which can leave
// only the send timeout set.
std::expected<void, SetupHandshakeError> set_handshake_timeouts(int socket_fd) {
  timeval timeout{.tv_sec = kHandshakeTimeoutSeconds, .tv_usec = 0};
  for (int option : {SO_SNDTIMEO, SO_RCVTIMEO}) {
    if (::setsockopt(socket_fd, SOL_SOCKET, option, &timeout, sizeof timeout) != 0) {
      return std::unexpected(SetupHandshakeError::io(IoError::last_os()));
    }
  }
  return {};
}

// A failure here becomes a plain Io error, unlike the bridge token, which is wrapped as a gateway
// token error.
std::expected<void, SetupHandshakeError> write_authentication_token(ByteWriter& writer) {
  if (auto written = write_all(writer, helper_authentication_token()); !written) {
    return std::unexpected(SetupHandshakeError::io(written.error()));
  }
  return {};
}

std::expected<void, SetupHandshakeError> write_bridge_token(
    ByteWriter& writer, std::span<const std::uint8_t, kBridgeTokenSize> token) {
  if (auto written = write_all(writer, token); !written) {
    return std::unexpected(SetupHandshakeError::gateway_token(
        NetworkGatewayTransportError::bridge_token_write(written.error())));
  }
  return {};
}

// write_frame validates the policy first, so an invalid policy comes back as a LocalIpcFrame error
// with nothing written.
std::expected<void, SetupHandshakeError> write_local_ipc_frame(ByteWriter& writer,
                                                               const LocalIpcPolicy& policy) {
  if (auto written = local_ipc::write_frame(writer, policy); !written) {
    return std::unexpected(SetupHandshakeError::local_ipc_frame(written.error()));
  }
  return {};
}

std::expected<void, SetupHandshakeError> write_environment(ByteWriter& writer,
                                                           const EnvironmentMap& variables) {
  if (auto written = environment_transport::write_environment(writer, variables); !written) {
    return std::unexpected(SetupHandshakeError::environment_frame(written.error()));
  }
  return {};
}

namespace {

// The error of an outcome that is not Ready.
SetupHandshakeError from_core(const core::SetupOutcome& outcome) {
  using K = core::SetupOutcome::Kind;
  // Ready and Io both reach the final Io error, so Ready must be handled before this is called.
  // Rejected turns the wire code back into its setup failure kind.
  switch (outcome.kind) {
    case K::InvalidReady:
      return SetupHandshakeError::invalid_ready();
    case K::InvalidResultTag:
      return SetupHandshakeError::invalid_result_tag(outcome.tag);
    case K::InvalidFailureCode:
      return SetupHandshakeError::invalid_failure_code(outcome.code);
    case K::Rejected:
      return SetupHandshakeError::helper_rejected(
          {*setup_failure_kind_from_code(outcome.code), outcome.raw_os_error});
    case K::Ready:
    case K::Io:
      break;
  }
  return SetupHandshakeError::io(to_io_error(outcome.io));
}

}  // namespace

// Decodes the helper's whole result. Only Ready counts as success; every other outcome, including
// a helper rejection, is an error.
std::expected<void, SetupHandshakeError> read_setup_result(ByteReader& reader) {
  ReaderSource source(reader);
  auto outcome = core::decode_setup(source);
  if (outcome.kind == core::SetupOutcome::Kind::Ready) return {};
  return std::unexpected(from_core(outcome));
}

// Decodes only a failure record and always returns an error, even when the decoding itself fails.
SetupHandshakeError read_failure(ByteReader& reader) {
  ReaderSource source(reader);
  return from_core(core::decode_setup_failure(source));
}

std::expected<void, SetupHandshakeError> write_release(ByteWriter& writer) {
  if (auto written = write_all(writer, core::kReleaseMarker); !written) {
    return std::unexpected(SetupHandshakeError::io(written.error()));
  }
  return {};
}

}  // namespace setup_transport

namespace setup_frame {

// Writes the helper's ready record, the success counterpart of write_failure.
std::expected<void, IoError> write_ready(ByteWriter& writer) {
  return write_all(writer, core::encode_setup_ready());
}

// The kind's enum value is the wire code, which makes this the inverse of
// setup_failure_kind_from_code.
std::expected<void, IoError> write_failure(ByteWriter& writer, LinuxHelperSetupFailureKind kind,
                                           std::optional<std::int32_t> raw_os_error) {
  return write_all(writer,
                   core::encode_setup_failure(static_cast<std::uint16_t>(kind), raw_os_error));
}

// A stream that ends before three bytes arrive is an UnexpectedEnd error. Three bytes that differ
// from the marker give false, not an error.
std::expected<bool, IoError> read_release(ByteReader& reader) {
  std::uint8_t marker[3];
  if (auto read = read_exact(reader, marker); !read) return std::unexpected(read.error());
  return std::string_view(reinterpret_cast<const char*>(marker), sizeof marker) ==
         core::kReleaseMarker;
}

}  // namespace setup_frame

}  // namespace burrowkit::channel
