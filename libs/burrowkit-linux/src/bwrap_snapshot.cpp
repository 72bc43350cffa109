// Sealed in-memory copies of executables, and file digests.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "burrowkit/base/sha256.hpp"
#include "burrowkit/linux_backend/bwrap.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace burrowkit::linux_backend::bwrap {

namespace {

constexpr unsigned kSealingFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
constexpr int kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr int kSealAttempts = 8;

// Copies `from` (from its current offset) to the end of `to`: in the kernel where it
// allows it, else through a buffer. copy_file_range refuses some pairs of file
// systems, sendfile some kinds of files; both are only tried while nothing has been
// copied, so a fallback never repeats bytes.
std::expected<void, int> copy_all(int from, int to) {
  bool copied_any = false;
  for (;;) {
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return {};
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (copied_any || (errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP &&
                       errno != ENOSYS && errno != EBADF && errno != EPERM)) {
      return std::unexpected(errno);
    }
    break;
  }
  for (;;) {
    ssize_t n = ::sendfile(to, from, nullptr, 1 << 30);
    if (n == 0) return {};
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (errno == EINTR) continue;
    if (copied_any || (errno != EINVAL && errno != ENOSYS)) return std::unexpected(errno);
    break;
  }
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      done += put;
    }
  }
}

}  // namespace

std::expected<void, base::OsError> seal_executable(int fd) {
  // The write seal waits for pages of the file that something else holds for a moment
  // (page migration, compaction) and gives up with EBUSY after a short while; on a busy
  // machine that is a passing state, so it is tried again before it counts as a failure.
  for (int attempt = 1;; ++attempt) {
    if (::fcntl(fd, F_ADD_SEALS, kSeals) == 0) return {};
    if (errno != EBUSY || attempt == kSealAttempts) return std::unexpected(base::OsError::last());
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
}

std::expected<base::UniqueFd, LinuxBackendError> snapshot_executable(int fd,
                                                                     LinuxExecutable executable) {
  using Op = ExecutableSnapshotOperation;
  auto failed = [executable](Op operation, int errnum) {
    return std::unexpected(LinuxBackendError::executable_snapshot_failed(executable, operation,
                                                                         base::OsError(errnum)));
  };

  base::UniqueFd memory(::memfd_create("burrowkit-executable", kSealingFlags | MFD_EXEC));
  if (!memory && errno == EINVAL) {
    // A kernel without MFD_EXEC refuses the flag; its memory files are executable anyway.
    memory.reset(::memfd_create("burrowkit-executable", kSealingFlags));
  }
  if (!memory) return failed(Op::Create, errno);

  base::UniqueFd source(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!source) return failed(Op::CloneSource, errno);
  if (::lseek(source.get(), 0, SEEK_SET) != 0) return failed(Op::RewindSource, errno);
  if (auto copied = copy_all(source.get(), memory.get()); !copied) {
    return failed(Op::Copy, copied.error());
  }
  struct stat status;
  if (::fstat(memory.get(), &status) != 0 || ::fchmod(memory.get(), 0500) != 0) {
    return failed(Op::Permissions, errno);
  }
  if (auto sealed = seal_executable(memory.get()); !sealed) {
    return failed(Op::Seal, sealed.error().code());
  }
  std::string self = "/proc/self/fd/" + std::to_string(memory.get());
  base::UniqueFd snapshot(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!snapshot) return failed(Op::OpenSnapshot, errno);
  return snapshot;
}

std::expected<std::string, base::OsError> sha256_file_handle(int fd) {
  base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::unexpected(base::OsError::last());
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) return std::unexpected(base::OsError::last());
  base::Sha256 hash;
  std::string buffer(65536, '\0');
  for (;;) {
    ssize_t got = ::read(copy.get(), buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::OsError::last());
    }
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return base::to_hex(hash.finish());
}

}  // namespace burrowkit::linux_backend::bwrap
