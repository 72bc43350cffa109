#include "burrowkit/helper/seccomp.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>
#include <utility>

#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::helper {

namespace {

constexpr std::uint32_t kWholeInt = 0xffffffffu;
constexpr std::uint32_t kSocketTypeBits = 0xfu;
constexpr std::uint32_t kCloneUntraced = 0x00800000u;
constexpr std::uint32_t kSeccompNewListener = SECCOMP_FILTER_FLAG_NEW_LISTENER;
// Newer than this system's C library headers and libseccomp, which take the number as is.
constexpr int kFchmodat2 = 452;

// The domain argument names AF_UNIX, high bits ignored.
constexpr ArgCondition kUnixDomain{0, kWholeInt, AF_UNIX};

// One rule per alternative, each with the fixed conditions first.
void add_alternatives(std::vector<SeccompRule>& rules, const std::vector<ArgCondition>& fixed,
                      const std::vector<ArgCondition>& alternatives) {
  for (const auto& alternative : alternatives) {
    SeccompRule rule{fixed};
    rule.conditions.push_back(alternative);
    rules.push_back(std::move(rule));
  }
}

// A mode argument with the set-uid bit, or with the set-gid bit: one alternative each.
std::vector<ArgCondition> setid_mode(unsigned arg) {
  return {{arg, S_ISUID, S_ISUID}, {arg, S_ISGID, S_ISGID}};
}

struct ContextDeleter {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

}  // namespace

std::vector<ArgCondition> none_of(unsigned arg, std::uint32_t width,
                                  std::initializer_list<std::uint32_t> values) {
  // Walk [0, width] in order and cover each gap between excluded values with the largest
  // aligned power-of-two blocks that fit, like a range split into address prefixes.
  std::vector<ArgCondition> blocks;
  std::vector<std::uint64_t> excluded(values.begin(), values.end());
  std::sort(excluded.begin(), excluded.end());
  excluded.push_back(static_cast<std::uint64_t>(width) + 1);
  std::uint64_t low = 0;
  for (std::uint64_t stop : excluded) {
    while (low < stop) {
      std::uint64_t size = low == 0 ? (std::uint64_t{1} << 32) : (low & (~low + 1));
      while (low + size > stop) size >>= 1;
      blocks.push_back(
          {arg, width & ~static_cast<std::uint32_t>(size - 1), static_cast<std::uint32_t>(low)});
      low += size;
    }
    low = stop + 1;
  }
  return blocks;
}

std::vector<SeccompRule> isolated_unix_socketpair_rules() {
  std::vector<SeccompRule> rules;
  add_alternatives(rules, {}, none_of(0, kWholeInt, {AF_UNIX}));
  add_alternatives(rules, {kUnixDomain},
                   none_of(1, kSocketTypeBits, {SOCK_STREAM, SOCK_SEQPACKET}));
  return rules;
}

SeccompRuleMap command_policy_rules(channel::HelperNetworkMode mode) {
  using Mode = channel::HelperNetworkMode;
  SeccompRuleMap map;
  // Common to every mode: no tracing but PTRACE_TRACEME, no untraced clones, no access to
  // other processes' memory, no io_uring (its operations bypass these filters).
  add_alternatives(map[SYS_ptrace], {}, none_of(0, kWholeInt, {0}));
  map[SYS_clone].push_back({{{0, kCloneUntraced, kCloneUntraced}}});
  for (int nr : {SYS_process_vm_readv, SYS_process_vm_writev, SYS_io_uring_setup,
                 SYS_io_uring_enter, SYS_io_uring_register}) {
    map[nr];
  }
  if (mode == Mode::Unfiltered) return map;

  if (mode == Mode::Disabled) {
    for (int nr : {SYS_connect, SYS_accept, SYS_accept4, SYS_bind, SYS_listen, SYS_getpeername,
                   SYS_getsockname, SYS_shutdown, SYS_sendto, SYS_sendmmsg, SYS_recvmmsg,
                   SYS_getsockopt, SYS_setsockopt}) {
      map[nr];
    }
  }

  // A Unix socket of any type but SOCK_STREAM is refused wherever Unix sockets are allowed
  // at all: the kernel quietly turns SOCK_RAW into SOCK_DGRAM, so naming only the datagram
  // and packet types would leave a datagram socket reachable.
  auto& socket = map[SYS_socket];
  const auto unix_not_stream = none_of(1, kSocketTypeBits, {SOCK_STREAM});
  switch (mode) {
    case Mode::DirectWithoutUnix:
      socket.push_back({{kUnixDomain}});
      break;
    case Mode::DirectWithUnix:
      add_alternatives(socket, {kUnixDomain}, unix_not_stream);
      break;
    case Mode::Disabled:
      add_alternatives(socket, {}, none_of(0, kWholeInt, {AF_UNIX}));
      add_alternatives(socket, {kUnixDomain}, unix_not_stream);
      break;
    case Mode::Proxy:
      add_alternatives(socket, {}, none_of(0, kWholeInt, {AF_INET, AF_INET6}));
      break;
    case Mode::ProxyWithUnix:
      add_alternatives(socket, {}, none_of(0, kWholeInt, {AF_INET, AF_INET6, AF_UNIX}));
      add_alternatives(socket, {kUnixDomain}, unix_not_stream);
      break;
    case Mode::Unfiltered:
      break;
  }
  map[SYS_socketpair] = isolated_unix_socketpair_rules();

  // Where the tracer decides connect and bind, the command may not open a seccomp listener
  // of its own: a user notification outranks the trace stop, and a listener that answers
  // "continue" would let the call go on without the tracer ever seeing it.
  if (channel::has_local_ipc_policy(mode)) {
    map[SYS_seccomp].push_back({{{1, kSeccompNewListener, kSeccompNewListener}}});
  }
  return map;
}

SeccompRuleMap setid_file_rules() {
  SeccompRuleMap map;
  // Calls that always apply their mode, with the argument that holds it. mknod can make a
  // regular file as well as a node.
  const std::pair<int, unsigned> always_applied[] = {
      {SYS_chmod, 1}, {SYS_fchmod, 1}, {SYS_fchmodat, 2}, {kFchmodat2, 2},
      {SYS_creat, 1}, {SYS_mknod, 1},  {SYS_mknodat, 2}};
  for (const auto& [nr, mode_arg] : always_applied) {
    add_alternatives(map[nr], {}, setid_mode(mode_arg));
  }
  // open and openat apply their mode only when they create a file: with O_CREAT, or with
  // O_TMPFILE, whose unnamed file linkat can name afterwards (O_TMPFILE's own bit, since
  // the flag also holds O_DIRECTORY).
  const std::tuple<int, unsigned, unsigned> when_creating[] = {{SYS_open, 1, 2},
                                                               {SYS_openat, 2, 3}};
  for (const auto& [nr, flags_arg, mode_arg] : when_creating) {
    for (std::uint32_t flag : {O_CREAT, __O_TMPFILE}) {
      add_alternatives(map[nr], {{flags_arg, flag, flag}}, setid_mode(mode_arg));
    }
  }
  // openat2 reads its mode from memory, which no filter can see.
  map[SYS_openat2].push_back({{}, SCMP_ACT_ERRNO(ENOSYS)});
  // io_uring opens and creates files past every filter (the command policy refuses it as
  // well; this program does not lean on that).
  map[SYS_io_uring_setup];
  return map;
}

std::expected<BpfProgram, SeccompBuildError> compile_seccomp_program(
    const SeccompProgramSpec& spec) {
  if (seccomp_arch_native() != SCMP_ARCH_X86_64) {
    return std::unexpected(SeccompBuildError::unsupported_architecture("non-x86-64"));
  }
  std::unique_ptr<void, ContextDeleter> ctx(seccomp_init(spec.default_action));
  if (!ctx) return std::unexpected(SeccompBuildError::filter(IoError::from_errno(ENOMEM)));
  // A call made with another convention (int 0x80, x32) kills the process.
  if (int rc = seccomp_attr_set(ctx.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
      rc < 0) {
    return std::unexpected(SeccompBuildError::filter(IoError::from_errno(-rc)));
  }
  for (const auto& [nr, rules] : spec.rules) {
    if (rules.empty()) {
      if (int rc = seccomp_rule_add_exact(ctx.get(), spec.match_action, nr, 0); rc < 0) {
        return std::unexpected(SeccompBuildError::rule(IoError::from_errno(-rc)));
      }
      continue;
    }
    for (const auto& rule : rules) {
      std::vector<scmp_arg_cmp> conditions;
      for (const auto& condition : rule.conditions) {
        if (condition.arg > 5 || (condition.value & ~condition.mask) != 0) {
          return std::unexpected(SeccompBuildError::condition(IoError::from_errno(EINVAL)));
        }
        conditions.push_back(
            scmp_arg_cmp{condition.arg, SCMP_CMP_MASKED_EQ, condition.mask, condition.value});
      }
      if (int rc = seccomp_rule_add_exact_array(ctx.get(), rule.action.value_or(spec.match_action),
                                                nr, static_cast<unsigned>(conditions.size()),
                                                conditions.data());
          rc < 0) {
        return std::unexpected(SeccompBuildError::rule(IoError::from_errno(-rc)));
      }
    }
  }

  base::UniqueFd out(memfd_create("burrowkit-seccomp", MFD_CLOEXEC));
  if (!out) return std::unexpected(SeccompBuildError::bpf_conversion(IoError::last()));
  if (int rc = seccomp_export_bpf(ctx.get(), out.get()); rc < 0) {
    return std::unexpected(SeccompBuildError::bpf_conversion(IoError::from_errno(-rc)));
  }
  const off_t size = lseek(out.get(), 0, SEEK_CUR);
  if (size < 0 || size % sizeof(sock_filter) != 0) {
    return std::unexpected(SeccompBuildError::bpf_conversion(
        size < 0 ? IoError::last() : IoError::other("partial BPF instruction")));
  }
  BpfProgram program(static_cast<std::size_t>(size) / sizeof(sock_filter));
  std::size_t done = 0;
  auto* bytes = reinterpret_cast<char*>(program.data());
  while (done < static_cast<std::size_t>(size)) {
    ssize_t n = pread(out.get(), bytes + done, static_cast<std::size_t>(size) - done,
                      static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected(
          SeccompBuildError::bpf_conversion(n < 0 ? IoError::last() : IoError::unexpected_end()));
    }
    done += static_cast<std::size_t>(n);
  }
  return program;
}

std::expected<BpfProgram, SeccompBuildError> build_clone3_compatibility_filter() {
  SeccompProgramSpec spec{SCMP_ACT_ALLOW, SCMP_ACT_ERRNO(ENOSYS), {}};
  spec.rules[SYS_clone3];
  return compile_seccomp_program(spec);
}

std::expected<BpfProgram, SeccompBuildError> build_filter(channel::HelperNetworkMode mode) {
  return compile_seccomp_program(
      {SCMP_ACT_ALLOW, SCMP_ACT_ERRNO(EPERM), command_policy_rules(mode)});
}

std::expected<BpfProgram, SeccompBuildError> build_setid_file_filter() {
  return compile_seccomp_program({SCMP_ACT_ALLOW, SCMP_ACT_ERRNO(EPERM), setid_file_rules()});
}

std::expected<BpfProgram, SeccompBuildError> build_local_ipc_filter() {
  SeccompProgramSpec spec{SCMP_ACT_ALLOW, SCMP_ACT_TRACE(1), {}};
  spec.rules[SYS_connect];
  spec.rules[SYS_bind];
  return compile_seccomp_program(spec);
}

std::expected<void, IoError> install_seccomp_program(const BpfProgram& program) {
  sock_fprog fprog{static_cast<unsigned short>(program.size()),
                   const_cast<sock_filter*>(program.data())};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0) {
    return std::unexpected(IoError::last());
  }
  return {};
}

}  // namespace burrowkit::helper
