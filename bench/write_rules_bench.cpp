// Launch-to-exit of `true` through the Linux backend with many `write` rules against none.
// Each writable directory gets the protected names of the policy (".git" and the others)
// as read-only placeholders, so a launch makes, registers and removes several of them per
// rule: the per-user registry and its setup lock are what this measures. The setup lock's
// longest hold during a launch is reported as a counter ("lock_ms"), and the launch's time
// split in two: up to the command's start ("start_ms": the view is lowered, Bubblewrap
// mounts it, the steps are made) and from there to its end ("end_ms": the placeholders
// go).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "burrowkit/compose/compose.hpp"
#include "burrowkit/linux_backend/backend.hpp"
#include "burrowkit/linux_backend/child.hpp"
#include "burrowkit/linux_backend/mount_target.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"
#include "launch_bench_support.hpp"

namespace {

using namespace burrowkit;
using linux_backend::LinuxBackend;

using launch_bench::backend;
using launch_bench::ok;

policy::FilesystemRule rule(const std::string& path, policy::AccessMode access) {
  return ok(policy::FilesystemRule::from_target(ok(policy::PathSelector::absolute(path)), access));
}

// A workspace of `count` directories, each with a `write` rule, the workspace itself and
// the system directories read-only.
struct Scenario {
  std::string root;
  policy::SandboxPolicy policy;
  command::EnvironmentSpec environment = command::EnvironmentSpec::inherit_core();
  policy::SandboxPolicy ceiling{policy::FilesystemPolicy::unrestricted(),
                                policy::NetworkPolicy::disabled()};
  compose::PolicyCeiling bound =
      compose::PolicyCeiling::create(ceiling, command::EnvironmentSpec::inherit_all());
  std::optional<compose::EffectiveSandbox> sandbox;
  policy::PathResolutionContext runtime =
      ok(policy::PathResolutionContext::create().with_current_directory("/usr"));
  command::CommandRequest request =
      command::CommandRequest::create(ok(command::CommandSpec::create("/usr/bin/true")))
          .with_stdout(command::StdioMode::Null)
          .with_stderr(command::StdioMode::Null);

  explicit Scenario(int count) {
    std::string pattern = "/tmp/burrowkit-write-rules-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    std::vector<policy::FilesystemRule> rules;
    for (const char* system : {"/usr", "/bin", "/lib", "/lib64"}) {
      rules.push_back(rule(system, policy::AccessMode::Read));
    }
    rules.push_back(rule(root, policy::AccessMode::Read));
    for (int i = 0; i < count; ++i) {
      const std::string directory = root + "/d" + std::to_string(i);
      std::filesystem::create_directory(directory);
      rules.push_back(rule(directory, policy::AccessMode::Write));
    }
    policy = policy::SandboxPolicy{policy::FilesystemPolicy::restricted(std::move(rules)),
                                   policy::NetworkPolicy::disabled()};
    sandbox.emplace(
        ok(compose::compose(compose::CompositionRequest::create(policy, environment, bound))));
  }
  ~Scenario() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // Summed over the iterations.
  struct Times {
    double start_ms = 0;
    double end_ms = 0;
  };

  int launch_to_exit(Times& times) const {
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    const auto begun = Clock::now();
    auto prepared = ok(backend().prepare(request, *sandbox, runtime));
    linux_backend::LinuxChild child = ok(backend().spawn(std::move(prepared)));
    const auto started = Clock::now();
    const int code = ok(child.wait());
    times.start_ms += ms(started - begun);
    times.end_ms += ms(Clock::now() - started);
    return code;
  }
};

// The longest time the setup lock is held at a stretch during a launch: another launch of
// this user waits that long for it. A thread polls the lock file every 0.1 ms, taking and
// dropping the lock at once (taking it through `SetupLock` would sweep the registry while
// holding it, and so hold up the launch measured).
class LockWatcher {
 public:
  LockWatcher()
      : file_(::open((linux_backend::default_state_root() + "/setup.lock").c_str(),
                     O_RDWR | O_CLOEXEC)),
        thread_([this] {
          auto last = std::chrono::steady_clock::now();
          while (!stop_) {
            const auto now = std::chrono::steady_clock::now();
            if (::flock(file_, LOCK_EX | LOCK_NB) == 0) {
              ::flock(file_, LOCK_UN);
              longest_ = std::max(longest_.load(), now - last);
              last = now;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        }) {}
  ~LockWatcher() {
    stop_ = true;
    thread_.join();
    ::close(file_);
  }
  double longest_ms() const {
    return std::chrono::duration<double, std::milli>(longest_.load()).count();
  }

 private:
  int file_;
  std::atomic<bool> stop_{false};
  std::atomic<std::chrono::steady_clock::duration> longest_{};
  std::thread thread_;
};

void BM_LaunchWithWriteRules(benchmark::State& state) {
  const Scenario scenario(static_cast<int>(state.range(0)));
  double lock_ms = 0;
  Scenario::Times times;
  for (auto _ : state) {
    const LockWatcher watcher;
    if (scenario.launch_to_exit(times) != 0) state.SkipWithError("true did not exit with 0");
    lock_ms = std::max(lock_ms, watcher.longest_ms());
  }
  state.counters["lock_ms"] = lock_ms;
  state.counters["start_ms"] =
      benchmark::Counter(times.start_ms, benchmark::Counter::kAvgIterations);
  state.counters["end_ms"] = benchmark::Counter(times.end_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LaunchWithWriteRules)
    ->ArgName("rules")
    ->Arg(0)
    ->Arg(500)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
