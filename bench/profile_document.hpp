// The document of the configuration load benchmarks: profiles arranged as inheritance
// chains of depth 5, each with filesystem rules, domain rules, a command with its
// environment, an approval and a linux runtime section. The TOML reader's benchmark reads
// it too, so that the reader's share of a load can be measured on its own.
#pragma once

#include <string>

namespace burrowkit::bench {

inline constexpr int kDepth = 5;

inline std::string profile_text(int i, int profiles) {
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

// The whole document of `profiles` profiles.
inline std::string profile_document(int profiles) {
  std::string text = "default_profile = \"tool-0\"\n\n";
  for (int i = 0; i < profiles; ++i) text += profile_text(i, profiles);
  return text;
}

}  // namespace burrowkit::bench
