#include "burrowkit/permissions/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "burrowkit/permissions/store_file.hpp"

namespace burrowkit::permissions {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    system_ = other.system_;
  }
  return *this;
}

void FileLock::release() {
  if (!fd_.valid()) return;
  system_->flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::expected<FileLock, StoreError> acquire_file_lock(
    const std::string& store_path, const StoreSystem& system,
    std::optional<std::chrono::milliseconds> timeout) {
  const std::string lock_path = store_lock_path(store_path);
  if (auto created = create_directories(parent_directory(lock_path), system); !created) {
    return std::unexpected(StoreError::write(created.error()));
  }
  int fd = system.open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(StoreError::write(base::OsError(-fd)));
  base::UniqueFd file(fd);
  // On the descriptor, not the path: the path could be swapped for a link in between.
  if (int rc = system.fchmod(file.get(), 0600); rc < 0) {
    return std::unexpected(StoreError::write(base::OsError(-rc)));
  }
  if (auto owner_only = ensure_owner_only_descriptor(file.get(), system); !owner_only) {
    return std::unexpected(StoreError::write(owner_only.error()));
  }
  if (timeout) {
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
      const int rc = system.flock(file.get(), LOCK_EX | LOCK_NB);
      if (rc == 0) return FileLock(std::move(file), system);
      if (rc != -EWOULDBLOCK) return std::unexpected(StoreError::lock_failed(base::OsError(-rc)));
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected(StoreError::lock_timed_out(*timeout));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Not resumed after a signal: an interrupted wait is the caller's way out of waiting for
  // a holder that never lets go, so it fails like any other failure to lock.
  int rc = system.flock(file.get(), LOCK_EX);
  if (rc < 0) return std::unexpected(StoreError::lock_failed(base::OsError(-rc)));
  return FileLock(std::move(file), system);
}

}  // namespace burrowkit::permissions
