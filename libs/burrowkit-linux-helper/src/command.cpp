#include "burrowkit/helper/command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "burrowkit/base/unique_fd.hpp"

namespace burrowkit::helper {

namespace {

// Everything exec needs, built before fork so that the child only makes system calls.
struct ExecPlan {
  std::vector<std::string> candidates;  // paths to try in order
  std::vector<std::string> argv_storage;
  std::vector<std::string> envp_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecPlan plan_exec(const CommandToRun& command) {
  ExecPlan plan;
  if (command.program.find('/') != std::string::npos) {
    plan.candidates.push_back(command.program);
  } else if (!command.program.empty()) {
    // Looked up in the command's own PATH, as the command would see it.
    auto it = command.environment.find("PATH");
    std::string_view path = it != command.environment.end() ? std::string_view(it->second)
                                                            : std::string_view("/bin:/usr/bin");
    while (true) {
      const auto colon = path.find(':');
      std::string dir(path.substr(0, colon));
      if (dir.empty()) dir = ".";
      plan.candidates.push_back(dir + "/" + command.program);
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  plan.argv_storage.push_back(command.program);
  plan.argv_storage.insert(plan.argv_storage.end(), command.arguments.begin(),
                           command.arguments.end());
  for (const auto& [name, value] : command.environment)
    plan.envp_storage.push_back(name + "=" + value);
  for (auto& s : plan.argv_storage) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  for (auto& s : plan.envp_storage) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  return plan;
}

// The host's device nodes a standard stream may be: a "null" stream is the host's own
// /dev/null, opened on the host's /dev, where the command (on a root host, the node's
// owner) could change the node for the whole machine with fchmod on the stream or a chmod
// through /proc/self/fd. The sandbox binds the same nodes, read-only for a root host.
constexpr std::array<const char*, 5> kStreamDevices = {"/dev/null", "/dev/zero", "/dev/full",
                                                       "/dev/random", "/dev/urandom"};

struct StreamDevice {
  const char* path;
  dev_t device;
};

std::vector<StreamDevice> sandbox_stream_devices() {
  std::vector<StreamDevice> devices;
  for (const char* path : kStreamDevices) {
    struct stat info;
    if (stat(path, &info) == 0 && S_ISCHR(info.st_mode)) devices.push_back({path, info.st_rdev});
  }
  return devices;
}

// Only system calls: it runs in the forked child. Each standard stream that is one of the
// devices is opened again through the sandbox's node, with the same access; 0 or an error.
int reopen_device_streams(const std::vector<StreamDevice>& devices) {
  for (int stream = 0; stream < 3; ++stream) {
    struct stat info;
    if (fstat(stream, &info) != 0 || !S_ISCHR(info.st_mode)) continue;
    for (const StreamDevice& device : devices) {
      if (device.device != info.st_rdev) continue;
      const int flags = fcntl(stream, F_GETFL);
      if (flags < 0) return errno;
      const int reopened =
          open(device.path, (flags & (O_ACCMODE | O_APPEND)) | O_NOCTTY | O_CLOEXEC);
      if (reopened < 0) return errno;
      const int placed = dup2(reopened, stream);
      const int error = errno;
      close(reopened);
      if (placed < 0) return error;
      break;
    }
  }
  return 0;
}

[[noreturn]] void report_and_exit(int fd, int error) {
  while (write(fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

}  // namespace

std::expected<pid_t, IoError> start_command(const CommandToRun& command,
                                            const ChildStep& child_step) {
  ExecPlan plan = plan_exec(command);
  const std::vector<StreamDevice> devices = sandbox_stream_devices();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  base::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(IoError::last());
  if (pid == 0) {
    read_end.release();
    if (int error = reopen_device_streams(devices); error != 0) {
      report_and_exit(write_end.get(), error);
    }
    if (child_step) {
      if (int error = child_step(); error != 0) report_and_exit(write_end.get(), error);
    }
    int error = ENOENT;
    bool denied = false;
    for (const auto& candidate : plan.candidates) {
      execve(candidate.c_str(), plan.argv.data(), plan.envp.data());
      // Go on looking through PATH past names that are not there; a permission refusal
      // is reported only when nothing else is found.
      if (errno == EACCES) {
        denied = true;
      } else if (errno != ENOENT && errno != ENOTDIR) {
        error = errno;
        break;
      }
    }
    if (error == ENOENT && denied) error = EACCES;
    report_and_exit(write_end.get(), error);
  }

  write_end.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = read(read_end.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return pid;  // the pipe closed on exec
  // The child failed before or at exec and has exited; reap it.
  int status;
  while (waitpid(pid, &status, __WALL) < 0 && errno == EINTR) {
  }
  return std::unexpected(IoError::from_errno(n == sizeof child_error ? child_error : EIO));
}

std::expected<int, IoError> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
  return status;
}

}  // namespace burrowkit::helper
