#include "burrowkit/linux_backend/host_nodes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/linux_backend/process_descriptor.hpp"

namespace burrowkit::linux_backend {

namespace {

// The nodes Bubblewrap's "--dev" binds from the host's /dev, and the terminal it binds as
// /dev/console when its standard output is one.
constexpr std::array<std::string_view, 7> kBoundDeviceNodes = {
    "/dev/null",    "/dev/zero", "/dev/full",    "/dev/random",
    "/dev/urandom", "/dev/tty",  "/dev/console",
};

// The tables only root may read: kernel addresses, the layout of slabs, pages and timers,
// and the keys of every process of the same user.
constexpr std::array<std::string_view, 10> kRootOnlyTables = {
    "kcore",        "keys",        "kpagecgroup", "kpagecount", "kpageflags",
    "pagetypeinfo", "sched_debug", "slabinfo",    "timer_list", "vmallocinfo",
};

bool is_process_directory(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int set_attributes(const char* path, std::uint64_t attributes, unsigned int flags) {
  struct mount_attr attr {};
  attr.attr_set = attributes;
  return ::mount_setattr(AT_FDCWD, path, flags | AT_SYMLINK_NOFOLLOW, &attr, sizeof attr);
}

// Only system calls: it runs in a child that shares our memory. Returns 0 or the error.
int apply(const CoverStep& step) {
  const char* path = step.path.c_str();
  int done = 0;
  switch (step.kind) {
    case CoverStep::Kind::ReadOnly:
      done = set_attributes(path, MOUNT_ATTR_RDONLY, 0);
      break;
    case CoverStep::Kind::BindReadOnly:
      done = ::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr);
      if (done == 0) done = set_attributes(path, MOUNT_ATTR_RDONLY, AT_RECURSIVE);
      break;
    case CoverStep::Kind::MaskFile:
      done = ::mount("/dev/null", path, nullptr, MS_BIND, nullptr);
      if (done == 0) {
        done = set_attributes(
            path, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC, 0);
      }
      break;
    case CoverStep::Kind::MaskDirectory:
      done = ::mount("tmpfs", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                     "mode=0555");
      break;
  }
  return (done == 0 || errno == ENOENT) ? 0 : errno;
}

// The stages of the child before the steps, which it reports by their index.
constexpr int kJoinUserNamespace = -2;
constexpr int kEnterMountNamespace = -1;

// What the child leaves in our memory when a stage fails, before it exits. Volatile: the
// compiler cannot see that the child writes it while we wait.
struct ChildFailure {
  int stage = 0;
  int error = 0;
  // Set just before a successful exit, for when a host that reaps every child takes the
  // exit status first.
  int covered = 0;
};

struct CoverPlan {
  int user_namespace;
  int mount_namespace;
  std::span<const CoverStep> steps;
  volatile ChildFailure* failure;
};

[[noreturn]] BURROWKIT_ON_CLONE_STACK void fail_cover(volatile ChildFailure* failure, int stage,
                                                      int error) {
  failure->stage = stage;
  failure->error = error;
  ::_exit(1);
}

// In the namespace's owner the child holds every capability, and the mounts are the
// owner's to change; the host's own namespace lends it none (a root host may lack
// CAP_SYS_ADMIN there).
[[noreturn]] BURROWKIT_ON_CLONE_STACK void cover_in_child(int user_namespace, int mount_namespace,
                                                          std::span<const CoverStep> steps,
                                                          volatile ChildFailure* failure) {
  if (user_namespace >= 0 && ::setns(user_namespace, CLONE_NEWUSER) != 0) {
    fail_cover(failure, kJoinUserNamespace, errno);
  }
  if (::setns(mount_namespace, CLONE_NEWNS) != 0) fail_cover(failure, kEnterMountNamespace, errno);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (const int failed = apply(steps[i]); failed != 0)
      fail_cover(failure, static_cast<int>(i), failed);
  }
  failure->covered = 1;
  ::_exit(0);
}

BURROWKIT_ON_CLONE_STACK int run_cover(void* raw) {
  const auto* plan = static_cast<const CoverPlan*>(raw);
  cover_in_child(plan->user_namespace, plan->mount_namespace, plan->steps, plan->failure);
}

// What a stage does, as the error names it after "cannot ".
std::string stage_text(int stage, std::span<const CoverStep> steps) {
  if (stage == kJoinUserNamespace) return "join the sandbox's user namespace";
  if (stage == kEnterMountNamespace) return "enter the sandbox's mount namespace";
  const CoverStep& step = steps[static_cast<std::size_t>(stage)];
  switch (step.kind) {
    case CoverStep::Kind::ReadOnly:
      return "make " + step.path + " read-only";
    case CoverStep::Kind::BindReadOnly:
      return "bind " + step.path + " read-only";
    case CoverStep::Kind::MaskFile:
    case CoverStep::Kind::MaskDirectory:
      break;
  }
  return "mask " + step.path;
}

bool same_file(int a, int b) {
  struct stat first;
  struct stat second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::vector<GlobalProcEntry> global_proc_entries() {
  std::vector<GlobalProcEntry> entries;
  base::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // procfs lists the kernel's entries first and the process directories after them, so
  // the listing stops at the first process: a host with many processes costs no more.
  alignas(dirent64) char buffer[8192];
  bool listed = !proc;
  while (!listed) {
    const ssize_t got = ::getdents64(proc.get(), buffer, sizeof buffer);
    listed = got <= 0;
    for (ssize_t offset = 0; !listed && offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const std::string_view name = entry->d_name;
      listed = is_process_directory(name);
      if (listed || name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat info;
        if (::fstatat(proc.get(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
      }
      // The links ("self", "net", "mounts"...) lead into process directories.
      if (type != DT_LNK) entries.push_back({std::string(name), type == DT_DIR});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

std::vector<CoverStep> cover_steps(std::span<const GlobalProcEntry> entries) {
  std::vector<CoverStep> steps;
  for (std::string_view node : kBoundDeviceNodes) {
    steps.push_back({CoverStep::Kind::ReadOnly, std::string(node)});
  }
  for (const GlobalProcEntry& entry : entries) {
    const bool root_only = std::find(kRootOnlyTables.begin(), kRootOnlyTables.end(), entry.name) !=
                           kRootOnlyTables.end();
    const CoverStep::Kind kind = !root_only        ? CoverStep::Kind::BindReadOnly
                                 : entry.directory ? CoverStep::Kind::MaskDirectory
                                                   : CoverStep::Kind::MaskFile;
    steps.push_back({kind, "/proc/" + entry.name});
  }
  return steps;
}

std::expected<void, LinuxBackendError> cover_host_files(int mount_namespace,
                                                        std::span<const CoverStep> steps) {
  const auto failed = [](std::string stage, int error) {
    return std::unexpected(
        LinuxBackendError::host_files_cover_failed(std::move(stage), base::OsError(error)));
  };
  // Never our own namespace: the mounts would cover the host's files for the host.
  base::UniqueFd ours(::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC));
  if (!ours) return failed("open our own mount namespace", errno);
  struct stat target;
  if (::fstat(mount_namespace, &target) != 0) {
    return failed("inspect the sandbox's mount namespace", errno);
  }
  if (same_file(mount_namespace, ours.get())) {
    return failed("cover files in the host's own mount namespace", EINVAL);
  }
  // The user namespace that owns the sandbox's mounts: Bubblewrap's, which our user id
  // owns. A mount namespace of our own user namespace needs our own capabilities.
  base::UniqueFd owner(::ioctl(mount_namespace, NS_GET_USERNS));
  if (!owner) return failed("find the owner of the sandbox's mount namespace", errno);
  base::UniqueFd our_owner(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
  if (!our_owner) return failed("open our own user namespace", errno);
  const int user_namespace = same_file(owner.get(), our_owner.get()) ? -1 : owner.get();

  // No signal handler may run in the child while it shares our memory.
  volatile ChildFailure failure;
  CoverPlan plan{user_namespace, mount_namespace, steps, &failure};
  auto stack = CloneStack::allocate();
  if (!stack) return failed("start the process that covers them", stack.error());
  sigset_t all;
  sigset_t old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  auto child = ClonedProcess::start(*stack, &run_cover, &plan);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!child) return failed("start the process that covers them", child.error());
  // Through its descriptor: a host that reaps every child may take it first (its status
  // is then lost, and what it left in our memory tells), and its number may name
  // another process by then.
  auto status = wait_process(child->descriptor.get(), true);
  if (!status && status.error() == ECHILD && process_ended(child->descriptor.get())) {
    if (failure.covered != 0) return {};
    if (failure.error != 0) return failed(stage_text(failure.stage, steps), failure.error);
    return failed("finish covering them", EIO);
  }
  if (!status) return failed("wait for the process that covers them", status.error());
  if (!WIFEXITED(**status)) return failed("finish covering them", EIO);
  if (WEXITSTATUS(**status) != 0) return failed(stage_text(failure.stage, steps), failure.error);
  return {};
}

}  // namespace burrowkit::linux_backend
