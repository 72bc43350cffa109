// Loading and resolving configuration documents of 100 and 400 profiles arranged as
// inheritance chains of depth 5: loading alone (read and check), resolving every profile
// of a loaded document for linux, and both together. The resolve benchmarks report the
// time per profile, which should not grow with the document, and the load-and-resolve
// benchmark the document bytes per second. The parts of loading are measured on their
// own as well: the TOML parse alone, and the parse plus reading into the document model.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "burrowkit/config/config.hpp"
#include "burrowkit/config/de.hpp"
#include "burrowkit/config/resolve.hpp"
#include "burrowkit/toml/parser.hpp"
#include "profile_document.hpp"

namespace {

const std::string& document(int profiles) {
  static std::map<int, std::string> texts;
  std::string& text = texts[profiles];
  if (text.empty()) text = burrowkit::bench::profile_document(profiles);
  return text;
}

std::vector<std::string> profile_names(int profiles) {
  std::vector<std::string> names;
  for (int i = 0; i < profiles; ++i) names.push_back("tool-" + std::to_string(i));
  return names;
}

void resolve_all(benchmark::State& state, const burrowkit::config::Config& config,
                 const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    auto resolved = config.resolve_for_platform(name, burrowkit::permissions::PlatformId::Linux);
    if (!resolved) {
      state.SkipWithError(resolved.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(resolved);
  }
}

void BM_Load(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto config = burrowkit::config::Config::from_toml(text);
    if (!config) {
      state.SkipWithError(config.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Load)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_ParseToml(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto root = burrowkit::toml::parse(text);
    if (!root) {
      state.SkipWithError(root.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseToml)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ReadDocument(benchmark::State& state) {
  const std::string& text = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto raw = burrowkit::config::de::from_str(text);
    if (!raw) {
      state.SkipWithError(raw.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadDocument)->Arg(100)->Unit(benchmark::kMillisecond);

// "per_profile" is the time of one profile's resolution.
void BM_ResolveEveryProfile(benchmark::State& state) {
  const int profiles = static_cast<int>(state.range(0));
  auto config = burrowkit::config::Config::from_toml(document(profiles));
  if (!config) {
    state.SkipWithError(config.error().message().c_str());
    return;
  }
  const std::vector<std::string> names = profile_names(profiles);
  for (auto _ : state) resolve_all(state, *config, names);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * profiles);
  state.counters["per_profile"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * profiles,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResolveEveryProfile)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

void BM_LoadAndResolveEveryProfile(benchmark::State& state) {
  const int profiles = static_cast<int>(state.range(0));
  const std::string& text = document(profiles);
  const std::vector<std::string> names = profile_names(profiles);
  for (auto _ : state) {
    auto config = burrowkit::config::Config::from_toml(text);
    if (!config) {
      state.SkipWithError(config.error().message().c_str());
      return;
    }
    resolve_all(state, *config, names);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * profiles);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadAndResolveEveryProfile)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace
