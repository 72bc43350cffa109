// One system call per read or write; an interrupted call is not a transfer and is
// repeated.
#include "burrowkit/backend/pipe.hpp"

#include <unistd.h>

#include <cerrno>

namespace burrowkit::backend {

std::expected<std::size_t, base::OsError> PipeWriter::write(std::span<const std::byte> bytes) {
  for (;;) {
    const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno != EINTR) return std::unexpected(base::OsError::last());
  }
}

std::expected<std::size_t, base::OsError> PipeReader::read(std::span<std::byte> buffer) {
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(base::OsError::last());
  }
}

}  // namespace burrowkit::backend
