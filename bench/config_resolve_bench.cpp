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

namespace {

constexpr int kDepth = 5;

std::string profile_text(int i, int profiles) {
  const std::string n = std::to_string(i);
  const std::string p = "profiles.tool-" + n;
  std::string t;
  t += "[" + p + "]\n";
  t += "description = \"tool " + n + "\"\n";
  // Profile i inherits i - profiles / 5, so the chains are 5 deep.
  if (i >= profiles / kDepth) {
    t += "inherits = [\"tool-" + std::to_string(i - profiles / kDepth) + "\"]\n";
  }
  t += "workspace_roots = { \"/work/p" + n +
       "\" = true, \"/work/shared/\" = " + (i % 2 == 0 ? "true" : "false") + " }\n\n";

  t += "[" + p + ".filesystem]\n";
  t +=
      "glob_scan_max_depth = 12\nadditional_protected_paths = [\".hg\", \"secrets-" + n + "\"]\n\n";
  const char* targets[] = {"workspace", "tmpdir", "minimal", "absolute", "workspace-root"};
  for (int r = 0; r < 5; ++r) {
    t += "[[" + p + ".filesystem.rules]]\n";
    t += std::string("target = \"") + targets[r] + "\"\n";
    if (r == 0) t += "path = \"src/module-" + std::to_string(i % 3) + "\"\n";
    if (r == 3) t += "path = \"/opt/toolchain-" + n + "/lib\"\n";
    t += r % 2 == 0 ? "access = \"write\"\n" : "access = \"read\"\n";
    if (r == 0)
      t += "read_only_subpaths = [{ target = \"workspace\", path = \"src/module-" +
           std::to_string(i % 3) + "/vendor\" }]\n";
    t += "\n";
  }
  t += "[[" + p + ".filesystem.rules]]\n";
  t += "target = \"workspace-glob\"\npattern = \"**/*.pem\"\naccess = \"deny\"\n\n";

  t += "[" + p + ".network]\n";
  t += "mode = \"enabled\"\ndomain_mode = \"restricted\"\nlocal_network_access = \"deny\"\n";
  t += "domains = [\n";
  const char* domains[] = {"*.pypi.org", "files.pythonhosted.org", "github.com",
                           "*.githubusercontent.com"};
  for (const char* d : domains)
    t += std::string("  { pattern = \"") + d + "\", access = \"allow\" },\n";
  t += "  { pattern = \"api-" + n + ".example.com\", access = \"allow\" },\n]\n";
  t += "gateway = { connect_timeout_ms = " + std::to_string(1000 + i) +
       ", max_concurrent_connections = 32 }\n\n";

  t += "[" + p + ".command]\n";
  t += "program = \"/usr/bin/make\"\nargs = [\"-j8\", \"target-" + n + "\"]\n";
  t += "timeout = { mode = \"limit\", milliseconds = 600000 }\n\n";
  t += "[" + p + ".command.environment]\n";
  t += "inherit = \"core\"\nfilters = { \"LC_*\" = \"include\", \"AWS_*\" = \"exclude\" }\n";
  t += "set = { CC = \"cc\", TOOL_" + n + " = \"1\" }\nremove = [\"SHELL\"]\n\n";

  t += "[" + p + ".approval]\nmode = \"preflight\"\ntimeout_ms = 30000\n\n";
  t += "[" + p + ".platforms.linux.runtime]\nexecutable_roots = [\"/usr/bin\", \"/opt/t" + n +
       "/bin\"]\n\n";
  return t;
}

const std::string& document(int profiles) {
  static std::map<int, std::string> texts;
  std::string& text = texts[profiles];
  if (text.empty()) {
    text = "default_profile = \"tool-0\"\n\n";
    for (int i = 0; i < profiles; ++i) text += profile_text(i, profiles);
  }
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
