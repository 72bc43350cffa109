/*
 * Writes and reads the status frame a helper reports on a byte stream. The frame is the magic and
 * a one-byte tag, followed either by a 4-byte big-endian wait status (tag 0) or by a 2-byte
 * failure code and a 4-byte OS error (tag 1). The write functions build the whole frame in a
 * string and send it with one write_all. read_status parses the frame and hands tag-1 frames to
 * read_runtime_failure. Errors carry a kind with the tag, code or I/O failure that message()
 * reports.
 */
#include "burrowkit/channel/status_frame.hpp"

#include "wire.hpp"

namespace burrowkit::channel {

namespace {

// Nine bytes long, matched in full by read_status and written first by both writers.
constexpr std::string_view kMagic = "BKSTATUS\x02";

}  // namespace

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

std::expected<void, StatusFrameError> read_field(ByteReader& reader, std::span<std::uint8_t> buffer,
                                                 const char* operation) {
  if (auto read = read_exact(reader, buffer); !read) {
    return std::unexpected(StatusFrameError::io(operation, read.error()));
  }
  return {};
}

}  // namespace

std::expected<CommandStatus, StatusFrameError> read_status(ByteReader& reader) {
  std::uint8_t magic[9];
  // The first byte alone: the end of the stream here means the helper never reported.
  auto first = reader.read_some(std::span(magic, 1));
  if (!first) return std::unexpected(StatusFrameError::io("prefix read", first.error()));
  // A read of zero bytes counts as no frame at all. A frame cut off after its first byte is
  // reported instead as an I/O error by read_field.
  if (*first == 0) return std::unexpected(StatusFrameError::missing_frame());
  // The remaining eight magic bytes must all arrive.
  if (auto read = read_field(reader, std::span(magic + 1, 8), "magic read"); !read) {
    return std::unexpected(read.error());
  }
  if (std::string_view(reinterpret_cast<const char*>(magic), sizeof magic) != kMagic) {
    return std::unexpected(StatusFrameError::invalid_magic());
  }
  std::uint8_t tag;
  if (auto read = read_field(reader, std::span(&tag, 1), "result tag read"); !read) {
    return std::unexpected(read.error());
  }
  if (tag == 0) {
    std::uint8_t status[4];
    if (auto read = read_field(reader, status, "status read"); !read) {
      return std::unexpected(read.error());
    }
    // The four bytes are reinterpreted as signed: 0xFFFFFFFF reads back as -1, which is what
    // write_command_status sends for -1.
    return RawWaitStatus{static_cast<std::int32_t>(wire::get_be<std::uint32_t>(status))};
  }
  if (tag == 1) {
    auto failure = read_runtime_failure(reader);
    if (!failure) return std::unexpected(failure.error());
    return *failure;
  }
  // Any tag other than 0 or 1 is rejected, and nothing after it is read.
  return std::unexpected(StatusFrameError::invalid_result_tag(tag));
}

std::expected<LinuxHelperRuntimeFailure, StatusFrameError> read_runtime_failure(
    ByteReader& reader) {
  std::uint8_t code_bytes[2];
  if (auto read = read_field(reader, code_bytes, "failure code read"); !read) {
    return std::unexpected(read.error());
  }
  auto code = wire::get_be<std::uint16_t>(code_bytes);
  auto kind = runtime_failure_kind_from_code(code);
  // An unknown code stops the read before the errno field, leaving those four bytes unread on the
  // stream.
  if (!kind) return std::unexpected(StatusFrameError::invalid_failure_code(code));
  std::uint8_t errno_bytes[4];
  if (auto read = read_field(reader, errno_bytes, "failure errno read"); !read) {
    return std::unexpected(read.error());
  }
  auto raw = static_cast<std::int32_t>(wire::get_be<std::uint32_t>(errno_bytes));
  // kNoOsError is the wire value for "no OS error" and is turned back into nullopt.
  return LinuxHelperRuntimeFailure{
      *kind, raw == kNoOsError ? std::nullopt : std::optional<std::int32_t>(raw)};
}

}  // namespace status_transport

namespace status_frame {

std::expected<void, IoError> write_command_status(ByteWriter& writer, std::int32_t raw_status) {
  // The frame is 14 bytes: nine of magic, the tag 0, and four of status.
  std::string frame(kMagic);
  frame.push_back('\0');
  wire::put_be<std::uint32_t>(frame, static_cast<std::uint32_t>(raw_status));
  return write_all(writer, frame);
}

std::expected<void, IoError> write_runtime_failure(ByteWriter& writer,
                                                   LinuxHelperRuntimeFailureKind kind,
                                                   std::optional<std::int32_t> raw_os_error) {
  // The frame is 16 bytes: magic, the tag 1, the kind's numeric value in two bytes, and four bytes
  // of OS error, with kNoOsError standing for none.
  std::string frame(kMagic);
  frame.push_back('\1');
  wire::put_be<std::uint16_t>(frame, static_cast<std::uint16_t>(kind));
  wire::put_be<std::uint32_t>(frame, static_cast<std::uint32_t>(raw_os_error.value_or(kNoOsError)));
  return write_all(writer, frame);
}

}  // namespace status_frame

}  // namespace burrowkit::channel
