// The command's seccomp programs, checked twice: every case through the user-space BPF
// evaluator, and the cases that are safe to run through the kernel with the program
// installed in a forked child.
#include "burrowkit/helper/seccomp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "bpf_evaluator.hpp"
#include "socket_directory.hpp"

namespace burrowkit::helper {
namespace {

using Mode = channel::HelperNetworkMode;
using testing::evaluate;
using testing::SyscallInput;

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kEperm = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint64_t kHigh = std::uint64_t{1} << 32;

struct Case {
  const char* name;
  int nr;
  std::uint64_t a0, a1;
  // One letter per network mode 0 to 5: A allowed, R refused with EPERM.
  const char* by_mode;
  bool kernel_safe;  // runs without side effects beyond the child that makes it
};

const Case kCases[] = {
    // Unix sockets: only SOCK_STREAM where Unix sockets are allowed at all. SOCK_RAW is
    // turned into SOCK_DGRAM by the kernel, so it must be refused like SOCK_DGRAM.
    {"socket unix stream", SYS_socket, AF_UNIX, SOCK_STREAM, "ARAARA", true},
    {"socket unix stream cloexec nonblock", SYS_socket, AF_UNIX,
     SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, "ARAARA", true},
    {"socket unix dgram", SYS_socket, AF_UNIX, SOCK_DGRAM, "ARRRRR", true},
    {"socket unix seqpacket", SYS_socket, AF_UNIX, SOCK_SEQPACKET, "ARRRRR", true},
    {"socket unix raw", SYS_socket, AF_UNIX, SOCK_RAW, "ARRRRR", true},
    {"socket unix rdm", SYS_socket, AF_UNIX, SOCK_RDM, "ARRRRR", true},
    {"socket unix type 0", SYS_socket, AF_UNIX, 0, "ARRRRR", true},
    {"socket unix type 15", SYS_socket, AF_UNIX, 15, "ARRRRR", true},
    {"socket inet stream", SYS_socket, AF_INET, SOCK_STREAM, "AAARAA", true},
    {"socket inet6 dgram", SYS_socket, AF_INET6, SOCK_DGRAM, "AAARAA", true},
    {"socket netlink", SYS_socket, AF_NETLINK, SOCK_RAW, "AAARRR", true},
    {"socket packet", SYS_socket, AF_PACKET, SOCK_RAW, "AAARRR", true},
    {"socket domain 0", SYS_socket, 0, SOCK_STREAM, "AAARRR", true},
    {"socket domain 3", SYS_socket, 3, SOCK_STREAM, "AAARRR", true},
    {"socket domain 11", SYS_socket, 11, SOCK_STREAM, "AAARRR", true},
    {"socket domain max", SYS_socket, 0xffffffffu, SOCK_STREAM, "AAARRR", true},
    // Pairs: only anonymous Unix stream and packet pairs.
    {"socketpair unix stream", SYS_socketpair, AF_UNIX, SOCK_STREAM, "AAAAAA", false},
    {"socketpair unix seqpacket", SYS_socketpair, AF_UNIX, SOCK_SEQPACKET, "AAAAAA", false},
    {"socketpair unix dgram", SYS_socketpair, AF_UNIX, SOCK_DGRAM, "ARRRRR", false},
    {"socketpair unix raw", SYS_socketpair, AF_UNIX, SOCK_RAW, "ARRRRR", false},
    {"socketpair unix type 0", SYS_socketpair, AF_UNIX, 0, "ARRRRR", false},
    {"socketpair inet stream", SYS_socketpair, AF_INET, SOCK_STREAM, "ARRRRR", false},
    // The calls refused outright when the network is disabled.
    {"connect", SYS_connect, std::uint64_t(-1), 0, "AAARAA", true},
    {"accept", SYS_accept, std::uint64_t(-1), 0, "AAARAA", true},
    {"accept4", SYS_accept4, std::uint64_t(-1), 0, "AAARAA", true},
    {"bind", SYS_bind, std::uint64_t(-1), 0, "AAARAA", true},
    {"listen", SYS_listen, std::uint64_t(-1), 0, "AAARAA", true},
    {"getpeername", SYS_getpeername, std::uint64_t(-1), 0, "AAARAA", true},
    {"getsockname", SYS_getsockname, std::uint64_t(-1), 0, "AAARAA", true},
    {"shutdown", SYS_shutdown, std::uint64_t(-1), 0, "AAARAA", true},
    {"sendto", SYS_sendto, std::uint64_t(-1), 0, "AAARAA", true},
    {"sendmmsg", SYS_sendmmsg, std::uint64_t(-1), 0, "AAARAA", true},
    {"recvmmsg", SYS_recvmmsg, std::uint64_t(-1), 0, "AAARAA", true},
    {"getsockopt", SYS_getsockopt, std::uint64_t(-1), 0, "AAARAA", true},
    {"setsockopt", SYS_setsockopt, std::uint64_t(-1), 0, "AAARAA", true},
    {"sendmsg", SYS_sendmsg, std::uint64_t(-1), 0, "AAAAAA", true},
    {"recvmsg", SYS_recvmsg, std::uint64_t(-1), 0, "AAAAAA", true},
    // Where connect and bind stop for the tracer, no seccomp listener of the command's own
    // may answer them first.
    {"seccomp listener", SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
     "AARAAR", true},
    {"seccomp listener among other flags", SYS_seccomp, SECCOMP_SET_MODE_FILTER,
     SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_LOG, "AARAAR", true},
    {"seccomp filter without listener", SYS_seccomp, SECCOMP_SET_MODE_FILTER,
     SECCOMP_FILTER_FLAG_TSYNC, "AAAAAA", true},
    // Common rules.
    {"ptrace traceme", SYS_ptrace, PTRACE_TRACEME, 0, "AAAAAA", false},
    {"ptrace attach", SYS_ptrace, PTRACE_ATTACH, 0x7ffffff0, "RRRRRR", true},
    {"ptrace seize", SYS_ptrace, PTRACE_SEIZE, 0x7ffffff0, "RRRRRR", true},
    {"clone plain", SYS_clone, SIGCHLD, 0, "AAAAAA", false},
    {"clone untraced", SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, "RRRRRR", false},
    {"process_vm_readv", SYS_process_vm_readv, 0, 0, "RRRRRR", true},
    {"process_vm_writev", SYS_process_vm_writev, 0, 0, "RRRRRR", true},
    {"io_uring_setup", SYS_io_uring_setup, 0, 0, "RRRRRR", true},
    {"io_uring_enter", SYS_io_uring_enter, std::uint64_t(-1), 0, "RRRRRR", true},
    {"io_uring_register", SYS_io_uring_register, std::uint64_t(-1), 0, "RRRRRR", true},
    {"getpid", SYS_getpid, 0, 0, "AAAAAA", true},
    {"clone3 is not the command policy's", SYS_clone3, 0, 0, "AAAAAA", false},
};

constexpr Mode kModes[] = {Mode::Unfiltered,     Mode::DirectWithoutUnix,
                           Mode::DirectWithUnix, Mode::Disabled,
                           Mode::Proxy,          Mode::ProxyWithUnix};

BpfProgram command_policy(Mode mode) {
  auto program = build_filter(mode);
  EXPECT_TRUE(program.has_value()) << program.error().message();
  return program ? *program : BpfProgram{};
}

std::uint32_t expected_action(const Case& c, int mode) {
  return c.by_mode[mode] == 'R' ? kEperm : kAllow;
}

TEST(CommandPolicy, EveryModeDecidesEveryCaseAsTheTableSays) {
  for (int mode = 0; mode < 6; ++mode) {
    const auto program = command_policy(kModes[mode]);
    for (const auto& c : kCases) {
      EXPECT_EQ(evaluate(program, {c.nr, {c.a0, c.a1}}), expected_action(c, mode))
          << c.name << " in mode " << mode;
    }
  }
}

// The kernel reads these arguments as ints: high bits set in the domain or the type must
// not change the verdict (socket(0x1_00000001, ...) is an AF_UNIX socket).
TEST(CommandPolicy, HighBitsOfAnArgumentDoNotChangeTheVerdict) {
  for (int mode = 0; mode < 6; ++mode) {
    const auto program = command_policy(kModes[mode]);
    for (const auto& c : kCases) {
      if (c.nr == SYS_ptrace || c.nr == SYS_clone) continue;  // 64-bit arguments in the kernel
      for (std::uint64_t high : {kHigh, 0xffffffff00000000u, 0x8000000000000000u}) {
        EXPECT_EQ(evaluate(program, {c.nr, {c.a0 | high, c.a1}}), expected_action(c, mode))
            << c.name << " domain high bits " << std::hex << high << " in mode " << mode;
        EXPECT_EQ(evaluate(program, {c.nr, {c.a0, c.a1 | high}}), expected_action(c, mode))
            << c.name << " type high bits " << std::hex << high << " in mode " << mode;
      }
    }
  }
}

TEST(CommandPolicy, OtherCallingConventionsKillTheProcess) {
  const auto program = command_policy(Mode::DirectWithUnix);
  EXPECT_EQ(evaluate(program, {SYS_getpid, {}, AUDIT_ARCH_I386}), SECCOMP_RET_KILL_PROCESS);
  // x32 calls share the x86-64 architecture value but set bit 30 of the number.
  const auto x32 = evaluate(program, {SYS_socket | 0x40000000, {AF_UNIX, SOCK_DGRAM}});
  ASSERT_TRUE(x32.has_value());
  EXPECT_NE(*x32, kAllow);
}

TEST(Clone3Compatibility, AnswersClone3WithEnosysAndNothingElse) {
  auto program = build_clone3_compatibility_filter();
  ASSERT_TRUE(program.has_value()) << program.error().message();
  EXPECT_EQ(evaluate(*program, {SYS_clone3}), SECCOMP_RET_ERRNO | ENOSYS);
  EXPECT_EQ(evaluate(*program, {SYS_clone, {SIGCHLD}}), kAllow);
  EXPECT_EQ(evaluate(*program, {SYS_socket, {AF_UNIX, SOCK_DGRAM}}), kAllow);
}

TEST(LocalIpcTrace, StopsConnectAndBindForTheTracer) {
  auto program = build_local_ipc_filter();
  ASSERT_TRUE(program.has_value()) << program.error().message();
  EXPECT_EQ(evaluate(*program, {SYS_connect, {3}}), SECCOMP_RET_TRACE | 1);
  EXPECT_EQ(evaluate(*program, {SYS_bind, {3}}), SECCOMP_RET_TRACE | 1);
  EXPECT_EQ(evaluate(*program, {SYS_listen, {3}}), kAllow);
  EXPECT_EQ(evaluate(*program, {SYS_socket, {AF_UNIX, SOCK_STREAM}}), kAllow);
}

TEST(NoneOf, CoversExactlyTheComplement) {
  struct Row {
    std::uint32_t width;
    std::initializer_list<std::uint32_t> excluded;
  };
  for (const Row& row : {Row{0xf, {1}}, Row{0xf, {1, 5}}, Row{0xffffffff, {0}},
                         Row{0xffffffff, {1, 2, 10}}, Row{0xffffffff, {0xffffffff}}}) {
    const auto blocks = none_of(0, row.width, row.excluded);
    auto covered = [&](std::uint32_t v) {
      int hits = 0;
      for (const auto& b : blocks) hits += (v & b.mask) == b.value;
      return hits;
    };
    for (std::uint64_t v : {0ull, 1ull, 2ull, 3ull, 4ull, 5ull, 6ull, 9ull, 10ull, 11ull, 15ull,
                            16ull, 0x7fffffffull, 0x80000000ull, 0xfffffffeull, 0xffffffffull}) {
      if (v > row.width) continue;
      const bool is_excluded =
          std::find(row.excluded.begin(), row.excluded.end(), v) != row.excluded.end();
      EXPECT_EQ(covered(static_cast<std::uint32_t>(v)), is_excluded ? 0 : 1)
          << "value " << v << " width " << row.width;
    }
  }
}

TEST(SeccompBuild, RefusesAConditionOnAMissingArgument) {
  SeccompProgramSpec spec{SECCOMP_RET_ALLOW, SECCOMP_RET_ERRNO | EPERM, {}};
  spec.rules[SYS_socket].push_back({{{6, 0xffffffff, 1}}});
  auto program = compile_seccomp_program(spec);
  ASSERT_FALSE(program.has_value());
  EXPECT_EQ(program.error().kind(), SeccompBuildError::Kind::Condition);
  EXPECT_EQ(program.error().message(),
            "seccomp condition construction failed: Invalid argument (os error 22)");
}

// Runs each kernel-safe case in a forked child, with or without the program installed,
// and returns the errno each call got (0 for success).
std::vector<int> run_in_kernel(const BpfProgram* program, std::span<const Case> cases) {
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(90);
    if (program && !install_seccomp_program(*program)) _exit(91);
    for (const auto& c : cases) {
      int result = syscall(c.nr, c.a0, c.a1, 0, 0, 0, 0) < 0 ? errno : 0;
      if (write(fds[1], &result, sizeof result) != sizeof result) _exit(92);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<int> results;
  int value;
  while (read(fds[0], &value, sizeof value) == sizeof value) results.push_back(value);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  return results;
}

TEST(CommandPolicy, TheKernelAgreesWithTheEvaluator) {
  std::vector<Case> cases;
  for (const auto& c : kCases) {
    if (!c.kernel_safe) continue;
    cases.push_back(c);
    Case high = c;  // the same call with high bits in the first argument
    high.a0 |= kHigh;
    cases.push_back(high);
  }
  const auto unfiltered = run_in_kernel(nullptr, cases);
  ASSERT_EQ(unfiltered.size(), cases.size());
  for (int mode = 0; mode < 6; ++mode) {
    const auto program = command_policy(kModes[mode]);
    const auto filtered = run_in_kernel(&program, cases);
    ASSERT_EQ(filtered.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const bool refused = cases[i].by_mode[mode] == 'R';
      EXPECT_EQ(filtered[i], refused ? EPERM : unfiltered[i])
          << cases[i].name << (i % 2 ? " (high bits)" : "") << " in mode " << mode;
    }
  }
}

// The set-id file program: calls that take a mode, each with every file mode below.

constexpr int kFchmodat2 = 452;
constexpr int kOpenFd = 10;  // open on "existing" in the kernel runs

std::uint64_t text(const char* s) { return reinterpret_cast<std::uint64_t>(s); }
constexpr std::uint64_t kCwd = static_cast<std::uint64_t>(AT_FDCWD);

struct ModeCall {
  const char* name;
  int nr;
  unsigned mode_arg;                  // the file mode is or-ed into this argument
  std::array<std::uint64_t, 6> args;  // paths relative to a directory holding "existing"
  bool applies_mode;                  // false where the kernel ignores the mode
};

const ModeCall kModeCalls[] = {
    {"chmod", SYS_chmod, 1, {text("existing")}, true},
    {"fchmod", SYS_fchmod, 1, {kOpenFd}, true},
    {"fchmodat", SYS_fchmodat, 2, {kCwd, text("existing")}, true},
    {"fchmodat2", kFchmodat2, 2, {kCwd, text("existing")}, true},
    {"fchmodat2 not following links",
     kFchmodat2,
     2,
     {kCwd, text("existing"), 0, AT_SYMLINK_NOFOLLOW},
     true},
    {"open creating", SYS_open, 2, {text("open"), O_CREAT | O_WRONLY}, true},
    {"open creating exclusively",
     SYS_open,
     2,
     {text("open-excl"), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC},
     true},
    {"openat creating", SYS_openat, 3, {kCwd, text("openat"), O_CREAT | O_WRONLY}, true},
    // An unnamed file that linkat could name afterwards.
    {"open unnamed", SYS_open, 2, {text("."), O_TMPFILE | O_WRONLY}, true},
    {"openat unnamed", SYS_openat, 3, {kCwd, text("."), O_TMPFILE | O_RDWR}, true},
    {"creat", SYS_creat, 1, {text("creat")}, true},
    {"mknod regular file", SYS_mknod, 1, {text("mknod"), S_IFREG}, true},
    {"mknod type 0 (a regular file)", SYS_mknod, 1, {text("mknod-0")}, true},
    {"mknod fifo", SYS_mknod, 1, {text("fifo"), S_IFIFO}, true},
    {"mknodat regular file", SYS_mknodat, 2, {kCwd, text("mknodat"), S_IFREG}, true},
    // Opening without creating ignores the mode; a set-gid directory grants nothing.
    {"open existing", SYS_open, 2, {text("existing"), O_RDONLY}, false},
    {"openat existing truncating",
     SYS_openat,
     3,
     {kCwd, text("existing"), O_WRONLY | O_TRUNC},
     false},
    {"mkdir", SYS_mkdir, 1, {text("dir")}, false},
    {"mkdirat", SYS_mkdirat, 2, {kCwd, text("dirat")}, false},
};

const struct FileMode {
  std::uint64_t bits;
  bool setid;
} kFileModes[] = {
    {04755, true},         {02755, true},         {06755, true},
    {0755, false},         {01777, false},         // the sticky bit is not a set-id bit
    {kHigh | 04755, true}, {kHigh | 0755, false},  // the kernel reads the mode as a short
};

BpfProgram setid_program() {
  auto program = build_setid_file_filter();
  EXPECT_TRUE(program.has_value()) << program.error().message();
  return program ? *program : BpfProgram{};
}

SyscallInput with_mode(const ModeCall& call, std::uint64_t mode) {
  SyscallInput input{call.nr, call.args};
  input.args[call.mode_arg] |= mode;
  return input;
}

TEST(SetIdFiles, RefusesEveryCallThatWouldApplyASetIdMode) {
  const auto program = setid_program();
  for (const auto& call : kModeCalls) {
    for (const auto& mode : kFileModes) {
      const auto expected = call.applies_mode && mode.setid ? kEperm : kAllow;
      auto input = with_mode(call, mode.bits);
      EXPECT_EQ(evaluate(program, input), expected) << call.name << " " << std::oct << mode.bits;
      // Flags, descriptors and paths are ints or pointers the verdict must not hang on.
      for (unsigned arg = 0; arg < 6; ++arg) {
        if (arg != call.mode_arg) input.args[arg] |= 0xffffffff00000000u;
      }
      EXPECT_EQ(evaluate(program, input), expected)
          << call.name << " " << std::oct << mode.bits << " with high bits";
    }
  }
}

TEST(SetIdFiles, AnswersOpenat2AsNotImplementedAndRefusesIoUring) {
  const auto program = setid_program();
  EXPECT_EQ(evaluate(program, {SYS_openat2, {kCwd, 0, 24}}), SECCOMP_RET_ERRNO | ENOSYS);
  EXPECT_EQ(evaluate(program, {SYS_io_uring_setup, {1, 0}}), kEperm);
  for (int nr : {SYS_getpid, SYS_fchown, SYS_socket, SYS_clone3, SYS_ptrace}) {
    EXPECT_EQ(evaluate(program, {nr, {06755, 06755, 06755, 06755}}), kAllow) << nr;
  }
}

TEST(SetIdFiles, OtherCallingConventionsKillTheProcess) {
  const auto program = setid_program();
  // chmod is 15 in the 32-bit table; every 32-bit call dies before its number is read.
  EXPECT_EQ(evaluate(program, {15, {0, 06755}, AUDIT_ARCH_I386}), SECCOMP_RET_KILL_PROCESS);
  EXPECT_EQ(evaluate(program, {SYS_getpid, {}, AUDIT_ARCH_I386}), SECCOMP_RET_KILL_PROCESS);
  const auto x32 = evaluate(program, {SYS_chmod | 0x40000000, {0, 06755}});
  ASSERT_TRUE(x32.has_value());
  EXPECT_NE(*x32, kAllow);
}

// Makes every mode call with `mode` in a fresh directory, in a forked child with or without
// the program installed: the errno of each call, and whether a set-id file was left behind
// (named, or unnamed behind a descriptor).
struct ModeRun {
  std::vector<int> results;
  bool setid_left = false;
};

ModeRun run_mode_calls(const BpfProgram* program, std::uint64_t mode) {
  SocketDirectory directory("burrowkit-setid", 0700);
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    umask(022);
    if (chdir(directory.dir.c_str()) != 0) _exit(90);
    const int existing = open("existing", O_CREAT | O_WRONLY, 0644);
    if (existing < 0 || dup2(existing, kOpenFd) != kOpenFd) _exit(91);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(92);
    if (program && !install_seccomp_program(*program)) _exit(93);
    bool unnamed_setid = false;
    for (const auto& call : kModeCalls) {
      const auto& a = with_mode(call, mode).args;
      const long rc = syscall(call.nr, a[0], a[1], a[2], a[3], a[4], a[5]);
      const int result = rc < 0 ? errno : 0;
      struct stat st {};
      if (rc > 2 && (call.nr == SYS_open || call.nr == SYS_openat) && fstat(rc, &st) == 0) {
        unnamed_setid |= (st.st_mode & (S_ISUID | S_ISGID)) != 0 && S_ISREG(st.st_mode);
      }
      if (write(fds[1], &result, sizeof result) != sizeof result) _exit(94);
    }
    _exit(unnamed_setid ? 1 : 0);
  }
  close(fds[1]);
  ModeRun run;
  int value;
  while (read(fds[0], &value, sizeof value) == sizeof value) run.results.push_back(value);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
  run.setid_left = WIFEXITED(status) && WEXITSTATUS(status) == 1;
  for (const auto& entry : std::filesystem::directory_iterator(directory.dir)) {
    struct stat st {};
    if (lstat(entry.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        (st.st_mode & (S_ISUID | S_ISGID)) != 0) {
      run.setid_left = true;
    }
  }
  return run;
}

TEST(SetIdFiles, TheKernelAgreesAndNoSetIdFileIsLeft) {
  const auto program = setid_program();
  for (const auto& mode : kFileModes) {
    const auto unfiltered = run_mode_calls(nullptr, mode.bits);
    const auto filtered = run_mode_calls(&program, mode.bits);
    ASSERT_EQ(unfiltered.results.size(), std::size(kModeCalls));
    ASSERT_EQ(filtered.results.size(), std::size(kModeCalls));
    // Without the program these calls do leave set-id files: the runs can see a gap.
    EXPECT_EQ(unfiltered.setid_left, mode.setid) << std::oct << mode.bits;
    EXPECT_FALSE(filtered.setid_left) << std::oct << mode.bits;
    for (std::size_t i = 0; i < std::size(kModeCalls); ++i) {
      const bool refused = kModeCalls[i].applies_mode && mode.setid;
      EXPECT_EQ(filtered.results[i], refused ? EPERM : unfiltered.results[i])
          << kModeCalls[i].name << " " << std::oct << mode.bits;
    }
  }
  // Whatever it is given, openat2 is not implemented as far as the command can tell.
  const Case openat2{"openat2", SYS_openat2, kCwd, 0, "", true};
  EXPECT_EQ(run_in_kernel(&program, std::span(&openat2, 1)), std::vector<int>{ENOSYS});
}

}  // namespace
}  // namespace burrowkit::helper
