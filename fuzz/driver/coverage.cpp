// The coverage callback and its bitmap. Not instrumented itself (the callback would call
// itself); edges are hashed into 2^20 bits, so two edges may share a bit, which only
// makes the driver a little less eager to keep an input.
#include "coverage.hpp"

#include <cstdint>

namespace {

constexpr std::uintptr_t kBits = std::uintptr_t{1} << 20;
std::uint64_t seen[kBits / 64];
std::size_t seen_count = 0;
std::size_t fresh = 0;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t bit = (pc ^ (pc >> 20)) & (kBits - 1);
  std::uint64_t& word = seen[bit / 64];
  const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
  if (!(word & mask)) {
    word |= mask;
    ++seen_count;
    ++fresh;
  }
}

namespace burrowkit::fuzz {

std::size_t take_new_edges() {
  const std::size_t count = fresh;
  fresh = 0;
  return count;
}

std::size_t edges_seen() { return seen_count; }

}  // namespace burrowkit::fuzz
