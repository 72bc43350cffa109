// Finding, checking, pinning and sealing Bubblewrap (and sealing the hardening
// helper): the backend never trusts an executable by its path at the moment of use.
// It checks what Bubblewrap understands and what the host lets it do, then runs only
// a sealed in-memory copy of the file it checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/os_error.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/error.hpp"
#include "burrowkit/linux_backend/probe_cache.hpp"

namespace burrowkit::linux_backend::bwrap {

inline constexpr std::size_t kProbeOutputLimit = 262144;
// The most arguments Bubblewrap takes after its own name: its options and the command's
// arguments together.
inline constexpr std::size_t kBubblewrapArgumentLimit = 9000;
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

// Device and inode of an opened file.
struct ExecutableIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

// What the executables of the resource directory must hash to (SHA-256, 64 lower-case
// hexadecimal digits). The resource directory may sit where a sandboxed command can
// write (a virtual environment or a build tree inside its workspace), and whatever can
// replace a file there can rewrite a digest beside it: only digests fixed when this
// build staged the directory prove which files it shipped.
struct ResourceDigests {
  std::string bubblewrap;
  std::string hardening_helper;
};
// The digests of the files this build staged, compiled in.
const ResourceDigests& built_resource_digests();

struct DiscoveredBubblewrap {
  std::string path;  // canonical
  ExecutableIdentity identity;
  bool from_resource_directory = false;
  // The resource copy: the digest its sealed copy must have; an empty one matches none.
  std::string expected_digest;
};

// What a search on PATH sees; `from_process` reads the real PATH and working directory.
struct PathSearch {
  std::optional<std::string> path_variable;
  std::optional<std::string> current_directory;
  // Where sandboxes of the process may write or have been able to: a "bwrap" that lies
  // there, as found or where it resolves, is never run.
  std::vector<std::string> writable_directories = {};
  static PathSearch from_process();
};

// The first usable "bwrap" on PATH: canonical, a regular file with an execute bit, not
// below the working directory (unless that is "/") and not in a writable directory of
// `search`. Never fails.
std::optional<std::string> find_on_path(const PathSearch& search);

// PATH first, then the resource directory's copy, which must match its manifest and,
// sealed, `resource_digest`. A PATH candidate is given up for the resource copy only
// when it is missing, lacks options or its help probe fails; any other failure is final.
std::expected<DiscoveredBubblewrap, LinuxBackendError> discover_and_probe(
    const std::string& resource_directory, const std::string& resource_digest,
    const PathSearch& search);
// Either candidate runs only as its sealed copy (a resource copy once that matched
// `resource_digest`), so its probes run on that copy, never on the file.
std::expected<DiscoveredBubblewrap, LinuxBackendError> discover_and_probe_one(
    const std::string& path, bool from_resource_directory, std::string resource_digest = {});
// Every check of `discover_and_probe_one` but the probes and the sealed copy's digest.
std::expected<DiscoveredBubblewrap, LinuxBackendError> discover_one(
    const std::string& path, bool from_resource_directory, std::string resource_digest = {});

// Reopens the discovered file, checks it is the same file (and for the resource copy
// still matches its manifest), and returns a read-only descriptor of its sealed copy
// (for the resource copy, once that matched its expected digest).
std::expected<base::UniqueFd, LinuxBackendError> open_pinned(const DiscoveredBubblewrap& found);
// Every probe again, through "/proc/self/fd/N".
std::expected<void, LinuxBackendError> probe_pinned(int snapshot_fd);

struct PinnedBubblewrap {
  std::string path;  // canonical
  base::UniqueFd snapshot;
};
// `discover_and_probe`, keeping the sealed copy its probes ran on, the key of what was
// pinned remembered in `cache` once all passed. A file the cache knows, found and
// pinned unchanged with every check but the probes, skips the probes.
std::expected<PinnedBubblewrap, LinuxBackendError> pin_bubblewrap(
    const std::string& resource_directory, const std::string& resource_digest,
    const PathSearch& search, ProbeCache& cache);

struct PinnedHelper {
  std::string path;  // canonical
  base::UniqueFd snapshot;
};
// The helper's sealed copy, once it matched `expected_digest`.
std::expected<PinnedHelper, LinuxBackendError> discover_hardening_helper(
    const std::string& configured_path, const std::string& expected_digest);

// A sealed, read-only, executable in-memory copy of the open file `fd`.
std::expected<base::UniqueFd, LinuxBackendError> snapshot_executable(int fd,
                                                                     LinuxExecutable executable);
std::expected<void, base::OsError> seal_executable(int fd);
// SHA-256 of the whole file as 64 lower-case hexadecimal digits.
std::expected<std::string, base::OsError> sha256_file_handle(int fd);

struct ProbeOutput {
  std::string standard_output;
  std::string standard_error;
  int status = 0;  // raw wait status
};

struct ProbeError {
  enum class Kind { Io, PipeMissing, TimedOut, OutputLimitExceeded };
  Kind kind;
  int errnum = 0;      // Io
  std::string stream;  // PipeMissing: "stdout" or "stderr"
};

// Runs `path` with `arguments` (standard output and error piped, standard input
// inherited, no other descriptor) for at most five seconds and at most 262,144 bytes per stream.
// The child is always reaped; on failure its process group is killed first.
std::expected<ProbeOutput, ProbeError> run_probe(const std::string& path,
                                                 const std::vector<std::string>& arguments);

std::expected<void, LinuxBackendError> probe_help(const std::string& path);
std::expected<void, LinuxBackendError> probe_namespace(const std::string& path, LinuxNamespace ns);
// User, capability drop, nested user namespaces, PID, IPC, network: in that order.
std::expected<void, LinuxBackendError> probe_namespaces(const std::string& path);
std::expected<void, LinuxBackendError> probe_proc_mount(const std::string& path);

}  // namespace burrowkit::linux_backend::bwrap
