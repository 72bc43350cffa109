// Reading realistic configuration documents of 100 profiles: throughput (bytes per
// second) and time per document. Two shapes: a mix of every form the reader knows, and
// the document the configuration load benchmark reads (arrays of tables, inline tables
// in arrays, short strings), whose parse is part of loading a configuration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "burrowkit/toml/parser.hpp"
#include "profile_document.hpp"

namespace {

// Profiles in the mix of forms a real document uses: header tables, dotted keys, inline
// tables, arrays of tables, positional records, comments and the odd wide integer.
std::string make_document(int profiles) {
  std::string doc = "# generated configuration\ndefault_profile = \"p0\"\n\n";
  for (int i = 0; i < profiles; ++i) {
    const std::string p = "profiles.p" + std::to_string(i);
    const std::string parent = i == 0 ? "" : "\"p" + std::to_string(i - 1) + "\"";
    doc += "[" + p + "]\n";
    doc += "description = \"Profile number " + std::to_string(i) + " for the build tools\"\n";
    doc += "inherits = [" + parent + "]\n";
    doc += "workspace_roots = { \"/home/dev/src/project-" + std::to_string(i) +
           "\" = true, \"/tmp/scratch\" = false }\n\n";
    doc += "[" + p + ".filesystem]\n";
    doc += "mode = \"restricted\"\nglob_scan_max_depth = 12\n";
    doc += "additional_protected_paths = [\".env\", \"secrets/\"]\n";
    doc += "security.dangerously_allow_git_write = false\n";
    doc +=
        "rules = [\n"
        "  { target = \"workspace\", access = \"write\", read_only_subpaths = [\n"
        "    { target = \"workspace\", path = \".git\" },\n  ] },\n"
        "  { target = \"absolute\", path = '/usr/share/doc', access = \"read\", "
        "missing_path = \"skip\" },\n"
        "  [\"absolute-glob\", \"\", \"/opt/tools/**/bin\", \"read\"],\n]\n\n";
    doc += "[" + p + ".network]\n";
    doc += "mode = \"enabled\"\ndomain_mode = \"restricted\"\nlocal_network_access = \"deny\"\n";
    doc += "gateway = { connect_timeout_ms = 10_000, relay_byte_limit = 18446744073709551615 }\n";
    for (const char* domain : {"*.example.com", "registry.npmjs.org", "pypi.org"}) {
      doc += "[[" + p + ".network.domains]]\npattern = \"" + domain + "\"\naccess = \"allow\"\n";
    }
    doc += "\n[" + p + ".command]\n";
    doc += "program = \"/usr/bin/make\"\nargs = [\"-j\", \"8\", \"all\"]\n";
    doc += "working_directory = \"/home/dev/src\"\n";
    doc += "environment.inherit = \"core\"\n";
    doc += "environment.set = { LANG = \"C.UTF-8\", CC = \"gcc\" }\n";
    doc += "environment.filters = { \"CARGO_*\" = \"include\", \"AWS_*\" = \"exclude\" }\n";
    doc += "stdio = { stdin = \"null\", stdout = \"pipe\", stderr = \"pipe\" }\n";
    doc += "timeout = { mode = \"limit\", milliseconds = 600_000 }  # ten minutes\n\n";
    doc += "[" + p +
           ".approval]\nmode = \"on-demand\"\ntimeout_ms = 30000\n"
           "on_timeout = \"deny\"\npersistence = \"session\"\n\n";
    doc += "[" + p + ".platforms.linux.runtime]\n";
    doc += "executable_roots = [\"/usr/bin\", \"/usr/local/bin\"]\n\n";
  }
  return doc;
}

void run_parse(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    auto parsed = burrowkit::toml::parse(doc);
    if (!parsed) {
      state.SkipWithError(parsed.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

void BM_ParseConfiguration(benchmark::State& state) {
  run_parse(state, make_document(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseConfiguration)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ParseProfileDocument(benchmark::State& state) {
  run_parse(state, burrowkit::bench::profile_document(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseProfileDocument)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
