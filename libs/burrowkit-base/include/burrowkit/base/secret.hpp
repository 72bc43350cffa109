// Fixed-size secrets: wiped on destruction, compared in constant time, never printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace burrowkit::base {

// True when both spans have the same length and bytes; the time taken depends only
// on the lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites `bytes` with zeros in a way the compiler cannot drop.
void secure_wipe(std::span<std::uint8_t> bytes);

template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret() { secure_wipe(bytes_); }

  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
  bool equals(std::span<const std::uint8_t> other) const {
    return constant_time_equal(bytes_, other);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace burrowkit::base
