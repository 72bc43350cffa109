// Trace supervision: the command runs under ptrace from its first instruction to its end,
// with every process and thread it creates. When a local IPC policy exists, every connect
// and bind stops here; a pathname Unix address is let through or the call is skipped (the
// command sees ENOSYS).
//
// What a tracer cannot do: it reads the address before the kernel does, so the path it
// judges is a path string, not a file. Symbolic links and a second thread rewriting the
// buffer between the two reads are beyond it; the sandbox's filesystem view is the boundary
// for those.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "burrowkit/helper/error.hpp"
#include "burrowkit/helper/hardening.hpp"

namespace burrowkit::helper {

// PTRACE_O_EXITKILL | TRACESECCOMP | TRACEEXEC | TRACECLONE | TRACEVFORK | TRACEFORK.
inline constexpr long kTraceOptions = 0x10009e;
// The size of a Unix socket address: 2 bytes of family, 108 of path.
inline constexpr std::size_t kUnixAddressSize = 110;

// "//" and "/./" collapsed, and a final "/." reduced to "/"; ".." kept as written.
std::string normalize_socket_path(std::string_view path);
// The normalized path with each ".." also taking away the component before it (none above
// the root), as the kernel would read it if no component were a symbolic link.
std::string resolve_parent_components(std::string_view path);

// Decides whether a pathname is allowed; the helper builds it from the local IPC policy,
// with the policy's entries normalized like the addresses it is asked about.
using SocketPathDecision = std::function<bool(std::string_view normalized_path)>;

// The verdict on one address of `length` bytes of which `bytes` could be read (at most
// kUnixAddressSize). Non-Unix families pass; abstract, unnamed, empty and relative Unix
// addresses are refused. A pathname must be allowed both as written (normalized) and with
// its ".." components resolved: "/run/x/../b.sock" cannot reach a denied "/run/b.sock",
// and "/allowed/link/../x" is not taken for an allowed "/allowed/x".
bool unix_address_allowed(std::span<const std::uint8_t> bytes, std::int64_t length,
                          const SocketPathDecision& decision);

// Runs in the command's process between fork and exec: parent-death signal, the seccomp
// programs, PTRACE_TRACEME. Returns 0 or the error number that fails the start (EINVAL
// when a program cannot be installed).
int prepare_traced_command(const CommandSeccompFilter& filter);

struct TraceSupervisor {
  pid_t root = -1;
  std::set<pid_t> traced;
  std::optional<SocketPathDecision> decision;  // none: seccomp stops are only resumed
};

// Waits for the command's first stop (SIGTRAP after exec) and sets the trace options.
std::expected<TraceSupervisor, LinuxHardeningError> prepare_trace_supervision(
    pid_t command, std::optional<SocketPathDecision> decision);

// Resumes the command and follows it and every descendant until the command ends; its raw
// wait status.
std::expected<int, LinuxHardeningError> supervise_traced_command(TraceSupervisor& supervisor);

// SIGKILL and reap, ignoring both results.
void terminate_traced_command(pid_t command);

}  // namespace burrowkit::helper
