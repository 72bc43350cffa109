// BKENV, the frame that carries the command's environment from the module to the
// helper: the module's writer and the helper's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "burrowkit/base/error.hpp"
#include "burrowkit/channel/contract.hpp"
#include "burrowkit/channel/io.hpp"

namespace burrowkit::channel {

// Names to values, both raw bytes, in byte order of the names.
using EnvironmentMap = std::map<std::string, std::string>;

class EnvironmentFrameError final : public base::Error {
 public:
  enum class Kind {
    Io,
    LengthLimitExceeded,
    FrameLimitExceeded,
    EntryLimitExceeded,
    InvalidName,
    InvalidValue,
    DuplicateVariable,
    InvalidMagic,
  };

  // `operation`: "magic write", "length write", "value write" (module side);
  // "magic read", "length read", "value read" (helper side).
  static EnvironmentFrameError io(std::string operation, IoError source);
  static EnvironmentFrameError length_limit_exceeded(std::uint64_t length, std::uint64_t maximum);
  static EnvironmentFrameError frame_limit_exceeded(std::uint64_t maximum);
  static EnvironmentFrameError entry_limit_exceeded(std::uint64_t count, std::uint64_t maximum);
  static EnvironmentFrameError invalid_name() { return EnvironmentFrameError(Kind::InvalidName); }
  static EnvironmentFrameError invalid_value() { return EnvironmentFrameError(Kind::InvalidValue); }
  static EnvironmentFrameError duplicate_variable() {
    return EnvironmentFrameError(Kind::DuplicateVariable);
  }
  static EnvironmentFrameError invalid_magic() { return EnvironmentFrameError(Kind::InvalidMagic); }

  Kind kind() const { return kind_; }
  const std::string& operation() const { return operation_; }
  // LengthLimitExceeded: the length; EntryLimitExceeded: the count.
  std::uint64_t length() const { return value_; }
  std::uint64_t count() const { return value_; }
  std::uint64_t maximum() const { return maximum_; }

  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return source_; }

 private:
  explicit EnvironmentFrameError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string operation_;
  std::uint64_t value_ = 0;
  std::uint64_t maximum_ = 0;
  std::shared_ptr<const IoError> source_;
};

namespace environment_transport {

// Checks the entry count, every length and the total before writing anything, then
// writes the frame. Names and values are not checked for NUL or "=": the helper does.
std::expected<void, EnvironmentFrameError> write_environment(ByteWriter& writer,
                                                             const EnvironmentMap& variables);

}  // namespace environment_transport

namespace environment {

// A u64 length (at most 1 MiB, checked before any byte is read), then the bytes.
std::expected<std::string, EnvironmentFrameError> read_os_string(ByteReader& reader);
// Names non-empty and free of NUL and "="; values free of NUL.
std::expected<void, EnvironmentFrameError> validate_environment_entry(std::string_view name,
                                                                      std::string_view value);
std::expected<EnvironmentMap, EnvironmentFrameError> read_environment(ByteReader& reader);

}  // namespace environment

}  // namespace burrowkit::channel
