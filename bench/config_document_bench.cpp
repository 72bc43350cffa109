// Reading a realistic configuration document of 100 profiles: TOML parsing alone, and
// parsing plus reading into the raw model (de::from_str).
#include <benchmark/benchmark.h>

#include <string>

#include "burrowkit/config/de.hpp"
#include "burrowkit/toml/parser.hpp"

namespace {

// Emits one profile as TOML text. Each profile after the first names the previous one in inherits,
// so profile i sits at the end of a chain of i ancestors; tool-99 has the longest chain, at 99.
std::string profile_text(int i) {
  const std::string n = std::to_string(i);
  const std::string p = "[profiles.tool-" + n + "]";
  std::string t;
  t += p + "\n";
  t += "description = \"Profile " + n + " for the build tool, with its own rules\"\n";
  // For example, i=0 has no inherits key, while i=5 gets inherits = ["tool-4"].
  if (i > 0) t += "inherits = [\"tool-" + std::to_string(i - 1) + "\"]\n";
  t += "workspace_roots = { \"/work/project-" + n + "\" = true, \"/work/shared\" = false }\n\n";

  t += "[profiles.tool-" + n + ".filesystem]\n";
  t += "mode = \"restricted\"\nglob_scan_max_depth = 12\n";
  t += "additional_protected_paths = [\".hg\", \".svn\", \"secrets\"]\n";
  t += "security = { dangerously_allow_git_write = false }\n\n";
  const char* targets[] = {"workspace", "tmpdir", "minimal", "absolute", "workspace-root"};
  // r indexes targets. Only r=3 ("absolute") gets a path. Even r (workspace, minimal,
  // workspace-root) get write and odd r (tmpdir, absolute) get read. Only r=0 gets the two
  // read-only subpaths.
  for (int r = 0; r < 5; ++r) {
    t += "[[profiles.tool-" + n + ".filesystem.rules]]\n";
    t += std::string("target = \"") + targets[r] + "\"\n";
    if (r == 3) t += "path = \"/opt/toolchain-" + n + "/lib\"\n";
    t += r % 2 == 0 ? "access = \"write\"\n" : "access = \"read\"\n";
    t += "missing_path = \"skip\"\n";
    if (r == 0) {
      t += "read_only_subpaths = [{ target = \"workspace\", path = \"vendor\" }, "
           "{ target = \"workspace\", path = \"third_party/pinned\" }]\n";
    }
    t += "\n";
  }
  // A sixth rule uses an absolute glob pattern instead of a selector target.
  t += "[[profiles.tool-" + n + ".filesystem.rules]]\n";
  t += "target = \"absolute-glob\"\npattern = \"/etc/**/*.conf\"\naccess = \"read\"\n\n";

  t += "[profiles.tool-" + n + ".network]\n";
  t += "mode = \"enabled\"\ndomain_mode = \"restricted\"\nunix_socket_mode = \"restricted\"\n";
  t += "local_network_access = \"deny\"\n";
  // Five allow entries followed by one deny entry. The trailing comma after the last element is
  // accepted in TOML arrays.
  t += "domains = [\n";
  const char* domains[] = {"*.pypi.org", "files.pythonhosted.org", "github.com",
                           "*.githubusercontent.com", "registry.npmjs.org"};
  for (const char* d : domains) {
    t += std::string("  { pattern = \"") + d + "\", access = \"allow\" },\n";
  }
  t += "  { pattern = \"*.internal.example\", access = \"deny\" },\n]\n";
  // n is embedded in paths and values like this one, so no two profiles have identical text.
  t +=
      "unix_sockets = [{ path = \"/run/user/1000/agent-" + n + ".sock\", access = \"allow\" }]\n\n";
  t += "[profiles.tool-" + n + ".network.gateway]\n";
  t += "handshake_timeout_ms = 5000\ndns_timeout_ms = 2000\nconnect_timeout_ms = 10000\n";
  t += "max_concurrent_connections = 64\nrelay_byte_limit = \"unlimited\"\n\n";

  t += "[profiles.tool-" + n + ".local_ipc]\nunix_sockets = [\"/tmp/ipc-" + n + ".sock\"]\n\n";

  t += "[profiles.tool-" + n + ".command]\n";
  t += "program = \"/usr/bin/make\"\nargs = [\"-j8\", \"-C\", \"/work/project-" + n +
       "\", \"all\", \"check\"]\n";
  t += "working_directory = \"/work/project-" + n + "\"\n";
  t += "stdio = { stdin = \"null\", stdout = \"pipe\", stderr = \"pipe\" }\n";
  t += "timeout = { mode = \"limit\", milliseconds = 600000 }\n\n";
  t += "[profiles.tool-" + n + ".command.environment]\n";
  t += "inherit = \"core\"\nremove = [\"SSH_AUTH_SOCK\", \"GPG_AGENT_INFO\"]\n";
  t += "filters = { \"LC_*\" = \"include\", \"AWS_*\" = \"exclude\" }\n";
  t += "set = { CC = \"gcc-12\", CXX = \"g++-12\", MAKEFLAGS = \"-s\", BUILD_ID = \"" + n +
       "\" }\n\n";

  t += "[profiles.tool-" + n + ".approval]\n";
  t += "mode = \"preflight\"\ntimeout_ms = 30000\non_timeout = \"deny\"\npersistence = "
       "\"session\"\n\n";
  t += "[profiles.tool-" + n + ".runtime]\nexecutable_roots = [\"/usr/bin\", \"/opt/toolchain-" +
       n + "/bin\"]\n\n";
  // The platform sections come last: a linux override that disables the network, and a macos table
  // carrying only a description.
  t += "[profiles.tool-" + n + ".platforms.linux.network]\nmode = \"disabled\"\n";
  t += "[profiles.tool-" + n + ".platforms.macos]\ndescription = \"macOS variant\"\n\n";
  return t;
}

// The static local builds the text once, on the first call, and every benchmark reuses it.
// default_profile names tool-0, the head of the inheritance chain.
const std::string& document() {
  static const std::string text = [] {
    std::string t = "default_profile = \"tool-0\"\n\n";
    for (int i = 0; i < 100; ++i) t += profile_text(i);
    return t;
  }();
  return text;
}

void BM_TomlParseOnly(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // Times only the TOML parser, not the reading into the configuration model.
    auto root = burrowkit::toml::parse(text);
    if (!root) state.SkipWithError("document does not parse");
    benchmark::DoNotOptimize(root);
  }
  // Iterations multiplied by the document size lets the library report throughput in bytes per
  // second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TomlParseOnly)->Unit(benchmark::kMicrosecond);

void BM_ConfigDocumentFromStr(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto config = burrowkit::config::de::from_str(text);
    // The count check catches a document that reads successfully but comes back with fewer than
    // the 100 profiles written.
    if (!config || config->profiles.size() != 100) state.SkipWithError("document does not read");
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // Records the input size so that runs on differently sized documents can be compared.
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ConfigDocumentFromStr)->Unit(benchmark::kMicrosecond);

// A document whose last profile fails: the whole text is parsed and read, then the error
// is rendered with its source line.
void BM_ConfigDocumentErrorText(benchmark::State& state) {
  // The appended table adds a 101st profile. Its negative timeout_ms is what the loop requires
  // from_str to reject. The text is built once per run, outside the loop.
  const std::string text = document() + "[profiles.zzz.approval]\ntimeout_ms = -1\n";
  for (auto _ : state) {
    auto config = burrowkit::config::de::from_str(text);
    if (config) {
      // Skipping does not leave the loop body: without the break, error() would be read
      // from a value.
      state.SkipWithError("document unexpectedly reads");
      break;
    }
    // Rendering the message is part of each timed iteration, not only the failed read.
    std::string message = config.error().message();
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigDocumentErrorText)->Unit(benchmark::kMicrosecond);

}  // namespace
