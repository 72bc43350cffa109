#include "burrowkit/helper/io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace burrowkit::helper {

std::expected<void, IoError> read_exact(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::unexpected_end());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send() with MSG_NOSIGNAL where the descriptor is a socket, so a vanished peer is an
    // EPIPE error rather than a SIGPIPE; plain write() for pipes and files.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace burrowkit::helper
