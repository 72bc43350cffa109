// The seccomp programs the command runs under. Rules are plain data; libseccomp compiles
// them to classic BPF, which is kept as a vector of instructions so that tests can run it
// through a user-space evaluator as well as through the kernel.
//
// Every argument condition compares the low 32 bits only ((argument & mask) == value with a
// 32-bit mask): the kernel reads these arguments as 32-bit ints, so a value with high bits
// set must be judged like its low half. A "not equal" or "none of" test has no single
// masked-equality form, so it is written as the union of the aligned blocks that make up
// the complement: one rule per block.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <vector>

#include "burrowkit/helper/error.hpp"
#include "burrowkit/helper/settings.hpp"

namespace burrowkit::helper {

using BpfProgram = std::vector<sock_filter>;

// (argument `arg` & mask) == value, on the low 32 bits of the argument.
struct ArgCondition {
  unsigned arg;
  std::uint32_t mask;
  std::uint32_t value;
};

// Matches when all its conditions hold; a rule without conditions always matches. A rule
// with an action of its own answers with it instead of the program's match action (all
// rules of one system call must then agree).
struct SeccompRule {
  std::vector<ArgCondition> conditions;
  std::optional<std::uint32_t> action = std::nullopt;
};

// A system call mapped to an empty rule list always matches; otherwise any rule may match.
using SeccompRuleMap = std::map<int, std::vector<SeccompRule>>;

struct SeccompProgramSpec {
  std::uint32_t default_action;
  std::uint32_t match_action;
  SeccompRuleMap rules;
};

// The conditions, one per alternative, under which the low bits of `arg` selected by
// `width` (0xffffffff for a whole int, 0xf for a socket type) hold none of `values`.
std::vector<ArgCondition> none_of(unsigned arg, std::uint32_t width,
                                  std::initializer_list<std::uint32_t> values);

// Compiles with an x86-64 architecture check at the head that kills the process for any
// other calling convention (32-bit and x32 calls included).
std::expected<BpfProgram, SeccompBuildError> compile_seccomp_program(
    const SeccompProgramSpec& spec);

// clone3 answered with ENOSYS, so that C libraries fall back to clone, whose flags the
// command policy can see.
std::expected<BpfProgram, SeccompBuildError> build_clone3_compatibility_filter();
// The command policy: the common rules plus the socket rules of the network mode (and, in
// the modes whose connect and bind the tracer decides, no seccomp listener); a match fails
// with EPERM.
std::expected<BpfProgram, SeccompBuildError> build_filter(channel::HelperNetworkMode mode);
SeccompRuleMap command_policy_rules(channel::HelperNetworkMode mode);
// No file the command creates or changes may carry a set-uid or set-gid bit: the host sees
// the workspace without the sandbox's nosuid mounts, with the host user as the owner. The
// chmod family, creating opens and mknod fail with EPERM when their mode has either bit;
// openat2, whose mode no filter can read, fails with ENOSYS so that the C library falls
// back to openat. Installed in every run whose filesystem view is restricted: with the
// host's own filesystem the command can already write whatever the host user can.
std::expected<BpfProgram, SeccompBuildError> build_setid_file_filter();
SeccompRuleMap setid_file_rules();
// Every connect and bind stops for the tracing helper (trace action, data 1).
std::expected<BpfProgram, SeccompBuildError> build_local_ipc_filter();
// The socketpair rules of modes 1 to 5: any domain but AF_UNIX, and AF_UNIX with any type
// but SOCK_STREAM and SOCK_SEQPACKET.
std::vector<SeccompRule> isolated_unix_socketpair_rules();

// Installs one program on the calling thread with seccomp(2); no-new-privileges must be set.
std::expected<void, IoError> install_seccomp_program(const BpfProgram& program);

}  // namespace burrowkit::helper
