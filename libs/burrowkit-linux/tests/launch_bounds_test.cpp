// Launches in hosts that take away what a launch usually leans on: a system call filter
// that refuses signals through process descriptors, a /proc of another PID namespace, a
// kernel without the calls a view's steps make. Each host is a forked child of the test,
// so that its filter or namespace stays there, and each is bounded in time: a launch that
// hangs fails the test instead of holding it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/linux_backend/backend.hpp"
#include "burrowkit/linux_backend/bwrap.hpp"
#include "burrowkit/linux_backend/child.hpp"
#include "burrowkit/linux_backend/kernel_features.hpp"
#include "burrowkit/linux_backend/probe_cache.hpp"
#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using command::StdioMode;
using policy::AccessMode;
using policy::FilesystemPolicy;
using testing::exists;
using testing::native_directory;
using testing::ok;
using testing::rule;
using testing::Sides;
using testing::TempTree;

// The network fully open: no gateway, no filtering.
policy::NetworkPolicy open_network() {
  policy::NetworkPolicy network = policy::NetworkPolicy::enabled();
  network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  network.local_network_access = true;
  return network;
}

// A writable workspace holding a denied directory: its mask is one of the view's steps,
// made while the sandbox runs. A missing read-only path below it (`placeholder`) adds a
// placeholder on the host.
Sides with_steps(const TempTree& tree, bool placeholder = false) {
  std::vector<policy::FilesystemRule> rules;
  for (const char* path : {"/usr", "/bin", "/lib", "/lib64", "/etc/ld.so.cache"}) {
    rules.push_back(rule(path, AccessMode::Read));
  }
  policy::FilesystemRule writable = rule(tree.root(), AccessMode::Write);
  if (placeholder) {
    writable = ok(std::move(writable).with_read_only_subpath(
        ok(policy::PathSelector::absolute(tree.root() + "/gen/out"))));
  }
  rules.push_back(std::move(writable));
  rules.push_back(rule(tree.dir("keys"), AccessMode::Deny));
  std::ofstream(tree.path("keys/k.pem")) << "secret\n";
  return Sides{.requested = FilesystemPolicy::restricted(std::move(rules)),
               .network = open_network()};
}

std::expected<LinuxChild, LinuxBackendError> start(
    const LinuxBackend& backend, const Sides& sides, std::vector<std::string> argv,
    const std::string& directory,
    command::TimeoutPolicy timeout = command::TimeoutPolicy::disabled()) {
  auto spec = ok(command::CommandSpec::create(argv.front()));
  spec = ok(std::move(spec).with_args(std::vector<std::string>(argv.begin() + 1, argv.end())));
  const command::CommandRequest request = command::CommandRequest::create(std::move(spec))
                                              .with_stdout(StdioMode::Pipe)
                                              .with_stderr(StdioMode::Null)
                                              .with_timeout(timeout);
  const compose::EffectiveSandbox sandbox = sides.sandbox();
  auto prepared = backend.prepare(request, sandbox, sides.runtime(directory));
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  return backend.spawn(std::move(*prepared));
}

// Writable directories inside a read-only one, which the view makes as steps where it can,
// and nothing else a step would make.
Sides writable_inside_read_only(const TempTree& tree) {
  std::vector<policy::FilesystemRule> rules;
  for (const char* path : {"/usr", "/bin", "/lib", "/lib64", "/etc/ld.so.cache"}) {
    rules.push_back(rule(path, AccessMode::Read));
  }
  rules.push_back(rule(tree.dir("ro"), AccessMode::Read));
  rules.push_back(rule(tree.dir("ro/w"), AccessMode::Write));
  return Sides{
      .requested = FilesystemPolicy::restricted(std::move(rules)).dangerously_allow_git_write(),
      .network = open_network()};
}

Sides without_steps() {
  return Sides{.requested = FilesystemPolicy::unrestricted(), .network = open_network()};
}

std::expected<LinuxBackend, LinuxBackendError> make_backend() {
  const std::string native = native_directory();
  return LinuxBackend::create(LinuxBackendConfig(native, native + "/burrowkit-linux-helper"),
                              bwrap::PathSearch{"/usr/bin:/bin", "/"});
}

// What a finished sandbox said: its status and its output, or the error.
std::string outcome(std::expected<LinuxChild, LinuxBackendError> launched) {
  if (!launched) return "failed: " + launched.error().message();
  std::string output;
  if (auto* reader = launched->stdout()) {
    std::byte buffer[256];
    for (;;) {
      auto got = reader->read(buffer);
      if (!got || *got == 0) break;
      output.append(reinterpret_cast<const char*>(buffer), *got);
    }
  }
  auto status = launched->wait();
  if (!status) return output + "error: " + status.error().message();
  return output + "status " + std::to_string(*status);
}

// Runs `host` in a forked child, after `prepare` (which returns false when the host cannot
// be made), and returns what it reported; "hung" when it did not finish within `limit`.
std::string in_host(const std::function<bool()>& prepare, const std::function<std::string()>& host,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    std::string text = prepare() ? host() : "host not made";
    const char* at = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t wrote = ::write(report[1], at, left);
      if (wrote <= 0) break;
      at += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool hung = false;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{report[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      hung = true;
      break;
    }
    char buffer[512];
    const ssize_t got = ::read(report[0], buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report[0]);
  // The host's death ends what it started: Bubblewrap dies with its parent.
  if (hung) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return hung ? "hung after: " + text : text;
}

// A filter that answers pidfd_send_signal with `error`, as a container profile written
// before process descriptors does; everything else is allowed.
bool refuse_descriptor_signals(int error) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_send_signal, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned int>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
    return false;
  }
  // In force: the filter answers before the kernel looks at the descriptor.
  return ::syscall(SYS_pidfd_send_signal, -1, 0, nullptr, 0) == -1 && errno == error;
}

// Under such a filter, a launch with steps runs, a kill ends its sandbox within its bound,
// a timeout fires, and a launch that fails once Bubblewrap runs fails with its reason.
TEST(LaunchBounds, AHostThatCannotSignalThroughDescriptorsNeverHangs) {
  for (const int error : {EPERM, ENOSYS}) {
    SCOPED_TRACE(error == EPERM ? "EPERM" : "ENOSYS");
    TempTree tree;
    const Sides sides = with_steps(tree);
    const std::string report = in_host(
        [error] { return refuse_descriptor_signals(error); },
        [&] {
          auto backend = make_backend();
          if (!backend) return "no backend: " + backend.error().message();
          std::string said;
          said += outcome(start(
                      *backend, sides,
                      {"/bin/sh", "-c", "grep -qs secret keys/k.pem && echo leaked || echo hidden"},
                      tree.root())) +
                  "\n";
          auto running = start(*backend, sides, {"/bin/sleep", "30"}, tree.root());
          if (running) {
            const auto begun = std::chrono::steady_clock::now();
            auto killed = running->kill();
            said += killed ? "killed" : "kill failed: " + killed.error().message();
            said += std::chrono::steady_clock::now() - begun < std::chrono::seconds(5) ? " soon\n"
                                                                                       : " late\n";
          } else {
            said += "failed: " + running.error().message() + "\n";
          }
          said +=
              outcome(start(*backend, sides, {"/bin/sleep", "30"}, tree.root(),
                            command::TimeoutPolicy::limit(command::Duration::from_millis(200)))) +
              "\n";
          said += outcome(start(*backend, sides, {"/bin/true"}, tree.root() + "/missing"))
                      .substr(0, 44) +
                  "\n";
          return said;
        });
    EXPECT_EQ(report,
              "hidden\nstatus 0\n"
              "killed soon\n"
              "error: sandboxed process exceeded its timeout\n"
              "failed: Linux sandbox setup handshake failed\n");
  }
}

// Maps our own ids into the user namespace just made, as an unprivileged host can.
void map_own_ids(uid_t uid, gid_t gid) {
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
}

// Forks the first process of the PID namespace just made and returns in it; the outer
// child only waits for it and passes on its end. False when the fork fails.
bool continue_as_first_process() {
  const pid_t inside = ::fork();
  if (inside < 0) return false;
  if (inside > 0) {
    int status = 0;
    ::waitpid(inside, &status, 0);
    ::_exit(0);
  }
  return true;
}

// Becomes the first process of a new PID namespace whose /proc stays the outer one: as
// root by a PID namespace alone, unprivileged with a user namespace that maps our ids.
bool enter_pid_namespace_keeping_proc() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const int flags = uid == 0 ? CLONE_NEWPID : CLONE_NEWUSER | CLONE_NEWPID;
  if (::unshare(flags) != 0) return false;
  if (uid != 0) map_own_ids(uid, gid);
  return continue_as_first_process();
}

// Bubblewrap reports its child in the numbering of the host's PID namespace; this host's
// /proc counts in another one. Bubblewrap reads /proc by its own number too, so such a
// host stops at the backend's probes; were it to get past them, the launch proves /proc
// against a descriptor of the process and refuses to look there. Either way it fails
// clearly and never opens a namespace of whatever process has that number outside.
TEST(LaunchBounds, AProcOfAnotherPidNamespaceIsNeverTrusted) {
  TempTree tree;
  const Sides sides = with_steps(tree);
  const std::string report = in_host(enter_pid_namespace_keeping_proc, [&] {
    auto backend = make_backend();
    if (!backend) return "no backend: " + backend.error().message();
    return outcome(start(*backend, sides, {"/bin/true"}, tree.root()));
  });
  const bool refused =
      report.starts_with("no backend: Bubblewrap cannot ") ||
      report ==
          "failed: failed to find the Linux sandbox's first process: cannot look it up in "
          "/proc, which is not this process's own";
  EXPECT_TRUE(refused) << report;
  EXPECT_NE(report.find("/proc"), std::string::npos) << report;
}

// One call a host's filter refuses: `number` answered with `error`, only where its first
// argument has `flag` set when one is given. A refused clone comes with clone3 answered
// ENOSYS, as container profiles that refuse CLONE_PIDFD have it, so that the C library
// uses clone, whose flags a filter can see.
struct Refusal {
  const char* name;
  long number;
  unsigned int flag;
};

bool refuse(const Refusal& refusal) {
  constexpr unsigned int kAllow = SECCOMP_RET_ALLOW;
  constexpr unsigned int kRefuse = SECCOMP_RET_ERRNO | EPERM;
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  if (refusal.number == SYS_clone) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  }
  if (refusal.flag == 0) {
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(refusal.number), 0, 1));
  } else {
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(refusal.number), 0, 3));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refusal.flag, 0, 1));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kRefuse));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, kAllow));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// A host whose filter refuses one call is told which, before anything starts: the mount
// calls of the steps refuse a view with steps (a root host's too: the kernel would let it
// mount, so only the filter refuses), while a view without steps runs, and so does one whose
// writable directories inside a read-only one Bubblewrap binds then; the calls every
// process is made and awaited with refuse the backend itself. A view without steps needs
// no process descriptor of the sandbox, a root host's cover included.
TEST(LaunchBounds, AHostsFilterIsNamedUpFront) {
  const std::string steps_refused =
      "failed: this host cannot set up the Linux sandbox's "
      "filesystem view: ";
  const std::string no_backend =
      "no backend: this host cannot start or await the Linux "
      "sandbox's processes: ";
  const std::string by_filter = " is refused by the host's system call filter";
  const struct {
    Refusal refusal;
    std::string expected;
  } cases[] = {
      {{"move_mount", SYS_move_mount, 0},
       steps_refused + "move_mount (Linux 5.2)" + by_filter + "\nstatus 0\nstatus 0\n"},
      {{"fsopen", SYS_fsopen, 0},
       steps_refused + "fsopen (Linux 5.2)" + by_filter + "\nstatus 0\nstatus 0\n"},
      {{"fsmount", SYS_fsmount, 0},
       steps_refused + "fsmount (Linux 5.2)" + by_filter + "\nstatus 0\nstatus 0\n"},
      {{"pidfd_open", SYS_pidfd_open, 0},
       steps_refused + "pidfd_open (Linux 5.3)" + by_filter + "\nstatus 0\nstatus 0\n"},
      {{"waitid", SYS_waitid, 0},
       no_backend + "waitid on a process descriptor (Linux 5.4)" + by_filter},
      {{"clone", SYS_clone, CLONE_PIDFD},
       no_backend + "clone with CLONE_PIDFD (Linux 5.2)" + by_filter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.name);
    TempTree tree;
    const Sides steps = with_steps(tree, true);
    const Sides bound_below = writable_inside_read_only(tree);
    // The host looks for its calls anew: this process may have looked for them already.
    const std::string report = in_host(
        [&] {
          set_kernel_call_probe(nullptr);
          return refuse(c.refusal);
        },
        [&] {
          auto backend = make_backend();
          if (!backend) {
            return "no backend: " + backend.error().message();
          }
          return outcome(start(*backend, steps, {"/bin/true"}, tree.root())) + "\n" +
                 outcome(start(*backend, without_steps(), {"/bin/true"}, tree.root())) + "\n" +
                 outcome(start(*backend, bound_below, {"/bin/true"}, "/usr")) + "\n";
        });
    EXPECT_EQ(report, c.expected);
    // Refused before Bubblewrap started: no placeholder was made for the missing path.
    EXPECT_FALSE(exists(tree.path("gen")));
  }
}

// A filter that answers each of `calls` with `error`; everything else is allowed.
bool refuse_calls(const std::vector<long>& calls, int error) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(call), 0, 1));
    program.push_back(
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned int>(error)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// A host whose filter refuses pidfd_open keeps its timeouts, as does one written before
// process descriptors, which refuses pidfd_send_signal too: the watchdog waits on and kills
// Bubblewrap through the descriptor its clone gave. A command past its timeout is reported
// as timed out, and its sandbox ends with it (it would touch a file a moment later); one within
// its timeout, or the backend's default one, gives its status.
TEST(LaunchBounds, TimeoutsHoldWithoutPidfdOpen) {
  const struct {
    const char* name;
    std::vector<long> calls;
    int error;
  } hosts[] = {
      {"pidfd_open", {SYS_pidfd_open}, EPERM},
      {"pidfd_open and pidfd_send_signal", {SYS_pidfd_open, SYS_pidfd_send_signal}, ENOSYS},
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.name);
    TempTree tree;
    const std::string late = tree.path("late");
    const std::string report = in_host(
        [&] {
          set_kernel_call_probe(nullptr);
          return refuse_calls(host.calls, host.error);
        },
        [&] {
          auto backend = make_backend();
          if (!backend) return "no backend: " + backend.error().message();
          std::string said =
              outcome(start(*backend, without_steps(),
                            {"/bin/sh", "-c", "sleep 1; touch '" + late + "'"}, tree.root(),
                            command::TimeoutPolicy::limit(command::Duration::from_millis(200)))) +
              "\n";
          said +=
              outcome(start(*backend, without_steps(), {"/bin/true"}, tree.root(),
                            command::TimeoutPolicy::limit(command::Duration::from_millis(5000)))) +
              "\n";
          said += outcome(start(*backend, without_steps(), {"/bin/true"}, tree.root(),
                                command::TimeoutPolicy::backend_default())) +
                  "\n";
          return said;
        });
    EXPECT_EQ(report,
              "error: sandboxed process exceeded its timeout\n"
              "status 0\n"
              "status 0\n");
    // Past the moment the timed-out command would have touched it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(exists(late));
  }
}

// Becomes a host whose /proc shows processes only, as a /proc mounted with subset=pid
// does: as root in a mount namespace of its own, unprivileged as the first process of its
// own user, mount and PID namespaces, whose /proc it may mount.
bool enter_proc_of_processes_only() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) return false;
    map_own_ids(uid, gid);
    if (!continue_as_first_process()) return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid") == 0 &&
         ::access("/proc/sys", F_OK) != 0;
}

// Bubblewrap reads kernel settings from /proc before anything else; where /proc has none it
// stops before its help, and the host is told what it said rather than that every option
// is missing. Probed afresh: this process may have probed the same Bubblewrap already.
TEST(LaunchBounds, AProcWithoutKernelSettingsIsNamed) {
  const std::string report = in_host(enter_proc_of_processes_only, [] {
    bwrap::ProbeCache fresh;
    auto pinned =
        bwrap::pin_bubblewrap(native_directory(), bwrap::built_resource_digests().bubblewrap,
                              bwrap::PathSearch{"/usr/bin:/bin", "/"}, fresh);
    return pinned ? std::string("pinned") : "no backend: " + pinned.error().message();
  });
  EXPECT_TRUE(report.starts_with("no backend: Bubblewrap cannot run on this host: ")) << report;
  EXPECT_NE(report.find("/proc/sys/"), std::string::npos) << report;
}

int mount_setattr_missing(KernelCall call) {
  if (call == KernelCall::MountSetattr) return ENOSYS;
  if (call == KernelCall::PidfdOpen) return EPERM;
  return 0;
}

// A kernel (or a host's filter) without a call the steps make refuses a view with steps
// before Bubblewrap starts, naming what is missing; a view without steps still runs.
TEST(LaunchBounds, AViewWithStepsNeedsItsKernelCalls) {
  EXPECT_TRUE(check_kernel_calls(&probe_kernel_call));
  auto backend = make_backend();
  ASSERT_TRUE(backend) << backend.error().message();
  TempTree tree;
  set_kernel_call_probe(&mount_setattr_missing);
  auto refused = start(*backend, with_steps(tree, true), {"/bin/true"}, tree.root());
  const std::string plain = outcome(start(*backend, without_steps(), {"/bin/true"}, tree.root()));
  set_kernel_call_probe(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this host cannot set up the Linux sandbox's filesystem view: mount_setattr (Linux "
            "5.12) is missing; pidfd_open (Linux 5.3) is refused by the host's system call filter");
  EXPECT_FALSE(exists(tree.path("gen")));
  EXPECT_EQ(plain, "status 0");
}

// A clone that fails for want of room (a user at its process limit) says nothing about
// the kernel: the looked-for calls are kept for the rest of the process, so reading it as
// a missing call would refuse every later view with steps.
TEST(LaunchBounds, AFailedProbeCloneIsNotAMissingCall) {
  const std::string report = in_host(
      [] {
        // The limit binds only an unprivileged user.
        const rlimit none{0, 0};
        return (::geteuid() != 0 || ::setuid(65534) == 0) && ::setrlimit(RLIMIT_NPROC, &none) == 0;
      },
      [] {
        const bool full = ::fork() < 0 && errno == EAGAIN;
        return std::string(full ? "full" : "room") + " " +
               std::to_string(probe_kernel_call(KernelCall::ClonePidfd));
      });
  EXPECT_EQ(report, "full 0");
}

}  // namespace
}  // namespace burrowkit::linux_backend
