// What trace supervision costs the sandboxed command, and how long the helper takes to
// start: 10,000 connects to a Unix socket from inside a real sandbox, untraced, traced with
// no local IPC policy (no seccomp stops) and traced with one (every connect stops for the
// helper); and the time from starting Bubblewrap to the helper's ready frame. Each
// benchmark reports the time the probe measured inside the sandbox (manual time).
#include <benchmark/benchmark.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {
// <build>/bench/<this binary>: the build tree is two levels up.
std::string build_root() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}
}  // namespace

#define BURROWKIT_NATIVE_DIR (build_root() + "/python/burrowkit/native/linux-x86_64")
#define BURROWKIT_PROBE_DIR (build_root() + "/libs/burrowkit-linux-helper/probes")
#include "../libs/burrowkit-linux-helper/tests/sandbox_harness.hpp"

namespace {

using namespace burrowkit::helper::testing;

// A listening socket in a private directory; every connection is accepted and closed.
class Listener {
 public:
  Listener() {
    char templ[] = "/tmp/burrowkit-bench-XXXXXX";
    dir_ = mkdtemp(templ);
    chmod(dir_.c_str(), 0777);
    path_ = dir_ + "/s.sock";
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    chmod(path_.c_str(), 0777);
    listen(fd_, 4096);
    acceptor_ = std::thread([this] {
      while (true) {
        const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        close(client);
      }
    });
  }
  ~Listener() {
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int fd_;
  std::thread acceptor_;
};

enum class Supervision { Untraced, Traced, TracedWithPolicy };

void BM_UnixConnects(benchmark::State& state) {
  const auto supervision = static_cast<Supervision>(state.range(0));
  Listener listener;
  std::map<std::string, std::string> environment;
  std::optional<burrowkit::channel::LocalIpcPolicy> policy;
  if (supervision != Supervision::Untraced) environment["BURROWKIT_LINUX_HARDENING_REQUIRED"] = "1";
  if (supervision == Supervision::TracedWithPolicy) {
    environment["BURROWKIT_LINUX_NETWORK_MODE"] = "direct-with-unix";
    policy = burrowkit::channel::LocalIpcPolicy{};
    policy->allowed = {listener.path()};
    policy->default_allow = false;
  }
  for (auto _ : state) {
    Sandbox sandbox(LaunchOptions(
        {"--apply-hardening", kSocketProbe, "connect-loop:" + listener.path() + ":10000"},
        environment, false, {{listener.dir(), listener.dir()}}));
    sandbox.configure({}, policy);
    if (!sandbox.read_setup().empty()) {
      state.SkipWithError("setup failed");
      return;
    }
    sandbox.release();
    const auto finished = sandbox.finish();
    const auto at = finished.out.find("ns ");
    if (at == std::string::npos) {
      state.SkipWithError(("probe failed: " + finished.out + finished.err).c_str());
      return;
    }
    state.SetIterationTime(std::stod(finished.out.substr(at + 3)) / 1e9);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_UnixConnects)
    ->ArgName("untraced_traced_policy")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// From starting Bubblewrap to the helper's ready frame: untraced (the command starts only
// after release) and traced (the command has been executed and waits at its first
// instruction).
void BM_HelperStartup(benchmark::State& state) {
  std::map<std::string, std::string> environment;
  if (state.range(0) == 1) environment["BURROWKIT_LINUX_HARDENING_REQUIRED"] = "1";
  for (auto _ : state) {
    Sandbox sandbox(LaunchOptions({"--apply-hardening", "/bin/true"}, environment));
    sandbox.configure({});
    if (!sandbox.read_setup().empty()) {
      state.SkipWithError("setup failed");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(sandbox.ready_at() - sandbox.started()).count());
    sandbox.release();
    sandbox.finish();
  }
}
BENCHMARK(BM_HelperStartup)
    ->ArgName("traced")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Bubblewrap alone running /bin/true to its end, for comparison.
void BM_BubblewrapAlone(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/bin/bwrap", "bwrap", "--die-with-parent", "--new-session", "--unshare-user",
            "--unshare-pid", "--unshare-ipc", "--as-pid-1", "--cap-drop", "ALL", "--disable-userns",
            "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--", "/bin/true",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}
BENCHMARK(BM_BubblewrapAlone)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
