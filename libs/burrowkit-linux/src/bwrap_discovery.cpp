// Finding Bubblewrap on PATH or in the resource directory, checking the resource
// copy against its manifest and the digest this build fixed for it, pinning the checked file
// (probing its sealed copy only when this process has not probed that very file), and the
// hardening helper.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "burrowkit/linux_backend/bwrap.hpp"
#include "burrowkit/linux_backend/kernel_features.hpp"
#include "burrowkit/linux_backend/probe_cache.hpp"

namespace burrowkit::linux_backend::bwrap {

namespace {

std::expected<std::string, int> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Non-blocking so that a FIFO in place of a file cannot stall construction waiting for
// a writer; it then fails the regular-file check (a manifest reads as empty). Regular
// files ignore the flag.
base::UniqueFd open_read_only(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

bool is_executable_file(const struct stat& status) {
  return S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
}

std::string join(std::string_view directory, std::string_view name) {
  if (directory.empty()) return std::string(name);
  std::string out(directory);
  if (out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Component-wise: "/a/b" lies within "/a" but not within "/a/bc"; everything lies
// within "/".
bool lies_within(std::string_view path, std::string_view directory) {
  if (directory == "/") return path.starts_with('/');
  if (!path.starts_with(directory)) return false;
  return path.size() == directory.size() || path[directory.size()] == '/';
}

// Without empty and "." components: "/w/./x//" gives "/w/x" ("/" stays "/"). ".." is
// kept: only the canonical form says where it leads.
std::string lexically_clean(std::string_view path) {
  std::string out;
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(begin, end - begin);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    begin = end + 1;
  }
  return out.empty() ? "/" : out;
}

// The directories as given and, where they exist, as they resolve.
std::vector<std::string> writable_forms(const std::vector<std::string>& directories) {
  std::vector<std::string> forms;
  for (const std::string& directory : directories) {
    if (!directory.starts_with('/')) continue;
    forms.push_back(lexically_clean(directory));
    if (auto canonical = canonicalize(directory)) forms.push_back(std::move(*canonical));
  }
  return forms;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The manifest's expected digest, lower-cased; nothing when its first word is not
// 64 hexadecimal digits.
std::optional<std::string> manifest_digest(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_ascii_space(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_ascii_space(text[end])) ++end;
  std::string word(text.substr(start, end - start));
  if (word.size() != 64) return std::nullopt;
  for (char& c : word) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return word;
}

// The resource copy must hash to the digest in "bwrap.sha256" beside it. `open_file`
// gives the descriptor to hash: a fresh one in discovery, the pinned one in pinning.
template <class OpenFile>
std::expected<void, LinuxBackendError> check_manifest(const std::string& path, OpenFile open_file) {
  // Beside the file, which may sit right in "/" (never a relative name).
  const std::size_t slash = path.rfind('/');
  std::string manifest = join(slash == 0 ? "/" : path.substr(0, slash), "bwrap.sha256");
  base::UniqueFd manifest_fd = open_read_only(manifest);
  if (!manifest_fd) {
    if (errno == ENOENT) {
      return std::unexpected(LinuxBackendError::bubblewrap_digest_unavailable(path));
    }
    return std::unexpected(
        LinuxBackendError::bubblewrap_digest_read_failed(path, manifest, base::OsError::last()));
  }
  std::string text;
  char buffer[4096];
  // Only the first word matters: a manifest far longer than one line is not read on.
  while (text.size() <= 65536) {
    ssize_t got = ::read(manifest_fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          LinuxBackendError::bubblewrap_digest_read_failed(path, manifest, base::OsError::last()));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  auto expected = manifest_digest(text);
  if (!expected) return std::unexpected(LinuxBackendError::bubblewrap_digest_unavailable(path));

  auto file = open_file();
  if (!file) return std::unexpected(file.error());
  auto actual = sha256_file_handle(file->get());
  if (!actual) {
    return std::unexpected(LinuxBackendError::bubblewrap_hash_failed(path, actual.error()));
  }
  if (*actual != *expected) {
    return std::unexpected(
        LinuxBackendError::bubblewrap_digest_mismatch(path, *expected, std::move(*actual)));
  }
  return {};
}

struct Borrowed {
  int fd;
  int get() const { return fd; }
};

struct KeyedSnapshot {
  base::UniqueFd snapshot;
  PinnedFileKey key;
};

// `open_pinned`, which also gives the key of what it pinned.
std::expected<KeyedSnapshot, LinuxBackendError> open_pinned_keyed(
    const DiscoveredBubblewrap& found) {
  const std::string& file = found.path;
  base::UniqueFd fd = open_read_only(file);
  if (!fd) {
    return std::unexpected(LinuxBackendError::bubblewrap_open_failed(file, base::OsError::last()));
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(
        LinuxBackendError::bubblewrap_identity_failed(file, base::OsError::last()));
  }
  if (ExecutableIdentity{static_cast<std::uint64_t>(status.st_dev),
                         static_cast<std::uint64_t>(status.st_ino)} != found.identity) {
    return std::unexpected(LinuxBackendError::bubblewrap_changed(file));
  }
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(
        LinuxBackendError::bubblewrap_metadata_failed(file, base::OsError::last()));
  }
  if (!is_executable_file(status)) {
    return std::unexpected(LinuxBackendError(LinuxBackendError::Kind::BubblewrapUnavailable));
  }
  if (found.from_resource_directory) {
    auto checked = check_manifest(
        file, [&]() -> std::expected<Borrowed, LinuxBackendError> { return Borrowed{fd.get()}; });
    if (!checked) return std::unexpected(checked.error());
  }
  auto snapshot = snapshot_executable(fd.get(), LinuxExecutable::Bubblewrap);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto key = pinned_file_key(fd.get(), snapshot->get());
  if (!key) return std::unexpected(LinuxBackendError::bubblewrap_hash_failed(file, key.error()));
  // What runs is the sealed copy, so that is what must be the file this build shipped.
  if (found.from_resource_directory && key->digest != found.expected_digest) {
    return std::unexpected(LinuxBackendError::executable_digest_mismatch(
        LinuxExecutable::Bubblewrap, file, found.expected_digest, key->digest));
  }
  return KeyedSnapshot{std::move(*snapshot), std::move(*key)};
}

}  // namespace

PathSearch PathSearch::from_process() {
  PathSearch search;
  if (const char* path = ::getenv("PATH")) search.path_variable = path;
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) != nullptr) search.current_directory = buffer;
  return search;
}

std::optional<std::string> find_on_path(const PathSearch& search) {
  if (!search.path_variable || !search.current_directory) return std::nullopt;
  auto current = canonicalize(*search.current_directory);
  if (!current) return std::nullopt;
  const std::vector<std::string> writable = writable_forms(search.writable_directories);
  auto in_writable = [&writable](std::string_view path) {
    return std::ranges::any_of(writable,
                               [path](const std::string& dir) { return lies_within(path, dir); });
  };
  std::string_view entries = *search.path_variable;
  for (std::size_t begin = 0;;) {
    std::size_t end = entries.find(':', begin);
    std::string_view entry =
        entries.substr(begin, end == std::string_view::npos ? end : end - begin);
    std::string candidate = join(entry, "bwrap");
    if (!candidate.starts_with('/')) candidate = join(*current, candidate);
    auto canonical = canonicalize(candidate);
    // Where the name itself lies, its directories resolved: a link there can be turned
    // elsewhere by whoever may write there.
    auto directory = canonicalize(candidate.substr(0, candidate.rfind('/') + 1));
    if (canonical && directory) {
      // A Bubblewrap below the working directory, or where a sandbox may write, is never
      // used.
      bool below_cwd = *current != "/" && lies_within(*canonical, *current);
      bool sandbox_writable = in_writable(lexically_clean(candidate)) ||
                              in_writable(join(*directory, "bwrap")) || in_writable(*canonical);
      struct stat status;
      base::UniqueFd fd;
      if (!below_cwd && !sandbox_writable && (fd = open_read_only(*canonical)) &&
          ::fstat(fd.get(), &status) == 0 && is_executable_file(status)) {
        return *canonical;
      }
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return std::nullopt;
}

std::expected<DiscoveredBubblewrap, LinuxBackendError> discover_one(const std::string& path,
                                                                    bool from_resource_directory,
                                                                    std::string resource_digest) {
  auto canonical = canonicalize(path);
  if (!canonical) {
    if (canonical.error() == ENOENT) {
      return std::unexpected(LinuxBackendError(LinuxBackendError::Kind::BubblewrapUnavailable));
    }
    return std::unexpected(
        LinuxBackendError::bubblewrap_canonicalize_failed(path, base::OsError(canonical.error())));
  }
  const std::string& file = *canonical;
  base::UniqueFd fd = open_read_only(file);
  if (!fd) {
    return std::unexpected(LinuxBackendError::bubblewrap_open_failed(file, base::OsError::last()));
  }
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(
        LinuxBackendError::bubblewrap_metadata_failed(file, base::OsError::last()));
  }
  if (!is_executable_file(status)) {
    return std::unexpected(LinuxBackendError(LinuxBackendError::Kind::BubblewrapUnavailable));
  }
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected(
        LinuxBackendError::bubblewrap_identity_failed(file, base::OsError::last()));
  }
  ExecutableIdentity identity{static_cast<std::uint64_t>(status.st_dev),
                              static_cast<std::uint64_t>(status.st_ino)};
  if (from_resource_directory) {
    auto checked = check_manifest(file, [&]() -> std::expected<base::UniqueFd, LinuxBackendError> {
      base::UniqueFd again = open_read_only(file);
      if (!again) {
        return std::unexpected(
            LinuxBackendError::bubblewrap_hash_failed(file, base::OsError::last()));
      }
      return again;
    });
    if (!checked) return std::unexpected(checked.error());
  }
  return DiscoveredBubblewrap{file, identity, from_resource_directory,
                              from_resource_directory ? std::move(resource_digest) : ""};
}

namespace {

// A candidate that passed, with the sealed copy its probes ran on: pinning keeps that
// very copy instead of copying, hashing and probing the same file once more.
struct ProbedBubblewrap {
  DiscoveredBubblewrap found;
  KeyedSnapshot pinned;
};

std::expected<ProbedBubblewrap, LinuxBackendError> probe_candidate(const std::string& path,
                                                                   bool from_resource_directory,
                                                                   std::string resource_digest) {
  auto found = discover_one(path, from_resource_directory, std::move(resource_digest));
  if (!found) return std::unexpected(found.error());
  // Run by its path, a candidate could be another file by then than the one checked, and
  // only the sealed copy is what a launch would run anyway.
  auto pinned = open_pinned_keyed(*found);
  if (!pinned) return std::unexpected(pinned.error());
  if (auto ok = probe_pinned(pinned->snapshot.get()); !ok) return std::unexpected(ok.error());
  return ProbedBubblewrap{std::move(*found), std::move(*pinned)};
}

std::expected<ProbedBubblewrap, LinuxBackendError> discover_and_probe_pinned(
    const std::string& resource_directory, const std::string& resource_digest,
    const PathSearch& search) {
  if (auto host = find_on_path(search)) {
    auto probed = probe_candidate(*host, false, {});
    if (probed) return probed;
    using K = LinuxBackendError::Kind;
    const auto& error = probed.error();
    bool help_failed =
        (error.kind() == K::BubblewrapProbeFailed || error.kind() == K::BubblewrapProbeTimedOut ||
         error.kind() == K::BubblewrapProbeOutputLimitExceeded) &&
        error.stage() == "help";
    if (error.kind() != K::BubblewrapUnavailable && error.kind() != K::BubblewrapIncompatible &&
        error.kind() != K::BubblewrapCannotRun && !help_failed) {
      return probed;
    }
  }
  return probe_candidate(join(resource_directory, "bwrap"), true, resource_digest);
}

// The sealed copy of the Bubblewrap that discovery would choose, when `cache` knows it
// probed and it has not changed since; nothing otherwise, whatever the reason, and the
// full sequence then runs and reports.
std::optional<PinnedBubblewrap> pin_unchanged(const std::string& resource_directory,
                                              const std::string& resource_digest,
                                              const PathSearch& search, const ProbeCache& cache) {
  // A host candidate that is not known is probed before the resource copy could be
  // chosen.
  auto host = find_on_path(search);
  auto found = host ? discover_one(*host, false)
                    : discover_one(join(resource_directory, "bwrap"), true, resource_digest);
  if (!found || !cache.knows(found->path, found->from_resource_directory)) return std::nullopt;
  auto pinned = open_pinned_keyed(*found);
  if (!pinned || !cache.probed(found->path, found->from_resource_directory, pinned->key)) {
    return std::nullopt;
  }
  return PinnedBubblewrap{std::move(found->path), std::move(pinned->snapshot)};
}

}  // namespace

std::expected<base::UniqueFd, LinuxBackendError> open_pinned(const DiscoveredBubblewrap& found) {
  auto pinned = open_pinned_keyed(found);
  if (!pinned) return std::unexpected(pinned.error());
  return std::move(pinned->snapshot);
}

std::expected<void, LinuxBackendError> probe_pinned(int snapshot_fd) {
  std::string path = "/proc/self/fd/" + std::to_string(snapshot_fd);
  if (auto ok = probe_help(path); !ok) return ok;
  if (auto ok = probe_namespaces(path); !ok) return ok;
  return probe_proc_mount(path);
}

std::expected<DiscoveredBubblewrap, LinuxBackendError> discover_and_probe_one(
    const std::string& path, bool from_resource_directory, std::string resource_digest) {
  auto probed = probe_candidate(path, from_resource_directory, std::move(resource_digest));
  if (!probed) return std::unexpected(probed.error());
  return std::move(probed->found);
}

std::expected<DiscoveredBubblewrap, LinuxBackendError> discover_and_probe(
    const std::string& resource_directory, const std::string& resource_digest,
    const PathSearch& search) {
  auto probed = discover_and_probe_pinned(resource_directory, resource_digest, search);
  if (!probed) return std::unexpected(probed.error());
  return std::move(probed->found);
}

std::expected<PinnedBubblewrap, LinuxBackendError> pin_bubblewrap(
    const std::string& resource_directory, const std::string& resource_digest,
    const PathSearch& search, ProbeCache& cache) {
  // Every probe, and every launch, is a process made and awaited through its descriptor: a
  // host without those calls is told so, not a probe's bare errno.
  if (auto calls = check_process_calls(); !calls) return std::unexpected(calls.error());
  if (auto unchanged = pin_unchanged(resource_directory, resource_digest, search, cache))
    return std::move(*unchanged);
  auto probed = discover_and_probe_pinned(resource_directory, resource_digest, search);
  if (!probed) return std::unexpected(probed.error());
  cache.remember(probed->found.path, probed->found.from_resource_directory,
                 std::move(probed->pinned.key));
  return PinnedBubblewrap{std::move(probed->found.path), std::move(probed->pinned.snapshot)};
}

std::expected<PinnedHelper, LinuxBackendError> discover_hardening_helper(
    const std::string& configured_path, const std::string& expected_digest) {
  const LinuxBackendError unavailable(LinuxBackendError::Kind::HardeningHelperUnavailable);
  auto canonical = canonicalize(configured_path);
  if (!canonical) return std::unexpected(unavailable);
  base::UniqueFd fd = open_read_only(*canonical);
  struct stat status;
  if (!fd || ::fstat(fd.get(), &status) != 0 || !is_executable_file(status)) {
    return std::unexpected(unavailable);
  }
  auto snapshot = snapshot_executable(fd.get(), LinuxExecutable::HardeningHelper);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The sealed copy is what every sandbox runs: it must be the helper this build shipped.
  auto digest = sha256_file_handle(snapshot->get());
  if (!digest) {
    return std::unexpected(LinuxBackendError::executable_snapshot_failed(
        LinuxExecutable::HardeningHelper, ExecutableSnapshotOperation::Copy, digest.error()));
  }
  if (*digest != expected_digest) {
    return std::unexpected(LinuxBackendError::executable_digest_mismatch(
        LinuxExecutable::HardeningHelper, std::move(*canonical), expected_digest,
        std::move(*digest)));
  }
  return PinnedHelper{std::move(*canonical), std::move(*snapshot)};
}

}  // namespace burrowkit::linux_backend::bwrap
