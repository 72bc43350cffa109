// The paths come from the build (BURROWKIT_NATIVE_DIR, BURROWKIT_PROBE_DIR); a program
// outside the test build may define both as expressions before including this file.
//
// Plays the module: starts the real helper as process 1 of a real Bubblewrap sandbox with
// its channel end at descriptor 64, and drives the channel from the host side with the
// channel library's own module-side frame code.
#pragma once

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "burrowkit/channel/io.hpp"
#include "burrowkit/channel/local_ipc.hpp"
#include "burrowkit/channel/setup_frame.hpp"
#include "burrowkit/channel/status_frame.hpp"

namespace burrowkit::helper::testing {

inline const std::string kHelper = std::string(BURROWKIT_NATIVE_DIR) + "/burrowkit-linux-helper";
inline const std::string kSocketProbe = std::string(BURROWKIT_PROBE_DIR) + "/socket_probe";
inline const std::string kProxyProbe = std::string(BURROWKIT_PROBE_DIR) + "/proxy_probe";
inline constexpr int kChannelFd = 64;

struct LaunchOptions {
  LaunchOptions(std::vector<std::string> helper_arguments,
                std::map<std::string, std::string> environment = {}, bool unshare_net = false,
                std::vector<std::pair<std::string, std::string>> binds = {},
                int replace_channel_with = -1)
      : helper_arguments(std::move(helper_arguments)),
        environment(std::move(environment)),
        unshare_net(unshare_net),
        binds(std::move(binds)),
        replace_channel_with(replace_channel_with) {}

  std::vector<std::string> helper_arguments;  // after the helper's name
  // The helper's environment; BURROWKIT_LINUX_HELPER_AUTH_FD=64 unless set here (an empty
  // value removes it).
  std::map<std::string, std::string> environment;
  bool unshare_net;
  // Host paths bound read-write into the sandbox (socket directories).
  std::vector<std::pair<std::string, std::string>> binds;
  // Instead of the channel socket, this descriptor is placed at 64.
  int replace_channel_with;
};

struct Finished {
  int exit_code;  // Bubblewrap's, which is the helper's
  std::string out, err;
  // The status frame, or the text of what went wrong reading it.
  std::variant<channel::CommandStatus, std::string> status;
};

class Sandbox {
 public:
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  explicit Sandbox(const LaunchOptions& options) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    module_ = pair[0];
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;

    std::vector<std::string> args = {"/usr/bin/bwrap",  "--die-with-parent", "--new-session",
                                     "--unshare-user",  "--unshare-pid",     "--unshare-ipc",
                                     "--as-pid-1",      "--cap-drop",        "ALL",
                                     "--disable-userns"};
    if (options.unshare_net) args.push_back("--unshare-net");
    for (const char* a : {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc"}) {
      args.push_back(a);
    }
    for (const auto& [from, to] : options.binds) {
      args.insert(args.end(), {"--bind", from, to});
    }
    args.insert(args.end(), {"--chdir", "/", "--", kHelper});
    args.insert(args.end(), options.helper_arguments.begin(), options.helper_arguments.end());

    std::map<std::string, std::string> environment = {
        {"BURROWKIT_LINUX_HELPER_AUTH_FD", std::to_string(kChannelFd)}};
    for (const auto& [name, value] : options.environment) {
      if (value.empty() && name == "BURROWKIT_LINUX_HELPER_AUTH_FD") {
        environment.erase(name);
      } else {
        environment[name] = value;
      }
    }
    std::vector<std::string> env_storage;
    for (const auto& [name, value] : environment) env_storage.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int given = options.replace_channel_with >= 0 ? options.replace_channel_with : pair[1];
    started_ = std::chrono::steady_clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (dup2(given, kChannelFd) < 0) _exit(99);  // dup2 clears close-on-exec
      // Like the module, hand Bubblewrap exactly the streams and the channel.
      close_range(3, kChannelFd - 1, 0);
      close_range(kChannelFd + 1, ~0u, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(98);
    }
    close(pair[1]);
    close(out[1]);
    close(err[1]);
    out_reader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
    (void)channel::setup_transport::set_handshake_timeouts(module_);
  }
  ~Sandbox() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    if (module_ >= 0) close(module_);
  }

  channel::FdStream stream() { return channel::FdStream(module_); }
  int module_fd() const { return module_; }

  void send(std::string_view bytes) {
    auto s = stream();
    (void)channel::write_all(s, bytes);
  }
  void send_token() {
    auto s = stream();
    (void)channel::setup_transport::write_authentication_token(s);
  }
  // Token, bridge token, local IPC frame and environment as the module sends them.
  void configure(const std::map<std::string, std::string>& environment,
                 const std::optional<channel::LocalIpcPolicy>& policy = std::nullopt,
                 const std::optional<std::string>& bridge_token = std::nullopt) {
    auto s = stream();
    send_token();
    if (bridge_token) (void)channel::write_all(s, *bridge_token);
    if (policy) (void)channel::setup_transport::write_local_ipc_frame(s, *policy);
    (void)channel::setup_transport::write_environment(s, environment);
  }
  // The setup frame: empty for ready, else the error's text.
  std::string read_setup() {
    auto s = stream();
    auto result = channel::setup_transport::read_setup_result(s);
    ready_at_ = std::chrono::steady_clock::now();
    return result ? std::string() : result.error().message();
  }
  void release(std::string_view marker = "run") {
    send(marker);
    shutdown(module_, SHUT_WR);
  }
  // Waits for Bubblewrap (killing it after a minute, so a hung helper fails the test
  // instead of stalling it), then reads the status frame.
  Finished finish() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reaped_ = true;
    out_reader_.join();
    err_reader_.join();
    Finished finished{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out_, err_,
                      std::string()};
    auto s = stream();
    auto frame = channel::status_transport::read_status(s);
    if (frame) {
      finished.status = *frame;
    } else {
      finished.status = frame.error().message();
    }
    return finished;
  }
  std::chrono::steady_clock::time_point started() const { return started_; }
  std::chrono::steady_clock::time_point ready_at() const { return ready_at_; }

 private:
  static void drain(int fd, std::string& into) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, n);
    close(fd);
  }

  int module_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_, err_;
  std::thread out_reader_, err_reader_;
  std::chrono::steady_clock::time_point started_, ready_at_;
};

inline std::optional<std::int32_t> raw_status(const Finished& f) {
  if (auto* s = std::get_if<channel::CommandStatus>(&f.status)) {
    if (auto* r = std::get_if<channel::RawWaitStatus>(s)) return r->value;
  }
  return std::nullopt;
}

inline std::optional<channel::LinuxHelperRuntimeFailure> runtime_failure(const Finished& f) {
  if (auto* s = std::get_if<channel::CommandStatus>(&f.status)) {
    if (auto* r = std::get_if<channel::LinuxHelperRuntimeFailure>(s)) return *r;
  }
  return std::nullopt;
}

inline std::string status_error(const Finished& f) {
  if (auto* s = std::get_if<std::string>(&f.status)) return *s;
  return {};
}

// The probe's output, one errno per line.
inline std::vector<int> probe_results(const std::string& out) {
  std::vector<int> results;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (!line.empty() && line.rfind("ns ", 0) != 0) results.push_back(std::stoi(line));
    pos = end + 1;
  }
  return results;
}

}  // namespace burrowkit::helper::testing
