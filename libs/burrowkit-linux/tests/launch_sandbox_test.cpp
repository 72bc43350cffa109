// Real launches: the real Bubblewrap running the real hardening helper (the staged
// native resources of this build) with a command inside the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/linux_backend/backend.hpp"
#include "burrowkit/linux_backend/child.hpp"
#include "burrowkit/linux_backend/host_nodes.hpp"
#include "burrowkit/linux_backend/launch_plan.hpp"
#include "bwrap_fixture.hpp"
#include "filesystem_test_support.hpp"
#include "ignored_child_signal.hpp"
#include "reaping_host_support.hpp"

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
using Kind = LinuxBackendError::Kind;

std::vector<policy::FilesystemRule> system_rules() {
  std::vector<policy::FilesystemRule> rules;
  for (const char* path : {"/usr", "/bin", "/lib", "/lib64", "/etc/ld.so.cache"}) {
    rules.push_back(rule(path, AccessMode::Read));
  }
  return rules;
}

// The digests compiled in are those of the files this build staged, so a runtime of the
// untouched package runs; anything else put there is refused.
TEST(BuiltResourceDigests, NameTheStagedFiles) {
  const std::string native = native_directory();
  const bwrap::ResourceDigests& built = bwrap::built_resource_digests();
  EXPECT_EQ(built.bubblewrap, testing::hex_digest_of_file(native + "/bwrap"));
  EXPECT_EQ(built.hardening_helper,
            testing::hex_digest_of_file(native + "/burrowkit-linux-helper"));
  EXPECT_EQ(
      LinuxBackendConfig(native, native + "/burrowkit-linux-helper").resource_digests.bubblewrap,
      built.bubblewrap);
}

struct Outcome {
  std::expected<backend::ExitStatus, LinuxBackendError> status;
  std::string output;
};

class Launch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string native = native_directory();
    backend_ = new LinuxBackend(
        ok(LinuxBackend::create(LinuxBackendConfig(native, native + "/burrowkit-linux-helper"),
                                bwrap::PathSearch{"/usr/bin:/bin", "/"})));
  }
  static void TearDownTestSuite() { delete backend_; }

  static std::expected<LinuxChild, LinuxBackendError> start(
      const Sides& sides, std::vector<std::string> argv, const std::string& directory,
      command::TimeoutPolicy timeout = command::TimeoutPolicy::backend_default()) {
    const compose::EffectiveSandbox sandbox = sides.sandbox();
    auto spec = ok(command::CommandSpec::create(argv.front()));
    spec = ok(std::move(spec).with_args(std::vector<std::string>(argv.begin() + 1, argv.end())));
    const command::CommandRequest request = command::CommandRequest::create(std::move(spec))
                                                .with_stderr(StdioMode::Pipe)
                                                .with_timeout(timeout);
    auto prepared = backend_->prepare(request, sandbox, sides.runtime(directory));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return backend_->spawn(std::move(*prepared));
  }

  // Runs to the end, collecting standard output and error together.
  static Outcome run(const Sides& sides, std::vector<std::string> argv,
                     const std::string& directory) {
    LinuxChild child = ok(start(sides, std::move(argv), directory));
    Outcome outcome{0, {}};
    for (auto* reader : {child.stdout(), child.stderr()}) {
      std::byte buffer[4096];
      for (;;) {
        auto got = reader->read(buffer);
        if (!got || *got == 0) break;
        outcome.output.append(reinterpret_cast<const char*>(buffer), *got);
      }
    }
    outcome.status = child.wait();
    return outcome;
  }

  static LinuxBackend* backend_;
};

LinuxBackend* Launch::backend_ = nullptr;

// The network as the Python module opens it fully: no gateway, no filtering.
policy::NetworkPolicy open_network() {
  policy::NetworkPolicy network = policy::NetworkPolicy::enabled();
  network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  network.local_network_access = true;
  return network;
}

Sides unrestricted() {
  return Sides{.requested = FilesystemPolicy::unrestricted(), .network = open_network()};
}

Sides restricted_with(const std::string& workspace) {
  std::vector<policy::FilesystemRule> rules = system_rules();
  rules.push_back(rule(workspace, AccessMode::Write));
  Sides sides;
  sides.requested = FilesystemPolicy::restricted(std::move(rules));
  sides.network = open_network();
  return sides;
}

TEST_F(Launch, ExitStatusIsTheCommands) {
  TempTree tree;
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  const Case cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/sh", "-c", "exit 7"}, 7 << 8},
      {{"/bin/sh", "-c", "kill -TERM $$"}, SIGTERM},
  };
  for (const Case& c : cases) {
    for (const Sides& sides : {unrestricted(), restricted_with(tree.root())}) {
      auto outcome = run(sides, c.argv, tree.root());
      ASSERT_TRUE(outcome.status) << outcome.status.error().message();
      EXPECT_EQ(*outcome.status, c.status) << c.argv.back() << outcome.output;
    }
  }
}

TEST_F(Launch, CommandSeesOnlyItsStreamsAndItsEnvironment) {
  TempTree tree;
  // Not one of the host's descriptors, the sealed Bubblewrap copy or the helper's
  // socket reaches the command.
  const std::string script =
      "for n in $(seq 0 200); do if [ -e /proc/$$/fd/$n ]; then echo fd $n; fi; done; env | "
      "grep -c BURROWKIT_ || true";
  for (const Sides& sides : {unrestricted(), restricted_with(tree.root())}) {
    auto outcome = run(sides, {"/bin/sh", "-c", script}, tree.root());
    ASSERT_TRUE(outcome.status) << outcome.status.error().message();
    EXPECT_EQ(outcome.output, "fd 0\nfd 1\nfd 2\n0\n");
  }
}

TEST_F(Launch, RestrictedViewEndToEnd) {
  TempTree tree;
  const std::string w = tree.dir("w");
  tree.file("outside/secret", "hidden");
  auto outcome = run(restricted_with(w),
                     {"/bin/sh", "-c",
                      "echo made > " + w + "/file && ! ls " + tree.path("outside") +
                          " 2>/dev/null && ! touch /usr/x 2>/dev/null && echo fine"},
                     w);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(*outcome.status, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "fine\n");
  EXPECT_TRUE(exists(w + "/file"));
  // The temporary ".git" of the workspace is gone with the sandbox.
  EXPECT_FALSE(exists(w + "/.git"));
}

TEST_F(Launch, MasksOfMissingPathsLeaveNothingOnTheHost) {
  // A read-only subpath (and a denied one) whose parents do not exist: Bubblewrap makes
  // the directories and files on the host to mount over, and the sandbox's teardown
  // removes them.
  TempTree tree;
  const std::string w = tree.dir("w");
  std::vector<policy::FilesystemRule> rules = system_rules();
  policy::FilesystemRule writable = rule(w, AccessMode::Write);
  for (const char* subpath : {"/gen/out/a", "/gen/out/b"}) {
    writable = ok(std::move(writable).with_read_only_subpath(
        ok(policy::PathSelector::absolute(w + subpath))));
  }
  rules.push_back(std::move(writable));
  rules.push_back(rule(w + "/gen/out/b", AccessMode::Deny)
                      .with_missing_path(policy::MissingPathBehavior::Skip));
  Sides sides;
  sides.requested = FilesystemPolicy::restricted(std::move(rules));
  sides.network = open_network();
  // A launch that fails once Bubblewrap has made them (at the working directory, the
  // view's last step) removes them too.
  auto refused = start(sides, {"/bin/true"}, w + "/missing");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Can't chdir"), std::string::npos);
  EXPECT_FALSE(exists(w + "/gen"));
  const std::string check =
      "test -f gen/out/a && ! (echo x > gen/out/a) 2>/dev/null && ! cat gen/out/b 2>/dev/null && "
      "echo masked";
  auto outcome = run(sides, {"/bin/sh", "-c", check}, w);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.output, "masked\n");
  EXPECT_FALSE(exists(w + "/gen"));
  EXPECT_FALSE(exists(w + "/.git"));
  // The directories Bubblewrap made lie in the writable workspace: what the command
  // writes there is the user's, and stays; only the masks go.
  outcome = run(sides, {"/bin/sh", "-c", "echo data > gen/out/c"}, w);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_TRUE(exists(w + "/gen/out/c"));
  EXPECT_FALSE(exists(w + "/gen/out/a"));
  EXPECT_FALSE(exists(w + "/gen/out/b"));
}

// A host killed while its command runs leaves what Bubblewrap made on the host for a
// mask of a missing path. The next setup's sweep removes it, unless another file of this
// user took its name since: that one stays, and the record goes.
TEST_F(Launch, PlaceholdersOfAKilledHostGoUnlessReplaced) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the file replaced" : "as made");
    TempTree tree;
    const std::string w = tree.dir("w");
    const std::string conf = w + "/conf";
    const std::string token = conf + "/token";
    std::vector<policy::FilesystemRule> rules = system_rules();
    rules.push_back(ok(rule(w, AccessMode::Write)
                           .with_read_only_subpath(ok(policy::PathSelector::absolute(token)))));
    Sides sides;
    sides.requested = FilesystemPolicy::restricted(std::move(rules));
    sides.network = open_network();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      ::alarm(60);
      auto child = start(sides, {"/bin/sleep", "60"}, w);
      if (!child || ::write(ready[1], "r", 1) != 1) ::_exit(3);
      ::pause();
      ::_exit(4);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool running = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // Other launches of this user sweep too; none runs until the scene is set.
    std::optional<SetupLock> setting_up(ok(SetupLock::acquire()));
    ::kill(host, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    ASSERT_TRUE(running);
    ASSERT_TRUE(exists(token));
    const std::string registry = default_state_root() + "/mount-targets/";
    ASSERT_TRUE(exists(registry + mount_target_entry_name(token)));
    if (replaced) {
      std::ofstream{token + ".new"};
      ASSERT_EQ(::rename((token + ".new").c_str(), token.c_str()), 0);
    }

    setting_up.reset();
    (void)ok(SetupLock::acquire());
    EXPECT_EQ(exists(token), replaced);
    EXPECT_EQ(exists(conf), replaced);
    for (const std::string& path : {token, conf}) {
      EXPECT_FALSE(exists(registry + mount_target_entry_name(path))) << path;
    }
  }
}

TEST_F(Launch, WorkspaceDenyGlobHidesMatchesUnderEveryRoot) {
  TempTree tree;
  const std::string w = tree.dir("w");
  const std::string v = tree.dir("v");
  tree.file("w/a/id.key", "secret");
  tree.file("v/id.key", "secret");
  tree.file("w/a/notes.txt", "plain");
  Sides sides = restricted_with(w);
  sides.requested.rules.push_back(rule(v, AccessMode::Read));
  sides.requested.rules.push_back(testing::deny_glob("**/*.key", false));
  sides.workspace_roots = {w, v};
  auto outcome = run(sides,
                     {"/bin/sh", "-c",
                      "grep -q plain a/notes.txt && ! grep -q secret a/id.key 2>/dev/null && ! "
                      "grep -q secret " +
                          v + "/id.key 2>/dev/null && echo hidden"},
                     w);
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.output, "hidden\n");
}

TEST_F(Launch, TimeoutCountsFromTheRelease) {
  TempTree tree;
  const auto started = std::chrono::steady_clock::now();
  LinuxChild child = ok(start(unrestricted(), {"/bin/sleep", "30"}, tree.root(),
                              command::TimeoutPolicy::limit(command::Duration::from_millis(300))));
  auto status = child.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), Kind::ProcessTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // A command that ends within its limit keeps its own status.
  LinuxChild quick = ok(start(unrestricted(), {"/bin/true"}, tree.root(),
                              command::TimeoutPolicy::limit(command::Duration{1, 0})));
  EXPECT_EQ(ok(quick.wait()), 0);
}

TEST_F(Launch, KillEndsTheWholeSandbox) {
  TempTree tree;
  // The command leaves a process of its own behind; the sandbox's end takes it along.
  LinuxChild child = ok(start(
      unrestricted(), {"/bin/sh", "-c", "sleep 30 & echo $! > " + tree.path("pid") + "; sleep 30"},
      tree.root(), command::TimeoutPolicy::disabled()));
  for (int i = 0; i < 400 && !exists(tree.path("pid")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.kill());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(child.kill());
}

// A host that reaps every child it has took Bubblewrap before the child's own wait. The
// command's status still comes from the helper, each way of ending the child tears the
// sandbox down, nothing passes to the recovery thread, and the freed number (taken by
// another process here when the test runs as root) is never signalled.
TEST_F(Launch, ABubblewrapAnotherWaiterReapedStillReportsTheCommand) {
  TempTree tree;
  enum class Operation { Wait, Kill, Drop };
  std::vector<testing::PlacedProcess> placed;
  for (Operation operation : {Operation::Wait, Operation::Kill, Operation::Drop}) {
    std::optional<LinuxChild> child(
        ok(start(restricted_with(tree.root()), {"/bin/sh", "-c", "exit 3"}, tree.root())));
    const auto pid = static_cast<pid_t>(child->id());
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    if (auto at = testing::PlacedProcess::at(pid, false)) placed.push_back(std::move(*at));
    switch (operation) {
      case Operation::Wait:
        EXPECT_EQ(ok(child->wait()), 3 << 8);
        break;
      case Operation::Kill:
        EXPECT_TRUE(child->kill());
        break;
      case Operation::Drop:
        break;
    }
    child.reset();
  }
  // A recovery thread would signal once a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(testing::recovery_thread_running());
  for (const auto& process : placed) EXPECT_TRUE(process.alive());
  if (::geteuid() == 0) {
    EXPECT_EQ(placed.size(), 3u);
  }
}

TEST_F(Launch, CommandThatForksAndExits) {
  TempTree tree;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run(unrestricted(), {"/bin/sh", "-c", "(sleep 30 &); exit 4"}, tree.root());
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(*outcome.status, 4 << 8);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(Launch, ProtectedGitInsideACheckout) {
  TempTree tree;
  tree.file("repo/.git/HEAD", "ref: refs/heads/main\n");
  const std::string w = tree.dir("repo/ws");
  LinuxChild child = ok(start(restricted_with(w), {"/bin/sh", "-c", "mkdir .git; sleep 30"}, w));
  auto status = child.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "sandboxed command created protected path \"" + w + "/.git\"");
  EXPECT_FALSE(exists(w + "/.git"));
}

TEST_F(Launch, DisabledNetworkHasOnlyLoopback) {
  TempTree tree;
  Sides sides = unrestricted();
  sides.network = policy::NetworkPolicy::disabled();
  const std::vector<std::string> interfaces = {"/bin/sh", "-c",
                                               "tail -n +3 /proc/net/dev | cut -d: -f1"};
  auto outcome = run(sides, interfaces, tree.root());
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.output, "    lo\n");
  // An open network shares the host's interfaces.
  auto open = run(unrestricted(), interfaces, tree.root());
  ASSERT_TRUE(open.status) << open.status.error().message();
  EXPECT_NE(open.output, "    lo\n");
}

TEST_F(Launch, ProgramThatCannotStart) {
  TempTree tree;
  // Without hardening the helper starts the command after the release and reports the
  // failure in its status frame.
  LinuxChild child = ok(start(unrestricted(), {"/nonexistent/program"}, tree.root()));
  auto status = child.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "Linux hardening helper failed during execution: command start failed with OS "
            "error 2");
  // With hardening it prepares the command before it reports ready, and rejects the
  // setup; Bubblewrap is killed and nothing of the launch remains.
  auto rejected = start(restricted_with(tree.root()), {"/nonexistent/program"}, tree.root());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), Kind::SetupHandshakeFailed);
  EXPECT_TRUE(rejected.error().message().starts_with(
      "Linux sandbox setup handshake failed: Linux hardening helper rejected setup: command "
      "start failed with OS error 2; child diagnostic: "));
  EXPECT_FALSE(exists(tree.path(".git")));
}

TEST_F(Launch, MissingWorkingDirectoryEndsTheHandshakeAtOnce) {
  TempTree tree;
  const std::string missing = tree.root() + "/missing";
  const auto started = std::chrono::steady_clock::now();
  auto refused = start(restricted_with(tree.root()), {"/bin/true"}, missing);
  ASSERT_FALSE(refused);
  // Bubblewrap has ended: the stream's end is reported, not the handshake's timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const std::string message = refused.error().message();
  EXPECT_TRUE(message.starts_with("Linux sandbox setup handshake failed: setup handshake I/O "
                                  "failed: unexpected end of file; child diagnostic: ") ||
              message.starts_with("Linux sandbox setup handshake failed: setup handshake I/O "
                                  "failed: Broken pipe (os error 32); child diagnostic: "))
      << message;
  EXPECT_NE(message.find("Can't chdir to " + missing), std::string::npos) << message;
}

// Bubblewrap names the missing directory in its diagnostic; whatever bytes the name holds
// reach the error escaped, none left out.
TEST_F(Launch, TheChildDiagnosticIsEscaped) {
  TempTree tree;
  const struct {
    std::string name, shown;
  } cases[] = {
      {"plain", "plain"},
      {"\x1b[31mred\x1b]0;title\x07", "\\u{1b}[31mred\\u{1b}]0;title\\u{7}"},
      {"line\rfeed", "line\\rfeed"},
      {"caf\xe9", "caf\\xE9"},
  };
  for (const auto& c : cases) {
    auto refused = start(restricted_with(tree.root()), {"/bin/true"}, tree.root() + "/" + c.name);
    ASSERT_FALSE(refused) << c.shown;
    const std::string message = refused.error().message();
    EXPECT_NE(message.find("; child diagnostic: bwrap: Can't chdir to " + tree.root() + "/" +
                           c.shown + ": No such file or directory"),
              std::string::npos)
        << message;
    EXPECT_EQ(std::count_if(message.begin(), message.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }),
              0)
        << message;
  }
}

// The NUL-separated strings of a /proc file.
std::vector<std::string> proc_strings(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> strings;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    strings.push_back(text.substr(start, end - start));
  }
  return strings;
}

TEST_F(Launch, HostNodesAndKernelEntriesAreReadOnlyForARootHost) {
  // A root host's command owns them, so only read-only mounts keep it from changing the
  // host's; an unprivileged host's owns none of them. Each is changed to its own mode.
  TempTree tree;
  const std::string script =
      "while read -r _ _ _ _ point options _; do case $point in "
      "/dev/null|/proc/meminfo|/proc/slabinfo) echo \"$point ${options%%,*}\";; esac; "
      "done < /proc/self/mountinfo; "
      "for path in /dev/null /dev/tty /proc/meminfo /proc/sys; do "
      "chmod \"$(stat -c %a $path)\" $path 2>/dev/null && echo changed $path; done; "
      "cat /proc/slabinfo 2>/dev/null | head -c 1; "
      "echo discarded > /dev/null && head -c 1 /dev/urandom > /dev/null && echo written";
  std::string expected = "/dev/null rw\nwritten\n";
  if (::getuid() == 0) {
    expected = "/dev/null ro\n/proc/meminfo ro\n";
    if (exists("/proc/slabinfo")) expected += "/proc/slabinfo ro\n";
    expected += "written\n";
  }
  for (const Sides& sides : {unrestricted(), restricted_with(tree.root())}) {
    auto outcome = run(sides, {"/bin/sh", "-c", script}, tree.root());
    ASSERT_TRUE(outcome.status) << outcome.status.error().message();
    EXPECT_EQ(*outcome.status, 0);
    EXPECT_EQ(outcome.output, expected);
  }
}

// The mount namespace of a running sandbox's first process; invalid when there is none.
base::UniqueFd mount_namespace_of(const LinuxChild& child) {
  const std::string bubblewrap = std::to_string(child.id());
  std::ifstream children("/proc/" + bubblewrap + "/task/" + bubblewrap + "/children");
  std::string init;
  if (!(children >> init)) return {};
  return base::UniqueFd(::open(("/proc/" + init + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
}

TEST_F(Launch, CoverJoinsTheSandboxUserNamespaceAndNamesAStepItCannotTake) {
  // The cover's child joins the user namespace that owns the sandbox's mounts before it
  // enters their namespace, so a host with no capability of its own (any unprivileged
  // host here, a root host without CAP_SYS_ADMIN) takes every step.
  TempTree tree;
  LinuxChild child = ok(start(restricted_with(tree.root()), {"/bin/sleep", "30"}, tree.root(),
                              command::TimeoutPolicy::disabled()));
  base::UniqueFd mounts = mount_namespace_of(child);
  ASSERT_TRUE(mounts);
  using Step = CoverStep;
  EXPECT_TRUE(
      cover_host_files(mounts.get(), std::vector<Step>{{Step::Kind::ReadOnly, "/dev/null"}}));
  // A directory of /dev that is no mount of its own cannot be made read-only by itself.
  auto refused = cover_host_files(
      mounts.get(), std::vector<Step>{{Step::Kind::ReadOnly, "/dev/.burrowkit-runtime"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "failed to make the host's own files read-only in the Linux sandbox: cannot make "
            "/dev/.burrowkit-runtime read-only: Invalid argument (os error 22)");
  EXPECT_TRUE(child.kill());
}

// A host that reaps every child it has may take the cover's process first. The cover's
// outcome is still known, from what the process left in our memory: the steps it took,
// or the one it could not take. The other waiter here is the kernel of a host that
// ignores SIGCHLD: it takes the cover's process every time, never by a won race.
TEST_F(Launch, TheCoverOutcomeSurvivesAnotherWaiter) {
  TempTree tree;
  LinuxChild child = ok(start(restricted_with(tree.root()), {"/bin/sleep", "30"}, tree.root(),
                              command::TimeoutPolicy::disabled()));
  base::UniqueFd mounts = mount_namespace_of(child);
  ASSERT_TRUE(mounts);
  using Step = CoverStep;
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "covered");
    std::expected<void, LinuxBackendError> covered;
    {
      const testing::IgnoredChildSignal reaped_by_kernel;
      ASSERT_TRUE(reaped_by_kernel.set());
      covered = cover_host_files(
          mounts.get(), std::vector<Step>{{Step::Kind::ReadOnly,
                                           refused ? "/dev/.burrowkit-runtime" : "/dev/null"}});
    }
    if (!refused) {
      EXPECT_TRUE(covered) << covered.error().message();
    } else {
      ASSERT_FALSE(covered);
      EXPECT_EQ(covered.error().message(),
                "failed to make the host's own files read-only in the Linux sandbox: cannot make "
                "/dev/.burrowkit-runtime read-only: Invalid argument (os error 22)");
    }
  }
  EXPECT_TRUE(child.kill());
}

TEST_F(Launch, BubblewrapCommandLineAndEnvironment) {
  // An unrestricted view has two descriptors (the root and the helper copy): they get
  // 64 and 65, the sealed Bubblewrap copy 66 and the helper's socket 67.
  TempTree tree;
  LinuxChild child = ok(
      start(unrestricted(), {"/bin/sleep", "30"}, tree.root(), command::TimeoutPolicy::disabled()));
  const std::string proc = "/proc/" + std::to_string(child.id());
  const std::string state = default_state_root();
  std::vector<std::string> expected = {"/proc/self/fd/66",
                                       "--die-with-parent",
                                       "--new-session",
                                       "--unshare-user",
                                       "--unshare-pid",
                                       "--unshare-ipc",
                                       "--as-pid-1",
                                       "--cap-drop",
                                       "ALL",
                                       "--disable-userns",
                                       "--bind-fd",
                                       "64",
                                       "/",
                                       "--dev",
                                       "/dev",
                                       "--bind-try",
                                       "/dev/shm",
                                       "/dev/shm",
                                       "--perms",
                                       "000",
                                       "--size",
                                       "65536",
                                       "--tmpfs",
                                       state,
                                       "--remount-ro",
                                       state,
                                       "--dir",
                                       "/dev/.burrowkit-runtime",
                                       "--chmod",
                                       "0500",
                                       "/dev/.burrowkit-runtime",
                                       "--perms",
                                       "0500",
                                       "--ro-bind-data",
                                       "65",
                                       "/dev/.burrowkit-runtime/helper",
                                       "--proc",
                                       "/proc",
                                       "--ro-bind",
                                       "/proc/sys",
                                       "/proc/sys",
                                       "--chdir",
                                       tree.root(),
                                       "--",
                                       "/dev/.burrowkit-runtime/helper",
                                       "--apply-hardening",
                                       "/bin/sleep",
                                       "30"};
  // The trigger is covered too where the kernel has one.
  if (::access("/proc/sysrq-trigger", F_OK) == 0) {
    const auto chdir = std::find(expected.begin(), expected.end(), "--chdir");
    expected.insert(chdir, {"--ro-bind", "/proc/sysrq-trigger", "/proc/sysrq-trigger"});
  }
  EXPECT_EQ(proc_strings(proc + "/cmdline"), expected);
  EXPECT_EQ(proc_strings(proc + "/environ"),
            std::vector<std::string>{"BURROWKIT_LINUX_HELPER_AUTH_FD=67"});
  EXPECT_TRUE(child.kill());
}

TEST_F(Launch, EveryNetworkModeCompletesTheHandshake) {
  // Each mode sends the helper exactly the frames that mode reads (bridge token in the
  // proxy modes, local IPC rules in the two "with-unix" modes).
  TempTree tree;
  const auto with_socket_rule = [](policy::NetworkPolicy network) {
    network.unix_socket_mode = policy::UnixSocketMode::Restricted;
    return ok(
        std::move(network).with_unix_socket("/tmp/allowed.sock", policy::NetworkAccess::Allow));
  };
  policy::NetworkPolicy isolated = open_network();
  isolated.unix_socket_mode = policy::UnixSocketMode::Disabled;
  struct Case {
    const char* mode;
    policy::NetworkPolicy network;
  };
  const Case cases[] = {
      {"unfiltered", open_network()},
      {"direct-without-unix", isolated},
      {"direct-with-unix", with_socket_rule(open_network())},
      {"disabled", policy::NetworkPolicy::disabled()},
      {"proxy", policy::NetworkPolicy::enabled()},
      {"proxy-with-unix", with_socket_rule(policy::NetworkPolicy::enabled())},
  };
  for (const Case& c : cases) {
    Sides sides = restricted_with(tree.root());
    sides.network = c.network;
    const auto mode = ok(helper_network_mode(sides.sandbox().network().requirements()));
    EXPECT_EQ(channel::to_string(mode).value_or("unfiltered"), c.mode);
    auto outcome = run(sides, {"/bin/sh", "-c", "echo ran"}, tree.root());
    ASSERT_TRUE(outcome.status) << c.mode << ": " << outcome.status.error().message();
    EXPECT_EQ(*outcome.status, 0) << c.mode;
    EXPECT_EQ(outcome.output, "ran\n") << c.mode;
  }
}

TEST_F(Launch, ProxiedNetworkGoesThroughTheGateway) {
  // The default network policy admits no local address, so traffic is routed through
  // the gateway: the command gets proxy variables pointing at the helper's loopback
  // bridge, and nothing but loopback as an interface.
  TempTree tree;
  Sides sides = unrestricted();
  sides.network = policy::NetworkPolicy::enabled();
  auto outcome = run(sides,
                     {"/bin/sh", "-c",
                      "tail -n +3 /proc/net/dev | cut -d: -f1; case \"$HTTP_PROXY\" in "
                      "http://127.0.0.1:*) echo proxied;; *) echo \"$HTTP_PROXY\";; esac"},
                     tree.root());
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(*outcome.status, 0);
  EXPECT_EQ(outcome.output, "    lo\nproxied\n");
}

}  // namespace
}  // namespace burrowkit::linux_backend
