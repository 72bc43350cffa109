// Launches through a real backend. Until a launch reaches Bubblewrap it needs no
// helper that runs, so these cases build the backend around a placeholder file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "burrowkit/linux_backend/backend.hpp"
#include "burrowkit/linux_backend/child.hpp"
#include "bwrap_fixture.hpp"
#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend {
namespace {

using policy::AccessMode;
using policy::FilesystemPolicy;
using testing::exists;
using testing::ok;
using testing::rule;
using testing::Sides;
using testing::TempTree;

// Fixture whose backend is built once per suite and shared by every case; each case runs launch(),
// which calls prepare and then spawn on that backend.
class LaunchBeforeBubblewrap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    resources_ = new TempTree();
    // The helper is a real file that only exits with failure; its digest is taken from this very
    // file, so the config's digest and path agree.
    const std::string helper = resources_->file("burrowkit-linux-helper", "#!/bin/false\n");
    ::chmod(helper.c_str(), 0755);
    LinuxBackendConfig config(resources_->root(), helper);
    config.resource_digests.hardening_helper = testing::hex_digest_of_file(helper);
    // Kept on the heap so one backend outlives each case; TearDownTestSuite frees it before the
    // tree holding its helper.
    backend_ = new LinuxBackend(
        ok(LinuxBackend::create(std::move(config), bwrap::PathSearch{"/usr/bin:/bin", "/"})));
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete resources_;
  }

  // Returns prepare's error unchanged, so spawn runs only on a launch that was prepared; an error
  // from either step reaches the caller as a LinuxBackendError.
  std::expected<LinuxChild, LinuxBackendError> launch(const Sides& sides,
                                                      const std::string& program,
                                                      const std::string& directory) {
    const compose::EffectiveSandbox sandbox = sides.sandbox();
    const command::CommandRequest request =
        command::CommandRequest::create(ok(command::CommandSpec::create(program)));
    auto prepared = backend_->prepare(request, sandbox, sides.runtime(directory));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return backend_->spawn(std::move(*prepared));
  }

  static TempTree* resources_;
  static LinuxBackend* backend_;
};

TempTree* LaunchBeforeBubblewrap::resources_ = nullptr;
LinuxBackend* LaunchBeforeBubblewrap::backend_ = nullptr;

TEST_F(LaunchBeforeBubblewrap, CommandMayNotBeTheHelper) {
  TempTree tree;
  // The second spelling has doubled slashes, yet both must be refused with a message quoting the
  // single-slash path, so the reserved path is matched after repeated slashes collapse.
  for (const char* program :
       {"/dev/.burrowkit-runtime/helper", "//dev/.burrowkit-runtime//helper"}) {
    auto child = launch(Sides{.requested = FilesystemPolicy::unrestricted()}, program, tree.root());
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error().message(),
              "command path is reserved by the Linux backend hardening helper: "
              "\"/dev/.burrowkit-runtime/helper\"");
  }
}

TEST_F(LaunchBeforeBubblewrap, FailedLaunchLeavesNoTemporaryTarget) {
  // The view needs a temporary ".git" in the workspace; the launch fails after the
  // lowering made it, and nothing of it stays.
  TempTree tree;
  const std::string w = tree.dir("w");
  Sides sides;
  sides.requested = FilesystemPolicy::restricted({rule(w, AccessMode::Write)});
  auto child = launch(sides, "/dev/.burrowkit-runtime/helper", w);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), LinuxBackendError::Kind::HardeningHelperPathCollision);
  EXPECT_FALSE(exists(w + "/.git"));
  // The registry entry is looked for under the default state root, named by
  // mount_target_entry_name of the ".git" path, so no record is left behind for a later sweep.
  EXPECT_FALSE(
      exists(default_state_root() + "/mount-targets/" + mount_target_entry_name(w + "/.git")));
}

}  // namespace
}  // namespace burrowkit::linux_backend
