#include "burrowkit/linux_backend/mount_target.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "burrowkit/base/fork_local.hpp"
#include "burrowkit/base/random.hpp"
#include "burrowkit/linux_backend/filesystem_path.hpp"
#include "burrowkit/path/lexical.hpp"

namespace burrowkit::linux_backend {
namespace {

using Error = LinuxBackendError;

std::atomic<std::uint64_t> OWNER_SEQUENCE{1};

constexpr std::string_view kOwnerPrefix = "owner-";
constexpr std::string_view kDirectoryText = "directory";
constexpr std::string_view kFileText = "file";

// The longest a teardown holds the setup lock at a stretch while it gives up its shares.
constexpr std::chrono::milliseconds kCleanupBatch{10};

std::string_view kind_text(MountTargetKind kind) {
  return kind == MountTargetKind::CreatedFile ? kFileText : kDirectoryText;
}

// Creates `path` and any missing parents with mode 0700, then insists that it is a
// real directory of ours that nobody else can use. Answers whether it made `path` itself
// (then it is empty: nobody else makes anything in our private directories).
std::expected<bool, Error> make_private_directory(const std::string& path) {
  const auto failed = [&path](int error) {
    return std::unexpected(Error::synthetic_mount_target_failed(path, base::OsError(error)));
  };
  bool made = false;
  // Mostly it is there already, or only its last name is missing: a look, or one mkdir,
  // rather than one for every name of the way to it.
  auto info = lstat_path(path);
  if (!info && info.error() == ENOENT) {
    if (::mkdir(path.c_str(), 0700) == 0) {
      made = true;
    } else if (errno == ENOENT) {
      const std::vector<std::string> prefixes = path_prefixes(path);
      for (std::size_t i = 0; i < prefixes.size(); ++i) {
        if (::mkdir(prefixes[i].c_str(), 0700) == 0) {
          made = i + 1 == prefixes.size();
        } else if (errno != EEXIST) {
          return failed(errno);
        }
      }
    } else if (errno != EEXIST) {
      return failed(errno);
    }
    info = lstat_path(path);
  }
  if (!info) return failed(info.error());
  if (!S_ISDIR(info->st_mode) || (info->st_mode & 077) != 0 || info->st_uid != ::geteuid()) {
    return std::unexpected(Error::unsafe_setup_lock(path));
  }
  return made;
}

// `name` in `directory` (AT_FDCWD for a path), its last component not followed.
std::expected<std::string, int> read_file_at(int directory, const char* name) {
  base::UniqueFd fd(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string text;
  char buffer[256];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, int> read_file(const std::string& path) {
  return read_file_at(AT_FDCWD, path.c_str());
}

// `name` in `directory`, created exclusively (so never through a link), mode 0600.
std::expected<void, int> write_new_file_at(int directory, const char* name, std::string_view text) {
  base::UniqueFd fd(
      ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno);
  while (!text.empty()) {
    const ssize_t put = ::write(fd.get(), text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      const int failed = errno;
      ::unlinkat(directory, name, 0);
      return std::unexpected(failed);
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

bool parse_unsigned(std::string_view text, std::uint64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "<a>:<b>" as the registry writes both identities and owners.
std::optional<std::pair<std::uint64_t, std::uint64_t>> decode_pair(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (!parse_unsigned(text.substr(0, colon), a) || !parse_unsigned(text.substr(colon + 1), b)) {
    return std::nullopt;
  }
  return std::pair{a, b};
}

std::string pair_text(std::uint64_t a, std::uint64_t b) {
  return std::to_string(a) + ":" + std::to_string(b);
}

// A directory of the state root (the root itself, "owners", "mount-targets" or an entry),
// held open: what lies in it is reached relative to the descriptor, so a link put in its
// place or on the way to it since leads nowhere. The path only names it in messages.
struct Directory {
  base::UniqueFd fd;
  std::string path;

  std::string file(std::string_view name) const { return join_path(path, name); }
  std::string_view name() const { return std::string_view(path).substr(path.rfind('/') + 1); }
};

// The held state root of `lock`, on a descriptor of its own.
std::expected<Directory, Error> root_of(const SetupLock& lock) {
  base::UniqueFd fd(::fcntl(lock.root_descriptor(), F_DUPFD_CLOEXEC, 0));
  if (!fd) {
    return std::unexpected(
        Error::synthetic_mount_target_failed(lock.state_root(), base::OsError(errno)));
  }
  return Directory{std::move(fd), lock.state_root()};
}

// A directory fit to hold what is ours: a directory of ours that nobody else can use.
bool private_directory(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & 077) == 0 &&
         info.st_uid == ::geteuid();
}

// The directory `name` in `parent`, opened without following a link, when it is a
// private one of ours; nothing when it is missing. A link or anything else there is
// unsafe: nothing is read or removed through it.
std::expected<std::optional<Directory>, Error> find_private_directory(const Directory& parent,
                                                                      std::string_view name) {
  std::string path = parent.file(name);
  base::UniqueFd fd(::openat(parent.fd.get(), std::string(name).c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Directory>();
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(Error::unsafe_setup_lock(path));
    return std::unexpected(Error::synthetic_mount_target_failed(path, base::OsError(errno)));
  }
  if (!private_directory(fd.get())) return std::unexpected(Error::unsafe_setup_lock(path));
  return std::optional<Directory>(Directory{std::move(fd), std::move(path)});
}

// `find_private_directory`, made first (mode 0700) when missing; whether it was made here
// (then it is empty: nobody else makes anything in our private directories).
std::expected<std::pair<Directory, bool>, Error> make_private_directory_in(const Directory& parent,
                                                                           std::string_view name) {
  bool made = true;
  if (::mkdirat(parent.fd.get(), std::string(name).c_str(), 0700) != 0) {
    if (errno != EEXIST) {
      return std::unexpected(
          Error::synthetic_mount_target_failed(parent.file(name), base::OsError(errno)));
    }
    made = false;
  }
  auto found = find_private_directory(parent, name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    return std::unexpected(
        Error::synthetic_mount_target_failed(parent.file(name), base::OsError(ENOENT)));
  }
  return std::pair{std::move(**found), made};
}

// The names in the directory `fd`, listed through an open file of its own: a listing
// must not share its offset with another one of the same directory.
std::expected<std::vector<std::string>, int> names_in(int fd) {
  base::UniqueFd own(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return std::unexpected(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(own.get()), &::closedir);
  if (!listing) return std::unexpected(errno);
  own.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const struct dirent* item = ::readdir(listing.get());
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      return names;
    }
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::expected<std::string, int> read_file(const Directory& directory, std::string_view name) {
  return read_file_at(directory.fd.get(), std::string(name).c_str());
}

std::expected<void, Error> write_new_file(const Directory& directory, std::string_view name,
                                          std::string_view text) {
  if (auto written = write_new_file_at(directory.fd.get(), std::string(name).c_str(), text);
      !written) {
    return std::unexpected(
        Error::synthetic_mount_target_failed(directory.file(name), base::OsError(written.error())));
  }
  return {};
}

// Removes `name` from `directory`, a missing file being fine.
std::expected<void, Error> remove_file(const Directory& directory, std::string_view name) {
  if (::unlinkat(directory.fd.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(
        Error::synthetic_mount_target_failed(directory.file(name), base::OsError(errno)));
  }
  return {};
}

// --- Whose shares are still alive ---------------------------------------------------
//
// A process's owner records all name its mark: a file "<state root>/owners/<id>" (16
// hexadecimal digits, random) that the process keeps open and locked while any of its
// shares in that root is active. The lock is an open-file-description lock: it conflicts
// with every other open of the file, the sweeping process's own included, and the kernel
// drops it when the process ends however it ends. A process number would name another
// process, or none, for a sweeper in another PID namespace (containers or CI jobs that
// share /tmp); a lock on a file in the shared /tmp means the same to all of them. The
// descriptor is fork-local: a child of a fork() of the host holds /dev/null there, so it
// never keeps the host's shares alive after the host ends.

constexpr std::size_t kMarkIdLength = 16;

constexpr std::string_view kOwners = "owners";
constexpr std::string_view kRegistry = "mount-targets";

bool is_mark_id(std::string_view text) {
  return text.size() == kMarkIdLength &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Released when the last active share of this process in its state root is given up (or
// at exit): the file goes first, then the descriptor and with it the lock. The file is
// removed from the directory it was made in, held open, never through its path again.
class ProcessMark {
 public:
  ProcessMark(std::string id, base::UniqueFd owners, base::ForkLocalFd fd)
      : id_(std::move(id)), owners_(std::move(owners)), fd_(std::move(fd)), maker_(::getpid()) {}
  ProcessMark(const ProcessMark&) = delete;
  ProcessMark& operator=(const ProcessMark&) = delete;
  ~ProcessMark() {
    // A copy in the child of a fork() holds /dev/null: the file is its parent's.
    if (made_here()) ::unlinkat(owners_.get(), id_.c_str(), 0);
  }

  const std::string& id() const { return id_; }
  bool made_here() const { return ::getpid() == maker_; }
  // Whether something removed the file (a neighbour's sweep that took this process for
  // ended, a cleaner of old files): shares recorded under it would be taken for dead.
  bool removed() const {
    struct stat info {};
    return ::fstat(fd_.get(), &info) == 0 && info.st_nlink == 0;
  }

 private:
  std::string id_;
  base::UniqueFd owners_;
  base::ForkLocalFd fd_;
  pid_t maker_;
};

namespace {

// This process's marks, by state root. The lock is made anew in the child of a fork(),
// which may have copied it held.
struct Marks {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<ProcessMark>> by_root;
};

void remake_marks_lock();

Marks& marks() {
  static Marks* const instance = [] {
    auto* made = new Marks;  // never destroyed: shares may be released while the process exits
    ::pthread_atfork(nullptr, nullptr, remake_marks_lock);
    return made;
  }();
  return *instance;
}

void remake_marks_lock() { new (&marks().lock) std::mutex; }

// This process's mark in the state root of `lock`, made and locked when it has none.
// Called with the setup lock held, so no sweep judges the file between its creation and
// its lock.
std::expected<std::shared_ptr<ProcessMark>, Error> process_mark(const SetupLock& lock) {
  Marks& all = marks();
  std::lock_guard guard(all.lock);
  const std::string& state_root = lock.state_root();
  if (auto held = all.by_root[state_root].lock(); held && held->made_here() && !held->removed()) {
    return held;
  }
  std::erase_if(all.by_root, [](const auto& item) { return item.second.expired(); });
  auto root = root_of(lock);
  if (!root) return std::unexpected(std::move(root.error()));
  auto made = make_private_directory_in(*root, kOwners);
  if (!made) return std::unexpected(std::move(made.error()));
  Directory& directory = made->first;
  std::uint8_t bytes[kMarkIdLength / 2];
  if (auto filled = base::fill_random(bytes); !filled) {
    return std::unexpected(Error::synthetic_mount_target_failed(directory.path, filled.error()));
  }
  std::string id;
  for (const std::uint8_t byte : bytes) {
    constexpr std::string_view kHex = "0123456789abcdef";
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0xf]);
  }
  base::ForkLocalFd fd;
  {
    // Registered before any fork() can copy it.
    const base::ForkBarrier no_fork_meanwhile;
    fd = base::UniqueFd(::openat(directory.fd.get(), id.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!fd) {
    return std::unexpected(
        Error::synthetic_mount_target_failed(directory.file(id), base::OsError(errno)));
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &whole) != 0) {
    const int failed = errno;
    ::unlinkat(directory.fd.get(), id.c_str(), 0);
    return std::unexpected(
        Error::synthetic_mount_target_failed(directory.file(id), base::OsError(failed)));
  }
  auto mark = std::make_shared<ProcessMark>(std::move(id), std::move(directory.fd), std::move(fd));
  all.by_root[state_root] = mark;
  return mark;
}

enum class Verdict { Alive, Dead, Unknown };

// When the system started, in seconds since the epoch ("btime" of /proc/stat); 0 when
// unknown.
std::int64_t boot_time() {
  static const std::int64_t seconds = [] {
    auto text = read_file("/proc/stat");
    if (!text) return std::int64_t{0};
    const std::size_t at = text->find("\nbtime ");
    std::int64_t value = 0;
    if (at == std::string::npos) return value;
    const char* begin = text->data() + at + 7;
    std::from_chars(begin, text->data() + text->size(), value);
    return value;
  }();
  return seconds;
}

// Judges the owner records of a registry during one hold of the setup lock; each mark is
// looked at once. Marks are looked for in "owners" of the held state root, opened once
// without following a link: where that is anything but a private directory of ours (a
// link, say), no mark can be judged, and every record keeps its target.
class OwnerJudge {
 public:
  // `root` outlives the judge.
  explicit OwnerJudge(const Directory& root) : root_(&root) {}

  // A record of this build, by its process's mark: dead only when nobody holds the mark's
  // lock (or the mark is gone, which only a sweep that found it dead removes); a dead
  // mark goes with the judgement.
  Verdict marked(const std::string& id) {
    const auto known = verdicts_.find(id);
    if (known != verdicts_.end()) return known->second;
    const Verdict verdict = look_at_mark(id);
    verdicts_.emplace(id, verdict);
    return verdict;
  }

  // Marks of processes that ended without giving up their last share: the owner records
  // that named them have gone in earlier sweeps, or were never written.
  void remove_dead_marks() {
    if (owners() != Owners::Open) return;
    auto names = names_in(owners_->fd.get());
    if (!names) return;
    for (const std::string& id : *names) {
      if (is_mark_id(id)) (void)marked(id);
    }
  }

  // A record of an earlier build ("owner-<pid>-<n>" holding "<pid>:<start>"): its process
  // number means something only in the PID namespace of its writer, which is not known, so
  // it is taken for dead only when it was written before the system started. One whose
  // process this namespace shows alive is alive; any other is left alone.
  static Verdict numbered(int entry, const std::string& name, std::uint32_t named_pid) {
    base::UniqueFd fd(::openat(entry, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? Verdict::Dead : Verdict::Unknown;
    char buffer[64];
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) return Verdict::Unknown;
    const auto recorded = decode_pair(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!recorded || recorded->first != named_pid) return Verdict::Unknown;
    if (auto start = process_start_time(static_cast<pid_t>(named_pid));
        start && *start == recorded->second) {
      return Verdict::Alive;
    }
    struct stat info {};
    const std::int64_t booted = boot_time();
    if (::fstat(fd.get(), &info) == 0 && booted > 0 && info.st_mtim.tv_sec < booted) {
      return Verdict::Dead;
    }
    return Verdict::Unknown;
  }

 private:
  enum class Owners { Missing, Open, Unsafe };

  Owners owners() {
    if (!looked_) {
      looked_ = true;
      auto found = find_private_directory(*root_, kOwners);
      if (!found) {
        state_ = Owners::Unsafe;
      } else if (*found) {
        owners_ = std::move(**found);
        state_ = Owners::Open;
      }
    }
    return state_;
  }

  Verdict look_at_mark(const std::string& id) {
    // Without "owners" no mark is there, and only a sweep that found it dead removes one.
    const Owners state = owners();
    if (state != Owners::Open) return state == Owners::Missing ? Verdict::Dead : Verdict::Unknown;
    const int owners = owners_->fd.get();
    base::UniqueFd fd(::openat(owners, id.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return errno == ENOENT ? Verdict::Dead : Verdict::Unknown;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      return Verdict::Unknown;
    }
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_GETLK, &whole) != 0) return Verdict::Unknown;
    if (whole.l_type != F_UNLCK) return Verdict::Alive;
    // Nobody holds it, and under the setup lock nobody takes it up again: marks are made
    // and locked under it, each under a new name.
    if (::unlinkat(owners, id.c_str(), 0) != 0 && errno != ENOENT) return Verdict::Unknown;
    return Verdict::Dead;
  }

  const Directory* root_;
  bool looked_ = false;
  Owners state_ = Owners::Missing;
  std::optional<Directory> owners_;
  std::map<std::string, Verdict, std::less<>> verdicts_;
};

// Drops the owner records of an entry whose process has ended; answers whether an owner
// other than the file named `mine` remains. A record that cannot be judged stays, and
// keeps the target.
std::expected<bool, Error> remove_stale_owners(OwnerJudge& judge, const Directory& entry,
                                               std::string_view mine = {}) {
  auto names = names_in(entry.fd.get());
  if (!names) {
    return std::unexpected(
        Error::synthetic_mount_target_failed(entry.path, base::OsError(names.error())));
  }
  std::vector<std::string> owners;
  for (std::string& name : *names) {
    if (name.starts_with(kOwnerPrefix) && name != mine) owners.push_back(std::move(name));
  }
  bool others = false;
  for (const std::string& name : owners) {
    const std::string_view rest = std::string_view(name).substr(kOwnerPrefix.size());
    const std::size_t dash = rest.find('-');
    const std::string_view key = rest.substr(0, dash);
    Verdict verdict = Verdict::Unknown;
    if (dash == std::string_view::npos) {
      // Not a record of any build: left alone.
    } else if (is_mark_id(key)) {
      verdict = judge.marked(std::string(key));
    } else if (std::uint32_t pid = 0; !key.empty()) {
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), pid);
      if (ec == std::errc() && end == key.data() + key.size()) {
        verdict = OwnerJudge::numbered(entry.fd.get(), name, pid);
      }
    }
    if (verdict != Verdict::Dead) {
      others = true;
      continue;
    }
    if (auto removed = remove_file(entry, name); !removed) return std::unexpected(removed.error());
  }
  return others;
}

// A new owner record in `entry`, naming this process's mark (which the share keeps).
struct Ownership {
  std::string marker;
  std::shared_ptr<ProcessMark> mark;
};

std::expected<Ownership, Error> record_owner(const Directory& entry, const SetupLock& lock) {
  auto mark = process_mark(lock);
  if (!mark) return std::unexpected(mark.error());
  const std::uint64_t sequence = OWNER_SEQUENCE.fetch_add(1);
  const std::string name =
      std::string(kOwnerPrefix) + (*mark)->id() + "-" + std::to_string(sequence);
  if (auto written = write_new_file(entry, name, (*mark)->id()); !written) {
    return std::unexpected(written.error());
  }
  return Ownership{entry.file(name), std::move(*mark)};
}

// The entry's "path" file must name `path`; a missing one is written when `create`.
std::expected<void, Error> check_path_file(const Directory& entry, const std::string& path,
                                           bool create) {
  auto text = read_file(entry, "path");
  if (text) {
    if (*text != path) return std::unexpected(Error::synthetic_mount_target_changed(path));
    return {};
  }
  if (text.error() != ENOENT || !create) {
    return std::unexpected(
        Error::synthetic_mount_target_failed(entry.file("path"), base::OsError(text.error())));
  }
  return write_new_file(entry, "path", path);
}

// What a launch is told when the host changed `path` between its look and the registry's
// (the lowering looks again).
Error changed_during_setup(const std::string& path) {
  return Error::filesystem_lowering_failed(
      path, FilesystemLoweringError(FilesystemLoweringError::Kind::ChangedDuringSetup));
}

// Whether what an entry records is still at `path`, of its kind (`kind` as the entry's
// "kind" file: none for a directory made here) and identity. Lost when it is gone or
// another took its place: what is there belongs to the host now.
enum class Placement { Placed, Unrecorded, Lost };

std::expected<Placement, Error> placement(const Directory& entry, const std::string& path,
                                          const std::optional<std::string>& kind) {
  auto text = read_file(entry, "identity");
  if (!text) {
    if (text.error() == ENOENT) return Placement::Unrecorded;
    return std::unexpected(
        Error::synthetic_mount_target_failed(entry.file("identity"), base::OsError(text.error())));
  }
  const auto identity = FileIdentity::decode(*text);
  if (!identity) return Placement::Lost;
  auto info = lstat_path(path);
  if (!info) {
    if (info.error() == ENOENT || info.error() == ENOTDIR) return Placement::Lost;
    return std::unexpected(Error::synthetic_mount_target_failed(path, base::OsError(info.error())));
  }
  const bool directory = !kind || *kind != kFileText;
  const bool of_kind = directory ? S_ISDIR(info->st_mode) : S_ISREG(info->st_mode);
  return of_kind && info->st_dev == identity->device && info->st_ino == identity->inode
             ? Placement::Placed
             : Placement::Lost;
}

// The directory holding the last component of `path` and that component's name. The
// directory is reached from "/" one component at a time, never through a link: another
// sandbox of this user may write the places our placeholders lie in, and a link it puts
// on the way would lead a removal anywhere this user (root, say) can write. A link or
// a file on the way gives ENOTDIR, a missing directory ENOENT, a relative path, the root
// itself or ".." EINVAL.
struct PinnedParent {
  base::UniqueFd directory;
  std::string name;
};

std::expected<PinnedParent, int> open_parent_without_links(std::string_view path) {
  if (!path.starts_with('/')) return std::unexpected(EINVAL);
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::unexpected(EINVAL);
    names.push_back(name);
  }
  if (names.empty()) return std::unexpected(EINVAL);
  base::UniqueFd directory(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(errno);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string name(names[i]);
    base::UniqueFd next(
        ::openat(directory.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!next) return std::unexpected(errno == ELOOP ? ENOTDIR : errno);
    directory = std::move(next);
  }
  return PinnedParent{std::move(directory), std::string(names.back())};
}

// What a placeholder must still be for a removal to take it: of its kind (a directory,
// or an empty regular file) and the very one that was made, by its device and inode.
struct Placeholder {
  bool directory;
  FileIdentity identity;
};

bool of_placeholder_kind(const struct stat& info, bool directory) {
  return directory ? S_ISDIR(info.st_mode) : (S_ISREG(info.st_mode) && info.st_size == 0);
}

enum class Removal { Removed, Gone, Changed };

// Looks at the last component through its pinned parent, without following it, and
// removes it by name in that same directory. The name can still be swapped between the
// look and the removal, but only by someone who may write that directory, so who could
// remove what they swapped in themselves; a directory's removal still needs it empty.
std::expected<Removal, int> remove_placeholder(std::string_view path, const Placeholder& expected) {
  auto parent = open_parent_without_links(path);
  if (!parent) {
    if (parent.error() == ENOENT) return Removal::Gone;
    if (parent.error() == ENOTDIR) return Removal::Changed;
    return std::unexpected(parent.error());
  }
  const int directory = parent->directory.get();
  const char* name = parent->name.c_str();
  struct stat info {};
  if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Removal::Gone;
    return std::unexpected(errno);
  }
  if (!of_placeholder_kind(info, expected.directory) ||
      FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino)} != expected.identity) {
    return Removal::Changed;
  }
  if (::unlinkat(directory, name, expected.directory ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return Removal::Gone;
    if (errno == ENOTEMPTY || errno == EEXIST) return Removal::Changed;
    return std::unexpected(errno);
  }
  return Removal::Removed;
}

// An entry's recorded identity ("identity"); nothing when there is none or it does not
// read as one.
std::expected<std::optional<FileIdentity>, Error> read_identity(const Directory& entry) {
  auto text = read_file(entry, "identity");
  if (!text) {
    if (text.error() == ENOENT) return std::optional<FileIdentity>();
    return std::unexpected(
        Error::synthetic_mount_target_failed(entry.file("identity"), base::OsError(text.error())));
  }
  return FileIdentity::decode(*text);
}

// Where the directory of a target was made, every link on the way resolved as it was
// then (its "location" file, written only where that differs from the target's path);
// the target's own path otherwise.
std::string made_location(const Directory& entry, const std::string& path) {
  auto location = read_file(entry, "location");
  if (!location || !location->starts_with('/')) return path;
  return std::move(*location);
}

// The directory `create` makes: its identity, and where it lies with every link on the
// way resolved, so that its removal can reach it without following a link even when the
// path it stands for has one above it (a workspace reached through a link, which is the
// host's own). Made in its parent opened once, so what is recorded is what was made
// there, not what a link swapped in meanwhile leads to. The location is left out where
// the kernel cannot name the parent.
struct MadeDirectory {
  FileIdentity identity;
  std::optional<std::string> location;
};

// `name` in `directory` with every link on the way resolved, as the kernel names the
// directory; nothing where it cannot.
std::optional<std::string> resolved_location(int directory, const std::string& name) {
  std::string where(PATH_MAX, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t got = ::readlink(link.c_str(), where.data(), where.size());
  if (got <= 0 || static_cast<std::size_t>(got) >= where.size() || where.front() != '/') {
    return std::nullopt;
  }
  where.resize(static_cast<std::size_t>(got));
  return join_path(where, name);
}

// Where a path Bubblewrap is to make will lie: its nearest existing ancestor with every
// link resolved as it is now, while the plan's look at the links on the way still holds,
// and the missing names below it. Its own last name is never followed. Nothing when the
// ancestor cannot be resolved.
std::optional<std::string> location_to_be(const std::string& path) {
  const std::vector<std::string> prefixes = path_prefixes(path);
  for (std::size_t at = prefixes.size(); at-- > 1;) {
    auto resolved = canonicalize(prefixes[at - 1]);
    if (!resolved) {
      if (resolved.error() == ENOENT) continue;
      return std::nullopt;
    }
    std::string location = std::move(*resolved);
    for (std::size_t below = at; below < prefixes.size(); ++below) {
      const std::string& prefix = prefixes[below];
      location = join_path(location, std::string_view(prefix).substr(prefix.rfind('/') + 1));
    }
    return location;
  }
  return std::nullopt;
}

// Writes an entry's "location" file where the place differs from the target's path.
std::expected<void, Error> record_location(const Directory& entry, const std::string& path,
                                           const std::optional<std::string>& location) {
  // A location left from an earlier target at this path must not be read for this one.
  if (auto removed = remove_file(entry, "location"); !removed) return removed;
  if (!location || *location == path) return {};
  return write_new_file(entry, "location", *location);
}

// On failure, the errno of the step that failed; EEXIST when something is at `path`.
std::expected<MadeDirectory, int> make_directory(const std::string& path, int held_parent) {
  const auto parent = parent_path(path);
  const std::size_t slash = path.find_last_of('/');
  if (!parent || slash == std::string::npos) return std::unexpected(EEXIST);
  const std::string name = path.substr(slash + 1);
  base::UniqueFd directory(held_parent >= 0
                               ? ::fcntl(held_parent, F_DUPFD_CLOEXEC, 0)
                               : ::open(parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(errno);
  if (::mkdirat(directory.get(), name.c_str(), 0700) != 0) return std::unexpected(errno);
  struct stat info {};
  if (::fstatat(directory.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return MadeDirectory{
      {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
      resolved_location(directory.get(), name)};
}

// What an entry stands for, removed from the host while it is still what was made: the
// recorded identity, of its kind (a directory, or an empty file), empty, reached without a
// link. Without an identity on record nothing there is known to be ours: a path Bubblewrap
// made that the host never saw (the launch ended before, or the registration predates the
// record), or a directory whose record a launch dropped when it found the host's in its
// place. Whatever is there otherwise (gone, written to, replaced: the directories lie in
// writable places, which the host and the command may change) belongs to the host now and
// stays where it is. Only a failure to look is an error.
std::expected<void, Error> remove_recorded_placeholder(const Directory& entry,
                                                       const std::string& path,
                                                       const std::optional<std::string>& kind) {
  auto identity = read_identity(entry);
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return {};
  const bool directory = !kind || *kind != kFileText;
  auto removed = remove_placeholder(made_location(entry, path), {directory, **identity});
  if (!removed)
    return std::unexpected(
        Error::synthetic_mount_target_failed(path, base::OsError(removed.error())));
  return {};
}

// Drops what an entry records of the host: the placeholder's identity and where it was
// made. What is there is not looked for again.
std::expected<void, Error> forget_placeholder(const Directory& entry) {
  if (auto dropped = remove_file(entry, "location"); !dropped) return dropped;
  return remove_file(entry, "identity");
}

// What an entry without live owners stood for, removed from the host while it is still
// what was made; its record goes with it, a created path's "kind" file last (without it
// the entry would stand for a directory made here).
std::expected<void, Error> clear_abandoned_target(const Directory& entry, const std::string& path,
                                                  const std::optional<std::string>& kind) {
  if (auto removed = remove_recorded_placeholder(entry, path, kind); !removed) return removed;
  if (auto forgotten = forget_placeholder(entry); !forgotten) return forgotten;
  return remove_file(entry, "kind");
}

// An entry, held open with the registry it lies in.
struct Entry {
  Directory registry;
  Directory entry;
};

std::expected<void, Error> remove_entry(const Directory& registry, const Directory& entry) {
  for (const char* name : {"identity", "location", "kind", "path"}) {
    if (auto removed = remove_file(entry, name); !removed) return removed;
  }
  const std::string name(entry.name());
  if (::unlinkat(registry.fd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
      errno != ENOTEMPTY && errno != EEXIST) {
    return std::unexpected(Error::synthetic_mount_target_failed(entry.path, base::OsError(errno)));
  }
  return {};
}

// The entry `name` of the registry under `root`; nothing when either is missing.
std::expected<std::optional<Entry>, Error> find_entry(const Directory& root,
                                                      std::string_view name) {
  auto registry = find_private_directory(root, kRegistry);
  if (!registry) return std::unexpected(std::move(registry.error()));
  if (!*registry) return std::optional<Entry>();
  auto entry = find_private_directory(**registry, name);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry) return std::optional<Entry>();
  return std::optional<Entry>(Entry{std::move(**registry), std::move(**entry)});
}

// The "kind" file of a created-path entry; nothing for a directory target.
std::expected<std::optional<std::string>, Error> read_kind(const Directory& entry) {
  auto text = read_file(entry, "kind");
  if (!text) {
    if (text.error() == ENOENT) return std::optional<std::string>();
    return std::unexpected(
        Error::synthetic_mount_target_failed(entry.file("kind"), base::OsError(text.error())));
  }
  return std::optional<std::string>(std::move(*text));
}

// A path's registry entry, made if missing and checked to name that path, with the owners
// that died removed: whether live owners remain and the entry's recorded kind, and
// whether it was made now (empty then but for its "path" file).
struct OpenedEntry {
  Entry opened;
  bool active;
  std::optional<std::string> kind;
  bool made = false;
};

std::expected<OpenedEntry, Error> open_entry(const std::string& path, const SetupLock& lock) {
  auto root = root_of(lock);
  if (!root) return std::unexpected(std::move(root.error()));
  auto registry = make_private_directory_in(*root, kRegistry);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto made = make_private_directory_in(registry->first, mount_target_entry_name(path));
  if (!made) return std::unexpected(std::move(made.error()));
  Entry opened{std::move(registry->first), std::move(made->first)};
  if (made->second) {
    // Nothing to read back: under the setup lock nobody else writes in it.
    if (auto written = write_new_file(opened.entry, "path", path); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return OpenedEntry{std::move(opened), false, std::nullopt, true};
  }
  if (auto checked = check_path_file(opened.entry, path, true); !checked) {
    return std::unexpected(checked.error());
  }
  OwnerJudge judge(*root);
  auto active = remove_stale_owners(judge, opened.entry);
  if (!active) return std::unexpected(active.error());
  auto kind = read_kind(opened.entry);
  if (!kind) return std::unexpected(kind.error());
  return OpenedEntry{std::move(opened), *active, std::move(*kind)};
}

// One entry of the sweep: left alone while a live owner remains, and when its "path"
// file is not the path its name was made from (then it is not an entry we wrote).
// Answers whether the entry was left.
std::expected<bool, Error> remove_abandoned_entry(OwnerJudge& judge, const Directory& registry,
                                                  const Directory& entry) {
  auto active = remove_stale_owners(judge, entry);
  if (!active) return std::unexpected(active.error());
  if (*active) return true;
  auto path = read_file(entry, "path");
  if (!path) {
    if (path.error() != ENOENT) {
      return std::unexpected(
          Error::synthetic_mount_target_failed(entry.file("path"), base::OsError(path.error())));
    }
    // Made, then left before its path was written: nothing on the host is known.
    if (auto removed = remove_entry(registry, entry); !removed)
      return std::unexpected(removed.error());
    return false;
  }
  if (mount_target_entry_name(*path) != entry.name()) return true;
  auto kind = read_kind(entry);
  if (!kind) return std::unexpected(kind.error());
  if (auto cleared = clear_abandoned_target(entry, *path, *kind); !cleared) {
    return std::unexpected(cleared.error());
  }
  if (auto removed = remove_entry(registry, entry); !removed)
    return std::unexpected(removed.error());
  return false;
}

// Every entry of `registry` that no live owner uses any more, as `remove_abandoned_targets`
// says. Each is opened without following a link: one that is a link, or not ours, stays.
void remove_abandoned_entries(OwnerJudge& judge, const Directory& registry) {
  auto names = names_in(registry.fd.get());
  if (!names) return;
  // (recorded path, entry name)
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::string& name : *names) {
    // Entry names are 16 hexadecimal digits; nothing else there is ours to remove.
    if (name.size() != 16 || name.find_first_not_of("0123456789abcdef") != std::string::npos) {
      continue;
    }
    auto entry = find_private_directory(registry, name);
    if (!entry || !*entry) continue;
    auto path = read_file(**entry, "path");
    entries.emplace_back(path ? std::move(*path) : std::string(), std::move(name));
  }
  // Deepest first: the directories Bubblewrap made above a mask file are empty only
  // once the file is gone.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // A registered path that stays (its owner still lives, say: one that was alive when
  // its entry was looked at and died before its parent's was) keeps every directory
  // above it as it is, record included, for a later sweep: such a directory is not
  // empty, but only because of what is still ours to remove.
  std::set<std::string, std::less<>> holding;
  for (const auto& [path, name] : entries) {
    bool left = !path.empty() && holding.contains(path);
    if (!left) {
      // Opened again one at a time: a registry may hold more entries than this process
      // may have descriptors.
      auto entry = find_private_directory(registry, name);
      auto removed = entry && *entry ? remove_abandoned_entry(judge, registry, **entry)
                                     : std::expected<bool, Error>(true);
      left = !removed || *removed;
    }
    if (!left || path.empty()) continue;
    std::vector<std::string> above = path_prefixes(path);
    if (!above.empty()) above.pop_back();
    holding.insert(std::make_move_iterator(above.begin()), std::make_move_iterator(above.end()));
  }
}

// The state root at `state_root`, opened without following a link, when it is a private
// directory of ours.
std::expected<Directory, Error> open_state_root(const std::string& state_root) {
  base::UniqueFd fd(::open(state_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR)
      return std::unexpected(Error::unsafe_setup_lock(state_root));
    return std::unexpected(Error::setup_lock_failed(state_root, base::OsError(errno)));
  }
  if (!private_directory(fd.get())) return std::unexpected(Error::unsafe_setup_lock(state_root));
  return Directory{std::move(fd), state_root};
}

constexpr std::string_view kStateRootPrefix = ".burrowkit-linux-";

std::string fixed_state_root_name() {
  return std::string(kStateRootPrefix) + std::to_string(::geteuid());
}

// Our directory at the fixed name, seen without following a link (O_PATH needs no
// permission on the directory, so another user's private one is recognized too); else
// the smallest fallback: a name in `base` starting with the fixed one and "-" (by bytes)
// that is a private directory of ours, links themselves being looked at. Everything
// else is left alone.
std::expected<std::optional<std::string>, Error> existing_state_root(const std::string& base) {
  const std::string fixed = join_path(base, fixed_state_root_name());
  base::UniqueFd fd(::open(fixed.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
      return std::unexpected(Error::setup_lock_failed(fixed, base::OsError(errno)));
    // Ours whatever its mode: an open one is ours to fix, and the lock refuses it.
    if (info.st_uid == ::geteuid()) return std::optional<std::string>(fixed);
  } else if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
    // (Missing, a link, or not a directory: the fallbacks decide.)
    return std::unexpected(Error::setup_lock_failed(fixed, base::OsError(errno)));
  }

  const std::string prefix = fixed_state_root_name() + "-";
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(base.c_str()), &::closedir);
  if (!listing) return std::unexpected(Error::setup_lock_failed(base, base::OsError(errno)));
  std::optional<std::string> smallest;
  for (;;) {
    errno = 0;
    const struct dirent* item = ::readdir(listing.get());
    if (item == nullptr) {
      if (errno != 0) return std::unexpected(Error::setup_lock_failed(base, base::OsError(errno)));
      break;
    }
    const std::string_view name = item->d_name;
    if (!name.starts_with(prefix) || (smallest && name >= *smallest)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(listing.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
      smallest = std::string(name);
    }
  }
  if (!smallest) return std::optional<std::string>();
  return std::optional<std::string>(join_path(base, *smallest));
}

}  // namespace

std::expected<std::string, LinuxBackendError> resolve_state_root_in(const std::string& base) {
  // A fallback is kept even once the fixed name is free again: a process that still
  // uses it must keep sharing the lock with the ones that start now.
  auto existing = existing_state_root(base);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  // Nothing of ours yet. mkdir follows no link at the last component.
  const std::string fixed = join_path(base, fixed_state_root_name());
  if (::mkdir(fixed.c_str(), 0700) == 0) return fixed;
  if (errno != EEXIST)
    return std::unexpected(Error::setup_lock_failed(fixed, base::OsError(errno)));
  // Taken by another user, or made meanwhile by another process of ours.
  existing = existing_state_root(base);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  const std::string pattern = join_path(base, fixed_state_root_name() + "-XXXXXX");
  // mkdtemp fills in the name even when it fails: the error names the pattern.
  if (std::string made = pattern; ::mkdtemp(made.data()) == nullptr) {
    return std::unexpected(Error::setup_lock_failed(pattern, base::OsError(errno)));
  }
  // Processes that raced here made one each; each settles on the smallest it sees.
  existing = existing_state_root(base);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!*existing) {
    return std::unexpected(Error::setup_lock_failed(pattern, base::OsError(ENOENT)));
  }
  return std::move(**existing);
}

std::string default_state_root() {
  auto root = resolve_state_root();
  return root ? std::move(*root) : join_path(kStateRootBase, fixed_state_root_name());
}

std::expected<SetupLock, LinuxBackendError> SetupLock::acquire() {
  auto root = resolve_state_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return acquire_in(*root);
}

std::expected<SetupLock, LinuxBackendError> SetupLock::acquire_in(
    const std::string& state_root, std::chrono::milliseconds timeout) {
  auto lock = take(state_root, timeout);
  if (lock) remove_abandoned_targets(*lock);
  return lock;
}

std::expected<SetupLock, LinuxBackendError> SetupLock::take(const std::string& state_root,
                                                            std::chrono::milliseconds timeout) {
  if (auto made = make_private_directory(state_root); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // Held for as long as the lock: a link put in its place meanwhile leads nothing that
  // runs under the lock astray.
  auto root = open_state_root(state_root);
  if (!root) return std::unexpected(std::move(root.error()));
  const std::string path = join_path(state_root, "setup.lock");
  base::UniqueFd file(
      ::openat(root->fd.get(), "setup.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(Error::setup_lock_failed(path, base::OsError(errno)));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return std::unexpected(Error::setup_lock_failed(path, base::OsError(errno)));
  if (!S_ISREG(info.st_mode) || (info.st_mode & 077) != 0 || info.st_uid != ::geteuid()) {
    return std::unexpected(Error::unsafe_setup_lock(path));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      return SetupLock(state_root, std::move(root->fd), std::move(file));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return std::unexpected(Error::setup_lock_failed(path, base::OsError(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(
          Error::setup_lock_timeout(path, static_cast<std::uint64_t>(timeout.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SetupLock& SetupLock::operator=(SetupLock&& other) noexcept {
  if (this != &other) {
    release();
    state_root_ = std::move(other.state_root_);
    root_ = std::move(other.root_);
    file_ = std::move(other.file_);
  }
  return *this;
}

void SetupLock::release() {
  if (!file_) return;
  ::flock(file_.get(), LOCK_UN);
  file_.reset();
  root_.reset();
}

void remove_abandoned_targets(const SetupLock& lock) {
  auto root = root_of(lock);
  if (!root) return;
  OwnerJudge judge(*root);
  // Walked only as the held root shows it: a registry that is a link, or not ours, is left
  // alone.
  if (auto registry = find_private_directory(*root, kRegistry); registry && *registry) {
    remove_abandoned_entries(judge, **registry);
  }
  judge.remove_dead_marks();
}

std::optional<FileIdentity> FileIdentity::decode(std::string_view text) {
  const auto pair = decode_pair(text);
  if (!pair) return std::nullopt;
  return FileIdentity{pair->first, pair->second};
}

std::string mount_target_entry_name(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : path) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::expected<std::uint64_t, int> process_start_time(pid_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::unexpected(text.error());
  const std::size_t paren = text->rfind(')');
  if (paren == std::string::npos) return std::unexpected(EINVAL);
  // After the command name: field 3 (the state) onwards; the start time is field 22.
  std::string_view rest = std::string_view(*text).substr(paren + 1);
  constexpr std::string_view kSpace = " \t\n";
  for (int field = 3;; ++field) {
    const std::size_t begin = rest.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return std::unexpected(EINVAL);
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find_first_of(kSpace), rest.size());
    if (field == 22) {
      std::uint64_t start = 0;
      const auto [stop, ec] = std::from_chars(rest.data(), rest.data() + end, start);
      if (ec != std::errc() || stop != rest.data() + end) return std::unexpected(EINVAL);
      return start;
    }
    rest.remove_prefix(end);
  }
}

SyntheticMountTarget::SyntheticMountTarget(SyntheticMountTarget&& other) noexcept
    : state_root_(std::move(other.state_root_)),
      path_(std::move(other.path_)),
      marker_(std::move(other.marker_)),
      mark_(std::move(other.mark_)),
      location_(std::move(other.location_)),
      kind_(other.kind_),
      identity_pending_(std::exchange(other.identity_pending_, false)),
      active_(std::exchange(other.active_, false)) {}

SyntheticMountTarget& SyntheticMountTarget::operator=(SyntheticMountTarget&& other) noexcept {
  if (this != &other) {
    if (active_) (void)cleanup();
    state_root_ = std::move(other.state_root_);
    path_ = std::move(other.path_);
    marker_ = std::move(other.marker_);
    mark_ = std::move(other.mark_);
    location_ = std::move(other.location_);
    kind_ = other.kind_;
    identity_pending_ = std::exchange(other.identity_pending_, false);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

SyntheticMountTarget::~SyntheticMountTarget() {
  if (active_) (void)cleanup();
}

std::expected<SyntheticMountTarget, LinuxBackendError> SyntheticMountTarget::create(
    const std::string& path, const SetupLock& lock, int parent) {
  auto opened = open_entry(path, lock);
  if (!opened) return std::unexpected(opened.error());
  const Directory& entry = opened->opened.entry;
  const std::optional<std::string>& kind = opened->kind;

  bool shared = false;
  if (opened->active) {
    auto placed = placement(entry, path, kind);
    if (!placed) return std::unexpected(placed.error());
    // A path Bubblewrap made for another sandbox since the launch looked: a new look
    // shares it.
    if (kind && *placed == Placement::Placed) return std::unexpected(changed_during_setup(path));
    shared = !kind && *placed == Placement::Placed;
    // Gone since: the host removed it, or moved something else there and away again.
    // The new directory is the entry's from now on, and the last owner removes it.
    if (!shared) {
      if (auto forgotten = forget_placeholder(entry); !forgotten) {
        return std::unexpected(forgotten.error());
      }
      if (auto dropped = remove_file(entry, "kind"); !dropped) {
        return std::unexpected(dropped.error());
      }
    }
  } else if (!opened->made) {
    if (auto removed = clear_abandoned_target(entry, path, kind); !removed) {
      return std::unexpected(removed.error());
    }
  }
  if (!shared) {
    auto made = make_directory(path, parent);
    if (!made) {
      // Nothing was made: an entry nobody owns leaves no registration behind.
      if (!opened->active) (void)remove_entry(opened->opened.registry, entry);
      // The launch looked and found nothing there and its parent in place: something there
      // now (a directory moved into place, say), or a parent gone, is the host's doing,
      // and a new look finds it.
      if (made.error() == EEXIST || made.error() == ENOENT) {
        return std::unexpected(changed_during_setup(path));
      }
      return std::unexpected(
          Error::synthetic_mount_target_failed(path, base::OsError(made.error())));
    }
    if (auto written = write_new_file(entry, "identity",
                                      pair_text(made->identity.device, made->identity.inode));
        !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto put = record_location(entry, path, made->location); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  auto owned = record_owner(entry, lock);
  if (!owned) return std::unexpected(owned.error());
  SyntheticMountTarget target;
  target.state_root_ = lock.state_root();
  target.path_ = path;
  target.take(std::move(owned->marker), std::move(owned->mark));
  return target;
}

std::expected<std::optional<SyntheticMountTarget>, LinuxBackendError> SyntheticMountTarget::join(
    const std::string& path, const SetupLock& lock) {
  auto root = root_of(lock);
  if (!root) return std::unexpected(std::move(root.error()));
  auto found = find_entry(*root, mount_target_entry_name(path));
  // (A registry or an entry that is not ours to use holds nothing to share.)
  if (!found || !*found) return std::optional<SyntheticMountTarget>();
  const Directory& entry = (*found)->entry;
  if (auto checked = check_path_file(entry, path, false); !checked) {
    return std::unexpected(checked.error());
  }
  OwnerJudge judge(*root);
  auto active = remove_stale_owners(judge, entry);
  if (!active) return std::unexpected(active.error());
  if (!*active) {
    // Its owners died since the lock was taken: the same sweep as then, and what is
    // still at `path` afterwards (changed, so left alone) is the host's own.
    (void)remove_abandoned_entry(judge, (*found)->registry, entry);
    return std::optional<SyntheticMountTarget>();
  }
  auto kind = read_kind(entry);
  if (!kind) return std::unexpected(kind.error());

  // What the host put in place of what the entry records is its own: nothing to share, and
  // nothing its owners may remove when they end.
  auto placed = placement(entry, path, *kind);
  if (!placed) return std::unexpected(placed.error());
  if (*placed == Placement::Lost || (!*kind && *placed == Placement::Unrecorded)) {
    if (auto forgotten = forget_placeholder(entry); !forgotten) {
      return std::unexpected(forgotten.error());
    }
    return std::optional<SyntheticMountTarget>();
  }
  SyntheticMountTarget target;
  if (*kind) {
    target.kind_ =
        **kind == kFileText ? MountTargetKind::CreatedFile : MountTargetKind::CreatedDirectory;
  }
  auto owned = record_owner(entry, lock);
  if (!owned) return std::unexpected(owned.error());
  target.state_root_ = lock.state_root();
  target.path_ = path;
  target.take(std::move(owned->marker), std::move(owned->mark));
  return std::optional<SyntheticMountTarget>(std::move(target));
}

std::expected<SyntheticMountTarget, LinuxBackendError> SyntheticMountTarget::register_created(
    const std::string& path, MountTargetKind kind, const SetupLock& lock,
    std::optional<std::string> location) {
  auto opened = open_entry(path, lock);
  if (!opened) return std::unexpected(opened.error());
  const Directory& entry = opened->opened.entry;
  const std::optional<std::string>& recorded = opened->kind;
  const std::string_view wanted = kind_text(kind);
  if (opened->active) {
    auto placed = placement(entry, path, recorded);
    if (!placed) return std::unexpected(placed.error());
    const bool same = recorded && *recorded == wanted;
    // Another kind of placeholder is there, made for another sandbox since the launch
    // looked (a directory where this one's Bubblewrap is to make a file, say): a new look
    // finds it.
    if (!same && *placed == Placement::Placed) return std::unexpected(changed_during_setup(path));
    // What the other sandboxes' Bubblewrap made is gone or the host's now: forgotten, so
    // that what this one's makes is recorded, and the entry stands for that.
    if (*placed == Placement::Lost || !same) {
      if (auto forgotten = forget_placeholder(entry); !forgotten) {
        return std::unexpected(forgotten.error());
      }
    }
    if (!same) {
      if (auto dropped = remove_file(entry, "kind"); !dropped) {
        return std::unexpected(dropped.error());
      }
      if (auto written = write_new_file(entry, "kind", wanted); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
  } else {
    // Left behind by owners that died: what they registered goes first.
    if (!opened->made) {
      if (auto removed = clear_abandoned_target(entry, path, recorded); !removed) {
        return std::unexpected(removed.error());
      }
    }
    if (auto written = write_new_file(entry, "kind", wanted); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  SyntheticMountTarget target;
  target.state_root_ = lock.state_root();
  target.path_ = path;
  target.kind_ = kind;
  target.location_ = location ? std::move(location) : location_to_be(path);
  // Every share may record: the launch of the one that registered first may end before
  // its Bubblewrap made the path, and another's then makes it.
  target.identity_pending_ = true;
  auto owned = record_owner(entry, lock);
  if (!owned) return std::unexpected(owned.error());
  target.take(std::move(owned->marker), std::move(owned->mark));
  return target;
}

void SyntheticMountTarget::record_made_identity() {
  if (!std::exchange(identity_pending_, false) || !location_) return;
  // Reached as under the lock, never through a link put on the way since.
  auto root = open_state_root(state_root_);
  if (!root) return;
  auto found = find_entry(*root, mount_target_entry_name(path_));
  if (!found || !*found) return;
  const Directory& entry = (*found)->entry;
  // Another share recorded it first; what it saw stands.
  struct stat recorded {};
  if (::fstatat(entry.fd.get(), "identity", &recorded, AT_SYMLINK_NOFOLLOW) == 0) return;
  // Looked at where the plan saw it would lie, reached without following a link: another
  // sandbox that writes on the way may have put one there since, and what it leads to
  // is not what Bubblewrap made for us. A link of the host's own above the workspace was
  // resolved when the path was registered. Only what Bubblewrap makes counts: anything
  // else there is left for good.
  auto parent = open_parent_without_links(*location_);
  if (!parent) return;
  struct stat info {};
  if (::fstatat(parent->directory.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !of_placeholder_kind(info, kind_ == MountTargetKind::CreatedDirectory) ||
      info.st_uid != ::geteuid()) {
    return;
  }
  // Without the setup lock: no other process touches the entry of a live owner but its
  // other shares, and of those only the first to find the path writes its identity (the
  // file is made exclusively, and a removal still checks what it finds against it). An
  // identity cut short by a kill no longer reads as one, or names another file: either
  // way the path is then left. The location goes first, so that an identity on record
  // is never read at another place.
  if (!record_location(entry, path_, location_)) return;
  (void)write_new_file(
      entry, "identity",
      pair_text(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)));
}

void record_made_placeholders(std::span<SyntheticMountTarget> targets) {
  for (SyntheticMountTarget& target : targets) target.record_made_identity();
}

std::expected<void, LinuxBackendError> SyntheticMountTarget::cleanup() {
  if (!active_) return {};
  // Without the sweep: a teardown gives up one share after another, and only a setup
  // needs the registry cleared of what died.
  auto lock = SetupLock::take(state_root_);
  if (!lock) return std::unexpected(lock.error());
  return give_up(*lock);
}

std::expected<void, LinuxBackendError> SyntheticMountTarget::give_up(const SetupLock& lock) {
  auto root = root_of(lock);
  if (!root) return std::unexpected(std::move(root.error()));
  auto found = find_entry(*root, mount_target_entry_name(path_));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) {
    // A sweep took this process for ended (someone removed its mark) and cleared the
    // entry: nothing of this share is left to give up.
    active_ = false;
    mark_.reset();
    return {};
  }
  const Directory& entry = (*found)->entry;
  const std::string_view marker = std::string_view(marker_).substr(marker_.rfind('/') + 1);
  OwnerJudge judge(*root);
  // This share's own file stays until the target is gone: a cleanup that fails keeps
  // its owner on record, so that no sweep takes the target for abandoned meanwhile.
  auto others = remove_stale_owners(judge, entry, marker);
  if (!others) return std::unexpected(others.error());
  if (!*others) {
    // The last owner: what is still as it was made goes. What the host changed, or took
    // away, is its own now and stays where it is; the entry forgets it.
    // Of the kind the entry records now: a later sandbox may have made another kind of
    // placeholder there once the one this share used was gone.
    auto kind = read_kind(entry);
    if (!kind) return std::unexpected(kind.error());
    if (auto removed = remove_recorded_placeholder(entry, path_, *kind); !removed) return removed;
  }
  if (auto removed = remove_file(entry, marker); !removed) return removed;
  if (!*others) {
    if (auto removed = remove_entry((*found)->registry, entry); !removed) return removed;
  }
  active_ = false;
  mark_.reset();
  return {};
}

std::expected<void, LinuxBackendError> SyntheticMountTarget::cleanup_all(
    std::vector<SyntheticMountTarget>& targets) {
  std::optional<LinuxBackendError> first;
  std::vector<SyntheticMountTarget> kept;
  std::optional<SetupLock> lock;
  auto taken = std::chrono::steady_clock::now();
  while (!targets.empty()) {
    SyntheticMountTarget target = std::move(targets.back());
    targets.pop_back();
    if (!target.active()) continue;
    // Let go now and then: a launch of this user waiting to set up waits for one batch,
    // never for the whole teardown.
    if (lock && (lock->state_root() != target.state_root_ ||
                 std::chrono::steady_clock::now() - taken >= kCleanupBatch)) {
      lock.reset();
    }
    if (!lock) {
      auto held = SetupLock::take(target.state_root_);
      if (!held) {
        // Every share left would wait as long for it: all stay for a retry.
        if (!first) first = held.error();
        kept.push_back(std::move(target));
        while (!targets.empty()) {
          kept.push_back(std::move(targets.back()));
          targets.pop_back();
        }
        break;
      }
      lock.emplace(std::move(*held));
      taken = std::chrono::steady_clock::now();
    }
    auto given = target.give_up(*lock);
    if (!given) {
      if (!first) first = given.error();
      kept.push_back(std::move(target));
    }
  }
  targets.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
  if (first) return std::unexpected(std::move(*first));
  return {};
}

void SyntheticMountTarget::take(std::string marker, std::shared_ptr<ProcessMark> mark) {
  marker_ = std::move(marker);
  mark_ = std::move(mark);
  active_ = true;
}

}  // namespace burrowkit::linux_backend
