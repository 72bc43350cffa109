// The system calls a view's steps make while the sandbox runs (view_steps.hpp), looked
// for once per process. A kernel older than one of them, or a host whose system call
// filter was written before them, would otherwise let Bubblewrap start and fail the launch
// at its first step with that step's errno; a view with steps is refused before anything
// starts instead, with what is missing named.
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

// The real calls. A call the kernel itself answers with EPERM for an unprivileged caller
// (move_mount, fsopen, fsmount) reads as there: a filter's EPERM cannot be told from it.
int probe_kernel_call(KernelCall call);

// KernelFeaturesUnavailable naming every call `probe` finds missing or refused.
std::expected<void, LinuxBackendError> check_kernel_calls(KernelCallProbe probe);

// `check_kernel_calls` with the process's probe, looked for once per process.
std::expected<void, LinuxBackendError> check_view_step_calls();

// For tests: the probe `check_view_step_calls` uses from now on, looked for anew (nullptr
// for the real one).
void set_kernel_call_probe(KernelCallProbe probe);

}  // namespace burrowkit::linux_backend
