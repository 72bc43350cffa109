// Which Bubblewrap files have passed every probe in this process, so that a later
// backend built on the very same file skips the probes. A file is the same only when,
// on the descriptor it was pinned through, its device, inode, size and modification
// time match and the SHA-256 of its sealed copy matches the sealed copy that was
// probed: the digest alone already means that the copy about to run holds exactly the
// bytes that passed; the other fields make any change to the file, even one that
// restores its bytes, a reason to probe again. Only successes are remembered, and
// what runs is always the backend's own sealed copy.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "burrowkit/base/os_error.hpp"

namespace burrowkit::linux_backend::bwrap {

struct PinnedFileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  std::string digest;  // of the sealed copy
  friend bool operator==(const PinnedFileKey&, const PinnedFileKey&) = default;
};

// The status of the pinned file `file_fd` and the digest of its sealed copy `copy_fd`.
std::expected<PinnedFileKey, base::OsError> pinned_file_key(int file_fd, int copy_fd);

// Safe to use from several threads. Two creations that miss at the same time both
// probe; the later one's key is kept.
class ProbeCache {
 public:
  // Whether some key for this file was ever remembered (a cheap test before pinning).
  bool knows(const std::string& path, bool from_resource_directory) const;
  // Whether the file pinned under `key` passed every probe.
  bool probed(const std::string& path, bool from_resource_directory,
              const PinnedFileKey& key) const;
  // One key per file: a file probed again after a change replaces its old key.
  void remember(const std::string& path, bool from_resource_directory, PinnedFileKey key);

  // The one the backend uses, for the life of the process.
  static ProbeCache& process();

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, bool>, PinnedFileKey> probed_;
};

}  // namespace burrowkit::linux_backend::bwrap
