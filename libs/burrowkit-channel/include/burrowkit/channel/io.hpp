// Byte streams of the helper channel: the I/O error the frame code reports, blocking
// exact reads and complete writes over a descriptor, and in-memory streams that let
// the same frame code run over a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "burrowkit/base/error.hpp"

namespace burrowkit::channel {

// A failed read or write: an operating-system error, or the stream ending inside a
// field that must be read whole.
class IoError final : public base::Error {
 public:
  enum class Kind { Os, UnexpectedEnd };

  static IoError os(int errnum) { return IoError(Kind::Os, errnum); }
  // The calling thread's errno.
  static IoError last_os();
  static IoError unexpected_end() { return IoError(Kind::UnexpectedEnd, 0); }

  Kind kind() const { return kind_; }
  // The error number of an Os error.
  std::optional<int> raw_os_error() const {
    return kind_ == Kind::Os ? std::optional<int>(errnum_) : std::nullopt;
  }
  // "<strerror text> (os error N)", or "unexpected end of file".
  std::string message() const override;

 private:
  IoError(Kind kind, int errnum) : kind_(kind), errnum_(errnum) {}
  Kind kind_;
  int errnum_;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // At most `buffer.size()` bytes; 0 only at the end of the stream (or for an empty
  // buffer). Interrupted calls are retried.
  virtual std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // At least one byte of a non-empty buffer. Interrupted calls are retried.
  virtual std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes) = 0;
};

// Fills `buffer` completely; the stream ending first is UnexpectedEnd.
std::expected<void, IoError> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer);
// Writes all of `bytes`. On failure `*written` (when given) holds how many went out.
std::expected<void, IoError> write_all(ByteWriter& writer, std::span<const std::uint8_t> bytes,
                                       std::size_t* written = nullptr);
std::expected<void, IoError> write_all(ByteWriter& writer, std::string_view bytes,
                                       std::size_t* written = nullptr);

// A descriptor used as a blocking stream; it does not own the descriptor. Writes to a
// socket never raise SIGPIPE: a closed peer is EPIPE.
class FdStream final : public ByteReader, public ByteWriter {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override;
  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

// Reads a fixed buffer, then reports the end of the stream.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  explicit MemoryReader(std::string_view bytes)
      : bytes_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}
  // The reader borrows its bytes: a temporary string would be gone before the first read.
  explicit MemoryReader(std::string&&) = delete;
  explicit MemoryReader(const char* bytes) : MemoryReader(std::string_view(bytes)) {}
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer) override;
  // Bytes not read yet.
  std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Appends everything written to a byte string.
class StringWriter final : public ByteWriter {
 public:
  std::expected<std::size_t, IoError> write_some(std::span<const std::uint8_t> bytes) override;
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace burrowkit::channel
