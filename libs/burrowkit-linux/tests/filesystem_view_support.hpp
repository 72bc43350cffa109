// Lowering a policy for a test: a backend that only has an identity and every
// capability, a prepared request over a composed sandbox, and a runner that starts the
// real Bubblewrap with a plan's arguments and a shell script in place of the helper.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "burrowkit/backend/request.hpp"
#include "burrowkit/linux_backend/filesystem_plan.hpp"
#include "filesystem_test_support.hpp"

namespace burrowkit::linux_backend::testing {

class TestBackend final : public backend::SandboxBackend {
 public:
  backend::BackendIdentity identity() const override { return identity_; }
  backend::BackendCapabilities capabilities() const override {
    backend::BackendCapabilities all;
    for (std::size_t i = 0; i < backend::kBackendCapabilityCount; ++i) {
      all = all.with(static_cast<backend::BackendCapability>(i));
    }
    return all;
  }

 private:
  backend::BackendIdentity identity_ = backend::BackendIdentity::create();
};

// One launch's inputs to the lowering; built in place, since the prepared request
// borrows the sandbox and the command request.
class ViewFixture {
 public:
  ViewFixture(const Sides& sides, const std::string& current_directory)
      : sandbox_(sides.sandbox()),
        request_(command::CommandRequest::create(ok(command::CommandSpec::create("/bin/true")))),
        helper_(::open("/usr/bin/true", O_RDONLY | O_CLOEXEC)) {
    prepared_.emplace(ok(backend::BackendRequest::create(request_, sandbox_)
                             .prepare_for(backend_, sides.runtime(current_directory))));
  }

  std::expected<FilesystemPlan, LinuxBackendError> lower(
      const backend::SandboxBackend* other_backend = nullptr, int gateway_socket = -1) const {
    return lower_with(other_backend != nullptr ? *other_backend : backend_, gateway_socket, {});
  }
  // Keeping `trusted` as the host's files.
  std::expected<FilesystemPlan, LinuxBackendError> lower_keeping(
      std::vector<HostTrustedFile> trusted) const {
    return lower_with(backend_, -1, std::move(trusted));
  }

 private:
  std::expected<FilesystemPlan, LinuxBackendError> lower_with(
      const backend::SandboxBackend& backend, int gateway_socket,
      std::vector<HostTrustedFile> trusted) const {
    const filesystem::LoweringInput input{
        .backend = backend,
        .request = *prepared_,
        .helper_snapshot = helper_.get(),
        .gateway_socket = gateway_socket,
        .trusted_files = std::move(trusted),
    };
    return filesystem::lower(input, sandbox_.filesystem());
  }

  TestBackend backend_;
  compose::EffectiveSandbox sandbox_;
  command::CommandRequest request_;
  base::UniqueFd helper_;
  std::optional<backend::PreparedBackendRequest> prepared_;
};

// The plan's arguments with every descriptor number written as "N".
inline std::vector<std::string> shape(const FilesystemPlan& plan) {
  std::vector<std::string> out = plan.arguments;
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i - 1] == "--bind-fd" || out[i - 1] == "--ro-bind-fd" ||
        out[i - 1] == "--ro-bind-data") {
      out[i] = "N";
    }
  }
  return out;
}

struct ViewRun {
  int status = -1;
  std::string output;
};

// Runs `script` with /bin/sh inside the view, the way a launch builds it (the view,
// then /proc, the read-only root where the plan asks for it, the working directory).
// The plan's descriptors keep their numbers in the child.
inline ViewRun run_in_view(const FilesystemPlan& plan, const std::string& script,
                           const std::string& directory = "/") {
  std::vector<std::string> arguments = {
      "/usr/bin/bwrap", "--die-with-parent", "--new-session", "--unshare-user",
      "--unshare-pid",  "--unshare-ipc",     "--cap-drop",    "ALL"};
  arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
  arguments.insert(arguments.end(), {"--proc", "/proc"});
  if (plan.read_only_root) arguments.insert(arguments.end(), {"--remount-ro", "/"});
  arguments.insert(arguments.end(), {"--chdir", directory, "--", "/bin/sh", "-c", script});
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    for (const base::UniqueFd& fd : plan.descriptors) ::fcntl(fd.get(), F_SETFD, 0);
    char* empty_environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(argv[0], argv.data(), empty_environment);
    ::_exit(127);
  }
  ::close(out[1]);
  ViewRun run;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  ::waitpid(child, &run.status, 0);
  return run;
}

}  // namespace burrowkit::linux_backend::testing
