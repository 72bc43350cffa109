// The system calls a view's steps make while the sandbox runs (view_steps.hpp), and those
// every process of the backend is started and awaited with, looked for once per process.
// A kernel older than one of them, or a host whose system call filter was written before
// them, would otherwise let Bubblewrap start and fail the launch at its first step with
// that step's errno, or fail a probe of Bubblewrap with a bare errno; a view with steps,
// or the backend itself, is refused before anything starts instead, with what is missing
// named.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include "burrowkit/linux_backend/error.hpp"

namespace burrowkit::linux_backend {

enum class KernelCall {
  OpenTree,
  MoveMount,
  Fsopen,
  Fsconfig,
  Fsmount,
  MountSetattr,
  PidfdOpen,
  WaitidPidfd,
  ClonePidfd,
};

// Every call, in the order a refusal names them.
std::span<const KernelCall> all_kernel_calls();
// "open_tree", ..., "waitid on a process descriptor".
std::string_view kernel_call_name(KernelCall call);
// The first release that has it, "5.2".
std::string_view kernel_call_release(KernelCall call);

// How one call answered arguments it refuses without doing anything: 0 when the call is
// there, ENOSYS when the kernel does not have it, EPERM when the host's system call filter
// refuses it. A filter answering ENOSYS reads as a kernel without the call.
using KernelCallProbe = int (*)(KernelCall call);

// The real calls. A call the kernel itself answers with EPERM for a caller that may not
// mount (move_mount, fsopen, fsmount) is asked again in a child of its own user and mount
// namespaces, where the kernel allows it: only the host's filter refuses it there. Where
// no such child can be made, the call reads as there.
int probe_kernel_call(KernelCall call);

// KernelFeaturesUnavailable naming every call `probe` finds missing or refused.
std::expected<void, LinuxBackendError> check_kernel_calls(KernelCallProbe probe);

// `check_kernel_calls` with the process's probe, looked for once per process.
std::expected<void, LinuxBackendError> check_view_step_calls();

// ProcessCallsUnavailable naming clone with CLONE_PIDFD or waitid on a process descriptor
// where `probe` finds either missing or refused: every process the backend starts, its
// probes of Bubblewrap first, is made and awaited with them.
std::expected<void, LinuxBackendError> check_process_calls(KernelCallProbe probe);

// `check_process_calls` with the process's probe, looked for once per process.
std::expected<void, LinuxBackendError> check_process_calls();

// TimeoutsUnavailable naming pidfd_open where `probe` finds it missing or refused: what a
// backend made without timeouts tells a timed request. A launch's watchdog needs only the
// process calls (watchdog.hpp), so a backend of a host that has them offers timeouts.
std::expected<void, LinuxBackendError> check_timeout_calls(KernelCallProbe probe);
// `check_timeout_calls` with the process's probe.
std::expected<void, LinuxBackendError> check_timeout_calls();

// For tests: the probe `check_view_step_calls` and `check_process_calls` use from now on,
// looked for anew (nullptr for the real one).
void set_kernel_call_probe(KernelCallProbe probe);

}  // namespace burrowkit::linux_backend
