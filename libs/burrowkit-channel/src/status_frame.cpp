/*
 * Carries a command's outcome after setup: either its raw wait status or a runtime failure of the
 * helper. status_frame writes these frames. status_transport reads them through the frame core and
 * maps every other outcome to a StatusFrameError that names what went wrong, such as a missing
 * frame, bad magic, or an unknown tag or code.
 */
#include "burrowkit/channel/status_frame.hpp"

#include "stream_source.hpp"

namespace burrowkit::channel {

// operation names the step that failed and is spliced into the message.
StatusFrameError StatusFrameError::io(std::string operation, IoError source) {
  StatusFrameError error(Kind::Io);
  error.operation_ = std::move(operation);
  error.source_ = std::make_shared<const IoError>(std::move(source));
  return error;
}

StatusFrameError StatusFrameError::invalid_result_tag(std::uint8_t tag) {
  StatusFrameError error(Kind::InvalidResultTag);
  error.tag_ = tag;
  return error;
}

StatusFrameError StatusFrameError::invalid_failure_code(std::uint16_t code) {
  StatusFrameError error(Kind::InvalidFailureCode);
  error.code_ = code;
  return error;
}

// A value outside the listed kinds gets an empty message.
std::string StatusFrameError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "command status frame " + operation_ + " failed: " + source_->message();
    case Kind::MissingFrame:
      return "command status frame was not reported";
    case Kind::InvalidMagic:
      return "command status frame magic did not match";
    case Kind::InvalidResultTag:
      return "command status frame returned unknown result tag " + std::to_string(tag_);
    case Kind::InvalidFailureCode:
      return "command status frame returned unknown helper failure code " + std::to_string(code_);
  }
  return {};
}

namespace status_transport {

namespace {

// WaitStatus, RuntimeFailure and Io all end in an Io error carrying the core's operation, so a
// WaitStatus passed here also reads as an Io error.
StatusFrameError from_core(const core::StatusOutcome& outcome) {
  using K = core::StatusOutcome::Kind;
  switch (outcome.kind) {
    case K::MissingFrame:
      return StatusFrameError::missing_frame();
    case K::InvalidMagic:
      return StatusFrameError::invalid_magic();
    case K::InvalidResultTag:
      return StatusFrameError::invalid_result_tag(outcome.tag);
    case K::InvalidFailureCode:
      return StatusFrameError::invalid_failure_code(outcome.code);
    case K::WaitStatus:
    case K::RuntimeFailure:
    case K::Io:
      break;
  }
  return StatusFrameError::io(outcome.operation, to_io_error(outcome.io));
}

// For a RuntimeFailure outcome, turns the decoded code back into its runtime failure kind.
LinuxHelperRuntimeFailure failure_of(const core::StatusOutcome& outcome) {
  return {*runtime_failure_kind_from_code(outcome.code), outcome.raw_os_error};
}

}  // namespace

// A wait status and a runtime failure are both successful reads; only a missing or malformed frame
// is an error.
std::expected<CommandStatus, StatusFrameError> read_status(ByteReader& reader) {
  ReaderSource source(reader);
  auto outcome = core::decode_status(source);
  switch (outcome.kind) {
    case core::StatusOutcome::Kind::WaitStatus:
      return RawWaitStatus{outcome.status};
    case core::StatusOutcome::Kind::RuntimeFailure:
      return failure_of(outcome);
    default:
      return std::unexpected(from_core(outcome));
  }
}

// Decodes only a runtime failure record; a wait status or any other outcome is returned as an
// error.
std::expected<LinuxHelperRuntimeFailure, StatusFrameError> read_runtime_failure(
    ByteReader& reader) {
  ReaderSource source(reader);
  auto outcome = core::decode_runtime_failure(source);
  if (outcome.kind == core::StatusOutcome::Kind::RuntimeFailure) return failure_of(outcome);
  return std::unexpected(from_core(outcome));
}

}  // namespace status_transport

namespace status_frame {

// Passes the raw status through unchanged; interpreting it is left to whoever reads the
// RawWaitStatus.
std::expected<void, IoError> write_command_status(ByteWriter& writer, std::int32_t raw_status) {
  return write_all(writer, core::encode_status(raw_status));
}

// The kind's enum value is the wire code, matching runtime_failure_kind_from_code on the reading
// side.
std::expected<void, IoError> write_runtime_failure(ByteWriter& writer,
                                                   LinuxHelperRuntimeFailureKind kind,
                                                   std::optional<std::int32_t> raw_os_error) {
  return write_all(writer,
                   core::encode_runtime_failure(static_cast<std::uint16_t>(kind), raw_os_error));
}

}  // namespace status_frame

}  // namespace burrowkit::channel
