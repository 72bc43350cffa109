// The exclusive advisory lock on the store's sibling lock file. Every acquisition opens
// its own descriptor, so threads of one process exclude each other as processes do, and
// the kernel drops the lock of a holder that dies.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/permissions/store_error.hpp"
#include "burrowkit/permissions/store_system.hpp"

namespace burrowkit::permissions {

// Holds the lock until destroyed; then unlocks and closes, ignoring failures of either.
// The StoreSystem it was taken with must outlive it.
class FileLock {
 public:
  FileLock(base::UniqueFd fd, const StoreSystem& system) : fd_(std::move(fd)), system_(&system) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  int fd() const { return fd_.get(); }

 private:
  void release();

  base::UniqueFd fd_;
  const StoreSystem* system_;
};

// Creates the lock file's directory and the lock file (mode 0600, never through a
// symbolic link), makes and checks it owner-only, then waits for the exclusive lock
// without time limit; a wait interrupted by a signal fails with LockFailed (EINTR). With
// `timeout` the wait polls and gives up after it, failing with LockFailed as well.
std::expected<FileLock, StoreError> acquire_file_lock(
    const std::string& store_path, const StoreSystem& system = StoreSystem::real(),
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace burrowkit::permissions
