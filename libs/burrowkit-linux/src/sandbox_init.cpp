// Finding the sandbox's first process among Bubblewrap's children, and opening what /proc
// shows of it only once it is proven to be that child.
#include "sandbox_init.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "burrowkit/linux_backend/process_descriptor.hpp"

namespace burrowkit::linux_backend {

namespace {

using Error = LinuxBackendError;

// A small file under the /proc directory `proc`, read whole; none when it cannot be.
std::optional<std::string> read_proc_file(int proc, const std::string& path) {
  base::UniqueFd file(::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > 65536) return std::nullopt;
  }
}

// The decimal number after `key` (the start of a line, or of the text) in `text`.
std::optional<std::int64_t> number_after(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  for (;;) {
    at = text.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    if (at == 0 || text[at - 1] == '\n' || key.front() == '"') break;
    at += key.size();
  }
  std::size_t from = at + key.size();
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t' || text[from] == ':')) {
    ++from;
  }
  std::int64_t value = 0;
  const char* begin = text.data() + from;
  const auto [end, failed] = std::from_chars(begin, text.data() + text.size(), value);
  if (failed != std::errc() || end == begin) return std::nullopt;
  return value;
}

// The number the process behind `descriptor` has in the PID namespace of the /proc mount
// `proc`: the kernel shows it there, in the mount's own numbering, for our own descriptor.
std::optional<std::int64_t> proc_number_of(int proc, int descriptor) {
  const auto info = read_proc_file(proc, "self/fdinfo/" + std::to_string(descriptor));
  return info ? number_after(*info, "Pid:") : std::nullopt;
}

bool same_file(int a, int b) {
  struct stat first;
  struct stat second;
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

Error not_found(std::string stage, int error) {
  return Error::sandbox_process_not_found(std::move(stage), base::OsError(error));
}

std::expected<base::UniqueFd, Error> open_proc() {
  base::UniqueFd proc(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::unexpected(not_found("open /proc", errno));
  return proc;
}

}  // namespace

std::expected<void, Error> SandboxInit::find(const SpawnedProcess& bubblewrap) {
  if (directory_) return {};
  if (failure_) return std::unexpected(*failure_);
  auto proven = prove(bubblewrap);
  if (!proven) failure_ = proven.error();
  return proven;
}

std::expected<base::UniqueFd, Error> SandboxInit::open_proven(const SpawnedProcess& bubblewrap,
                                                              std::string_view name,
                                                              std::string stage) {
  if (auto found = find(bubblewrap); !found) return std::unexpected(std::move(found.error()));
  const std::string path(name);
  base::UniqueFd file(::openat(directory_.get(), path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(not_found(std::move(stage), errno));
  // Still running once it is open: its directory opens nothing of an ended process that
  // needs it running, and a descriptor tells of every end.
  if (descriptor_ && process_ended(descriptor_.get())) {
    return std::unexpected(not_found(std::move(stage), ESRCH));
  }
  return file;
}

std::expected<base::UniqueFd, Error> SandboxInit::mount_namespace(
    const SpawnedProcess& bubblewrap) {
  auto mounts = open_proven(bubblewrap, "ns/mnt", "open its mount namespace");
  if (!mounts) return std::unexpected(std::move(mounts.error()));
  auto proc = open_proc();
  if (!proc) return std::unexpected(std::move(proc.error()));
  base::UniqueFd owner(::ioctl(mounts->get(), NS_GET_USERNS));
  base::UniqueFd parent(owner ? ::ioctl(owner.get(), NS_GET_PARENT) : -1);
  base::UniqueFd ours(::openat(proc->get(), "self/ns/user", O_RDONLY | O_CLOEXEC));
  if (!parent || !ours || !same_file(parent.get(), ours.get())) {
    return std::unexpected(Error::sandbox_process_not_found(
        "confirm that its mount namespace belongs to a user namespace the sandbox made"));
  }
  return mounts;
}

std::expected<base::UniqueFd, Error> SandboxInit::open_proc_file(const SpawnedProcess& bubblewrap,
                                                                 std::string_view name) {
  return open_proven(bubblewrap, name, "open its /proc entry " + std::string(name));
}

base::UniqueFd SandboxInit::take(const SpawnedProcess& bubblewrap) {
  if (!find(bubblewrap)) return {};
  failure_ = Error::sandbox_process_not_found("reach it once the running child holds it");
  directory_.reset();
  return std::move(descriptor_);
}

std::expected<void, Error> SandboxInit::prove(const SpawnedProcess& bubblewrap) {
  auto proc = open_proc();
  if (!proc) return std::unexpected(std::move(proc.error()));
  // This /proc counts processes as we do: it shows our own child Bubblewrap, whose number
  // stays its own while it is unreaped, by our number for it.
  if (proc_number_of(proc->get(), bubblewrap.descriptor.get()) != bubblewrap.pid) {
    if (process_ended(bubblewrap.descriptor.get())) {
      return std::unexpected(not_found("find it running", ESRCH));
    }
    return std::unexpected(
        Error::sandbox_process_not_found("look it up in /proc, which is not this process's own"));
  }
  const std::string bubblewrap_number = std::to_string(bubblewrap.pid);
  const auto children =
      read_proc_file(proc->get(), bubblewrap_number + "/task/" + bubblewrap_number + "/children");
  if (!children) return std::unexpected(not_found("list Bubblewrap's children", errno));
  std::vector<pid_t> numbers;
  for (const char* at = children->data(); at < children->data() + children->size();) {
    pid_t number = 0;
    const auto [end, failed] = std::from_chars(at, children->data() + children->size(), number);
    if (failed != std::errc() || number <= 0) break;
    numbers.push_back(number);
    at = end;
    while (at < children->data() + children->size() && *at == ' ') ++at;
  }
  if (numbers.empty()) return std::unexpected(not_found("find it running", ESRCH));
  // Bubblewrap makes one child, the sandbox's first process, and waits for it.
  if (numbers.size() != 1) {
    return std::unexpected(
        Error::sandbox_process_not_found("tell it from Bubblewrap's other children"));
  }
  const pid_t number = numbers.front();
  base::UniqueFd init(static_cast<int>(::syscall(SYS_pidfd_open, number, 0)));
  if (!init && !signal_refused_by_host(errno)) {
    return std::unexpected(not_found("open its process descriptor", errno));
  }
  base::UniqueFd directory(
      ::openat(proc->get(), std::to_string(number).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(not_found("find it running", errno));
  // The directory's process, and the descriptor's, is Bubblewrap's child still: not one that
  // took over the number of a child that ended meanwhile.
  const auto status = read_proc_file(directory.get(), "status");
  const auto parent = status ? number_after(*status, "PPid:") : std::nullopt;
  if (!status ||
      (init && (proc_number_of(proc->get(), init.get()) != number || process_ended(init.get())))) {
    return std::unexpected(not_found("find it running", ESRCH));
  }
  if (!parent || *parent != bubblewrap.pid) {
    return std::unexpected(
        Error::sandbox_process_not_found("confirm that it is Bubblewrap's child"));
  }
  pid_ = number;
  directory_ = std::move(directory);
  descriptor_ = std::move(init);
  return {};
}

}  // namespace burrowkit::linux_backend
