#include "burrowkit/linux_backend/deny_glob.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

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
  matches_.insert_or_assign(path, true);
  auto canonical = canonicalize(path);
  if (!canonical) return std::unexpected(failed(path, canonical.error()));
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

  const DirectoryIdentity identity{info.st_dev, info.st_ino};
  for (const DirectoryIdentity& seen : visited_) {
    if (seen == identity) return {};
  }
  visited_.push_back(identity);
  // Popped on every way out, so a failure leaves no stale walk path behind.
  struct Pop {
    std::vector<DirectoryIdentity>& stack;
    ~Pop() { stack.pop_back(); }
  } pop{visited_};

  std::unique_ptr<DIR, DirCloser> listing(::opendir(directory.c_str()));
  if (!listing) return std::unexpected(failed(directory, errno));
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno == 0) break;
      if (++scanned_entries_ > kEntryLimit) {
        return std::unexpected(
            LinuxBackendError::glob_scan_entry_limit_exceeded(pattern_.pattern(), kEntryLimit));
      }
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
      auto own = lstat_path(path);
      if (!own) return std::unexpected(failed(path, own.error()));
      is_link = S_ISLNK(own->st_mode);
    }
    if (context_.pattern_matches(pattern_, path)) {
      if (auto recorded = insert_match(path); !recorded) return recorded;
    }
    auto metadata = is_link ? stat_path(path) : lstat_path(path);
    if (!metadata) {
      if (is_link && metadata.error() == ENOENT) continue;  // a dangling link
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
      if (info.error() == ENOENT) continue;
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
