#include "burrowkit/linux_backend/host_nodes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::linux_backend {

namespace {

// The nodes Bubblewrap's "--dev" binds from the host's /dev.
constexpr std::array<std::string_view, 6> kBoundDeviceNodes = {
    "/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty",
};

// Entries masked instead of bound. The root-only tables show kernel addresses and the
// layout of slabs, pages and timers, and the key list every key of the command's user on
// the host; a copy of the host's lock table would list the host's processes by their host
// numbers, where the sandbox's own lists only its own.
constexpr std::array<std::string_view, 11> kMaskedEntries = {
    "kcore",        "keys",        "kpagecgroup", "kpagecount", "kpageflags",  "locks",
    "pagetypeinfo", "sched_debug", "slabinfo",    "timer_list", "vmallocinfo",
};

bool is_process_directory(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The mount flags a bind over `path` must keep when it is made read-only.
std::optional<unsigned long> mount_flags(const std::string& path) {
  struct statvfs info;
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  constexpr std::pair<unsigned long, unsigned long> kFlags[] = {
      {ST_NOSUID, MS_NOSUID},   {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME},
  };
  unsigned long flags = 0;
  for (const auto& [kept, mount] : kFlags) {
    if (info.f_flag & kept) flags |= mount;
  }
  return flags;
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

std::vector<std::string> read_only_proc_args(std::span<const GlobalProcEntry> entries) {
  std::vector<std::string> arguments;
  for (const GlobalProcEntry& entry : entries) {
    const std::string path = "/proc/" + entry.name;
    const bool masked =
        std::find(kMaskedEntries.begin(), kMaskedEntries.end(), entry.name) != kMaskedEntries.end();
    if (!masked) {
      arguments.insert(arguments.end(), {"--ro-bind", path, path});
    } else if (entry.directory) {
      arguments.insert(arguments.end(), {"--perms", "0555", "--tmpfs", path, "--remount-ro", path});
    } else {
      // Opening it is refused: the read-only bind does not allow devices.
      arguments.insert(arguments.end(), {"--ro-bind", "/dev/null", path});
    }
  }
  return arguments;
}

std::vector<ReadOnlyHostPath> bound_device_nodes(const std::optional<std::string>& terminal) {
  std::vector<std::string> paths(kBoundDeviceNodes.begin(), kBoundDeviceNodes.end());
  if (terminal) paths.push_back(*terminal);
  std::vector<ReadOnlyHostPath> nodes;
  for (std::string& path : paths) {
    if (const auto flags = mount_flags(path)) nodes.push_back({std::move(path), *flags});
  }
  return nodes;
}

}  // namespace burrowkit::linux_backend
