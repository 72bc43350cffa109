// Helpers shared by the permission store tests: a private temporary directory, requests
// and grants, whole-file reads and writes, and a StoreSystem whose calls a test can
// replace one at a time.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "burrowkit/permissions/grant.hpp"
#include "burrowkit/permissions/request.hpp"
#include "burrowkit/permissions/store_file.hpp"
#include "burrowkit/permissions/store_system.hpp"

namespace burrowkit::permissions::testing {

// Owns a fresh, private directory under the system temp directory. The directory is created in the
// constructor and removed with all its contents in the destructor. Copying is deleted so that only
// one object ever removes it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bk-store-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer.
    // Aborting stops the test before any code can use a directory that was never created.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // After mkdtemp, pattern holds the real name of the created directory.
    path_ = pattern;
  }
  ~TempDir() {
    // This overload reports failures through the error code instead of throwing, so a destructor
    // never throws. Any leftover files are left behind silently.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Joins with "/" without normalizing, so dir / "grants.json" gives "<path>/grants.json".
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names of the entries, sorted.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    // Lists only the top level and throws if the directory cannot be read.
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty string, because the failed stream's iterator
  // equals the end at once.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of tests/store_fixtures.
inline std::string fixture(const std::string& name) {
  // BURROWKIT_STORE_FIXTURES must be defined when this header is compiled.
  return read_file(std::string(BURROWKIT_STORE_FIXTURES) + "/" + name);
}

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(path.c_str(), mode);
}

inline mode_t file_mode(const std::string& path) {
  struct ::stat status {};
  // lstat reports a symlink itself, not its target. A failed call returns 0, the same value as a
  // file with no permission bits.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  // Drops the file-type bits and keeps permissions plus setuid, setgid and sticky, so a regular
  // file at 0100600 gives 0600.
  return status.st_mode & 07777;
}

// Shared by make_request and stored_grant, so built requests and hand-written grants carry the
// same digests.
inline const std::string kManifestDigest(64, 'a');
inline const std::string kConfigDigest(64, 'b');

inline PermissionRequest make_request(std::string tool_id, PermissionSet capabilities = {},
                                      std::string tool_version = "1.0") {
  // value() throws if create fails, which ends the test instead of returning a bad request.
  return PermissionRequest::create(std::move(tool_id), std::move(tool_version), kManifestDigest,
                                   kConfigDigest, PlatformId::Linux, "x86_64",
                                   std::move(capabilities))
      .value();
}

inline PermissionSet sample_capabilities() {
  return PermissionSet{}
      .with_filesystem({FilesystemOperation::Read, "/data"})
      .with_network(NetworkCapability::create("api.example").value())
      .with_child_process(ProcessCapability::create("/usr/bin/git").value());
}

inline PermissionGrant approve(const PermissionRequest& request,
                               PermissionScope scope = PermissionScope::Persistent,
                               std::optional<std::uint64_t> expires_at = std::nullopt) {
  // Grants exactly the capabilities the request asked for.
  return GrantAuthority{}.approve_with(request, request.capabilities(), scope, expires_at).value();
}

// A stored grant with a made-up id, for documents written directly.
inline StoredGrant stored_grant(const std::string& id, std::string tool_id = "tool") {
  // Every field not set below keeps its default.
  StoredGrant grant;
  grant.request_digest = id;
  grant.tool_id = std::move(tool_id);
  grant.tool_version = "1.0";
  grant.manifest_digest = kManifestDigest;
  grant.config_digest = kConfigDigest;
  grant.architecture = "x86_64";
  grant.issued_at = 1700000000;
  return grant;
}

// Every call goes to the kernel unless the test installed a hook for it. Hooks receive
// the real implementation so they can fail selectively and otherwise pass through. Calls
// are logged as short texts ("open <path>", "fsync <fd>", ...) for order checks.
class HookedSystem : public StoreSystem {
 public:
  using Real = const StoreSystem&;
  // An empty hook means the call passes straight to the real implementation.
  std::function<int(Real, const char*, struct ::stat*)> on_stat;
  std::function<int(Real, int, struct ::stat*)> on_fstat;
  std::function<int(Real, const char*, int, mode_t)> on_open;
  std::function<int(Real, int, mode_t)> on_fchmod;
  std::function<ssize_t(Real, int, void*, std::size_t)> on_read;
  std::function<ssize_t(Real, int, const void*, std::size_t)> on_write;
  std::function<int(Real, int)> on_fsync;
  std::function<int(Real, const char*, const char*)> on_rename;
  std::function<int(Real, int, int)> on_flock;
  std::function<std::uint64_t()> on_now;

  int stat(const char* path, struct ::stat* out) const override {
    return on_stat ? on_stat(real(), path, out) : real().stat(path, out);
  }
  int fstat(int fd, struct ::stat* out) const override {
    return on_fstat ? on_fstat(real(), fd, out) : real().fstat(fd, out);
  }
  int open(const char* path, int flags, mode_t mode) const override {
    // Logged after the call with the returned descriptor, so a test can match later fsync, fchmod
    // and flock entries to the path.
    int fd = on_open ? on_open(real(), path, flags, mode) : real().open(path, flags, mode);
    log("open " + std::string(path) + " -> " + std::to_string(fd));
    return fd;
  }
  int fchmod(int fd, mode_t mode) const override {
    // Unlike open, this is logged before the call, so the entry appears even if a hook fails.
    // stat, fstat, read, write and now_unix_seconds are never logged.
    log("fchmod " + std::to_string(fd));
    return on_fchmod ? on_fchmod(real(), fd, mode) : real().fchmod(fd, mode);
  }
  ssize_t read(int fd, void* buffer, std::size_t size) const override {
    return on_read ? on_read(real(), fd, buffer, size) : real().read(fd, buffer, size);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) const override {
    return on_write ? on_write(real(), fd, buffer, size) : real().write(fd, buffer, size);
  }
  int fsync(int fd) const override {
    log("fsync " + std::to_string(fd));
    return on_fsync ? on_fsync(real(), fd) : real().fsync(fd);
  }
  int rename(const char* from, const char* to) const override {
    log("rename " + std::string(from) + " " + std::string(to));
    return on_rename ? on_rename(real(), from, to) : real().rename(from, to);
  }
  int unlink(const char* path) const override {
    log("unlink " + std::string(path));
    // There is no hook for unlink, so it always reaches the real call.
    return real().unlink(path);
  }
  int flock(int fd, int operation) const override {
    log("flock " + std::to_string(fd) + " " + std::to_string(operation));
    return on_flock ? on_flock(real(), fd, operation) : real().flock(fd, operation);
  }
  std::uint64_t now_unix_seconds() const override {
    return on_now ? on_now() : real().now_unix_seconds();
  }

  // Returns a copy taken under the lock, so the caller can inspect it while calls from other
  // threads keep logging.
  std::vector<std::string> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard guard(mutex_);
    calls_.clear();
  }

 private:
  void log(std::string call) const {
    std::lock_guard guard(mutex_);
    calls_.push_back(std::move(call));
  }

  // Mutable so that the const overrides can record their calls.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace burrowkit::permissions::testing
