// BKSTATUS, how the sandboxed command ended, written by the helper once and read by
// the module after Bubblewrap has exited.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "burrowkit/base/error.hpp"
#include "burrowkit/channel/helper_failure.hpp"
#include "burrowkit/channel/io.hpp"

namespace burrowkit::channel {

class StatusFrameError final : public base::Error {
 public:
  enum class Kind { Io, MissingFrame, InvalidMagic, InvalidResultTag, InvalidFailureCode };

  // `operation`: "prefix read", "magic read", "result tag read", "status read",
  // "failure code read", "failure errno read".
  static StatusFrameError io(std::string operation, IoError source);
  static StatusFrameError missing_frame() { return StatusFrameError(Kind::MissingFrame); }
  static StatusFrameError invalid_magic() { return StatusFrameError(Kind::InvalidMagic); }
  static StatusFrameError invalid_result_tag(std::uint8_t tag);
  static StatusFrameError invalid_failure_code(std::uint16_t code);

  Kind kind() const { return kind_; }
  const std::string& operation() const { return operation_; }
  std::uint8_t tag() const { return tag_; }
  std::uint16_t code() const { return code_; }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  explicit StatusFrameError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string operation_;
  std::uint8_t tag_ = 0;
  std::uint16_t code_ = 0;
  std::shared_ptr<const IoError> source_;
};

// The command's raw wait status as the kernel reported it inside the sandbox.
struct RawWaitStatus {
  std::int32_t value;
  friend bool operator==(const RawWaitStatus&, const RawWaitStatus&) = default;
};

using CommandStatus = std::variant<RawWaitStatus, LinuxHelperRuntimeFailure>;

namespace status_transport {

// The whole frame. The end of the stream before its first byte is MissingFrame.
std::expected<CommandStatus, StatusFrameError> read_status(ByteReader& reader);
// The failure tail after tag 1.
std::expected<LinuxHelperRuntimeFailure, StatusFrameError> read_runtime_failure(ByteReader& reader);

}  // namespace status_transport

// The helper's side.
namespace status_frame {

std::expected<void, IoError> write_command_status(ByteWriter& writer, std::int32_t raw_status);
std::expected<void, IoError> write_runtime_failure(ByteWriter& writer,
                                                   LinuxHelperRuntimeFailureKind kind,
                                                   std::optional<std::int32_t> raw_os_error);

}  // namespace status_frame

}  // namespace burrowkit::channel
