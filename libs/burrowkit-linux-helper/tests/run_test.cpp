// Which setup failure kind the module hears about when hardening fails.
#include "burrowkit/helper/run.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace burrowkit::helper {
namespace {

using Kind = channel::LinuxHelperSetupFailureKind;
using Op = LinuxHardeningOperation;

// process_hardening_failure_kind picks the setup failure kind the module is told about. Parent
// exit during hardening shares ParentDeathSignal with the prctl step, and a local IPC frame error
// maps to its own kind even with a null cause. Errors outside the listed steps all fall to
// ProcessHardening, as the last three rows show.
TEST(HardeningFailureKind, EachHardeningStepHasItsOwnKind) {
  const std::pair<LinuxHardeningError, Kind> cases[] = {
      {LinuxHardeningError::operation(Op::ParentDeathSignal, IoError::from_errno(EPERM)),
       Kind::ParentDeathSignal},
      {LinuxHardeningError::parent_exited_during_hardening(), Kind::ParentDeathSignal},
      {LinuxHardeningError::operation(Op::Dumpability, IoError::from_errno(EPERM)),
       Kind::Dumpability},
      {LinuxHardeningError::operation(Op::CoreDumpLimit, IoError::from_errno(EPERM)),
       Kind::CoreDumpLimit},
      {LinuxHardeningError::operation(Op::NoNewPrivileges, IoError::from_errno(EPERM)),
       Kind::NoNewPrivileges},
      {LinuxHardeningError::operation(Op::KeyringIsolation, IoError::from_errno(EDQUOT)),
       Kind::KeyringIsolation},
      {LinuxHardeningError::seccomp_build(SeccompBuildError::rule(IoError::from_errno(EINVAL))),
       Kind::SeccompBuild},
      {LinuxHardeningError::local_ipc_frame(nullptr), Kind::LocalIpcFrame},
      {LinuxHardeningError::operation(Op::WorkingDirectory, IoError::from_errno(ENOENT)),
       Kind::WorkingDirectory},
      // Anything else is process hardening.
      {LinuxHardeningError::operation(Op::CloseOnExec, IoError::from_errno(EBADF)),
       Kind::ProcessHardening},
      {LinuxHardeningError::operation(Op::TraceWait, IoError::from_errno(ECHILD)),
       Kind::ProcessHardening},
      {LinuxHardeningError::authentication_token_mismatch(), Kind::ProcessHardening},
  };
  for (const auto& [error, kind] : cases) {
    // The debug text names which row's error got the wrong kind.
    EXPECT_EQ(process_hardening_failure_kind(error), kind) << error.debug();
  }
}

}  // namespace
}  // namespace burrowkit::helper
