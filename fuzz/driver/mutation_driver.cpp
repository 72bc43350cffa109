// A small coverage-guided mutation driver for fuzz targets written for libFuzzer (an
// `LLVMFuzzerTestOneInput` function), for the targets clang cannot build here: clang 14
// cannot compile libstdc++ 12's std::expected, which most of the project needs. The target
// and the libraries are compiled by g++ with AddressSanitizer, UndefinedBehaviorSanitizer
// and edge coverage (coverage.hpp); an input that reaches a new edge joins the pool.
//
//   <target> [SEED-FILE-OR-DIR...]     mutate from the seeds (an empty input if none)
//   <target> --replay FILE...          run each file once
//
//   BURROWKIT_FUZZ_SECONDS     time bound of a run (default 240)
//   BURROWKIT_FUZZ_ITERATIONS  iteration bound (default 0: none)
//   BURROWKIT_FUZZ_SEED        the random seed (default from the clock; always printed)
//   BURROWKIT_FUZZ_MAX_LEN     longest input made by mutation (default 4096)
//   BURROWKIT_FUZZ_TIMEOUT     seconds one input may take (default 10)
//   BURROWKIT_FUZZ_DICT        a dictionary in libFuzzer's format (name="value" lines)
//   BURROWKIT_FUZZ_CORPUS      a directory that receives every input that joins the pool
//   BURROWKIT_FUZZ_ARTIFACTS   where an input that fails is written (default: the current
//                              directory)
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "coverage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<std::uint8_t>;

// The input being run, kept where the death and alarm handlers can write it out.
const Bytes* current_input = nullptr;
char artifact_prefix[4096] = "./";

std::uint64_t fnv1a(const Bytes& bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ULL;
  return hash;
}

// Async-signal-safe: called from the sanitizers' death callback and from SIGALRM.
void write_current_input(const char* kind) {
  if (current_input == nullptr) return;
  char path[4200];
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::uint8_t byte : *current_input) hash = (hash ^ byte) * 1099511628211ULL;
  char hex[17];
  for (int i = 15; i >= 0; --i, hash >>= 4) hex[i] = "0123456789abcdef"[hash & 0xf];
  hex[16] = '\0';
  std::size_t length = 0;
  for (const char* part :
       {static_cast<const char*>(artifact_prefix), kind, "-", static_cast<const char*>(hex)}) {
    for (; *part != '\0' && length + 1 < sizeof path; ++part) path[length++] = *part;
  }
  path[length] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::uint8_t* data = current_input->data();
  std::size_t left = current_input->size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written <= 0) break;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  ::close(fd);
  static const char note[] = "\nthe failing input was written to ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, path, length);
  (void)!::write(2, "\n", 1);
}

void on_death() { write_current_input("crash"); }

// UndefinedBehaviorSanitizer has a runtime of its own that does not call the death
// callback; with abort_on_error it ends the process by abort(), which lands here.
void on_abort(int) {
  write_current_input("crash");
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

// Starts the program again with abort_on_error added to UBSAN_OPTIONS (the runtime reads
// its options before main), so a finding of that sanitizer also leaves its input behind.
void ensure_ubsan_aborts(char** argv) {
  const char* options = std::getenv("UBSAN_OPTIONS");
  if (options != nullptr && std::strstr(options, "abort_on_error=1") != nullptr) return;
  std::string updated = options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
  updated += "abort_on_error=1:print_stacktrace=1";
  ::setenv("UBSAN_OPTIONS", updated.c_str(), 1);
  ::execv("/proc/self/exe", argv);
  std::perror("cannot restart with UBSAN_OPTIONS set");
}

void on_alarm(int) {
  static const char note[] = "\none input ran longer than BURROWKIT_FUZZ_TIMEOUT\n";
  (void)!::write(2, note, sizeof note - 1);
  write_current_input("timeout");
  ::_exit(70);
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::optional<Bytes> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// libFuzzer's dictionary format: one `"value"` per line, optionally after `name=`, with
// \\, \" and \xHH escapes; `#` starts a comment line.
std::vector<Bytes> read_dictionary(const char* path) {
  std::vector<Bytes> tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t open = line.find('"');
    const std::size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    Bytes token;
    for (std::size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        if (line[i + 1] == 'x' && i + 3 < close) {
          token.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
          i += 3;
        } else {
          token.push_back(static_cast<std::uint8_t>(line[++i]));
        }
      } else {
        token.push_back(static_cast<std::uint8_t>(line[i]));
      }
    }
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

int run_one(const Bytes& input) {
  current_input = &input;
  const int result = LLVMFuzzerTestOneInput(input.data(), input.size());
  current_input = nullptr;
  return result;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len, std::vector<Bytes> dictionary)
      : random_(seed), max_len_(max_len), dictionary_(std::move(dictionary)) {}

  Bytes mutate(const Bytes& base, const std::vector<Bytes>& pool) {
    Bytes out = base;
    const int rounds = 1 + static_cast<int>(below(4));
    for (int i = 0; i < rounds; ++i) mutate_once(out, pool);
    if (out.size() > max_len_) out.resize(max_len_);
    return out;
  }

  std::size_t below(std::size_t bound) {
    return bound == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }

 private:
  void mutate_once(Bytes& out, const std::vector<Bytes>& pool) {
    // Bytes that give text formats their structure, tried more often than others.
    static constexpr std::string_view kStructure = "\"'[]{}()=,.:;-+#\\/ \t\n\r0123456789aZ_%*?";
    switch (below(9)) {
      case 0:  // flip one bit
        if (!out.empty()) out[below(out.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:  // replace one byte
        if (!out.empty()) out[below(out.size())] = static_cast<std::uint8_t>(below(256));
        break;
      case 2: {  // insert a few bytes
        const std::size_t at = below(out.size() + 1);
        const std::size_t count = 1 + below(8);
        for (std::size_t i = 0; i < count; ++i) {
          const auto byte = below(2) == 0
                                ? static_cast<std::uint8_t>(below(256))
                                : static_cast<std::uint8_t>(kStructure[below(kStructure.size())]);
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), byte);
        }
        break;
      }
      case 3: {  // erase a range
        if (out.empty()) break;
        const std::size_t at = below(out.size());
        const std::size_t count = 1 + below(std::min<std::size_t>(out.size() - at, 16));
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                  out.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 4: {  // copy a range elsewhere
        if (out.empty()) break;
        const std::size_t from = below(out.size());
        const std::size_t count = 1 + below(std::min<std::size_t>(out.size() - from, 32));
        const Bytes chunk(out.begin() + static_cast<std::ptrdiff_t>(from),
                          out.begin() + static_cast<std::ptrdiff_t>(from + count));
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(below(out.size() + 1)), chunk.begin(),
                   chunk.end());
        break;
      }
      case 5: {  // splice with another input of the pool
        const Bytes& other = pool[below(pool.size())];
        const std::size_t keep = below(out.size() + 1);
        const std::size_t from = below(other.size() + 1);
        out.resize(keep);
        out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 6:    // insert a dictionary token
      case 7: {  // or write one over what is there
        if (dictionary_.empty()) break;
        const Bytes& token = dictionary_[below(dictionary_.size())];
        const std::size_t at = below(out.size() + 1);
        if (below(2) == 0 || at + token.size() > out.size()) {
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), token.begin(), token.end());
        } else {
          std::copy(token.begin(), token.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      }
      default: {  // a boundary value as decimal text
        static constexpr const char* kNumbers[] = {"0",
                                                   "-1",
                                                   "1",
                                                   "127",
                                                   "128",
                                                   "255",
                                                   "256",
                                                   "65535",
                                                   "65536",
                                                   "2147483647",
                                                   "2147483648",
                                                   "4294967295",
                                                   "4294967296",
                                                   "9223372036854775807",
                                                   "9223372036854775808",
                                                   "18446744073709551615",
                                                   "18446744073709551616",
                                                   "1e400",
                                                   "-0",
                                                   "nan",
                                                   "inf"};
        const std::string_view number = kNumbers[below(std::size(kNumbers))];
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(below(out.size() + 1)), number.begin(),
                   number.end());
        break;
      }
    }
  }

  std::mt19937_64 random_;
  std::size_t max_len_;
  std::vector<Bytes> dictionary_;
};

void collect(const std::filesystem::path& path, std::vector<Bytes>& out) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) collect(file, out);
  } else if (auto bytes = read_file(path)) {
    out.push_back(std::move(*bytes));
  } else {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  ensure_ubsan_aborts(argv);
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  if (const char* artifacts = std::getenv("BURROWKIT_FUZZ_ARTIFACTS")) {
    std::snprintf(artifact_prefix, sizeof artifact_prefix, "%s/", artifacts);
  }
  __sanitizer_set_death_callback(on_death);
  ::signal(SIGABRT, on_abort);
  struct sigaction alarm_action {};
  alarm_action.sa_handler = on_alarm;
  sigaction(SIGALRM, &alarm_action, nullptr);
  const unsigned timeout = static_cast<unsigned>(env_number("BURROWKIT_FUZZ_TIMEOUT", 10));

  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--replay") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto input = read_file(args[i]);
      if (!input) {
        std::fprintf(stderr, "cannot read %s\n", args[i].c_str());
        return 2;
      }
      alarm(timeout);
      run_one(*input);
      alarm(0);
      std::printf("%s: ok\n", args[i].c_str());
    }
    return 0;
  }

  const std::uint64_t seed = env_number(
      "BURROWKIT_FUZZ_SEED",
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const auto seconds = env_number("BURROWKIT_FUZZ_SECONDS", 240);
  const auto iterations = env_number("BURROWKIT_FUZZ_ITERATIONS", 0);
  const auto max_len = static_cast<std::size_t>(env_number("BURROWKIT_FUZZ_MAX_LEN", 4096));
  const char* dictionary = std::getenv("BURROWKIT_FUZZ_DICT");
  const char* corpus_dir = std::getenv("BURROWKIT_FUZZ_CORPUS");
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));

  std::vector<Bytes> pool;
  for (const std::string& arg : args) collect(arg, pool);
  if (pool.empty()) pool.emplace_back();
  // Every seed runs once first; a seed that fails is a finding like any other.
  for (const Bytes& input : pool) {
    alarm(timeout);
    run_one(input);
    alarm(0);
  }
  burrowkit::fuzz::take_new_edges();

  Mutator mutator(seed, max_len,
                  dictionary != nullptr && *dictionary != '\0' ? read_dictionary(dictionary)
                                                               : std::vector<Bytes>{});
  const auto start = std::chrono::steady_clock::now();
  auto last_report = start;
  std::uint64_t done = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= std::chrono::seconds(seconds) || (iterations != 0 && done >= iterations)) {
      break;
    }
    if (now - last_report >= std::chrono::seconds(10)) {
      last_report = now;
      std::printf("%llu inputs, pool %zu, %zu edges\n", static_cast<unsigned long long>(done),
                  pool.size(), burrowkit::fuzz::edges_seen());
      std::fflush(stdout);
    }
    Bytes input = mutator.mutate(pool[mutator.below(pool.size())], pool);
    alarm(timeout);
    run_one(input);
    alarm(0);
    ++done;
    if (burrowkit::fuzz::take_new_edges() > 0) {
      if (corpus_dir != nullptr && *corpus_dir != '\0') {
        char name[17];
        std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a(input)));
        std::ofstream(std::filesystem::path(corpus_dir) / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()),
                   static_cast<std::streamsize>(input.size()));
      }
      pool.push_back(std::move(input));
    }
  }
  std::printf("done: %llu inputs, pool %zu, %zu edges, no failure\n",
              static_cast<unsigned long long>(done), pool.size(), burrowkit::fuzz::edges_seen());
  return 0;
}
