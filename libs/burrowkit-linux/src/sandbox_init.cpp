// Finding the sandbox's first process from Bubblewrap's report, and opening what /proc
// shows of it only once the number is proven to name it.
#include "sandbox_init.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <utility>

#include "burrowkit/channel/setup_frame.hpp"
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

std::expected<int, Error> SandboxInit::descriptor(const SpawnedProcess& bubblewrap) {
  if (descriptor_) return descriptor_.get();
  if (failure_) return std::unexpected(*failure_);
  auto found = find(bubblewrap);
  if (!found) {
    failure_ = found.error();
    return std::unexpected(std::move(found.error()));
  }
  descriptor_ = std::move(*found);
  return descriptor_.get();
}

std::expected<base::UniqueFd, Error> SandboxInit::open_proven(const SpawnedProcess& bubblewrap,
                                                              std::string_view name,
                                                              std::string stage) {
  auto init = descriptor(bubblewrap);
  if (!init) return std::unexpected(std::move(init.error()));
  auto proc = open_proc();
  if (!proc) return std::unexpected(std::move(proc.error()));
  const std::string path = std::to_string(pid_) + "/" + std::string(name);
  base::UniqueFd file(::openat(proc->get(), path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(not_found(std::move(stage), errno));
  // Still running once it is open: the number named it all along.
  if (process_ended(*init)) return std::unexpected(not_found(std::move(stage), ESRCH));
  return file;
}

std::expected<base::UniqueFd, Error> SandboxInit::mount_namespace(
    const SpawnedProcess& bubblewrap) {
  auto mounts = open_proven(bubblewrap, "ns/mnt", "open its mount namespace");
  if (!mounts) return std::unexpected(std::move(mounts.error()));
  struct stat info;
  if (reported_mounts_ &&
      (::fstat(mounts->get(), &info) != 0 || info.st_ino != *reported_mounts_)) {
    return std::unexpected(
        Error::sandbox_process_not_found("find the mount namespace Bubblewrap reported"));
  }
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
  if (!descriptor(bubblewrap)) return {};
  failure_ = Error::sandbox_process_not_found("reach it once the running child holds it");
  return std::move(descriptor_);
}

// Bubblewrap writes one flat JSON object once its child exists, then closes the
// descriptor. The object's end is enough: a fork() of the host meanwhile may hold a copy
// of the writing end, and the end of the stream would then wait for that copy.
std::expected<std::string, int> SandboxInit::read_report() {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(channel::setup_transport::kHandshakeTimeoutSeconds);
  std::string text;
  char buffer[1024];
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(ETIMEDOUT);
    pollfd ready{report_.get(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return std::unexpected(errno);
    if (polled == 0) continue;
    const ssize_t got = ::read(report_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.find('}') != std::string::npos) return text;
    if (text.size() > 65536) return std::unexpected(EMSGSIZE);
  }
}

std::expected<base::UniqueFd, Error> SandboxInit::find(const SpawnedProcess& bubblewrap) {
  auto report = read_report();
  report_.reset();
  if (!report) return std::unexpected(not_found("read Bubblewrap's report of it", report.error()));
  const auto pid = number_after(*report, "\"child-pid\"");
  if (!pid || *pid <= 0 || *pid > INT32_MAX) {
    return std::unexpected(not_found("read Bubblewrap's report of it", EPROTO));
  }
  const auto number = static_cast<pid_t>(*pid);
  if (const auto mounts = number_after(*report, "\"mnt-namespace\""); mounts && *mounts > 0) {
    reported_mounts_ = static_cast<ino_t>(*mounts);
  }
  base::UniqueFd init(static_cast<int>(::syscall(SYS_pidfd_open, number, 0)));
  if (!init) return std::unexpected(not_found("open its process descriptor", errno));
  // /proc names the descriptor's process by our number for it, and that process is
  // Bubblewrap's child: its number was not taken over by another process, nor counted in
  // a PID namespace other than ours.
  auto proc = open_proc();
  if (!proc) return std::unexpected(std::move(proc.error()));
  if (proc_number_of(proc->get(), init.get()) != number) {
    if (process_ended(init.get())) return std::unexpected(not_found("find it running", ESRCH));
    return std::unexpected(
        Error::sandbox_process_not_found("look it up in /proc, which is not this process's own"));
  }
  const auto status = read_proc_file(proc->get(), std::to_string(number) + "/status");
  const auto parent = status ? number_after(*status, "PPid:") : std::nullopt;
  const auto bubblewrap_number = proc_number_of(proc->get(), bubblewrap.descriptor.get());
  if (process_ended(init.get())) return std::unexpected(not_found("find it running", ESRCH));
  if (!parent || !bubblewrap_number || *bubblewrap_number <= 0 || *parent != *bubblewrap_number) {
    return std::unexpected(
        Error::sandbox_process_not_found("confirm that it is Bubblewrap's child"));
  }
  pid_ = number;
  return init;
}

}  // namespace burrowkit::linux_backend
