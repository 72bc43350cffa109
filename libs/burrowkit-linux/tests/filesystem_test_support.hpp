// Shared pieces of the filesystem tests: a private temporary tree, composed sandboxes
// over it, and a way to run code without the privilege that lets root read anything.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "burrowkit/compose/compose.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"
#include "burrowkit/test_support/result.hpp"

namespace burrowkit::linux_backend::testing {

using test_support::ok;

// A fresh directory under /tmp, removed with everything in it (permissions restored
// first, so a test may leave a directory unreadable).
class TempTree {
 public:
  TempTree() {
    std::string pattern = "/tmp/burrowkit-linux-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Canonical, so tests can compare with canonicalized paths.
    root_ = std::filesystem::canonical(pattern).string();
  }
  ~TempTree() {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

  std::string dir(std::string_view relative) const {
    std::string full = path(relative);
    std::filesystem::create_directories(full);
    return full;
  }
  std::string file(std::string_view relative, std::string_view text = "") const {
    std::string full = path(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full) << text;
    return full;
  }
  std::string link(std::string_view relative, const std::string& target) const {
    std::string full = path(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::filesystem::create_symlink(target, full);
    return full;
  }

 private:
  std::string root_;
};

// Runs `body` on a thread whose effective capabilities are all dropped: root then
// meets permission bits like anybody else. Capabilities are per thread, so the rest of
// the test process keeps them.
inline void without_capabilities(const std::function<void()>& body) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) std::abort();
    data[0].effective = 0;
    data[1].effective = 0;
    if (::syscall(SYS_capset, &header, data) != 0) std::abort();
    body();
  }).join();
}

// Whether anything, a dangling link included, is at `path`.
inline bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// <build>/python/burrowkit/native/linux-x86_64, found from the test binary's place in the
// build tree (<build>/libs/burrowkit-linux/).
inline std::string native_directory() {
  const auto binary = std::filesystem::read_symlink("/proc/self/exe");
  return (binary.parent_path().parent_path().parent_path() / "python/burrowkit/native/linux-x86_64")
      .string();
}

// Everything `fd` gives until its end (or its first error).
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

inline policy::FilesystemRule rule(const std::string& path, policy::AccessMode access) {
  return ok(policy::FilesystemRule::from_target(ok(policy::PathSelector::absolute(path)), access));
}

inline policy::FilesystemRule deny_glob(const std::string& pattern, bool absolute) {
  return ok(policy::FilesystemRule::from_target(ok(policy::PathPattern::create(pattern, absolute)),
                                                policy::AccessMode::Deny));
}

// A requested and a ceiling policy; the ceiling defaults to unrestricted, so the
// requested side alone decides.
struct Sides {
  policy::FilesystemPolicy requested = policy::FilesystemPolicy::restricted();
  policy::FilesystemPolicy ceiling = policy::FilesystemPolicy::unrestricted();
  std::vector<std::string> workspace_roots = {};
  // Both sides.
  policy::NetworkPolicy network = policy::NetworkPolicy::enabled();

  compose::EffectiveSandbox sandbox() const {
    const policy::SandboxPolicy requested_policy{requested, network};
    const policy::SandboxPolicy ceiling_policy{ceiling, network};
    const command::EnvironmentSpec environment = command::EnvironmentSpec::inherit_core();
    const compose::PolicyCeiling bound =
        compose::PolicyCeiling::create(ceiling_policy, command::EnvironmentSpec::inherit_all());
    auto request = compose::CompositionRequest::create(requested_policy, environment, bound);
    return ok(compose::compose(std::move(request)));
  }

  policy::PathResolutionContext runtime(const std::string& current_directory) const {
    auto context =
        ok(policy::PathResolutionContext::create().with_current_directory(current_directory));
    for (const std::string& root : workspace_roots) {
      context = ok(std::move(context).with_workspace_root(root));
    }
    return context;
  }
};

}  // namespace burrowkit::linux_backend::testing
