// Profile files a host names. Anyone who may write where such a file lies may have put a
// FIFO, a device or a link to a host secret in its place, so it is read with care: it must
// be a regular file (a link to one is fine) of a bounded size, opened without blocking.
// Every file a runtime was created from is remembered, and each launch of the process
// keeps the remembered files, with the permission stores the process opened, from its command.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "burrowkit/base/error.hpp"
#include "burrowkit/base/os_error.hpp"
#include "burrowkit/linux_backend/host_trusted_file.hpp"

namespace burrowkit::runtime {

// No real profile comes near it; a link to /dev/zero or a huge file stops here.
inline constexpr std::size_t kProfileFileSizeLimit = std::size_t{16} << 20;

// A refusal names the path and never shows the file's content.
class ProfileFileError final : public base::Error {
 public:
  enum class Kind {
    Open,            // the system's text alone, as hosts already read it
    NotRegularFile,  // a FIFO, a device, a directory, a socket
    TooLarge,        // over kProfileFileSizeLimit
    Read,            // the system's text alone
    NotUtf8,
  };

  static ProfileFileError system(Kind kind, base::OsError cause);
  static ProfileFileError refused(Kind kind, std::string path);

  Kind kind() const { return kind_; }
  std::string message() const override;
  std::shared_ptr<const base::Error> source() const override { return cause_; }

 private:
  explicit ProfileFileError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string path_;
  std::shared_ptr<const base::OsError> cause_;
};

// The whole file as UTF-8 text, following links.
std::expected<std::string, ProfileFileError> read_profile_file(const std::string& path);

// The file `path` names, absolute and without "." or ".." components (a launch refuses to
// keep a path with ".."), as the system resolves it at the time of the call.
std::string absolute_profile_path(const std::string& path);

// Remembers `path` once a runtime has been created from it. A file whose load failed is
// not trusted, and remembering it would only make launches that can write its place fail
// for good once a link stands there. Kept absolute and without "." or "..": a relative
// path is taken against the current directory, and ".." as the system resolved it, both
// at the time of the call.
void remember_profile_file(const std::string& path);

// Remembers a directory the host's own code runs from (its package, its interpreter's
// environment): every later launch of the process keeps it read-only with all below it.
// Kept absolute and without "." or "..", as for a profile file.
void remember_host_code_directory(const std::string& path);

// Remembers a directory the host reads its own compiled code from and writes it to (the
// interpreter's bytecode cache): kept read-only as a code directory, and made first
// where it is missing and a command could make it, both as named and where the links on
// the way to it lead. Kept absolute as a profile file.
void remember_host_cache_directory(const std::string& path);

// Remembers places a sandbox of this process is given write access to, as named and as
// they resolve now (relative ones are left out): a command may leave a program there
// for the host, so no later runtime of the process runs a Bubblewrap from any of them.
void remember_sandbox_writable_directories(const std::vector<std::string>& directories);
// Every place remembered so far, in byte order.
std::vector<std::string> sandbox_writable_directories_so_far();

// The profile files read, the permission stores opened and the code and cache
// directories named by this process, as the Linux backend keeps them: profiles, stores
// and code and cache directories read-only, lock files hidden. A missing store is made empty before
// it is kept; a store that cannot be made, or whose lock stays held by another for
// permissions::kStoreCreationLockTimeout, fails the launch.
std::vector<linux_backend::HostTrustedFile> host_trusted_files();

}  // namespace burrowkit::runtime
