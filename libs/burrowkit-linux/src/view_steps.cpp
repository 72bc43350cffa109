#include "burrowkit/linux_backend/view_steps.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "burrowkit/channel/contract.hpp"
#include "burrowkit/linux_backend/filesystem_path.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"
#include "burrowkit/linux_backend/sandbox_entry.hpp"
#include "burrowkit/linux_backend/tmpfs_size.hpp"

namespace burrowkit::linux_backend {
namespace {

enum class Reason { None, Link, Changed, System };

// Where the empty files of file masks are cloned from while the steps are made. Kernels
// before 6.15 clone only from a mount of the caller's own namespace, so their tmpfs is
// put there for that time: over the private runtime directory, which lies in
// Bubblewrap's own /dev, which no other sandbox reaches, and whose helper has been
// started already and waits. It is taken away before the command can start.
constexpr char kFilesPlace[] = "/dev/.burrowkit-runtime";
static_assert(std::string_view(kFilesPlace) == channel::kRuntimeDirectory);

// What the child leaves in our memory when a step fails. Volatile: it writes them while
// we wait.
struct Failure {
  // kFilesStep: taking the empty files away again.
  std::size_t step = 0;
  Reason reason = Reason::None;
  // Reason::Link: how many names of the step's `below` lead to the link, it included.
  std::size_t names = 0;
  int error = 0;
};

struct Work {
  std::span<const ViewStep> steps;
  // The trees of the binds taken first, by step; -1 elsewhere. Sized by the caller.
  std::span<int> sources;
  volatile Failure* failure;
  // A tmpfs of the child's own holding one empty file per mode of a file mask, and
  // whether it is at kFilesPlace.
  int files = -1;
  bool files_attached = false;
};

constexpr std::size_t kFilesStep = ViewStep::kNone;

// Every function below runs in a child that shares our memory: system calls only.

BURROWKIT_ON_CLONE_STACK int fail(Work& work, std::size_t step, Reason reason, int error,
                                  std::size_t names = 0) {
  work.failure->step = step;
  work.failure->reason = reason;
  work.failure->error = error;
  work.failure->names = names;
  return -1;
}

// A walk that found nothing where a step that may vanish was: the step is left out.
constexpr int kVanished = -2;

BURROWKIT_ON_CLONE_STACK bool is(const struct stat& info, const FileIdentity& identity) {
  return static_cast<std::uint64_t>(info.st_dev) == identity.device &&
         static_cast<std::uint64_t>(info.st_ino) == identity.inode;
}

// The object at the step's path, opened without following it (O_PATH), or -1 (failure
// recorded) or kVanished. Missing names from `create_from` on are made first; with
// `checked` the object the launch looked at must be the one met.
BURROWKIT_ON_CLONE_STACK int open_place(Work& work, std::size_t index, bool checked) {
  const ViewStep& step = work.steps[index];
  const auto gone = [&](int error) {
    if (step.may_vanish && vanished(error)) return kVanished;
    return vanished(error) ? fail(work, index, Reason::Changed, error)
                           : fail(work, index, Reason::System, error);
  };
  int current = ::open(step.named.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return gone(errno);
  struct stat info {};
  if (checked && step.identity && step.identity_at == 0 &&
      (::fstat(current, &info) != 0 || !is(info, *step.identity))) {
    ::close(current);
    return fail(work, index, Reason::Changed, 0);
  }
  for (std::size_t i = 0; i < step.below.size(); ++i) {
    const char* name = step.below[i].c_str();
    const bool last = i + 1 == step.below.size();
    int next = ::openat(current, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && i >= step.create_from) {
      int made = 0;
      if (last) {
        made = ::openat(current, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
        if (made >= 0) made = ::close(made);
      } else {
        made = ::mkdirat(current, name, 0755);
      }
      if (made != 0 && errno != EEXIST) {
        const int error = errno;
        ::close(current);
        return gone(error);
      }
      next = ::openat(current, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int error = errno;
      ::close(current);
      return gone(error);
    }
    ::close(current);
    current = next;
    if (::fstat(current, &info) != 0) {
      const int error = errno;
      ::close(current);
      return fail(work, index, Reason::System, error);
    }
    if (S_ISLNK(info.st_mode)) {
      ::close(current);
      return fail(work, index, Reason::Link, ELOOP, i + 1);
    }
    const bool wrong_type = last ? (step.kind == ViewStep::Kind::MaskFile && S_ISDIR(info.st_mode))
                                 : !S_ISDIR(info.st_mode);
    const bool other =
        checked && step.identity && step.identity_at == i + 1 && !is(info, *step.identity);
    if (wrong_type || other) {
      ::close(current);
      if (step.may_vanish && !checked) return kVanished;
      return fail(work, index, Reason::Changed, 0);
    }
  }
  return current;
}

BURROWKIT_ON_CLONE_STACK int set_attributes(int tree, std::uint64_t set, std::uint64_t clear,
                                            bool recursive = false) {
  struct mount_attr attributes {};
  attributes.attr_set = set;
  attributes.attr_clr = clear;
  return ::mount_setattr(tree, "", AT_EMPTY_PATH | (recursive ? AT_RECURSIVE : 0), &attributes,
                         sizeof attributes);
}

BURROWKIT_ON_CLONE_STACK int move_onto(int tree, int place) {
  return ::move_mount(tree, "", place, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH);
}

// A bind of the object at `place` over itself, detached, with the step's writability. It
// takes what is mounted below it along, as Bubblewrap's binds do. Read-only covers every
// mount of it; writable is asked of its top mount only, and only where the host's mount
// there is writable: a mount the host keeps read-only stays so (a sandbox of a host with
// less privilege than the one who made it could not change it anyway). The mounts below
// keep the state they have at `place`; once the bind is in place, `restore_writable`
// gives the host's writable ones back what a read-only place above took.
BURROWKIT_ON_CLONE_STACK int clone_source(const ViewStep& step, int place) {
  const int tree =
      ::open_tree(place, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH | AT_RECURSIVE);
  if (tree < 0) return -1;
  const std::uint64_t read_only = MOUNT_ATTR_RDONLY;
  int set = 0;
  if (step.read_only) {
    set = set_attributes(tree, read_only, 0, true);
  } else if (!step.mount_read_only) {
    // Cloned from below a read-only step of this view, it is read-only by now.
    set = set_attributes(tree, 0, read_only);
  }
  if (set != 0) {
    const int error = errno;
    ::close(tree);
    errno = error;
    return -1;
  }
  return tree;
}

// Gives the host's writable mounts below a writable bind, now in place as `tree`, their
// write back where the bind holds them read-only (it was cloned from a read-only place of
// this view). Each is reached from the bind's root without following a link and must be
// the root of a mount of the host's object there; anything else is left as it is, and so
// is a mount the kernel keeps read-only for the host (EPERM: its read-only state is
// locked). Only once in place: the kernel changes a mount below the top of a tree only in
// the caller's own namespace.
BURROWKIT_ON_CLONE_STACK int restore_writable(Work& work, std::size_t index, int tree) {
  const ViewStep& step = work.steps[index];
  for (const ViewStep::HostMount& mount : step.writable_below) {
    int current = -1;
    for (const std::string& name : mount.names) {
      const int next =
          ::openat(current < 0 ? tree : current, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (current >= 0) ::close(current);
      current = next;
      if (current < 0) break;
    }
    if (current < 0) continue;
    struct statx info {};
    struct statvfs state {};
    const bool same =
        ::statx(current, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &info) ==
            0 &&
        (info.stx_attributes_mask & info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 &&
        makedev(info.stx_dev_major, info.stx_dev_minor) == mount.identity.device &&
        info.stx_ino == mount.identity.inode;
    const bool read_only =
        same && ::fstatvfs(current, &state) == 0 && (state.f_flag & ST_RDONLY) != 0;
    const int cleared = read_only ? set_attributes(current, 0, MOUNT_ATTR_RDONLY) : 0;
    const int error = errno;
    ::close(current);
    if (cleared != 0 && error != EPERM) return fail(work, index, Reason::System, error);
  }
  return 0;
}

// An empty tmpfs of `mode`, detached, still writable.
BURROWKIT_ON_CLONE_STACK int new_tmpfs(const char* mode, const char* size) {
  const int context = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (context < 0) return -1;
  int tree = -1;
  if (::fsconfig(context, FSCONFIG_SET_STRING, "mode", mode, 0) == 0 &&
      ::fsconfig(context, FSCONFIG_SET_STRING, "size", size, 0) == 0 &&
      ::fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
    tree = ::fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
  }
  const int error = errno;
  ::close(context);
  errno = error;
  return tree;
}

BURROWKIT_ON_CLONE_STACK int directory_mask(const ViewStep& step) {
  static constexpr char kSize[] = "65536";
  static_assert(filesystem::kMountPointTmpfsBytes == 65536);
  const int tree = new_tmpfs(step.mode.c_str(), kSize);
  if (tree < 0) return -1;
  for (const std::string& directory : step.directories) {
    if (::mkdirat(tree, directory.c_str(), 0755) != 0 && errno != EEXIST) {
      const int error = errno;
      ::close(tree);
      errno = error;
      return -1;
    }
  }
  for (const std::string& name : step.files) {
    const int file = ::openat(tree, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
    if (file < 0) {
      const int error = errno;
      ::close(tree);
      errno = error;
      return -1;
    }
    ::close(file);
  }
  if (set_attributes(tree, MOUNT_ATTR_RDONLY, 0) != 0) {
    const int error = errno;
    ::close(tree);
    errno = error;
    return -1;
  }
  return tree;
}

// A detached read-only bind of an empty file of the step's mode, from the child's own
// tmpfs of such files (named by their mode), which is put at kFilesPlace first.
BURROWKIT_ON_CLONE_STACK int file_mask(Work& work, const ViewStep& step) {
  if (work.files < 0) {
    work.files = new_tmpfs("0755", "4096");
    if (work.files < 0) return -1;
    if (::move_mount(work.files, "", AT_FDCWD, kFilesPlace, MOVE_MOUNT_F_EMPTY_PATH) != 0) {
      return -1;
    }
    work.files_attached = true;
  }
  mode_t mode = 0;
  for (const char digit : step.mode) mode = (mode << 3) | static_cast<mode_t>(digit - '0');
  const int file = ::openat(work.files, step.mode.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0);
  if (file < 0) return -1;
  const int changed = ::fchmod(file, mode);
  ::close(file);
  if (changed != 0) return -1;
  const int tree = ::open_tree(work.files, step.mode.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
  if (tree < 0) return -1;
  if (set_attributes(tree, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV, 0) != 0) {
    const int error = errno;
    ::close(tree);
    errno = error;
    return -1;
  }
  return tree;
}

// A failed call on the step's place: one that is gone since it was opened has changed,
// unless the step may be left out then.
BURROWKIT_ON_CLONE_STACK int place_failed(Work& work, std::size_t index, int error) {
  if (!vanished(error)) return fail(work, index, Reason::System, error);
  return work.steps[index].may_vanish ? 0 : fail(work, index, Reason::Changed, error);
}

BURROWKIT_ON_CLONE_STACK int make_step(Work& work, std::size_t index) {
  const ViewStep& step = work.steps[index];
  const bool taken_first = step.kind == ViewStep::Kind::Bind && step.source_first;
  // The place of a bind taken first lies in a mask this view made: nothing to check.
  const int place = open_place(work, index, !taken_first);
  if (place == kVanished) return 0;
  if (place < 0) return -1;
  int tree = -1;
  switch (step.kind) {
    case ViewStep::Kind::Bind:
      tree = taken_first ? work.sources[index] : clone_source(step, place);
      if (taken_first) work.sources[index] = -1;
      break;
    case ViewStep::Kind::MaskDirectory:
      tree = directory_mask(step);
      break;
    case ViewStep::Kind::MaskFile:
      tree = file_mask(work, step);
      break;
  }
  if (tree < 0) {
    const int error = errno;
    ::close(place);
    // Only a bind's tree is made from the place.
    return step.kind == ViewStep::Kind::Bind ? place_failed(work, index, error)
                                             : fail(work, index, Reason::System, error);
  }
  const int moved = move_onto(tree, place);
  const int error = errno;
  ::close(place);
  if (moved != 0) {
    ::close(tree);
    return place_failed(work, index, error);
  }
  const bool writable_bind = step.kind == ViewStep::Kind::Bind && !step.read_only;
  const int restored = writable_bind ? restore_writable(work, index, tree) : 0;
  ::close(tree);
  return restored;
}

BURROWKIT_ON_CLONE_STACK int make_all(Work& work) {
  // Binds that a directory mask of this view will hide are taken while they still show.
  for (std::size_t i = 0; i < work.steps.size(); ++i) {
    const ViewStep& step = work.steps[i];
    if (step.kind != ViewStep::Kind::Bind || !step.source_first) continue;
    const int place = open_place(work, i, true);
    if (place == kVanished) continue;
    if (place < 0) return 1;
    work.sources[i] = clone_source(step, place);
    const int error = errno;
    ::close(place);
    if (work.sources[i] < 0 && place_failed(work, i, error) != 0) return 1;
  }
  for (std::size_t i = 0; i < work.steps.size(); ++i) {
    if (work.steps[i].source_first && work.sources[i] < 0) continue;  // gone when taken
    if (make_step(work, i) != 0) return 1;
  }
  return 0;
}

BURROWKIT_ON_CLONE_STACK int make_steps(void* raw) {
  Work& work = *static_cast<Work*>(raw);
  ::umask(0);
  const int result = make_all(work);
  // The masks made from the empty files hold their own mounts: the tmpfs goes, so that the
  // runtime directory shows what it held again, whatever happened.
  if (work.files_attached && ::umount2(kFilesPlace, MNT_DETACH) != 0) {
    if (result == 0) fail(work, kFilesStep, Reason::System, errno);
    return 1;
  }
  return result;
}

LinuxBackendError step_failed(const ViewStep& step, FilesystemLoweringError cause) {
  return LinuxBackendError::filesystem_lowering_failed(step.path, std::move(cause));
}

}  // namespace

std::expected<void, LinuxBackendError> make_view_steps(int mount_namespace,
                                                       std::span<const ViewStep> steps) {
  if (steps.empty()) return {};
  std::vector<int> sources(steps.size(), -1);
  volatile Failure failure;
  Work work{steps, sources, &failure};
  // The trees the child takes are in its own descriptor table, and go with it.
  auto made = run_inside_sandbox(mount_namespace, "finish the view", &make_steps, &work);
  if (!made) {
    // No step was made: the entry is what failed.
    return std::unexpected(step_failed(
        steps.front(), FilesystemLoweringError::sandbox_entry(std::move(made.error().stage),
                                                              base::OsError(made.error().error))));
  }
  if (*made) return {};
  if (failure.step == kFilesStep) {
    return std::unexpected(LinuxBackendError::filesystem_lowering_failed(
        kFilesPlace, FilesystemLoweringError::sandbox_mount(base::OsError(failure.error))));
  }
  const ViewStep& step = steps[failure.step < steps.size() ? failure.step : 0];
  switch (failure.reason) {
    case Reason::Link: {
      std::string link = step.named;
      for (std::size_t i = 0; i < failure.names && i < step.below.size(); ++i) {
        link = join_path(link, step.below[i]);
      }
      return std::unexpected(
          step_failed(step, step.kind == ViewStep::Kind::Bind
                                ? FilesystemLoweringError::writable_symlink_mount(std::move(link))
                                : FilesystemLoweringError::writable_symlink(std::move(link))));
    }
    case Reason::Changed:
      return std::unexpected(step_failed(
          step, FilesystemLoweringError(FilesystemLoweringError::Kind::ChangedDuringSetup)));
    case Reason::None:
    case Reason::System:
      break;
  }
  return std::unexpected(step_failed(step, FilesystemLoweringError::sandbox_mount(base::OsError(
                                               failure.error != 0 ? failure.error : EIO))));
}

bool changed_during_setup(const LinuxBackendError& error) {
  if (error.kind() != LinuxBackendError::Kind::FilesystemLoweringFailed) return false;
  const auto* cause = dynamic_cast<const FilesystemLoweringError*>(error.source().get());
  if (cause == nullptr) return false;
  switch (cause->kind()) {
    case FilesystemLoweringError::Kind::ChangedDuringSetup:
    case FilesystemLoweringError::Kind::WritableSymlink:
    case FilesystemLoweringError::Kind::WritableSymlinkMount:
      return true;
    default:
      return false;
  }
}

}  // namespace burrowkit::linux_backend
