// Launch-to-exit of `true` through the Linux backend (restricted and unrestricted
// views), against Bubblewrap run directly with the same namespace options and the same
// view; and a soak of 1,000 launches in a row that must leave no descriptor, process or
// temporary file behind.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "burrowkit/compose/compose.hpp"
#include "burrowkit/linux_backend/backend.hpp"
#include "burrowkit/linux_backend/child.hpp"
#include "burrowkit/linux_backend/filesystem_plan.hpp"
#include "burrowkit/linux_backend/launch_plan.hpp"
#include "burrowkit/linux_backend/process_spawn.hpp"
#include "burrowkit/policy/sandbox_policy.hpp"
#include "launch_bench_support.hpp"

namespace {

using namespace burrowkit;
using linux_backend::LinuxBackend;

using launch_bench::backend;
using launch_bench::ok;

// Builds a read-only rule for one absolute path; ok aborts the process if the path or rule is
// rejected.
policy::FilesystemRule read_rule(const char* path) {
  return ok(policy::FilesystemRule::from_target(ok(policy::PathSelector::absolute(path)),
                                                policy::AccessMode::Read));
}

// The network as the Python module opens it fully: no gateway, no filtering.
policy::NetworkPolicy open_network() {
  policy::NetworkPolicy network = policy::NetworkPolicy::enabled();
  // Unix sockets and local network access are switched on beyond NetworkPolicy::enabled(), which
  // the gateway benchmark passes on its own.
  network.unix_socket_mode = policy::UnixSocketMode::Enabled;
  network.local_network_access = true;
  return network;
}

// What `true` needs: the system directories, read-only.
struct Scenario {
  policy::SandboxPolicy policy;
  // The ceiling pairs an unrestricted filesystem with the open network, and bound wraps it with
  // inherit_all.
  policy::SandboxPolicy ceiling{policy::FilesystemPolicy::unrestricted(), open_network()};
  command::EnvironmentSpec environment = command::EnvironmentSpec::inherit_core();
  compose::PolicyCeiling bound =
      compose::PolicyCeiling::create(ceiling, command::EnvironmentSpec::inherit_all());
  // Declared after policy, environment and bound because the constructor composes it from them and
  // members are initialized in declaration order; moving it above them would read members not yet
  // built.
  compose::EffectiveSandbox sandbox;
  // The working directory is /usr, which bubblewrap_alone repeats with --chdir so both benchmarks
  // start the command in the same place.
  policy::PathResolutionContext runtime =
      ok(policy::PathResolutionContext::create().with_current_directory("/usr"));
  command::CommandRequest request =
      command::CommandRequest::create(ok(command::CommandSpec::create("/usr/bin/true")))
          .with_stdout(command::StdioMode::Null)
          .with_stderr(command::StdioMode::Null);

  // restricted gives a read-only view of /usr, /bin, /lib and /lib64, otherwise an unrestricted
  // filesystem; a composition failure aborts through ok.
  explicit Scenario(bool restricted, policy::NetworkPolicy network = open_network())
      : policy{restricted
                   ? policy::FilesystemPolicy::restricted({read_rule("/usr"), read_rule("/bin"),
                                                           read_rule("/lib"), read_rule("/lib64")})
                   : policy::FilesystemPolicy::unrestricted(),
               std::move(network)},
        sandbox(
            ok(compose::compose(compose::CompositionRequest::create(policy, environment, bound)))) {
  }

  // Prepares, spawns and waits for one run; any backend error aborts the process through ok, so
  // callers only compare what child.wait() yields with 0.
  int launch_to_exit() const {
    auto prepared = ok(backend().prepare(request, sandbox, runtime));
    linux_backend::LinuxChild child = ok(backend().spawn(std::move(prepared)));
    return ok(child.wait());
  }

  // Bubblewrap alone: the launch's namespace options and view, with `true` in place
  // of the helper.
  int bubblewrap_alone() const {
    // The request is still prepared, because lowering the filesystem view takes the prepared
    // request along with the helper snapshot.
    auto prepared = ok(backend().prepare(request, sandbox, runtime));
    const bool restricted =
        sandbox.filesystem().requirements().mode != policy::FilesystemMode::Unrestricted;
    auto plan =
        ok(linux_backend::filesystem::lower({.backend = backend(),
                                             .request = prepared,
                                             .helper_snapshot = backend().helper_snapshot()->get()},
                                            sandbox.filesystem()));
    std::vector<std::string> argv = {"/usr/bin/bwrap"};
    for (std::string& argument : linux_backend::namespace_args(false)) argv.push_back(argument);
    linux_backend::ControlledDescriptors descriptors;
    std::map<int, int> numbers;
    // Each descriptor of the plan moves into ControlledDescriptors, and the map records the host
    // number against the number insert returns; remap_descriptor_arguments then rewrites the
    // view's arguments to use those numbers.
    for (auto& fd : plan.descriptors) {
      const int host = fd.get();
      numbers.emplace(host, ok(descriptors.insert(std::move(fd))));
    }
    std::vector<std::string> view = plan.arguments;
    ok(linux_backend::FilesystemPlan::remap_descriptor_arguments(view, numbers));
    argv.insert(argv.end(), view.begin(), view.end());
    // /proc is mounted after the view's own arguments, and the root is remounted read-only only
    // for a restricted view whose plan asks for it.
    argv.insert(argv.end(), {"--proc", "/proc"});
    if (restricted && plan.read_only_root) argv.insert(argv.end(), {"--remount-ro", "/"});
    argv.insert(argv.end(), {"--chdir", "/usr", "--", "/usr/bin/true"});
    auto process = ok(linux_backend::spawn_process(
        argv[0], argv, {}, descriptors,
        {command::StdioMode::Null, command::StdioMode::Null, command::StdioMode::Null}));
    int status = 0;
    ::waitpid(process.pid, &status, 0);
    // This is the raw wait status, which is 0 only when the child exited normally with code 0, so
    // the caller's check against 0 reads as for launch_to_exit.
    return status;
  }
};

void BM_LaunchToExit(benchmark::State& state) {
  const Scenario scenario(state.range(0) != 0);
  for (auto _ : state) {
    if (scenario.launch_to_exit() != 0) state.SkipWithError("true did not exit with 0");
  }
}
BENCHMARK(BM_LaunchToExit)->ArgName("restricted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The default network policy routes through the gateway: its start and shutdown
// are part of every launch.
void BM_LaunchToExitThroughGateway(benchmark::State& state) {
  // Passing NetworkPolicy::enabled() without open_network's two additions is the only difference
  // from BM_LaunchToExit.
  const Scenario scenario(state.range(0) != 0, policy::NetworkPolicy::enabled());
  for (auto _ : state) {
    if (scenario.launch_to_exit() != 0) state.SkipWithError("true did not exit with 0");
  }
}
BENCHMARK(BM_LaunchToExitThroughGateway)
    ->ArgName("restricted")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_BubblewrapAlone(benchmark::State& state) {
  const Scenario scenario(state.range(0) != 0);
  for (auto _ : state) {
    if (scenario.bubblewrap_alone() != 0) state.SkipWithError("true did not exit with 0");
  }
}
BENCHMARK(BM_BubblewrapAlone)->ArgName("restricted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Errors are ignored: a missing or unreadable directory counts as zero entries, and an error while
// iterating ends the count early.
std::size_t count_entries(const std::string& directory) {
  std::error_code ignored;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(directory, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++count;
  }
  return count;
}

// Our child processes, zombies included.
std::size_t count_children() {
  std::size_t count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in parentheses may itself hold spaces or ')', so fields are taken after the
    // last ')': in "42 (a) b) Z 17 ..." state is Z and parent 17. A process gone before its stat
    // was read gives empty text and is skipped.
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(text.substr(paren + 1));
    std::string state, parent;
    fields >> state >> parent;
    if (parent == self) ++count;
  }
  return count;
}

std::size_t count_temporary() {
  // Sums the state root's mount-targets entries and the /tmp entries named .burrowkit-network-*;
  // the soak compares this sum before and after.
  std::size_t count = count_entries(linux_backend::default_state_root() + "/mount-targets");
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with(".burrowkit-network-")) ++count;
  }
  return count;
}

// 1,000 launches (restricted, so each one makes and removes a temporary ".git"
// target), then the host process holds what it held before.
void BM_LaunchSoak(benchmark::State& state) {
  const Scenario scenario(true);
  scenario.launch_to_exit();  // the backend's own descriptors open before counting
  // Baselines are taken after that first launch, so what it keeps open for the rest of the process
  // is not counted as left behind.
  const std::size_t descriptors = count_entries("/proc/self/fd");
  const std::size_t children = count_children();
  const std::size_t temporary = count_temporary();
  for (auto _ : state) {
    // All 1,000 launches run inside one iteration, and Iterations(1) keeps it at one, so the
    // reported time covers the whole soak.
    for (int i = 0; i < 1000; ++i) {
      if (scenario.launch_to_exit() != 0) state.SkipWithError("true did not exit with 0");
    }
  }
  // Each counter is a difference from its baseline and can be negative if something closed or
  // exited meanwhile.
  state.counters["new_descriptors"] =
      static_cast<double>(count_entries("/proc/self/fd")) - static_cast<double>(descriptors);
  state.counters["new_children"] =
      static_cast<double>(count_children()) - static_cast<double>(children);
  state.counters["new_temporary"] =
      static_cast<double>(count_temporary()) - static_cast<double>(temporary);
  if (state.counters["new_descriptors"] != 0 || state.counters["new_children"] != 0 ||
      state.counters["new_temporary"] != 0) {
    std::fprintf(stderr, "left behind: %g descriptors, %g processes, %g temporary entries\n",
                 state.counters["new_descriptors"].value, state.counters["new_children"].value,
                 state.counters["new_temporary"].value);
    state.SkipWithError("launches left something behind");
  }
}
BENCHMARK(BM_LaunchSoak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
