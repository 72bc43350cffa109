// A private temporary directory for Bubblewrap tests and fake "bwrap" scripts.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "burrowkit/base/sha256.hpp"
#include "burrowkit/linux_backend/bwrap_flags.hpp"

namespace burrowkit::linux_backend::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bk-bwrap-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0755) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string help_text(std::vector<BubblewrapFlag> without = {}) {
  std::string text = "usage: bwrap [OPTIONS...] [--] COMMAND [ARGS...]\n";
  for (BubblewrapFlag flag : all_bubblewrap_flags()) {
    if (std::find(without.begin(), without.end(), flag) != without.end()) continue;
    text += "    " + std::string(option_text(flag)) + " ARG   does something\n";
  }
  return text;
}

// A shell script that answers --help with `help` (and `help_status`), and runs
// `sandbox` (shell code, "$*" holds the arguments) for every other call.
struct FakeBwrap {
  std::string help = help_text();
  int help_status = 0;
  std::string help_extra;  // shell code run after printing the help
  std::string sandbox = "exit 0";

  std::string script() const {
    return "#!/bin/sh\nif [ \"$1\" = --help ]; then\ncat <<'EOF_HELP'\n" + help + "EOF_HELP\n" +
           help_extra + "\nexit " + std::to_string(help_status) + "\nfi\n" + sandbox + "\n";
  }
};

// A fake Bubblewrap that writes one line to `log` for every probe it answers.
struct CountingBwrap {
  std::string log;
  std::string marker = "a";  // a byte that changes the file but not what it answers

  std::string script() const {
    FakeBwrap fake;
    fake.help_extra = "echo probe >> '" + log + "'";
    fake.sandbox = "echo probe >> '" + log + "'; exit 0 #" + marker;
    return fake.script();
  }
  std::size_t probes() const {
    std::ifstream in(log);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
};

// Every probe runs once, on the sealed copy that pinning then keeps.
inline constexpr std::size_t kProbesPerPinning = 8;

inline std::string hex_digest_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return base::to_hex(base::sha256(content));
}

}  // namespace burrowkit::linux_backend::testing
