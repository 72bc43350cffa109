/*
 * Byte-stream primitives for the channel: interfaces that move some bytes per call, loops that
 * turn them into exact reads and complete writes, and implementations over a file descriptor, an
 * in-memory buffer and a string. Short reads and writes are normal from read_some and write_some.
 * read_exact and write_all repeat until the span is done, and read_exact treats a zero-byte read
 * as the stream ending early.
 */
#include "burrowkit/channel/io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "burrowkit/base/os_error.hpp"

namespace burrowkit::channel {

// Reads errno, so it must run before any other call can overwrite it.
IoError IoError::last_os() { return os(errno); }

std::string IoError::message() const {
  if (kind_ == Kind::UnexpectedEnd) return "unexpected end of file";
  return base::os_error_text(errnum_);
}

// An empty buffer succeeds without calling the reader. A zero return before the buffer is full
// becomes UnexpectedEnd, and the bytes already read stay in the buffer.
std::expected<void, IoError> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto got = reader.read_some(buffer.subspan(done));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoError::unexpected_end());
    done += *got;
  }
  return {};
}

// On failure, written holds the bytes accepted before the error; on success it holds the full
// size. A null written is simply not filled.
std::expected<void, IoError> write_all(ByteWriter& writer, std::span<const std::uint8_t> bytes,
                                       std::size_t* written) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto put = writer.write_some(bytes.subspan(done));
    if (!put) {
      if (written != nullptr) *written = done;
      return std::unexpected(put.error());
    }
    done += *put;
  }
  if (written != nullptr) *written = done;
  return {};
}

std::expected<void, IoError> write_all(ByteWriter& writer, std::string_view bytes,
                                       std::size_t* written) {
  return write_all(writer,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                   written);
}

std::expected<std::size_t, IoError> FdStream::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    // EINTR restarts the read; any other error except ECONNRESET is returned with its errno.
    ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    // A socket peer that ended with our bytes unread resets the stream: that is its end.
    if (errno == ECONNRESET) return 0;
    if (errno != EINTR) return std::unexpected(IoError::last_os());
  }
}

std::expected<std::size_t, IoError> FdStream::write_some(std::span<const std::uint8_t> bytes) {
  // Each call first tries send with MSG_NOSIGNAL, so a closed peer yields an EPIPE error instead
  // of a signal. A descriptor that is not a socket fails with ENOTSOCK, and the same call then
  // retries with write.
  bool socket = true;
  for (;;) {
    ssize_t put = socket ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                         : ::write(fd_, bytes.data(), bytes.size());
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno == EINTR) continue;
    if (socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    return std::unexpected(IoError::last_os());
  }
}

std::expected<std::size_t, IoError> MemoryReader::read_some(std::span<std::uint8_t> buffer) {
  // At the end of the data n is 0, which read_exact reports as an unexpected end.
  std::size_t n = std::min(buffer.size(), remaining());
  // The guard keeps memcpy from being called with an empty, possibly null, buffer.
  if (n > 0) std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::expected<std::size_t, IoError> StringWriter::write_some(std::span<const std::uint8_t> bytes) {
  // Never fails and always takes every byte.
  bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return bytes.size();
}

}  // namespace burrowkit::channel
