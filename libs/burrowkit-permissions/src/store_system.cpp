/*
 * Wraps the POSIX calls the permission store makes behind a const StoreSystem, whose real()
 * instance issues them directly. Every wrapper except getpid and now_unix_seconds sends its return
 * value through result_of. A caller therefore sees an error as a negative errno in the return
 * value and never reads errno itself.
 */
#include "burrowkit/permissions/store_system.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "burrowkit/permissions/grant.hpp"

namespace burrowkit::permissions {

namespace {

// A failing POSIX call returns -1 and sets errno. Reading errno here, before any other call can
// change it, puts the error into the result: an open that fails with ENOENT returns -ENOENT.
// Non-negative results, such as a descriptor, pass through unchanged.
int result_of(int rc) { return rc < 0 ? -errno : rc; }
// The same translation for the byte counts of read and write, which are ssize_t rather than int.
ssize_t result_of(ssize_t rc) { return rc < 0 ? -errno : rc; }

}  // namespace

// A single shared instance, built on first use. A function-local static is initialised only once,
// even if the first calls happen at the same time.
const StoreSystem& StoreSystem::real() {
  static const StoreSystem instance;
  return instance;
}

int StoreSystem::stat(const char* path, struct ::stat* out) const {
  return result_of(::stat(path, out));
}

int StoreSystem::fstat(int fd, struct ::stat* out) const { return result_of(::fstat(fd, out)); }

int StoreSystem::open(const char* path, int flags, mode_t mode) const {
  return result_of(::open(path, flags, mode));
}

int StoreSystem::fchmod(int fd, mode_t mode) const { return result_of(::fchmod(fd, mode)); }

ssize_t StoreSystem::read(int fd, void* buffer, std::size_t size) const {
  return result_of(::read(fd, buffer, size));
}

ssize_t StoreSystem::write(int fd, const void* buffer, std::size_t size) const {
  return result_of(::write(fd, buffer, size));
}

int StoreSystem::fsync(int fd) const { return result_of(::fsync(fd)); }

int StoreSystem::rename(const char* from, const char* to) const {
  return result_of(::rename(from, to));
}

int StoreSystem::unlink(const char* path) const { return result_of(::unlink(path)); }

int StoreSystem::mkdir(const char* path, mode_t mode) const {
  return result_of(::mkdir(path, mode));
}

int StoreSystem::flock(int fd, int operation) const { return result_of(::flock(fd, operation)); }

// getpid cannot fail, so its result needs no errno translation.
pid_t StoreSystem::getpid() const { return ::getpid(); }

// The same clock reading as the issue time of a grant, so that expiry compares like with
// like.
std::uint64_t StoreSystem::now_unix_seconds() const { return current_unix_seconds(); }

}  // namespace burrowkit::permissions
