// Lowering a policy for a test: a backend that only has an identity and every
// capability, a prepared request over a composed sandbox, and a runner that starts the
// real Bubblewrap with a plan's arguments and a shell script in place of the helper.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "burrowkit/backend/request.hpp"
#include "burrowkit/linux_backend/filesystem_plan.hpp"
#include "burrowkit/linux_backend/view_steps.hpp"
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

// The plan's arguments with every descriptor number written as "N", then its view steps,
// each as "[kind]" and its path: "[bind]", "[ro-bind]", "[tmpfs MODE]" followed by the
// directories and files made inside it, "[file MODE]" for a file that exists and
// "[new-file MODE]" for one made with its missing directories.
inline std::vector<std::string> shape(const FilesystemPlan& plan) {
  std::vector<std::string> out = plan.arguments;
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i - 1] == "--bind-fd" || out[i - 1] == "--ro-bind-fd" ||
        out[i - 1] == "--ro-bind-data") {
      out[i] = "N";
    }
  }
  for (const ViewStep& step : plan.view_steps) {
    switch (step.kind) {
      case ViewStep::Kind::Bind:
        out.push_back(step.read_only ? "[ro-bind]" : "[bind]");
        out.push_back(step.path);
        break;
      case ViewStep::Kind::MaskDirectory:
        out.push_back("[tmpfs " + step.mode + "]");
        out.push_back(step.path);
        out.insert(out.end(), step.directories.begin(), step.directories.end());
        out.insert(out.end(), step.files.begin(), step.files.end());
        break;
      case ViewStep::Kind::MaskFile:
        out.push_back((step.create_from == ViewStep::kNone ? "[file " : "[new-file ") + step.mode +
                      "]");
        out.push_back(step.path);
        break;
    }
  }
  return out;
}

struct ViewRun {
  int status = -1;
  std::string output;
  // The view steps' failure, when they failed (the script then does not run).
  std::optional<LinuxBackendError> steps_failed;
};

// The mount namespace of the first process inside Bubblewrap `bubblewrap`, once there is
// one.
inline base::UniqueFd sandbox_mount_namespace(pid_t bubblewrap) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream children("/proc/" + std::to_string(bubblewrap) + "/task/" +
                           std::to_string(bubblewrap) + "/children");
    pid_t inside = 0;
    if (children >> inside && inside > 0) {
      const std::string path = "/proc/" + std::to_string(inside) + "/ns/mnt";
      return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    ::usleep(1000);
  }
  return {};
}

// Runs `script` with /bin/sh inside the view, the way a launch builds it (the view,
// then /proc, the read-only root where the plan asks for it, the working directory, and
// the view steps once Bubblewrap has built the rest, before the script starts). The
// plan's descriptors keep their numbers in the child.
inline ViewRun run_in_view(const FilesystemPlan& plan, const std::string& script,
                           const std::string& directory = "/") {
  // The shell reads a line from standard input first: the steps are made meanwhile.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) std::abort();
  const std::string gated = "read -r _; cd \"$PWD\" && " + script;
  std::vector<std::string> arguments = {
      "/usr/bin/bwrap", "--die-with-parent", "--new-session", "--unshare-user",
      "--unshare-pid",  "--unshare-ipc",     "--cap-drop",    "ALL"};
  arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
  arguments.insert(arguments.end(), {"--proc", "/proc"});
  if (plan.read_only_root) arguments.insert(arguments.end(), {"--remount-ro", "/"});
  arguments.insert(arguments.end(), {"--chdir", directory, "--", "/bin/sh", "-c", gated});
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(gate[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    for (const base::UniqueFd& fd : plan.descriptors) ::fcntl(fd.get(), F_SETFD, 0);
    char* empty_environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(argv[0], argv.data(), empty_environment);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(gate[0]);
  // A Bubblewrap that failed has closed the gate before anything reads it.
  ::signal(SIGPIPE, SIG_IGN);
  ViewRun run;
  // One byte the shell reads once it runs, which is once Bubblewrap has built the view.
  if (::write(gate[1], "x", 1) != 1) std::abort();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int queued = 1; queued > 0 && std::chrono::steady_clock::now() < deadline;) {
    if (::ioctl(gate[1], FIONREAD, &queued) != 0) break;
    if (queued > 0) ::usleep(1000);
  }
  if (!plan.view_steps.empty()) {
    const base::UniqueFd mount_namespace = sandbox_mount_namespace(child);
    auto made = make_view_steps(mount_namespace.get(), plan.view_steps);
    if (!made) {
      run.steps_failed = made.error();
      ::kill(child, SIGKILL);
    }
  }
  (void)::write(gate[1], "\n", 1);
  ::close(gate[1]);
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
