// A child started through the spawner thread gets what a plain child of the launching thread
// gets: scheduling, CPU affinity, I/O priority and namespaces, whichever thread launched
// first and started the spawner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/ioprio.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/linux_backend/process_spawn.hpp"
#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using testing::read_all;

using command::StdioMode;

// Prints the settings of its own process, one "name value" per line, without starting
// any process of its own (a PID namespace for children ends with its first process).
const char* kProbe = R"(import ctypes, os
libc = ctypes.CDLL(None)
print("nice", os.getpriority(os.PRIO_PROCESS, 0))
print("policy", os.sched_getscheduler(0), os.sched_getparam(0).sched_priority)
print("cpus", sorted(os.sched_getaffinity(0)))
print("io", libc.syscall(252, 1, 0))
for name in ("net", "uts", "ipc", "cgroup", "pid_for_children", "mnt"):
    print(name, os.readlink("/proc/self/ns/" + name))
)";

using Report = std::map<std::string, std::string>;

Report parse(const std::string& text) {
  Report report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto blank = line.find(' ');
    report[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
  }
  return report;
}

std::vector<std::string> probe_argv() { return {"python3", "-c", kProbe}; }

// The probe through spawn_process; "failed: <message>" when it could not start.
std::string probe_through_spawner() {
  ControlledDescriptors none;
  auto process = spawn_process("/usr/bin/python3", probe_argv(), {"PATH=/usr/bin:/bin"}, none,
                               {StdioMode::Null, StdioMode::Pipe, StdioMode::Inherit});
  if (!process) return "failed: " + process.error().message() + "\n";
  std::string output = read_all(process->stdout_reader.get());
  ::waitpid(process->pid, nullptr, 0);
  return output;
}

// The probe as a plain child of the calling thread.
std::string probe_as_plain_child() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "failed: pipe";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<std::string> arguments = probe_argv();
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, "/usr/bin/python3", &actions, nullptr, argv.data(), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string output = failed == 0 ? read_all(fds[0]) : "failed: posix_spawn";
  ::close(fds[0]);
  if (failed == 0) ::waitpid(pid, nullptr, 0);
  return output;
}

// Set-up steps run in the child process, where a failed assertion would go unseen: a
// failure ends that process, which the test reports.
void require(bool done, const char* what) {
  if (done) return;
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  ::_exit(3);
}

int io_priority(int io_class, int level) { return IOPRIO_PRIO_VALUE(io_class, level); }

// One launching thread: what it sets on itself before it launches (nothing for the
// process's first thread).
struct Launcher {
  const char* name;
  std::function<void()> set_up;
  bool own_thread;
};

// What one launcher's probes printed: through the spawner and as a plain child.
struct Outcome {
  std::string name;
  Report sandbox;
  Report plain;
  std::string sandbox_text;
};

// Runs `body` in a child process of its own, whose first launch starts a spawner of its
// own, and gives what it wrote.
void run_in_fresh_process(const std::function<void(FILE*)>& body, std::string& text) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t forked = ::fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    ::alarm(60);
    ::close(fds[0]);
    FILE* out = ::fdopen(fds[1], "w");
    body(out);
    std::fflush(out);
    ::_exit(0);
  }
  ::close(fds[1]);
  text = read_all(fds[0]);
  ::close(fds[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(forked, &status, 0), forked);
  ASSERT_EQ(status, 0) << text;
}

struct Outcomes {
  bool skipped = false;
  std::vector<Outcome> each;
};

// Runs `launchers` in order in a fresh process, so that the first of them starts the
// spawner; `prepare` runs there first and skips all on false. That process writes for each
// launcher "== name", its probe through the spawner, "--" and its probe as a plain child.
Outcomes launch_in_order(
    const std::vector<Launcher>& launchers,
    const std::function<bool()>& prepare = [] { return true; }) {
  std::string text;
  run_in_fresh_process(
      [&](FILE* out) {
        if (!prepare()) {
          std::fputs("skip\n", out);
          return;
        }
        for (const Launcher& launcher : launchers) {
          const auto both = [&] {
            launcher.set_up();
            const std::string sandbox = probe_through_spawner();
            const std::string plain = probe_as_plain_child();
            std::fprintf(out, "== %s\n%s--\n%s", launcher.name, sandbox.c_str(), plain.c_str());
          };
          if (launcher.own_thread) {
            std::thread(both).join();
          } else {
            both();
          }
        }
        std::fputs("== end\n", out);
      },
      text);
  Outcomes outcomes;
  outcomes.skipped = text == "skip\n";
  std::istringstream lines(text);
  Outcome current;
  std::string sandbox, plain;
  bool in_plain = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("== ", 0) == 0) {
      if (!current.name.empty()) {
        current.sandbox = parse(sandbox);
        current.plain = parse(plain);
        current.sandbox_text = sandbox;
        outcomes.each.push_back(current);
      }
      current = Outcome{line.substr(3), {}, {}, {}};
      sandbox.clear();
      plain.clear();
      in_plain = false;
    } else if (line == "--") {
      in_plain = true;
    } else {
      (in_plain ? plain : sandbox) += line + "\n";
    }
  }
  return outcomes;
}

// The lowest nice value this process may set itself to: CAP_SYS_NICE allows any, which
// root in a container may lack.
int nice_limit_floor() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) == 0 &&
      (data[0].effective & (1u << CAP_SYS_NICE)) != 0) {
    return -20;
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NICE, &limit);
  return 20 - static_cast<int>(limit.rlim_cur);
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  require(::sched_setaffinity(0, sizeof set, &set) == 0, "sched_setaffinity");
}

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void set_scheduling(int policy, int nice, int io, int priority = 0) {
  sched_param parameters{};
  parameters.sched_priority = priority;
  require(::sched_setscheduler(0, policy, &parameters) == 0, "sched_setscheduler");
  require(::setpriority(PRIO_PROCESS, 0, nice) == 0, "setpriority");
  require(::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, io) == 0, "ioprio_set");
}

// What the first real-time worker sets on itself; the one that resets on fork needs no
// more than it.
void set_real_time() { set_scheduling(SCHED_FIFO, -5, io_priority(IOPRIO_CLASS_RT, 4), 1); }

// Whether this host may make a thread real-time. Root alone does not tell: a container
// may drop CAP_SYS_NICE or give real-time threads no time at all. So it is tried, in a
// child process that ends right after.
bool real_time_allowed() {
  const pid_t forked = ::fork();
  if (forked < 0) return false;
  if (forked == 0) {
    // A refusal is an answer here, not a failure to report.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    set_real_time();
    ::_exit(0);
  }
  int status = -1;
  return ::waitpid(forked, &status, 0) == forked && status == 0;
}

// The reproduction: a worker at nice 7 on one CPU launches first; the main thread and a
// second worker with settings of their own launch after it. Only a host allowed to lower
// its nice value gets a value below the first worker's back: elsewhere the sandbox keeps
// the spawner's, as documented.
TEST(LaunchThreadSettings, EachSandboxGetsItsLaunchingThreadsScheduling) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  std::vector<Launcher> launchers{
      {"first worker",
       [&] {
         pin_to(cpus.back());
         set_scheduling(SCHED_BATCH, 7, io_priority(IOPRIO_CLASS_IDLE, 0));
       },
       true},
      {"main", [] {}, false},
      {"second worker",
       [&] {
         pin_to(cpus.front());
         set_scheduling(SCHED_OTHER, 9, io_priority(IOPRIO_CLASS_BE, 2));
       },
       true},
  };
  if (real_time_allowed()) {
    // A real-time thread's child is real-time too, unless the thread resets on fork: then
    // it gets the normal policy and no negative nice value.
    launchers.push_back({"real-time worker", set_real_time, true});
    launchers.push_back({"real-time worker that resets on fork",
                         [] {
                           set_scheduling(SCHED_FIFO | SCHED_RESET_ON_FORK, -5,
                                          io_priority(IOPRIO_CLASS_BE, 4), 1);
                         },
                         true});
  }
  const auto outcomes = launch_in_order(launchers).each;
  ASSERT_EQ(outcomes.size(), launchers.size());
  for (const Outcome& outcome : outcomes) {
    SCOPED_TRACE(outcome.name + "\n" + outcome.sandbox_text);
    ASSERT_NE(outcome.sandbox_text.rfind("failed", 0), 0u);
    Report expected = outcome.plain;
    if (std::stoi(expected["nice"]) < 7 && nice_limit_floor() > 0) expected["nice"] = "7";
    EXPECT_EQ(outcome.sandbox, expected);
  }
  EXPECT_EQ(outcomes[0].sandbox.at("nice"), "7");
  EXPECT_EQ(outcomes[0].sandbox.at("cpus"), "[" + std::to_string(cpus.back()) + "]");
  EXPECT_EQ(outcomes[2].sandbox.at("nice"), "9");
  if (outcomes.size() == 5) {
    EXPECT_EQ(outcomes[3].sandbox.at("policy"), "1 1");
    EXPECT_EQ(outcomes[4].sandbox.at("policy"), "0 0");
    EXPECT_EQ(outcomes[4].sandbox.at("nice"), "0");
  }
}

// Where the process is not root: becomes root of a user namespace of its own, with
// namespaces of the other kinds that it owns, so that its threads may make namespaces and
// a child may join the process's own again (one owned by an ancestor user namespace it
// may not). False where the host allows no user namespace.
bool gain_namespace_privileges() {
  if (::geteuid() == 0) return true;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNS |
                CLONE_NEWCGROUP) != 0) {
    return false;
  }
  std::ofstream("/proc/self/setgroups") << "deny";
  std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
  std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  return ::geteuid() == 0;
}

// A process that stays in the PID namespace for children of the calling thread until the
// test's process ends: a namespace without a first process cannot be named, so a launch
// could not join it.
void start_first_process_of_pid_namespace() {
  int fds[2];
  require(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  char sh[] = "sh";
  char dash_c[] = "-c";
  char script[] = "read line";
  char* argv[] = {sh, dash_c, script, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  require(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp) == 0, "posix_spawn");
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
}

// The reproduction with namespaces: a worker that made namespaces of its own (a mount
// namespace needs a filesystem context of its own too) launches first, then the main
// thread, then a worker with its own network and PID namespace for children (a thread with
// the latter can start no thread, so it cannot be the first to launch).
TEST(LaunchThreadSettings, EachSandboxGetsItsLaunchingThreadsNamespaces) {
  const std::vector<Launcher> launchers{
      {"first worker",
       [] {
         require(::unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWCGROUP | CLONE_FS |
                           CLONE_NEWNS) == 0,
                 "unshare");
         require(::sethostname("first-worker", 12) == 0, "sethostname");
       },
       true},
      {"main", [] {}, false},
      {"second worker",
       [] {
         require(::unshare(CLONE_NEWNET | CLONE_NEWPID) == 0, "unshare");
         start_first_process_of_pid_namespace();
       },
       true},
  };
  const auto [skipped, outcomes] = launch_in_order(launchers, gain_namespace_privileges);
  if (skipped) GTEST_SKIP() << "no user namespace for an unprivileged process here";
  ASSERT_EQ(outcomes.size(), 3u);
  for (const Outcome& outcome : outcomes) {
    SCOPED_TRACE(outcome.name + "\n" + outcome.sandbox_text);
    ASSERT_NE(outcome.sandbox_text.rfind("failed", 0), 0u);
    EXPECT_EQ(outcome.sandbox, outcome.plain);
  }
  // The first worker's namespaces were its own, so the comparison above saw a difference.
  for (const char* name : {"net", "uts", "ipc", "cgroup", "mnt"}) {
    EXPECT_NE(outcomes[0].sandbox.at(name), outcomes[1].sandbox.at(name)) << name;
  }
  for (const char* name : {"net", "pid_for_children"}) {
    EXPECT_NE(outcomes[2].sandbox.at(name), outcomes[1].sandbox.at(name)) << name;
  }
  EXPECT_EQ(outcomes[2].sandbox.at("uts"), outcomes[1].sandbox.at("uts"));
}

// Drops CAP_SYS_ADMIN from the calling thread alone.
void drop_sys_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  require(::syscall(SYS_capget, &header, data) == 0, "capget");
  data[0].effective &= ~(1u << CAP_SYS_ADMIN);
  data[0].permitted &= ~(1u << CAP_SYS_ADMIN);
  require(::syscall(SYS_capset, &header, data) == 0, "capset");
}

// A namespace that differs and cannot be joined fails the launch: the sandbox must not
// run in another network than its launching thread's. The spawner here is started by a
// thread without CAP_SYS_ADMIN, so its child may not join the worker's network namespace.
TEST(LaunchThreadSettings, NamespaceThatCannotBeJoinedFailsTheLaunch) {
  const std::vector<Launcher> launchers{
      {"without privileges", drop_sys_admin, true},
      {"own network", [] { require(::unshare(CLONE_NEWNET) == 0, "unshare"); }, true},
  };
  const auto [skipped, outcomes] = launch_in_order(launchers, gain_namespace_privileges);
  if (skipped) GTEST_SKIP() << "no user namespace for an unprivileged process here";
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_NE(outcomes[0].sandbox_text.rfind("failed", 0), 0u) << outcomes[0].sandbox_text;
  EXPECT_EQ(outcomes[1].sandbox_text,
            "failed: failed to spawn sandboxed process: Operation not permitted (os error 1)\n");
}

}  // namespace
}  // namespace burrowkit::linux_backend
