// The ends of a child's standard-stream pipes as the caller holds them. Each read or
// write is one system call: a write may take fewer bytes than given, and a read of 0
// bytes is the end of the stream.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include "burrowkit/base/os_error.hpp"
#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::backend {

class PipeWriter {
 public:
  explicit PipeWriter(base::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  base::UniqueFd into_fd() && { return std::move(fd_); }
  // Interrupted calls are retried; they transfer nothing.
  std::expected<std::size_t, base::OsError> write(std::span<const std::byte> bytes);

 private:
  base::UniqueFd fd_;
};

class PipeReader {
 public:
  explicit PipeReader(base::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  base::UniqueFd into_fd() && { return std::move(fd_); }
  std::expected<std::size_t, base::OsError> read(std::span<std::byte> buffer);

 private:
  base::UniqueFd fd_;
};

}  // namespace burrowkit::backend
