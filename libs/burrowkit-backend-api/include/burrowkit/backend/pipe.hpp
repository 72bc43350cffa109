// The ends of a child's standard-stream pipes as the caller holds them. Each read or
// write is one system call: a write may take fewer bytes than given, and a read of 0
// bytes is the end of the stream. They are the host's alone: a child of a fork() of the
// host does not keep them (fork_local.hpp).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include "burrowkit/base/fork_local.hpp"
#include "burrowkit/base/os_error.hpp"
#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::backend {

class PipeWriter {
 public:
  explicit PipeWriter(base::ForkLocalFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  base::UniqueFd into_fd() && { return fd_.release(); }
  // Interrupted calls are retried; they transfer nothing.
  std::expected<std::size_t, base::OsError> write(std::span<const std::byte> bytes);

 private:
  base::ForkLocalFd fd_;
};

class PipeReader {
 public:
  explicit PipeReader(base::ForkLocalFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  base::UniqueFd into_fd() && { return fd_.release(); }
  std::expected<std::size_t, base::OsError> read(std::span<std::byte> buffer);

 private:
  base::ForkLocalFd fd_;
};

}  // namespace burrowkit::backend
