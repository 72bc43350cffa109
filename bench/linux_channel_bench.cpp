// The helper channel's environment frame (written by the module, read by the helper in
// memory and across a socket pair) and the construction of a Linux backend.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "burrowkit/base/sha256.hpp"
#include "burrowkit/base/unique_fd.hpp"
#include "burrowkit/channel/environment_frame.hpp"
#include "burrowkit/channel/local_ipc.hpp"
#include "burrowkit/linux_backend/backend.hpp"

namespace {

using namespace burrowkit;

// Builds `count` distinct variables named VARIABLE_0, VARIABLE_1 and so on, each valued with
// `value_size` 'v' characters, so 40 and 64 give 40 entries of 64 bytes.
channel::EnvironmentMap environment_of(std::size_t count, std::size_t value_size) {
  channel::EnvironmentMap map;
  for (std::size_t i = 0; i < count; ++i) {
    map.emplace("VARIABLE_" + std::to_string(i), std::string(value_size, 'v'));
  }
  return map;
}

void BM_EnvironmentFrameWrite(benchmark::State& state) {
  // The map is built once outside the timed loop, and a fresh StringWriter per iteration keeps
  // each frame from appending to the previous one.
  const auto map = environment_of(state.range(0), 64);
  for (auto _ : state) {
    channel::StringWriter out;
    benchmark::DoNotOptimize(channel::environment_transport::write_environment(out, map));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnvironmentFrameWrite)->Arg(40)->Arg(4096);

void BM_EnvironmentFrameReadMemory(benchmark::State& state) {
  channel::StringWriter out;
  (void)channel::environment_transport::write_environment(out, environment_of(state.range(0), 64));
  for (auto _ : state) {
    channel::MemoryReader in(out.bytes());
    benchmark::DoNotOptimize(channel::environment::read_environment(in));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EnvironmentFrameReadMemory)->Arg(40)->Arg(4096);

// Module writes, helper reads, over a real socket pair: the handshake's environment step.
void BM_EnvironmentFrameOverSocket(benchmark::State& state) {
  const auto map = environment_of(state.range(0), 64);
  for (auto _ : state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    // A new socket pair per iteration puts its creation, and the closing of both ends by UniqueFd
    // at the end of the iteration, inside the timed region.
    base::UniqueFd module_end(fds[0]), helper_end(fds[1]);
    // The module side writes on its own thread so that writing and reading overlap; a frame
    // written first on one thread could fill the socket buffer and block before anything reads it.
    std::thread writer([&] {
      channel::FdStream stream(module_end.get());
      (void)channel::environment_transport::write_environment(stream, map);
    });
    channel::FdStream stream(helper_end.get());
    benchmark::DoNotOptimize(channel::environment::read_environment(stream));
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Real time, because the writer's work runs on a second thread that the main thread's CPU time
// would leave out.
BENCHMARK(BM_EnvironmentFrameOverSocket)->Arg(40)->Arg(4096)->UseRealTime();

void BM_LocalIpcFrameRoundTrip(benchmark::State& state) {
  channel::LocalIpcPolicy policy;
  policy.default_allow = false;
  // Sixty-four allowed paths with default_allow false; each iteration writes the policy and reads
  // it back from the same bytes.
  for (int i = 0; i < 64; ++i)
    policy.allowed.push_back("/run/user/1000/socket-" + std::to_string(i));
  for (auto _ : state) {
    channel::StringWriter out;
    (void)channel::local_ipc::write_frame(out, policy);
    channel::MemoryReader in(out.bytes());
    benchmark::DoNotOptimize(channel::local_ipc::read_frame(in));
  }
}
BENCHMARK(BM_LocalIpcFrameRoundTrip);

// Discovery, sixteen Bubblewrap probes, two sealed copies.
void BM_LinuxBackendCreate(benchmark::State& state) {
  // A fixed directory under the system temporary path, created if absent and removed after the
  // loop.
  auto dir = std::filesystem::temp_directory_path() / "bk-bench-backend";
  std::filesystem::create_directories(dir);
  {
    std::ofstream helper(dir / "burrowkit-linux-helper");
    helper << "#!/bin/sh\n";
  }
  std::filesystem::permissions(dir / "burrowkit-linux-helper", std::filesystem::perms::owner_all);
  linux_backend::LinuxBackendConfig config(dir.string(), (dir / "burrowkit-linux-helper").string());
  // The expected helper digest is computed from the same text written to the file, so changing the
  // script means changing both strings together.
  config.resource_digests.hardening_helper = base::to_hex(base::sha256("#!/bin/sh\n"));
  for (auto _ : state) {
    auto backend = linux_backend::LinuxBackend::create(config, {"/usr/bin:/bin", "/"});
    if (!backend) state.SkipWithError(backend.error().message().c_str());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LinuxBackendCreate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
