/*
 * Wraps the plain-record BKENV writer and readers of frame_core into std::expected results
 * carrying EnvironmentFrameError. Writing checks every limit on the whole map before any byte goes
 * out, then encodes the frame and writes it in one pass, naming the field where a write stopped.
 * Reading adapts the ByteReader as a core Source and hands any failure record to from_core, the
 * single place where core failure kinds become public error kinds.
 */
#include "burrowkit/channel/environment_frame.hpp"

#include "stream_source.hpp"

namespace burrowkit::channel {

// The IoError is moved into a shared pointer so that source() can hand it out as a base::Error
// without copying.
EnvironmentFrameError EnvironmentFrameError::io(std::string operation, IoError source) {
  EnvironmentFrameError error(Kind::Io);
  error.operation_ = std::move(operation);
  error.source_ = std::make_shared<const IoError>(std::move(source));
  return error;
}

// value_ holds the offending length and maximum_ the limit; message() prints both.
EnvironmentFrameError EnvironmentFrameError::length_limit_exceeded(std::uint64_t length,
                                                                   std::uint64_t maximum) {
  EnvironmentFrameError error(Kind::LengthLimitExceeded);
  error.value_ = length;
  error.maximum_ = maximum;
  return error;
}

// Only the limit is kept: the core check stops at the running total that first crossed it and does
// not report that total.
EnvironmentFrameError EnvironmentFrameError::frame_limit_exceeded(std::uint64_t maximum) {
  EnvironmentFrameError error(Kind::FrameLimitExceeded);
  error.maximum_ = maximum;
  return error;
}

EnvironmentFrameError EnvironmentFrameError::entry_limit_exceeded(std::uint64_t count,
                                                                  std::uint64_t maximum) {
  EnvironmentFrameError error(Kind::EntryLimitExceeded);
  error.value_ = count;
  error.maximum_ = maximum;
  return error;
}

// The Io text joins the operation, such as "value read" or "length write", with the underlying
// error's own message; every kind has a case, and the trailing empty return only satisfies the
// compiler.
std::string EnvironmentFrameError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "environment frame " + operation_ + " failed: " + source_->message();
    case Kind::LengthLimitExceeded:
      return "environment frame length " + std::to_string(value_) + " exceeds the " +
             std::to_string(maximum_) + "-byte limit";
    case Kind::FrameLimitExceeded:
      return "environment frame exceeds the " + std::to_string(maximum_) + "-byte limit";
    case Kind::EntryLimitExceeded:
      return "environment frame contains " + std::to_string(value_) + " entries, exceeding the " +
             std::to_string(maximum_) + "-entry limit";
    case Kind::InvalidName:
      return "environment frame contains an invalid variable name";
    case Kind::InvalidValue:
      return "environment frame contains an invalid variable value";
    case Kind::DuplicateVariable:
      return "environment frame contains a duplicate variable";
    case Kind::InvalidMagic:
      return "environment frame magic did not match";
  }
  return {};
}

namespace {

// Copies across exactly the fields each kind uses: operation and I/O details for Io, value and
// maximum for the limits, nothing for the others.
EnvironmentFrameError from_core(const core::EnvironmentFailure& failure) {
  using K = core::EnvironmentFailure::Kind;
  switch (failure.kind) {
    case K::Io:
      return EnvironmentFrameError::io(failure.operation, to_io_error(failure.io));
    case K::LengthLimitExceeded:
      return EnvironmentFrameError::length_limit_exceeded(failure.value, failure.maximum);
    case K::FrameLimitExceeded:
      return EnvironmentFrameError::frame_limit_exceeded(failure.maximum);
    case K::EntryLimitExceeded:
      return EnvironmentFrameError::entry_limit_exceeded(failure.value, failure.maximum);
    case K::InvalidName:
      return EnvironmentFrameError::invalid_name();
    case K::InvalidValue:
      return EnvironmentFrameError::invalid_value();
    case K::DuplicateVariable:
      return EnvironmentFrameError::duplicate_variable();
    case K::InvalidMagic:
      // InvalidMagic leaves the switch so the function ends with a return on every path, including
      // a kind value outside the enum.
      break;
  }
  return EnvironmentFrameError::invalid_magic();
}

}  // namespace

namespace environment_transport {

// Limits are checked first, so a refused map writes nothing; only a write that fails partway can
// leave a partial frame on the stream.
std::expected<void, EnvironmentFrameError> write_environment(ByteWriter& writer,
                                                             const EnvironmentMap& variables) {
  core::EnvironmentFailure failure;
  if (!core::check_environment_limits(variables, &failure)) {
    return std::unexpected(from_core(failure));
  }
  // Indexed by EnvironmentWriteStep, whose order (magic, length, value) this table must keep; the
  // step of the first unwritten byte picks the operation text.
  static constexpr const char* kSteps[] = {"magic write", "length write", "value write"};
  if (auto written = write_frame_bytes(writer, core::encode_environment(variables)); !written) {
    return std::unexpected(
        EnvironmentFrameError::io(kSteps[written.error().step], written.error().error));
  }
  return {};
}

}  // namespace environment_transport

namespace environment {

// Reads one length-prefixed string, as used for a single name or value, with the same length limit
// as inside a full frame.
std::expected<std::string, EnvironmentFrameError> read_os_string(ByteReader& reader) {
  ReaderSource source(reader);
  std::string bytes;
  core::EnvironmentFailure failure;
  if (!core::decode_os_string(source, &bytes, &failure)) return std::unexpected(from_core(failure));
  return bytes;
}

// Applies only the name and value rules (non-empty name without NUL or '=', value without NUL),
// not the size limits.
std::expected<void, EnvironmentFrameError> validate_environment_entry(std::string_view name,
                                                                      std::string_view value) {
  core::EnvironmentFailure failure;
  if (!core::check_environment_entry(name, value, &failure)) {
    return std::unexpected(from_core(failure));
  }
  return {};
}

// On failure the partly filled map is dropped and only the error is returned.
std::expected<EnvironmentMap, EnvironmentFrameError> read_environment(ByteReader& reader) {
  ReaderSource source(reader);
  EnvironmentMap variables;
  core::EnvironmentFailure failure;
  if (!core::decode_environment(source, &variables, &failure)) {
    return std::unexpected(from_core(failure));
  }
  return variables;
}

}  // namespace environment

}  // namespace burrowkit::channel
