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
#include "burrowkit/linux_backend/sandbox_entry.hpp"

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

// The cover as the child runs it, and where it stopped.
struct CoverWork {
  std::span<const CoverStep> steps;
  // Volatile: the child writes them while we wait.
  volatile int failed_step = -1;
  volatile int error = 0;
};

BURROWKIT_ON_CLONE_STACK int cover_in_child(void* raw) {
  auto* work = static_cast<CoverWork*>(raw);
  for (std::size_t i = 0; i < work->steps.size(); ++i) {
    if (const int failed = apply(work->steps[i]); failed != 0) {
      work->failed_step = static_cast<int>(i);
      work->error = failed;
      return 1;
    }
  }
  return 0;
}

// What a step does, as the error names it after "cannot ".
std::string stage_text(const CoverStep& step) {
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
  CoverWork work{steps};
  auto covered = run_inside_sandbox(mount_namespace, "cover files", &cover_in_child, &work);
  if (!covered) {
    return std::unexpected(LinuxBackendError::host_files_cover_failed(
        std::move(covered.error().stage), base::OsError(covered.error().error)));
  }
  if (!*covered) {
    const auto step = static_cast<std::size_t>(work.failed_step);
    return std::unexpected(LinuxBackendError::host_files_cover_failed(
        step < steps.size() ? stage_text(steps[step]) : "finish covering them",
        base::OsError(work.error != 0 ? work.error : EIO)));
  }
  return {};
}

}  // namespace burrowkit::linux_backend
