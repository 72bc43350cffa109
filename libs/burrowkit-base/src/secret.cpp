/*
 * Byte comparison and wiping for Secret and other fixed-size buffers.
 */
#include "burrowkit/base/secret.hpp"

#include <string.h>

namespace burrowkit::base {

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Volatile keeps the loop from stopping at the first mismatch, so every byte is read.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference = difference | (a[i] ^ b[i]);
  return difference == 0;
}

void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace burrowkit::base
