#include "burrowkit/linux_backend/deny_glob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/path/lexical.hpp"

namespace burrowkit::linux_backend::glob {
namespace {

struct DirectoryIdentity {
  dev_t device;
  ino_t inode;
  friend bool operator==(const DirectoryIdentity&, const DirectoryIdentity&) = default;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// An entry gone between being listed and being read is skipped: what is gone has
// nothing to hide, as a file made after the walk is not hidden either.
class GlobScanner {
 public:
  GlobScanner(const policy::PathPattern& pattern, const compose::EffectivePathContext& context,
              std::optional<std::size_t> max_depth)
      : max_depth_(max_depth), pattern_(pattern), context_(context) {}

  std::expected<void, LinuxBackendError> collect(const std::string& directory,
                                                 const struct stat& info, std::size_t depth);
  GlobMatches take_matches() && { return std::move(matches_); }

 private:
  std::expected<void, LinuxBackendError> insert_match(const std::string& path);
  LinuxBackendError failed(std::string path, int errnum) const {
    return LinuxBackendError::glob_scan_failed(pattern_.pattern(), std::move(path),
                                               base::OsError(errnum));
  }

  std::optional<std::size_t> max_depth_;
  std::vector<DirectoryIdentity> visited_;
  const policy::PathPattern& pattern_;
  const compose::EffectivePathContext& context_;
  GlobMatches matches_;
  std::size_t scanned_entries_ = 0;
};

std::expected<void, LinuxBackendError> GlobScanner::insert_match(const std::string& path) {
  auto canonical = canonicalize(path);
  if (!canonical && vanished(canonical.error())) {
    // Gone, unlike a dangling link that matches: that one is still there to be followed.
    // Anything else found there was made again between the two looks (a build that
    // writes by removing and creating), and is looked at once more.
    auto own = lstat_path(path);
    if (!own && vanished(own.error())) return {};
    if (own && !S_ISLNK(own->st_mode)) {
      canonical = canonicalize(path);
      if (!canonical && vanished(canonical.error())) return {};
    }
  }
  if (!canonical) return std::unexpected(failed(path, canonical.error()));
  matches_.insert_or_assign(path, true);
  matches_.try_emplace(std::move(*canonical), false);
  if (matches_.size() > kMatchLimit) {
    return std::unexpected(
        LinuxBackendError::glob_match_limit_exceeded(pattern_.pattern(), kMatchLimit));
  }
  return {};
}

std::expected<void, LinuxBackendError> GlobScanner::collect(const std::string& directory,
                                                            const struct stat& info,
                                                            std::size_t depth) {
  if ((!max_depth_ || depth <= *max_depth_) && context_.pattern_matches(pattern_, directory)) {
    if (auto recorded = insert_match(directory); !recorded) return recorded;
  }
  if (!S_ISDIR(info.st_mode) || (max_depth_ && depth >= *max_depth_)) return {};

  // The identity is the listed directory's own, so a directory replaced by a link since
  // its metadata was read cannot slip a second walk of an ancestor past the guard.
  base::UniqueFd opened(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!opened) {
    if (vanished(errno)) return {};
    return std::unexpected(failed(directory, errno));
  }
  struct stat own {};
  if (::fstat(opened.get(), &own) != 0) return std::unexpected(failed(directory, errno));
  const DirectoryIdentity identity{own.st_dev, own.st_ino};
  for (const DirectoryIdentity& seen : visited_) {
    if (seen == identity) return {};
  }
  visited_.push_back(identity);
  // Popped on every way out, so a failure leaves no stale walk path behind.
  struct Pop {
    std::vector<DirectoryIdentity>& stack;
    ~Pop() { stack.pop_back(); }
  } pop{visited_};

  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(opened.get()));
  if (!listing) return std::unexpected(failed(directory, errno));
  opened.release();
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno == 0) break;
      if (++scanned_entries_ > kEntryLimit) {
        return std::unexpected(
            LinuxBackendError::glob_scan_entry_limit_exceeded(pattern_.pattern(), kEntryLimit));
      }
      // The directory was removed while it was read: what it held is gone with it.
      if (errno == ENOENT) break;
      return std::unexpected(failed(directory, errno));
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (++scanned_entries_ > kEntryLimit) {
      return std::unexpected(
          LinuxBackendError::glob_scan_entry_limit_exceeded(pattern_.pattern(), kEntryLimit));
    }
    const std::string path = join_path(directory, entry->d_name);
    bool is_link = entry->d_type == DT_LNK;
    if (entry->d_type == DT_UNKNOWN) {
      auto own_type = lstat_path(path);
      if (!own_type) {
        if (vanished(own_type.error())) continue;
        return std::unexpected(failed(path, own_type.error()));
      }
      is_link = S_ISLNK(own_type->st_mode);
    }
    if (context_.pattern_matches(pattern_, path)) {
      if (auto recorded = insert_match(path); !recorded) return recorded;
    }
    auto metadata = is_link ? stat_path(path) : lstat_path(path);
    if (!metadata) {
      // A dangling link, or an entry gone since it was listed.
      if (vanished(metadata.error())) continue;
      return std::unexpected(failed(path, metadata.error()));
    }
    if (S_ISDIR(metadata->st_mode)) {
      if (auto walked = collect(path, *metadata, depth + 1); !walked) return walked;
    }
  }
  return {};
}

}  // namespace

std::expected<GlobMatches, LinuxBackendError> expand(const policy::PathPattern& pattern,
                                                     const compose::EffectivePathContext& context,
                                                     std::optional<std::size_t> max_depth) {
  GlobScanner scanner(pattern, context, max_depth);
  for (const std::string& root : context.glob_search_roots(pattern)) {
    // Scanning from the root would read the whole host, and the mounts it produced
    // could hide anything.
    if (root.empty() || root.front() != '/' || path::paths_equal(root, "/")) {
      return std::unexpected(LinuxBackendError::unsafe_glob_scan(pattern.pattern(), root));
    }
    auto info = stat_path(root);
    if (!info) {
      if (vanished(info.error())) continue;
      return std::unexpected(LinuxBackendError::glob_scan_failed(pattern.pattern(), root,
                                                                 base::OsError(info.error())));
    }
    if (auto walked = scanner.collect(root, *info, 0); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  return std::move(scanner).take_matches();
}

}  // namespace burrowkit::linux_backend::glob
