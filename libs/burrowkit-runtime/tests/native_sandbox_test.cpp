// Native backend selection with the real Bubblewrap: the backend is built and handed over
// behind the type-erased interface, and every construction failure is reported as an
// initialization failure carrying the backend's error.
#include "burrowkit/runtime/native_sandbox.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "burrowkit/base/sha256.hpp"

namespace burrowkit::runtime {
namespace {

using linux_backend::LinuxBackendConfig;
using linux_backend::LinuxBackendError;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bk-native-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A resource directory with a hardening helper (any executable serves for construction)
// and no Bubblewrap of its own.
struct Resources {
  TempDir dir;
  Resources() {
    const std::string helper = dir / "burrowkit-linux-helper";
    std::ofstream(helper) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  }
  // The helper here is taken for the one a build shipped.
  LinuxBackendConfig config() const {
    LinuxBackendConfig config(dir.path(), dir / "burrowkit-linux-helper");
    std::ifstream in(dir / "burrowkit-linux-helper", std::ios::binary);
    const std::string helper((std::istreambuf_iterator<char>(in)), {});
    config.resource_digests.hardening_helper = base::to_hex(base::sha256(helper));
    return config;
  }
};

// Replaces PATH for one test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(NativeSandboxTest, BuildsTheLinuxBackend) {
  const ScopedPath path("/usr/bin:/bin");
  const Resources resources;
  auto sandbox = native_sandbox_with(resources.config());
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  ASSERT_NE(*sandbox, nullptr);
  EXPECT_TRUE((*sandbox)->capabilities().supports(backend::BackendCapability::CommandExecution));
  // Each construction is a backend of its own.
  auto other = native_sandbox_with(resources.config());
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE((*other)->identity() == (*sandbox)->identity());
}

TEST(NativeSandboxTest, ConstructionFailuresCarryTheBackendError) {
  const TempDir empty;
  const ScopedPath path(empty.path());
  const Resources resources;
  struct Case {
    const char* name;
    LinuxBackendConfig config;
    LinuxBackendError::Kind kind;
  };
  const Case cases[] = {
      {"no Bubblewrap on PATH nor in the resource directory", resources.config(),
       LinuxBackendError::Kind::BubblewrapUnavailable},
      {"missing resource directory",
       LinuxBackendConfig(empty / "missing", resources.dir / "burrowkit-linux-helper"),
       LinuxBackendError::Kind::ResourceDirectoryUnavailable},
  };
  for (const Case& c : cases) {
    auto sandbox = native_sandbox_with(c.config);
    ASSERT_FALSE(sandbox) << c.name;
    const NativeSandboxError& error = sandbox.error();
    EXPECT_EQ(error.kind(), NativeSandboxError::Kind::Initialization) << c.name;
    const auto* cause = dynamic_cast<const LinuxBackendError*>(error.source().get());
    ASSERT_NE(cause, nullptr) << c.name;
    EXPECT_EQ(cause->kind(), c.kind) << c.name;
    EXPECT_EQ(error.message(), "native sandbox initialization failed: " + cause->message())
        << c.name;
  }
}

TEST(NativeSandboxTest, UnavailableNamesTheTarget) {
  EXPECT_EQ(NativeSandboxError::unavailable("windows-x86_64").message(),
            "no native Burrowkit backend is available for windows-x86_64");
}

}  // namespace
}  // namespace burrowkit::runtime
