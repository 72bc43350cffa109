// The shared part of the helper-channel frame fuzz targets. Each target defines
// `fuzz_one(bytes)` (decode, then check what must hold for every input) and
// `fuzz_seeds()` (valid frames to start from). Two builds (see build-frame-fuzz.sh):
//  - clang libFuzzer: the target over the frame core (src/frame_core.cpp and
//    helper_failure.cpp), which is written without std::expected for this;
//  - g++ with -DBURROWKIT_FRAME_FUZZ_MAIN: its own mutation run (main below), also
//    checking the public readers, which use std::expected, against the core.
// Both with AddressSanitizer and UndefinedBehaviorSanitizer.
//
//   <target> [--replay FILE... | --write-seeds DIR]
//   BURROWKIT_FUZZ_SECONDS     time bound (default 60)
//   BURROWKIT_FUZZ_ITERATIONS  iteration bound (default 0: none)
//   BURROWKIT_FUZZ_SEED        random seed (default from the clock; always printed)
//   BURROWKIT_FUZZ_ARTIFACTS   directory for a failing input (default: current directory)
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#ifdef BURROWKIT_FRAME_FUZZ_MAIN
#include "burrowkit/channel/io.hpp"
#endif

void fuzz_one(std::string_view bytes);
std::vector<std::string> fuzz_seeds();
extern const char* const kFuzzTargetName;

// A property that must hold for every input; a violation aborts with the input saved.
#define FUZZ_CHECK(condition)                                                                      \
  do {                                                                                             \
    if (!(condition)) {                                                                            \
      std::fprintf(stderr, "%s: check failed at %s:%d: %s\n", kFuzzTargetName, __FILE__, __LINE__, \
                   #condition);                                                                    \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifdef BURROWKIT_FRAME_FUZZ_MAIN

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:abort_on_error=1"; }

namespace frame_fuzz {

const std::string* g_input = nullptr;
char g_artifact[4096];

inline void save_input() {
  if (g_input == nullptr) return;
  int fd = ::open(g_artifact, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    const char* data = g_input->data();
    std::size_t left = g_input->size();
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    const char note[] = "failing input written to ";
    (void)!::write(2, note, sizeof note - 1);
    (void)!::write(2, g_artifact, std::strlen(g_artifact));
    (void)!::write(2, "\n", 1);
  }
  g_input = nullptr;
}

inline void on_abort(int) {
  save_input();
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

// Big-endian values at the edges of the frames' limits, written over a frame.
inline const std::vector<std::string>& interesting_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (std::uint64_t v : {0ull,          1ull,
                            2ull,          3ull,
                            13ull,         14ull,
                            63ull,         64ull,
                            65ull,         107ull,
                            108ull,        255ull,
                            4096ull,       4097ull,
                            1048576ull,    1048577ull,
                            16777216ull,   16777217ull,
                            0x7fffffffull, 0x80000000ull,
                            0xffffffffull, 0xffffffffffffffffull}) {
      for (int width : {2, 4, 8}) {
        std::string word;
        for (int i = width - 1; i >= 0; --i) word.push_back(static_cast<char>(v >> (8 * i)));
        out.push_back(word);
      }
    }
    return out;
  }();
  return words;
}

inline std::string mutate(const std::string& base, const std::vector<std::string>& pool,
                          std::mt19937_64& rng) {
  std::string s = base;
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int step = 0; step < steps; ++step) {
    switch (rng() % 8) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // set a byte
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      case 3:  // insert bytes
        s.insert(pick(s.size() + 1), std::string(1 + pick(8), static_cast<char>(rng())));
        break;
      case 4:  // erase bytes
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<std::size_t>(8, s.size() - at)));
        }
        break;
      case 5: {  // overwrite with a limit value
        const auto& word = interesting_words()[pick(interesting_words().size())];
        std::size_t at = pick(s.size() + 1);
        s.replace(at, std::min(word.size(), s.size() - at), word);
        break;
      }
      case 6: {  // splice with another input
        const auto& other = pool[pick(pool.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      default:  // duplicate a slice
        if (!s.empty()) {
          std::size_t at = pick(s.size());
          s.insert(pick(s.size() + 1), s.substr(at, 1 + pick(16)));
        }
        break;
    }
  }
  return s;
}

inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

}  // namespace frame_fuzz

int main(int argc, char** argv) {
  using namespace frame_fuzz;
  const char* dir = std::getenv("BURROWKIT_FUZZ_ARTIFACTS");
  std::snprintf(g_artifact, sizeof g_artifact, "%s/%s-failure.bin", dir ? dir : ".",
                kFuzzTargetName);
  ::signal(SIGABRT, on_abort);

  if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") {
    int n = 0;
    for (const auto& seed : fuzz_seeds()) {
      std::ofstream(std::string(argv[2]) + "/seed-" + std::to_string(n++), std::ios::binary)
          << seed;
    }
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "--replay") {
    for (int i = 2; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fuzz_one(input);
      std::printf("%s: %s passes\n", kFuzzTargetName, argv[i]);
    }
    return 0;
  }

  const std::uint64_t seed = env_number(
      "BURROWKIT_FUZZ_SEED",
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const auto seconds = env_number("BURROWKIT_FUZZ_SECONDS", 60);
  const auto iterations = env_number("BURROWKIT_FUZZ_ITERATIONS", 0);
  std::printf("%s: seed %llu, %llu s\n", kFuzzTargetName, static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seconds));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);

  std::vector<std::string> pool = fuzz_seeds();
  pool.push_back("");
  std::set<std::string> seen(pool.begin(), pool.end());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::uint64_t runs = 0;
  for (const auto& input : pool) {
    g_input = &input;
    fuzz_one(input);
    ++runs;
  }
  while ((iterations == 0 || runs < iterations) &&
         ((runs & 1023) != 0 || std::chrono::steady_clock::now() < end)) {
    std::string input = mutate(pool[rng() % pool.size()], pool, rng);
    g_input = &input;
    fuzz_one(input);
    ++runs;
    // Keep a bounded pool of distinct inputs to mutate further.
    if (pool.size() < 4096 && input.size() < 4096 && seen.insert(input).second && rng() % 16 == 0) {
      pool.push_back(std::move(input));
    }
  }
  g_input = nullptr;
  std::printf("%s: %llu executions, pool %zu, no findings\n", kFuzzTargetName,
              static_cast<unsigned long long>(runs), pool.size());
  return 0;
}

#endif  // BURROWKIT_FRAME_FUZZ_MAIN
