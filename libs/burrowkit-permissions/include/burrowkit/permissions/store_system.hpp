// The kernel services the permission store uses, behind one small interface so that a
// test can make a single call fail (an interrupted lock wait, a full disk, a failed
// rename) while every other call still reaches the real kernel.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace burrowkit::permissions {

// Each call returns what the system call returns, except that a failure is reported as
// the negated errno value instead of -1, so that an override needs no errno juggling.
// Implementations must be safe to call from several threads at once.
class StoreSystem {
 public:
  virtual ~StoreSystem() = default;

  // The process-wide instance that talks to the kernel directly.
  static const StoreSystem& real();

  virtual int stat(const char* path, struct ::stat* out) const;
  virtual int fstat(int fd, struct ::stat* out) const;
  // A descriptor or -errno; `mode` matters only with O_CREAT.
  virtual int open(const char* path, int flags, mode_t mode) const;
  virtual int fchmod(int fd, mode_t mode) const;
  virtual ssize_t read(int fd, void* buffer, std::size_t size) const;
  virtual ssize_t write(int fd, const void* buffer, std::size_t size) const;
  virtual int fsync(int fd) const;
  virtual int rename(const char* from, const char* to) const;
  virtual int unlink(const char* path) const;
  virtual int mkdir(const char* path, mode_t mode) const;
  virtual int flock(int fd, int operation) const;
  virtual pid_t getpid() const;
  // Whole seconds since the Unix epoch; 0 when the clock reads earlier.
  virtual std::uint64_t now_unix_seconds() const;
};

}  // namespace burrowkit::permissions
