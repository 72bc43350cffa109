#include "burrowkit/runtime/profile_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "burrowkit/base/quote.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/base/utf8.hpp"
#include "burrowkit/permissions/store.hpp"
#include "burrowkit/permissions/store_file.hpp"

namespace burrowkit::runtime {
namespace {

using Kind = ProfileFileError::Kind;

struct ReadProfiles {
  std::mutex mutex;
  std::set<std::string> paths;
};

ReadProfiles& read_profiles() {
  static ReadProfiles profiles;
  return profiles;
}

}  // namespace

ProfileFileError ProfileFileError::system(Kind kind, base::OsError cause) {
  ProfileFileError error(kind);
  error.cause_ = std::make_shared<const base::OsError>(std::move(cause));
  return error;
}

ProfileFileError ProfileFileError::refused(Kind kind, std::string path) {
  ProfileFileError error(kind);
  error.path_ = std::move(path);
  return error;
}

std::string ProfileFileError::message() const {
  const std::string file = "profile file " + base::quoted(path_);
  switch (kind_) {
    case Kind::Open:
    case Kind::Read:
      break;
    case Kind::NotRegularFile:
      return file + " is not a regular file";
    case Kind::TooLarge:
      return file + " is larger than 16 MiB";
    case Kind::NotUtf8:
      return file + " is not UTF-8 text";
  }
  return cause_ ? cause_->message() : std::string();
}

std::expected<std::string, ProfileFileError> read_profile_file(const std::string& path) {
  // The system would read the name only up to the NUL: another file than the one named.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(ProfileFileError::system(Kind::Open, base::OsError(EINVAL)));
  }
  // A FIFO opens at once without a writer, and is then refused like any other special file.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(ProfileFileError::system(Kind::Open, base::OsError::last()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(ProfileFileError::system(Kind::Read, base::OsError::last()));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(ProfileFileError::refused(Kind::NotRegularFile, path));
  }
  if (static_cast<std::uint64_t>(info.st_size) > kProfileFileSizeLimit) {
    return std::unexpected(ProfileFileError::refused(Kind::TooLarge, path));
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProfileFileError::system(Kind::Read, base::OsError::last()));
    }
    if (count == 0) break;
    // A file that grows while it is read, or one whose size says nothing (/proc).
    if (text.size() + static_cast<std::size_t>(count) > kProfileFileSizeLimit) {
      return std::unexpected(ProfileFileError::refused(Kind::TooLarge, path));
    }
    text.append(chunk, static_cast<std::size_t>(count));
  }
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(ProfileFileError::refused(Kind::NotUtf8, path));
  }
  return text;
}

void remember_profile_file(const std::string& path) {
  ReadProfiles& profiles = read_profiles();
  std::lock_guard lock(profiles.mutex);
  profiles.paths.insert(path);
}

std::vector<linux_backend::HostTrustedFile> host_trusted_files() {
  std::vector<linux_backend::HostTrustedFile> files;
  {
    ReadProfiles& profiles = read_profiles();
    std::lock_guard lock(profiles.mutex);
    for (const std::string& path : profiles.paths) files.push_back({.path = path});
  }
  for (const std::string& store : permissions::opened_store_paths()) {
    // A failure leaves the file missing, and the view then keeps it with a placeholder.
    auto create = [store] { (void)permissions::create_store_files(store); };
    files.push_back({.path = store, .create = create});
    files.push_back(
        {.path = permissions::store_lock_path(store), .hidden = true, .create = create});
  }
  return files;
}

}  // namespace burrowkit::runtime
