// The process's record of probed Bubblewrap files.
#include "burrowkit/linux_backend/probe_cache.hpp"

#include <sys/stat.h>

#include "burrowkit/linux_backend/bwrap.hpp"

namespace burrowkit::linux_backend::bwrap {

// Fails with the fstat error or the digest's error; otherwise the key pairs the file's device,
// inode, size and nanosecond modification time with the digest read through copy_fd, so a file
// replaced in place or edited with its stamps restored no longer matches.
std::expected<PinnedFileKey, base::OsError> pinned_file_key(int file_fd, int copy_fd) {
  struct stat status;
  if (::fstat(file_fd, &status) != 0) return std::unexpected(base::OsError::last());
  auto digest = sha256_file_handle(copy_fd);
  if (!digest) return std::unexpected(digest.error());
  return PinnedFileKey{static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino),
                       static_cast<std::int64_t>(status.st_size),
                       static_cast<std::int64_t>(status.st_mtim.tv_sec),
                       static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                       std::move(*digest)};
}

// True once any key was remembered for the path and origin, whatever that key is; probed() is the
// one that compares keys.
bool ProbeCache::knows(const std::string& path, bool from_resource_directory) const {
  std::lock_guard lock(mutex_);
  return probed_.contains({path, from_resource_directory});
}

// Only an exact match of every key field counts, so the same path with a changed file reads as
// unprobed.
bool ProbeCache::probed(const std::string& path, bool from_resource_directory,
                        const PinnedFileKey& key) const {
  std::lock_guard lock(mutex_);
  auto found = probed_.find({path, from_resource_directory});
  return found != probed_.end() && found->second == key;
}

// A later probe of the same path and origin overwrites the earlier key.
void ProbeCache::remember(const std::string& path, bool from_resource_directory,
                          PinnedFileKey key) {
  std::lock_guard lock(mutex_);
  probed_.insert_or_assign({path, from_resource_directory}, std::move(key));
}

// Allocated once on first use and shared by every caller; the lock in each method is what keeps
// concurrent backends consistent.
ProbeCache& ProbeCache::process() {
  // Never destroyed: a thread may still create a backend while the process exits.
  static ProbeCache* cache = new ProbeCache;
  return *cache;
}

}  // namespace burrowkit::linux_backend::bwrap
