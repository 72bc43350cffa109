// Real launches: the real Bubblewrap running the real hardening helper (the staged
// native resources of this build) with a command inside the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "burrowkit/linux_backend/backend.hpp"
#include "burrowkit/linux_backend/child.hpp"
#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using command::StdioMode;
using policy::AccessMode;
using policy::FilesystemPolicy;
using testing::ok;
using testing::rule;
using testing::Sides;
using testing::TempTree;
using Kind = LinuxBackendError::Kind;

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// <build>/python/burrowkit/native/linux-x86_64, found from this test binary's place
// in the build tree (<build>/libs/burrowkit-linux/).
std::string native_directory() {
  const auto binary = std::filesystem::read_symlink("/proc/self/exe");
  return (binary.parent_path().parent_path().parent_path() / "python/burrowkit/native/linux-x86_64")
      .string();
}

std::vector<policy::FilesystemRule> system_rules() {
  std::vector<policy::FilesystemRule> rules;
  for (const char* path : {"/usr", "/bin", "/lib", "/lib64", "/etc/ld.so.cache"}) {
    rules.push_back(rule(path, AccessMode::Read));
  }
  return rules;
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

Sides unrestricted() { return Sides{.requested = FilesystemPolicy::unrestricted()}; }

Sides restricted_with(const std::string& workspace) {
  std::vector<policy::FilesystemRule> rules = system_rules();
  rules.push_back(rule(workspace, AccessMode::Write));
  Sides sides;
  sides.requested = FilesystemPolicy::restricted(std::move(rules));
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
  auto outcome =
      run(sides, {"/bin/sh", "-c", "tail -n +3 /proc/net/dev | cut -d: -f1"}, tree.root());
  ASSERT_TRUE(outcome.status) << outcome.status.error().message();
  EXPECT_EQ(outcome.output, "    lo\n");
}

}  // namespace
}  // namespace burrowkit::linux_backend
