// Temporary host mount targets and the per-user setup lock. A mask over a path that
// does not exist needs something on the host to mount over; the sandboxes of one user,
// in any number of processes, share such targets through a registry under the state
// root (normally "/tmp/.burrowkit-linux-<euid>"), and every change to it happens under
// "setup.lock". Each owner is a file naming its process's mark, a file that process keeps
// locked while it owns anything there, so owners that died are recognized and dropped
// whatever PID namespace the one that looks runs in.
//
// Two kinds of target are registered:
//  - a directory this process creates itself (its device and inode are recorded, and
//    it is removed only while it still has them and is empty);
//  - a directory or empty file that the launch makes inside a writable bind to hold a
//    mask (the view's steps inside the sandbox, or Bubblewrap's "--dir" and the empty
//    file of a mask), which would otherwise stay on the host after the sandbox ends. It
//    does not exist yet when it is registered: its device and inode are recorded once the
//    view is made, before the command runs (`record_made_identity`). It is removed only while it
//    still has them, is of its kind and empty; once it holds something (the directories are
//    writable to the command) or was replaced, it is left as it is. One never recorded (its launch
//    ended before the look, or the entry was written before identities were) is left too.
//
// Either kind lies where the host may change it while sandboxes use it: a directory moved
// over it, a file written into it, the placeholder removed. What the host changed is its
// own from then on: it is never removed, the registry forgets it, and neither the
// teardown of the sandboxes that used it nor a later launch fails because of it.
//
// The registry is reached through the state root held open, one directory at a time and
// never through a link: whoever puts a link in place of "owners", "mount-targets" or an
// entry (this user, or a sandbox of it that can write there) leads no sweep and no
// teardown to remove anything where it points.
//
// Sandboxes of this user may write where targets lie, so a removal never follows a link:
// it reaches the target from "/" one directory at a time, looks at it and removes it by
// name in that same directory. A target reached only through a link now is left where
// it is. A directory made here below a link of the host's own (a workspace reached
// through a link) is found where it was made, the links resolved then ("location" in
// its entry).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::linux_backend {

// The directory that holds the state roots: the shared, sticky /tmp, whatever the
// environment names as the temporary directory. Every process of a user must find the
// same root, or the setup lock would not exclude all of that user's setups.
inline constexpr std::string_view kStateRootBase = "/tmp";

// This user's state root in `base`. The name is fixed, "<base>/.burrowkit-linux-<euid>",
// so another user can take it first; a taken name must not stop our launches, and
// nothing is made, changed or removed through it.
//  - Our own directory there is the root (acquiring the lock still refuses it if its
//    mode is open to others).
//  - Otherwise the smallest private directory of ours named
//    "<base>/.burrowkit-linux-<euid>-XXXXXX" is, once one exists: it stays in use even
//    after the fixed name is freed again, so that our setups keep meeting at one lock.
//  - Otherwise a free name is created (mode 0700), and a taken one gets a new private
//    directory beside it (mkdtemp); processes that race take the smallest they see.
// Entries of other users and directories with open modes are never used or touched.
std::expected<std::string, LinuxBackendError> resolve_state_root_in(const std::string& base);
inline std::expected<std::string, LinuxBackendError> resolve_state_root() {
  return resolve_state_root_in(std::string(kStateRootBase));
}

// The resolved state root of this user, or the fixed name when it cannot be resolved
// (a launch resolves the root itself and reports why).
std::string default_state_root();

inline constexpr std::chrono::milliseconds kSetupLockTimeout{15000};

// The held "setup.lock" of one state root. Releasing it unlocks and then closes the
// file: the lock belongs to the open file, which a process forked meanwhile shares, so
// closing our descriptor alone would leave the lock held for as long as that child lives.
class SetupLock {
 public:
  // In the resolved state root of this user.
  static std::expected<SetupLock, LinuxBackendError> acquire();
  // Makes `state_root` private (mode 0700, owned by the effective user) if needed and
  // waits for the lock, polling every 10 ms until `timeout`. Once it is held, targets
  // whose owners have all died are removed (see `remove_abandoned_targets`).
  static std::expected<SetupLock, LinuxBackendError> acquire_in(
      const std::string& state_root, std::chrono::milliseconds timeout = kSetupLockTimeout);

  SetupLock(SetupLock&&) noexcept = default;
  SetupLock& operator=(SetupLock&& other) noexcept;
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;
  ~SetupLock() { release(); }

  const std::string& state_root() const { return state_root_; }
  // The state root, opened without following a link while the lock is taken: what lies in
  // it is reached relative to this, never by its path again.
  int root_descriptor() const { return root_.get(); }

 private:
  friend class SyntheticMountTarget;
  // `acquire_in` without the sweep, for giving up a share.
  static std::expected<SetupLock, LinuxBackendError> take(
      const std::string& state_root, std::chrono::milliseconds timeout = kSetupLockTimeout);
  SetupLock(std::string state_root, base::UniqueFd root, base::UniqueFd file)
      : state_root_(std::move(state_root)), root_(std::move(root)), file_(std::move(file)) {}
  void release();

  std::string state_root_;
  base::UniqueFd root_;
  base::UniqueFd file_;
};

// The device and inode numbers of a placeholder, as the registry records them
// ("<device>:<inode>").
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // Surrounding white space trimmed, split at the first colon, both sides unsigned
  // decimal (a leading '+' allowed); anything else gives nothing.
  static std::optional<FileIdentity> decode(std::string_view text);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// This process's mark in one state root (see mount_target.cpp), kept by each active share.
class ProcessMark;

enum class MountTargetKind {
  Directory,         // created here, identity recorded
  CreatedDirectory,  // made by Bubblewrap for "--dir"
  CreatedFile,       // made by Bubblewrap for the empty file of a mask
};

// This process's share of one registered target. Move-only; dropping a share that is
// still active cleans it up and discards the error.
class SyntheticMountTarget {
 public:
  SyntheticMountTarget(SyntheticMountTarget&& other) noexcept;
  SyntheticMountTarget& operator=(SyntheticMountTarget&& other) noexcept;
  SyntheticMountTarget(const SyntheticMountTarget&) = delete;
  SyntheticMountTarget& operator=(const SyntheticMountTarget&) = delete;
  ~SyntheticMountTarget();

  // With `lock` held: a new share of the directory target at `path`, creating the
  // directory (not its parents) unless live owners already share it. It is made in
  // `parent` (an open descriptor of the directory `path` lies in) where one is given, else
  // in the directory the parent's path names now.
  static std::expected<SyntheticMountTarget, LinuxBackendError> create(const std::string& path,
                                                                       const SetupLock& lock,
                                                                       int parent = -1);
  // With `lock` held: a share of a target at `path` that live owners still use (of
  // either kind), or nothing.
  static std::expected<std::optional<SyntheticMountTarget>, LinuxBackendError> join(
      const std::string& path, const SetupLock& lock);
  // With `lock` held: a share of a path that Bubblewrap will create; joins the
  // registration other sandboxes made for the same path.
  // `location`: where it will lie, the host's own links on the way resolved, as the launch
  // looked; when not given, where the links on the way lead now.
  static std::expected<SyntheticMountTarget, LinuxBackendError> register_created(
      const std::string& path, MountTargetKind kind, const SetupLock& lock,
      std::optional<std::string> location = std::nullopt);

  // For a path Bubblewrap makes, registered here first: records the device and inode of
  // what is at `path` now, when it is of its kind and ours. It is looked for where `path`
  // lay when it was registered, reached without following a link: one put on the way
  // since leaves it unrecorded. Call it once Bubblewrap has
  // made the view and before the command runs (or once Bubblewrap has ended without the
  // command having run): only then is what is there known to be what Bubblewrap made.
  // Without a record the path is never removed. Best effort; once per share.
  void record_made_identity();

  // Takes the setup lock itself; gives up this share and, when no live owner remains,
  // removes the target (while it is still what was made) and its registry entry. What
  // the host changed or removed is left to it and does not fail, and neither does an entry
  // that a sweep cleared already (it took this process for ended: someone removed its
  // mark). A failure (the lock, or a look at the host that failed) leaves the share
  // active, so it can be retried.
  std::expected<void, LinuxBackendError> cleanup();
  // `cleanup` of each of `targets`, last first, taking the setup lock once for a batch of
  // them rather than once each; it is let go every few milliseconds, so a launch of this
  // user waits for one batch at most. The shares that could not be given up stay in
  // `targets`, in their order, for a retry; the first failure is returned. One that fails
  // to take the lock keeps all the shares left: each would wait as long for it.
  static std::expected<void, LinuxBackendError> cleanup_all(
      std::vector<SyntheticMountTarget>& targets);

  const std::string& path() const { return path_; }
  MountTargetKind kind() const { return kind_; }
  bool active() const { return active_; }

 private:
  SyntheticMountTarget() = default;
  void take(std::string marker, std::shared_ptr<ProcessMark> mark);
  // `cleanup` with the lock held.
  std::expected<void, LinuxBackendError> give_up(const SetupLock& lock);

  std::string state_root_;
  std::string path_;
  std::string marker_;
  std::shared_ptr<ProcessMark> mark_;
  // Where a path Bubblewrap makes will lie, links on the way resolved at registration.
  std::optional<std::string> location_;
  MountTargetKind kind_ = MountTargetKind::Directory;
  bool identity_pending_ = false;
  bool active_ = false;
};

// `record_made_identity` for each of a launch's targets.
void record_made_placeholders(std::span<SyntheticMountTarget> targets);

// With `lock` held: every registered target that no live owner uses any more (its
// owners died without cleaning up, e.g. a host killed while its command ran) is removed
// from the host while it is still what was made (the recorded device and inode, of its
// kind and empty; reached without a link), then its entry. What changed since (a
// directory that now holds something, another file in its place) or was never recorded
// stays where it is, and only its entry goes. Failures leave the entry for the next
// sweep and are not reported: they must not stop a launch.
void remove_abandoned_targets(const SetupLock& lock);

// The registry entry name of a target path: 64-bit FNV-1a of its bytes, 16 lower-case
// hexadecimal digits.
std::string mount_target_entry_name(std::string_view path);

// Field 22 of /proc/<pid>/stat; errno on failure. (Owner records of earlier builds hold
// it.)
std::expected<std::uint64_t, int> process_start_time(pid_t pid);

}  // namespace burrowkit::linux_backend
