/*
 * Runs a command under ptrace so that the connect and bind calls stopped by seccomp can be checked
 * against a path decision. In the child, prepare_traced_command installs the seccomp programs and
 * then asks to be traced. In the parent, prepare_trace_supervision waits for the first stop and
 * sets trace options, then supervise_traced_command resumes and follows every traced process until
 * the root exits, and terminate_traced_command kills and reaps the root. At each seccomp stop the
 * socket address is read from the tracee, normalised and judged, and a refused call is skipped by
 * rewriting orig_rax.
 */
#include "burrowkit/helper/trace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::helper {

namespace {

using Op = LinuxHardeningOperation;

std::unexpected<LinuxHardeningError> failed(Op operation) {
  return std::unexpected(LinuxHardeningError::operation(operation, IoError::last()));
}

// Reads exactly `out.size()` bytes at `address` in `pid`; an address that ends near the
// end of a mapping is read no further than its length. False when any byte is unreadable.
bool read_tracee_memory(pid_t pid, std::uint64_t address, std::span<std::uint8_t> out) {
  iovec local{out.data(), out.size()};
  iovec remote{reinterpret_cast<void*>(address), out.size()};
  const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(out.size())) return true;
  // A short read or EFAULT means the bytes are not there, so the result is false with no fallback.
  // Only other errors, such as the call being unavailable or refused, fall through to reading
  // /proc/<pid>/mem.
  if (n >= 0 || errno == EFAULT) return false;
  // process_vm_readv may be unavailable (or refused) where the tracer's own memory file of
  // the tracee still works.
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  base::UniqueFd fd(open(mem.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t r =
        pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(address + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// A call that `decision` refuses: orig_rax = -1 makes the kernel skip it, and the command
// sees the -ENOSYS already in rax.
std::expected<bool, LinuxHardeningError> decide_socket_call(pid_t pid, user_regs_struct& regs,
                                                            const SocketPathDecision& decision) {
  const std::uint64_t address = regs.rsi;
  // socklen_t is an int to the kernel: the low 32 bits, signed.
  const auto length = static_cast<std::int64_t>(static_cast<std::int32_t>(regs.rdx));
  // A null address, or a length with no room for the family field, is refused; refusal here means
  // the call is skipped, not that an error is raised.
  if (address == 0 || length < 2) return false;
  std::array<std::uint8_t, kUnixAddressSize> bytes{};
  // At most kUnixAddressSize bytes are read, but the caller's full length is still passed on to
  // unix_address_allowed.
  const auto wanted = static_cast<std::size_t>(
      std::min<std::int64_t>(length, static_cast<std::int64_t>(kUnixAddressSize)));
  // Memory that cannot be read counts as a refusal.
  if (!read_tracee_memory(pid, address, std::span(bytes).first(wanted))) return false;
  return unix_address_allowed(std::span(bytes).first(wanted), length, decision);
}

}  // namespace

// Collapses repeated slashes and "." components into a path that starts with "/"; ".." is kept as
// is. For example, "a//b/./c" becomes "/a/b/c", "/x/." becomes "/x/", and "" becomes "/".
std::string normalize_socket_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const bool trailing_separator = path.ends_with("/") || path.ends_with("/.");
  std::size_t pos = 0;
  // The `<=` lets the text after the last slash count as a component; a path ending in "/" makes
  // the last pass see an empty one.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view component = path.substr(pos, slash - pos);
    if (!component.empty() && component != ".") {
      out += '/';
      out += component;
    }
    pos = slash + 1;
  }
  if (trailing_separator || out.empty()) out += '/';
  return out;
}

// Removes ".." lexically, without consulting the filesystem, and never climbs above the root. For
// example, "/a/b/../c" becomes "/a/c", "/../x" becomes "/x", and "/a/b/.." becomes "/a/".
std::string resolve_parent_components(std::string_view path) {
  const std::string normalized = normalize_socket_path(path);
  std::vector<std::string_view> components;
  std::string_view rest(normalized);
  while (!rest.empty()) {
    // The normalised text puts exactly one "/" before each component, so dropping one character
    // lands on the next component.
    rest.remove_prefix(1);  // the separator
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty()) {
      components.push_back(component);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash);
  }
  std::string out;
  for (const auto component : components) {
    out += '/';
    out += component;
  }
  // A trailing separator, including one implied by a final "..", is kept, so a path written as a
  // directory stays distinct from a plain name.
  if (out.empty() || (normalized.size() > 1 && normalized.back() == '/') ||
      normalized.ends_with("/..")) {
    out += '/';
  }
  return out;
}

// Judges a socket address by its bytes. Non-Unix families are allowed here, which leaves them to
// the other filters. Unnamed, abstract and relative Unix addresses are refused, and the path ends
// at its first NUL or at the end of the bytes read.
bool unix_address_allowed(std::span<const std::uint8_t> bytes, std::int64_t length,
                          const SocketPathDecision& decision) {
  if (length < 2 || bytes.size() < 2) return false;
  sa_family_t family;
  std::memcpy(&family, bytes.data(), sizeof family);
  if (family != AF_UNIX) return true;
  if (length == 2 || bytes.size() == 2) return false;  // unnamed: autobind
  if (bytes[2] == 0) return false;                     // abstract namespace
  const auto path_bytes = bytes.subspan(2);
  const auto end = std::find(path_bytes.begin(), path_bytes.end(), std::uint8_t{0});
  const std::string_view path(reinterpret_cast<const char*>(path_bytes.data()),
                              static_cast<std::size_t>(end - path_bytes.begin()));
  // A relative path, whose meaning would depend on the command's working directory, is refused.
  if (path.empty() || path.front() != '/') return false;
  const std::string normalized = normalize_socket_path(path);
  // Both the normalised path and, when ".." changes it, its resolved form must pass. For example,
  // "/ok/../secret" needs the decision to accept both "/ok/../secret" and "/secret".
  if (!decision(normalized)) return false;
  const std::string resolved = resolve_parent_components(normalized);
  return resolved == normalized || decision(resolved);
}

// Runs in the child and returns 0 or an error number. If the parent has already gone by the time
// PR_SET_PDEATHSIG takes effect, getppid no longer matches and ESRCH is returned.
int prepare_traced_command(const CommandSeccompFilter& filter) {
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
  if (getppid() != parent) return ESRCH;
  // Only the error number crosses to the helper, and an installation failure has none of
  // its own to give.
  if (filter.setid_files && !install_seccomp_program(*filter.setid_files)) return EINVAL;
  if (!install_seccomp_program(filter.clone3_compatibility)) return EINVAL;
  if (!install_seccomp_program(filter.command_policy)) return EINVAL;
  if (filter.local_ipc && !install_seccomp_program(*filter.local_ipc)) return EINVAL;
  // PTRACE_TRACEME comes after the filters are installed; the command policy still permits ptrace
  // request 0, which is the one this call uses.
  if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) return errno;
  return 0;
}

std::expected<TraceSupervisor, LinuxHardeningError> prepare_trace_supervision(
    pid_t command, std::optional<SocketPathDecision> decision) {
  int status = 0;
  while (waitpid(command, &status, __WALL) < 0) {
    if (errno != EINTR) return failed(Op::TraceWait);
  }
  // Only this one exact stopped status in the low 16 bits is accepted as the first stop; anything
  // else, including an exit, is reported along with the raw status.
  if ((status & 0xffff) != 0x57f) {
    return std::unexpected(LinuxHardeningError::unexpected_trace_status(command, status));
  }
  // The options are set on the root here; processes traced later get them at their first stop.
  if (ptrace(PTRACE_SETOPTIONS, command, nullptr, kTraceOptions) != 0) {
    return failed(Op::TraceSetOptions);
  }
  TraceSupervisor supervisor;
  supervisor.root = command;
  supervisor.traced.insert(command);
  supervisor.decision = std::move(decision);
  return supervisor;
}

// Returns the root's raw wait status once it exits or is killed by a signal. The exits of other
// tracees only remove them from the set, and waitpid(-1) collects stops from every traced process.
std::expected<int, LinuxHardeningError> supervise_traced_command(TraceSupervisor& supervisor) {
  // A tracee can vanish between its stop and our request (SIGKILL, another thread's
  // exit_group): ESRCH then means "gone", and its exit is reported by a later wait.
  auto resume = [](pid_t pid, int signal) -> std::expected<void, LinuxHardeningError> {
    if (ptrace(PTRACE_CONT, pid, nullptr, signal) != 0 && errno != ESRCH) {
      return failed(Op::TraceContinue);
    }
    return {};
  };

  // The root is still held at the stop collected by prepare_trace_supervision.
  if (ptrace(PTRACE_CONT, supervisor.root, nullptr, 0) != 0) return failed(Op::TraceContinue);
  while (true) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) {
      if (errno == EINTR) continue;
      return failed(Op::TraceWait);
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      supervisor.traced.erase(pid);
      if (pid == supervisor.root) return status;
      continue;
    }
    if (status == 0xffff) continue;
    if (!WIFSTOPPED(status)) {
      return std::unexpected(LinuxHardeningError::unexpected_trace_status(pid, status));
    }
    // A pid not yet in the set is at its first stop; it gets the options and is resumed without
    // forwarding that stop's signal.
    if (!supervisor.traced.contains(pid)) {
      // The first stop of a process or thread traced automatically at its creation.
      supervisor.traced.insert(pid);
      if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, kTraceOptions) != 0 && errno != ESRCH) {
        return failed(Op::TraceSetOptions);
      }
      if (auto r = resume(pid, 0); !r) return std::unexpected(r.error());
      continue;
    }
    const int event = status >> 16;
    // Without event bits the stop is resumed with its signal, so the tracee still receives that
    // signal.
    if (event == 0) {
      // A signal on its way to the tracee: deliver it unchanged.
      if (auto r = resume(pid, WSTOPSIG(status)); !r) return std::unexpected(r.error());
      continue;
    }
    // A seccomp stop with no decision, and every other event, falls through to a plain resume.
    if (event == PTRACE_EVENT_SECCOMP && supervisor.decision) {
      user_regs_struct regs{};
      if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        // On ESRCH the tracee is not resumed, since it is gone and a later wait reports its exit.
        if (errno == ESRCH) continue;
        return failed(Op::TraceRegisters);
      }
      if (regs.orig_rax == SYS_connect || regs.orig_rax == SYS_bind) {
        auto allowed = decide_socket_call(pid, regs, *supervisor.decision);
        if (!allowed) return std::unexpected(allowed.error());
        // An allowed call keeps its registers untouched and goes on when resumed.
        if (!*allowed) {
          regs.orig_rax = static_cast<unsigned long long>(-1);
          if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) {
            if (errno == ESRCH) continue;
            return failed(Op::TraceRegisters);
          }
        }
      }
    }
    if (auto r = resume(pid, 0); !r) return std::unexpected(r.error());
  }
}

// Kills the root and reaps only the root, retrying the wait when it is interrupted by a signal.
void terminate_traced_command(pid_t command) {
  kill(command, SIGKILL);
  int status;
  while (waitpid(command, &status, __WALL) < 0 && errno == EINTR) {
  }
}

}  // namespace burrowkit::helper
